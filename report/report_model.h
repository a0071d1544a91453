#pragma once

// What encoder_report found in a capture: the figures of report.json and the series its
// pictures are drawn from. Filled by the analysis, read by the writers of the page, the
// pictures and the JSON; no writer computes a figure of its own.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace report
{

// Counts of a 20-bit angle per turn, and arcseconds per count.
inline constexpr qint64 COUNTS_PER_TURN = qint64(1) << 20;
inline constexpr double ARCSEC_PER_COUNT = 1296000.0 / double(COUNTS_PER_TURN);

// Orders of the revolution the spectra cover: 1 to this.
inline constexpr int MAX_ORDER = 256;

// A figure the capture cannot support, or a premise of a rule that failed: said on the page
// beside the figure and listed in report.json's `warnings`.
struct Warning {
    QString code;  // a stable key: "drift_not_followed", "speed_saturated", "speed_scale", ...
    // What it concerns, for a person; empty: the capture. A segment as the page names it
    // (standstill_name, constant_speed_name in report/summary.h: "constant speed 2", also
    // "constant speed 2, order 3"), so that the page shows it beside that segment too.
    QString where;
    QString text;  // what it means and what to do, for a person
};

// What a report was made from and by: report.json's `source`.
struct SourceInfo {
    QString tool_version;
    QString written_utc; // ISO 8601
    QStringList options; // the command line's options, as given
    QString path;        // the capture's path as given
    qint64 bytes = 0;
    QString sha256; // hex
};

// Rows are 0-based among the data lines (header excluded); lines are 1-based file lines. A
// malformed or blank line is no row: rows count the valid ones, as `rows` does.
struct Malformed {
    qint64 line = 0;
    QString why;
};

// A restart's and a gap's row is the first row after it.
struct Restart {
    qint64 row = 0;
    qint64 t_ms = 0;
    double t_s = 0; // capture time: rises through every restart
};

struct Gap {
    qint64 row = 0;
    qint64 t_ms = 0;
    double missing_ms = 0;   // device time with no sample, beyond one sample interval
    double t_s = 0;          // capture time of `row`
    qint64 rows_missing = 0; // rows the device sent that the capture lacks
};

enum class GlitchKind { Turns, Position, Speed };

// "turns", "position", "speed": the names report.json uses.
QString glitch_kind_name(GlitchKind kind);

// Samples around a place of interest, for its picture and its listing.
struct Neighbourhood {
    std::vector<double> t_s;       // sample time (index over the rate), seconds
    std::vector<double> angle_cnt; // angle unwrapped with the turns, counts, relative to the first
    std::vector<double> rpm;       // speed reading
    int centre = -1;               // index of the glitch row in these vectors
};

struct Glitch {
    qint64 row = 0;
    qint64 t_ms = 0;
    GlitchKind kind = GlitchKind::Speed;
    double t_s = 0;       // capture time
    QString detail;       // the values around it, for a person: "turns 5 → 7 without a wrap"
    Neighbourhood around; // ±20 ms; filled for the first pictured glitches only
};

struct OrderAmplitude {
    int order = 0;
    double amplitude = 0;   // a sine's peak: rpm in a speed spectrum, arcseconds in an angle error
    double phase_deg = 0;   // of the sine against the angle
    double uncertainty = 0; // of the amplitude, k = 2, in its unit
    double threshold = 0;   // noise alone passes it for at most one order in a thousand
    bool detected = true;   // the amplitude is above the threshold
};

struct Histogram {
    double first_edge = 0; // counts, relative to the segment's trend
    double bin_width = 1;  // counts
    std::vector<qint64> bins;
};

// A series against the angle within a turn, in TURN_BINS equal bins of the angle (bin b holds
// the angles from b·360°/TURN_BINS on): each bin's mean, σ and samples.
inline constexpr int TURN_BINS = 1024;
struct TurnCurve {
    std::vector<double> mean;
    std::vector<double> sigma;
    std::vector<qint64> samples;
};

// The Allan deviation of a standstill's angle at one averaging time: half the mean square of
// the differences between successive means of `averaged` samples, its root.
struct AllanPoint {
    qint64 averaged = 0; // samples in each mean
    double tau_s = 0;    // averaged over the standstill's sample rate
    qint64 pairs = 0;    // differences the figure rests on
    double adev_counts = 0;
    double adev_arcsec = 0;
    double noise_free_bits_6sigma = 0;   // log2(2^20 / 6σ), at most 20
    double noise_free_bits_6_6sigma = 0; // log2(2^20 / 6.6σ), at most 20
};

struct Standstill {
    qint64 from_row = 0; // first row of the segment
    qint64 to_row = 0;   // last row of the segment, included
    double from_s = 0;   // t_s of those rows
    double to_s = 0;
    qint64 samples = 0; // rows the figures use (glitch rows left out)
    double sigma_counts = 0;
    double pp_counts = 0;
    double sigma_arcsec = 0;
    double pp_arcsec = 0;
    double effective_bits = 0;     // log2(2^20 / 6σ)
    double trend_counts_per_s = 0; // σ and peak-to-peak are taken about this linear trend
    Histogram histogram;
    std::vector<AllanPoint> allan; // one sample to a tenth of the standstill, by octaves
};

// The angle error's large orders over one block of a constant-speed segment's revolutions.
struct OrderBlock {
    qint64 from_index = 0, to_index = 0; // sample indices of the stretch, first and last fitted
    double revolutions = 0;
    std::vector<OrderAmplitude> orders; // the orders followed, ascending: 1, 2 and the largest
};

// The first segments of each kind are pictured on the page; the series a constant speed's
// picture is drawn from are kept for these only, so that a long capture's many segments cost
// no more than their figures.
inline constexpr size_t PICTURED_SEGMENTS = 10;

struct ConstantSpeed {
    qint64 from_row = 0;
    qint64 to_row = 0;
    double from_s = 0;
    double to_s = 0;
    qint64 samples = 0;
    double revolutions = 0; // whole revolutions the spectra and the angle error are taken over
    double rpm_mean = 0;
    double rpm_sigma = 0;
    std::vector<OrderAmplitude> speed_orders;       // orders 1..MAX_ORDER, rpm
    double angle_error_pp_arcsec = 0;               // measured: what the angle error's curve spans
    double systematic_pp_arcsec = 0;                // the orders' sum over a turn
    std::vector<OrderAmplitude> angle_error_orders; // orders 1..MAX_ORDER, arcseconds
    // Orders 1 to this are resolved (two rows a period at least); the lists hold them only.
    int resolved_orders = 0;
    // The speed ripple each angle-error order would be if it were the drive's speed varying
    // with the turn (rpm, by order as angle_error_orders): against speed_orders, it tells the
    // drive's ripple from the encoder's error.
    std::vector<double> implied_ripple_rpm;
    double residual_arcsec = 0;      // rms of the angle less its drift and its orders
    double noise_arcsec = 0;         // the angle's noise σ, from the steps of neighbouring rows
    qint64 speed_saturated_rows = 0; // rows whose speed reading sits at its 20-bit limit
    double angle_counts_per_row = 0; // the angle's mean step from row to row
    double angle_rpm = 0;            // the rotor's mean speed as the angle's motion gives it
    // The angle error against the angle within a turn, thinned for a picture: degrees,
    // arcseconds measured, and the sum of the harmonics at the same angles (empty past the
    // first PICTURED_SEGMENTS).
    std::vector<double> error_angle_deg;
    std::vector<double> error_arcsec;
    std::vector<double> error_fit_arcsec;
    TurnCurve error_curve; // the angle error over the same rows, arcseconds
    std::vector<OrderBlock> order_blocks; // the whole segment, block by block of revolutions
};

// What to add to the angle in each bin of a turn to take a segment's systematic error out: the
// sum of its orders above their detection threshold, less.
struct Correction {
    size_t segment = 0;              // index into constant_speed
    std::vector<double> arcsec;      // TURN_BINS: the correction at each bin's centre
    std::vector<int> orders;         // the orders it is made of
    double systematic_pp_arcsec = 0; // the orders' sum over a turn, peak-to-peak, before
    double predicted_pp_arcsec = 0;  // the same once the correction is added
};

// One limit of a limits file held against the figure it bounds: report.json's
// `verdict.limits`.
struct LimitCheck {
    QString name;                   // as the limits file names it: "noise_sigma_counts", "order.3"
    double limit = 0;               // an upper bound, or for "effective_bits_min" a lower one
    std::optional<double> measured; // none: the capture cannot measure it (`note` says why)
    bool pass = false;
    QString note; // where the figure comes from ("constant speed 2"), or why there is none
};

// The limits together: passed only when every one holds.
struct Verdict {
    bool pass = false;
    QString limits_file; // as given
    std::vector<LimitCheck> limits;
};

// The whole capture at a glance, thinned to a bounded number of points for the overview.
struct Overview {
    std::vector<double> t_s;
    std::vector<double> rpm_min;
    std::vector<double> rpm_max;
};

struct Report {
    QString source; // the capture's path as given
    SourceInfo source_info;
    qint64 rows = 0;    // valid data rows
    double rate_hz = 0; // rows over device time in the longest stretch
    // The samples that rate is counted over between whole milliseconds; 0: too few changes of
    // stamp to count it, the rate only a bound.
    qint64 rate_samples = 0;
    double duration_s = 0;
    qint64 malformed_count = 0;
    std::vector<Malformed> malformed; // listed up to a bound; malformed_count counts them all
    std::vector<Restart> restarts;
    std::vector<Gap> gaps;
    std::vector<Glitch> glitches;
    // Each list holds its first entries up to a bound; these count them all.
    qint64 restart_count = 0;
    qint64 gap_count = 0;
    qint64 glitch_count = 0;
    std::vector<Standstill> standstill;
    std::vector<ConstantSpeed> constant_speed;
    std::optional<double> window_from_s; // --from/--to: one window analysed instead of the rules
    std::optional<double> window_to_s;
    QStringList rules; // the segment and glitch rules, in words, as applied
    std::vector<Warning> warnings;
    QString no_segment_reason; // why the capture holds no segment, when it holds none
    Overview overview;
    std::optional<Verdict> verdict;      // --limits: each limit against the figures above
    std::vector<Correction> corrections; // one for each constant-speed segment with orders
};

} // namespace report
