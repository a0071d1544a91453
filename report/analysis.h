#pragma once

// The whole-capture analysis of encoder_report: rows in, a Report out, in memory bounded by
// the rules (a block of filtered speed, its context, one segment's figures), never by the
// capture's length.

#include "device/line_protocol.h"
#include "report/figures.h"
#include "report/order_drift.h"
#include "report/report_model.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QIODevice;

namespace report
{

// Listed in the report up to these; counted beyond.
inline constexpr size_t MALFORMED_LISTED = 1000;
inline constexpr size_t EVENTS_LISTED = 10000; // glitches, gaps, restarts each
inline constexpr size_t PICTURED_GLITCHES = 20;
// Samples a glitch's picture shows on each side, in stamps.
inline constexpr qint64 GLITCH_PICTURE_MS = 20;
// A run at least this fast cannot slow to a standstill and stay steady: its standstill figures
// are no longer gathered.
inline constexpr double STANDSTILL_FEED_RPM = 1;

struct ReportOptions {
    std::optional<double> from_s; // both or neither: one window of t_s instead of the rules
    std::optional<double> to_s;
};

// The rules the analysis applies, in words, with their thresholds and reasons.
QStringList report_rules(const ReportOptions &options);

// A sample rate counted over fewer than RATE_MIN_SAMPLES samples, or not counted at all.
std::optional<Warning> rate_warning(const Report &r);

// A --from/--to window that gave no figure: it holds no row, or only glitch rows.
std::optional<Warning> empty_window_warning(const Report &r);

class ReportAnalysis
{
public:
    explicit ReportAnalysis(const ReportOptions &options = {});

    // Rows in file order; a malformed line is listed and skipped.
    void add_row(const SampleFields &f);
    void add_malformed(qint64 line, const QString &why);
    qint64 rows() const { return m_rows; }

    // Once, after the last row.
    Report finish();

private:
    void process_ready(bool flush);
    void process_block(const Block &b);
    void find_losses(size_t begin, size_t end);
    void note_loss(size_t local, qint64 rows);
    void note_phase_loss(qint64 rows);
    void note_glitch(const FoundGlitch &g, size_t local);
    void gather_block(size_t begin, size_t end, const std::vector<char> &bad);
    void feed_rules(const Block &b, size_t begin, size_t end, const std::vector<char> &bad);
    void feed_window(size_t begin, size_t end, const std::vector<char> &bad);
    void close_segment(const SegmentSpan &span);
    void close_window();
    void trim_pending();
    double t_s_of(qint64 row, qint64 t_ms) const { return m_capture.t_s(row, t_ms); }

    ReportOptions m_opt;
    Report m_report;
    StretchClock m_clock;
    CaptureClock m_capture;
    TurnsUnwrapper m_turns_unwrap;
    StampPhase m_phase;
    BlockCutter m_cutter;
    Block m_closed_block;
    SegmentFinder m_finder;
    OverviewAccumulator m_overview;
    StandstillAccumulator m_still;
    ConstantAccumulator m_constant;
    OrderBlocks m_blocks;
    // The block being judged: its rows less glitches (row, position, element of the rows kept).
    std::vector<qint64> m_block_index, m_block_pos;
    std::vector<size_t> m_block_local;
    bool m_feed_still = true, m_feed_constant = false;

    qint64 m_rows = 0;

    // The current stretch's rows from a little before the first unjudged block on: the turns
    // unwrapped, the rows lost right before each, and each row's sample index in the stretch
    // (its time over the rate, rows lost counted).
    qint64 m_base = 0;            // row of element 0
    qint64 m_stretch_row = 0;     // first row of the stretch
    qint64 m_stretch_lost = 0;    // rows lost in it so far
    qint64 m_last_change_row = 0; // the last row judged that began a new stamp
    bool m_after_gap = false;     // the stretch begins after a gap (not a restart)
    qint64 m_stretch_gap = -1;    // that gap's place in the report's list, if listed
    qint64 m_phase_base = 0;      // sample index of the stretch's first row since the last restart
    bool m_closing_stretch = false; // judging the rows of a stretch the clock has left
    std::vector<qint64> m_t, m_angle, m_turns, m_speed, m_lost, m_index;
    std::vector<Block> m_ready; // closed blocks not yet judged
    qint64 m_next_row = 0;      // first row not yet judged

    // The open run of the rules, or of the window.
    bool m_window_open = false;
    qint64 m_window_from_row = 0, m_window_to_row = 0, m_window_from_t = 0, m_window_to_t = 0;
};

enum class AnalyseOutcome { Done, Unreadable, NoRows };

struct AnalyseResult {
    AnalyseOutcome outcome = AnalyseOutcome::Unreadable;
    QString error; // Unreadable: why
};

// Bytes read so far and the total (0 when unknown).
using ProgressFn = std::function<void(qint64 done, qint64 total)>;

// Streams a capture through parse_replay_header/parse_replay_row: the header names the
// columns; blank lines are skipped as the replay skips them.
AnalyseResult analyse_device(QIODevice &in, qint64 total, const ReportOptions &options, Report &out,
                             const ProgressFn &progress = {});
// Also fills out.source_info's path, bytes and SHA-256, and warns of a file that changed size
// while it was read.
AnalyseResult analyse_capture(const QString &path, const ReportOptions &options, Report &out,
                              const ProgressFn &progress = {});

// A file of `at_start` bytes when opened, `read` of them read to its end, `at_end` bytes once
// read: none when they agree, "file_grew" when it grew (a capture still being recorded),
// "file_shrank" when it lost bytes or was rewritten.
std::optional<Warning> size_change_warning(qint64 at_start, qint64 read, qint64 at_end);

} // namespace report
