#pragma once

// The whole-capture analysis of encoder_report: rows in, a Report out, in memory bounded by
// the rules (a block of filtered speed, its context, one segment's figures), never by the
// capture's length.

#include "device/line_protocol.h"
#include "report/figures.h"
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
    void note_glitch(const FoundGlitch &g, size_t local);
    void gather_block(size_t begin, size_t end, const std::vector<char> &bad);
    void feed_rules(const Block &b, size_t begin, size_t end, const std::vector<char> &bad);
    void feed_window(size_t begin, size_t end, const std::vector<char> &bad);
    void close_segment(const SegmentSpan &span);
    void close_window();
    void trim_pending();
    double t_s_of(qint64 t_ms) const { return double(t_ms - m_first_t_ms) / 1000.0; }

    ReportOptions m_opt;
    Report m_report;
    StretchClock m_clock;
    BlockCutter m_cutter;
    SegmentFinder m_finder;
    OverviewAccumulator m_overview;
    StandstillAccumulator m_still;
    ConstantAccumulator m_constant;
    // The block being judged: its rows less glitches (row, position, element of the rows kept).
    std::vector<qint64> m_block_index, m_block_pos;
    std::vector<size_t> m_block_local;
    bool m_feed_still = true, m_feed_constant = false;

    qint64 m_rows = 0;
    qint64 m_first_t_ms = 0;
    // Device time of the runs between restarts, for the overview's time axis and the duration.
    double m_runs_ms = 0;
    qint64 m_run_first_t = 0, m_run_last_t = 0, m_run_rows = 0;

    // The current stretch's rows from a little before the first unjudged block on.
    qint64 m_base = 0; // row of element 0
    std::vector<qint64> m_t, m_angle, m_turns, m_speed;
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
AnalyseResult analyse_capture(const QString &path, const ReportOptions &options, Report &out,
                              const ProgressFn &progress = {});

} // namespace report
