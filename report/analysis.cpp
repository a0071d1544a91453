/*
 * Turns a capture of timestamped encoder rows into a filled Report. One thread reads the file in
 * blocks and cuts them at line ends, others parse and hash the bytes, and the calling thread takes
 * the parsed rows back in file order and feeds them to ReportAnalysis one at a time. The analysis
 * buffers the rows of the current stretch (rows with no gap or restart between them) and judges
 * them a block at a time, once enough later rows are there: lost rows first, then glitches, then
 * the clean rows go to the accumulators of a standstill or a constant speed. Rows must come in
 * order, and finish() comes once, after the last: it judges what is left, closes the open segment
 * and works out what needs the final sample rate.
 */
#include "report/analysis.h"

#include "capture/capture_format.h"
#include "report/precision.h"
#include "report/sha256.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace report
{

namespace
{

// 2^22 bytes, or 4 MiB. It is the size of every read buffer and also the length at which a line
// counts as too long. The messages print READ_CHUNK >> 20 as MiB, so it has to stay a whole number
// of MiB for them to be right.
constexpr qint64 READ_CHUNK = qint64(1) << 22;
// Rows kept before the first unjudged one, besides the picture's milliseconds: the steps of
// its neighbours on the left, as far as a loss's look at the steps' noise reaches.
constexpr size_t CONTEXT_ROWS = size_t(std::max(GLITCH_NEIGHBOURS, LOSS_NOISE_ROWS)) + 2;
// Rows needed after a block's last before it is judged: its neighbours on the right, as far.
constexpr qint64 LOOKAHEAD_ROWS = std::max(GLITCH_NEIGHBOURS, LOSS_NOISE_ROWS);
// The judged rows are dropped from the front in pieces at least this large.
constexpr size_t TRIM_ROWS = 4096;

// The meaning of g.expected depends on the kind. For Turns only its sign counts: above zero a
// forward wrap, below zero a backward one, zero no wrap. For Position it is a step in counts, and
// for Speed a reading in counts that becomes rpm here.
QString glitch_detail(const FoundGlitch &g, qint64 angle_before, qint64 angle_after,
                      qint64 turns_before, qint64 turns_after)
{
    switch (g.kind) {
    case GlitchKind::Turns: {
        const QString angles =
            QStringLiteral("angle %1 → %2")
                .arg(QString::number(angle_before), QString::number(angle_after));
        const QString turns = QStringLiteral("turns %1 → %2")
                                  .arg(QString::number(turns_before), QString::number(turns_after));
        if (g.expected > 0)
            return QStringLiteral("%1 at a forward wrap (%2)").arg(turns, angles);
        if (g.expected < 0)
            return QStringLiteral("%1 at a backward wrap (%2)").arg(turns, angles);
        return QStringLiteral("%1 without a wrap (%2)").arg(turns, angles);
    }
    case GlitchKind::Position:
        return QStringLiteral("a step of %1 counts where its neighbours step %2")
            .arg(QString::number(g.value, 'f', 0), QString::number(g.expected, 'f', 1));
    // Speed leaves the switch for the return below it, so that the function ends in a return
    // whatever the kind.
    case GlitchKind::Speed:
        break;
    }
    // The reading itself is a whole count and goes through rpm_of; the neighbours' value may be a
    // fraction of a count, so it is scaled by RPM_STEP as it is instead of being cut to a whole
    // number first.
    return QStringLiteral("%1 rpm where its neighbours read %2 rpm")
        .arg(QString::number(rpm_of(qint64(g.value)), 'f', 2),
             QString::number(g.expected * RPM_STEP, 'f', 2));
}

// n must not exceed v.size(). The elements that stay are moved down, so a call costs time in
// proportion to what is kept; trim_pending() therefore calls it rarely and for large pieces.
template <typename T> void drop_front(std::vector<T> &v, size_t n)
{
    v.erase(v.begin(), v.begin() + std::ptrdiff_t(n));
}

} // namespace

// The text takes its numbers from the constants the analysis runs on, so a changed constant shows
// up here by itself, while a changed method needs its sentence changed by hand. Each .arg() fills
// every occurrence of the lowest-numbered marker left, so the calls must stand in the order of the
// numbers, not in the order the markers appear in the sentence.
QStringList report_rules(const ReportOptions &options)
{
    QStringList r;
    r << QStringLiteral(
        "Time: every time on the page and in report.json is capture time, the device's stamps "
        "since the first row, run on through each restart, so that each run of stamps follows "
        "the one before it (where the device never restarted it is the capture's own t_s). "
        "Within a stretch without gap or restart a sample's time is its index over the rate, "
        "since the device stamps whole milliseconds and sends many samples per stamp; the index "
        "counts the rows lost inside the stretch, so that no loss shifts the rows after it. The "
        "rate is the samples over device time in the longest stretch, counted between its first "
        "and last change of stamp so that only whole milliseconds are counted; over fewer than "
        "200 samples (each end within a sample: more than 1 % off) it is not given as a figure "
        "and a warning says how rough it is.");
    r << QStringLiteral("Restart: a stamp lower than the one before it (the device's clock began "
                        "again). Listed with its row, stamp and capture time; no segment crosses "
                        "it.");
    r << QStringLiteral(
             "Gap: a stamp step larger than both %1 ms and %2 sample intervals (samples lost on "
             "the way). Whole-millisecond stamps make a step of 1 or 2 ms between neighbours "
             "normal; three intervals leave room for a slow rate's own step. Listed with the "
             "rows missing and their time; the device's clock runs on through it, so its stamps "
             "keep their phase to the samples and count the rows, where that count lies within "
             "2 ms of the stamps' own step. No segment crosses a gap.")
             .arg(GAP_MIN_MS)
             .arg(GAP_MIN_INTERVALS);
    r << QStringLiteral(
             "Rows lost inside a stretch (too few for a gap): found from the stamps, where a "
             "sample's index over the rate falls behind the stamps by more than a sample (%1 "
             "beyond it, for the rate's error; the first change of stamp tells each sample's "
             "place within one sample, the change after the loss counts the rows), and in a "
             "steady rotation from the angle, where a step is a whole multiple k of its %2 "
             "neighbours' (within ±%3 of a step; each neighbour within ±%4 % of their median of "
             "at least %5 counts: below that the angle's noise blurs the multiple, and a glitch "
             "that comes back is no multiple), and the steps' spread over up to %6 rows on "
             "each side at most %7 % of the step (a clean step then lies six spreads short of a "
             "multiple; a noisier rotation is left to the stamps): k−1 rows lost. Each is listed "
             "as a gap with its rows missing, is no glitch, and time goes on after it counting "
             "them; segments go on across it. The stamps alone place a loss at the first change "
             "of stamp after it.")
             .arg(LOSS_PHASE_TOLERANCE)
             .arg(2 * GLITCH_NEIGHBOURS)
             .arg(LOSS_MULTIPLE_TOLERANCE)
             .arg(LOSS_STEADY_SPREAD * 100)
             .arg(LOSS_MIN_STEP_COUNTS)
             .arg(LOSS_NOISE_ROWS)
             .arg(LOSS_MAX_NOISE * 100);
    r << QStringLiteral(
        "Turns glitch: the turn counter changes other than by +1 at a forward wrap of the angle "
        "or −1 at a backward wrap, or the angle wraps without it. An angle step of more than "
        "half a turn is a wrap: no encoder turns half a turn between two samples at the line "
        "rate. The counter is 24 bits wide and counted modulo 2^24 from the first row, so that "
        "its own wrap from 8,388,607 to −8,388,608 is a step of one, at rest or moving. A "
        "standstill that jitters across zero with the turns following is no glitch.");
    r << QStringLiteral(
             "Position glitch: a step of the angle unwrapped with the turns that departs from the "
             "median of its %1 neighbours' steps (%2 on each side, which follow the speed) by more "
             "than %3 times the spread of such departures in its 0.1 s block (a robust σ: 1.4826 "
             "times their median absolute value) and by more than %4 counts. At %3 σ a normal "
             "noise "
             "gives no false alarm in an hour's 126 million rows; the floor stays clear of the "
             "angle's own ±1 count of quantisation when its noise is below a count.")
             .arg(2 * GLITCH_NEIGHBOURS)
             .arg(GLITCH_NEIGHBOURS)
             .arg(GLITCH_SPREAD_FACTOR)
             .arg(POSITION_GLITCH_MIN_COUNTS);
    r << QStringLiteral(
             "Speed glitch: a speed reading that departs from the median of its %1 neighbours by "
             "more than %2 times the spread of such departures in its 0.1 s block and by more than "
             "%3 counts (%4 rpm), for the same reasons.")
             .arg(2 * GLITCH_NEIGHBOURS)
             .arg(GLITCH_SPREAD_FACTOR)
             .arg(SPEED_GLITCH_MIN_COUNTS)
             .arg(SPEED_GLITCH_MIN_COUNTS * RPM_STEP, 0, 'f', 2);
    r << QStringLiteral(
        "A departure right after one of the same kind is its return and is not listed again, so "
        "a one-row glitch is listed once. No step comes into a stretch's first row: a departure "
        "at the step out of it with no return after it is that first row's, listed at its row. "
        "Every row that departs, and its return, stays out of "
        "every figure and fit. A row with fewer neighbours on one side than on the other (the "
        "first and last rows of a stretch) is judged against the line through up to six of "
        "its nearest neighbours that most pairs of them agree on (Theil–Sen), not their "
        "median, which a fast swing of the speed would move by more than the floor.");
    // The same test as in the constructor: a window needs both ends. The rules printed are
    // therefore those of the path process_block() takes, and one end given alone leaves the
    // segment rules in force.
    if (options.from_s && options.to_s) {
        r << QStringLiteral(
                 "Window: the rows of capture time from %1 s to %2 s (as the overview shows "
                 "them) are analysed as one segment in "
                 "place of the segment rules (split where a gap or a restart falls inside it); a "
                 "position whose linear trend is slower than %3 rpm makes it a standstill, any "
                 "other a constant speed.")
                 .arg(*options.from_s)
                 .arg(*options.to_s)
                 .arg(MOTION_MIN_RPM);
    } else {
        r << QStringLiteral(
                 "Motion: the rows are cut into blocks of %1 ms of stamps, and a block's speed is "
                 "the slope of a straight line fitted to its unwrapped angle (glitch rows left "
                 "out), not the speed reading: the angle resolves a speed far finer than the "
                 "reading's count of %2 rpm and is what the figures are taken from. A block is "
                 "a tenth of the shortest segment, so a segment's ends are found within 0.1 s.")
                 .arg(FILTER_BLOCK_MS)
                 .arg(RPM_STEP, 0, 'f', 4);
        r << QStringLiteral(
                 "Steady: a block continues a run when (a) its speed is within ±%1 % of the run's "
                 "mean speed, and, once the run holds a turn, (b) within ±%2 % of the run's mean "
                 "speed from the speed at the same angle a turn before and (c) the mean speed of "
                 "the last turn within ±%2 % of the run's; each beyond %3 σ of the noise of the "
                 "slopes compared (from the residual of the blocks' lines). A ripple of the "
                 "drive locked to the turn comes back a turn later and averages out over a "
                 "turn, so it passes (b) and (c) at any size up to (a)'s ±%1 % (a 0.2 rpm ripple "
                 "at 5 rpm is ±4 % from block to block); a step of the speed does not come back "
                 "and ends the run at the first block past it (a turn later at most, where the run "
                 "began less than a turn before the step), and a drift ends it once the last "
                 "turn's mean speed is %2 % off, as far as the samples may fall unevenly in "
                 "angle for the orders. At %3 σ noise alone ends no run in an hour's 36,000 "
                 "blocks. Gaps and restarts end a run.")
                 .arg(RIPPLE_TOLERANCE * 100)
                 .arg(STEADY_TOLERANCE * 100)
                 .arg(NOISE_SIGMAS);
        r << QStringLiteral(
                 "Standstill: a steady run of at least %1 s whose mean speed from the angle is "
                 "below %2 rpm: the position does not turn (at %2 rpm two revolutions take "
                 "over three hours), and a slower creep is a standstill with a trend, reported "
                 "in counts/s. A second holds tens of thousands of samples at the line rate, "
                 "enough for a σ within a few per cent.")
                 .arg(double(SEGMENT_MIN_MS) / 1000)
                 .arg(MOTION_MIN_RPM);
        r << QStringLiteral(
                 "Constant speed: a steady run of at least %1 s and %2 revolutions at %3 rpm or "
                 "faster, up to the speed reading's limit: two revolutions make every order "
                 "repeat. A steady run that is neither says on the page why the capture holds "
                 "no segment.")
                 .arg(double(SEGMENT_MIN_MS) / 1000)
                 .arg(CONSTANT_MIN_REVOLUTIONS)
                 .arg(MOTION_MIN_RPM);
    }
    r << QStringLiteral(
             "Orders: the speed's and the angle error's amplitudes (a sine's peak) and phases "
             "of orders 1 to %1 of the revolution against the measured angle, fitted by least "
             "squares with the mean and the drift over whole revolutions. Within its ±2 % a "
             "segment's speed may drift, and a drift bends the angle away from a straight line "
             "by thousands of arcseconds that are the drive's, not the encoder's: the angle "
             "error is the unwrapped angle less a polynomial of degree %4 in sample time, and "
             "the speed's orders are taken from the speed less one of degree %5 (its "
             "derivative). A drift as slow as a swing of the speed six times as long as the "
             "revolutions analysed leaves a few arcseconds at most; degree 3 leaves hundreds at "
             "the peak of such a swing over a second. Polynomial and orders are fitted "
             "together, so that even over two revolutions the polynomial takes no part of any "
             "order. The sums are gathered on %6 bins of the angle a turn (a bin's rows with "
             "their first two moments about its centre), so that 256 orders cost a row no more "
             "than 16; least squares rather than a projection on each order, since rows that "
             "crowd where a drive turns slower (±2 % over the turn) shift a projection's "
             "orders by several arcseconds and leave the least squares' within their "
             "uncertainty. An order needs more than two rows a period: at fewer rows a turn "
             "the orders listed stop below %1. They are taken over the first %2 whole "
             "revolutions of a segment, held in at most %3 rows: where the rows fill first (a "
             "slow segment), every other row is let go and the stride doubled, so the rows "
             "stay evenly spaced in time across the turns; its mean speed and σ over all its "
             "rows. Fewer than %7 whole revolutions (a short window) give no order and no angle "
             "error, and a warning: over less the drift's polynomial takes the low orders for "
             "its own.")
             .arg(MAX_ORDER)
             .arg(ANALYSED_REVOLUTIONS)
             .arg(qulonglong(ANALYSED_ROWS_MAX))
             .arg(DRIFT_DEGREE)
             .arg(DRIFT_DEGREE - 1)
             .arg(1 << ORDER_GRID_BITS)
             .arg(CONSTANT_MIN_REVOLUTIONS);
    r << QStringLiteral(
             "Uncertainty and detection: each order's uncertainty (k = %1) is %1 times the σ "
             "of the rows less their fit times the root of its coefficients' mean variance in the "
             "fit; at least a count's rounding (1/√12 count) over one turn's rows, since rows "
             "that fall on the same angles turn after turn round alike. Its threshold is the "
             "amplitude "
             "noise alone passes for one order in %2: for a normal noise an order's amplitude "
             "is a Rayleigh variable, which passes √(2 ln %2) = %3 times its spread with "
             "probability 1/%2. An order below its threshold is not detected: its amplitude is "
             "an upper bound, and it stays out of the systematic accuracy.")
             .arg(COVERAGE_K)
             .arg(qRound(1 / ORDER_FALSE_ALARM))
             .arg(std::sqrt(2 * std::log(1 / ORDER_FALSE_ALARM)), 0, 'f', 2);
    r << QStringLiteral(
        "Accuracy: the systematic peak-to-peak is the detected orders' sum over a turn; the "
        "measured one what the angle error's curve spans, noise and all. The measured figure "
        "holds the noise's extremes, which grow with the rows; summing the undetected orders "
        "too would add the noise back, hundreds of them at random phases.");
    r << QStringLiteral(
             "Warnings of a constant speed: a drift the fit cannot follow, when the rows less "
             "their fit keep more than %1 times the angle's noise and more than the noise "
             "plus %2″ (the noise from neighbouring rows' second differences, which take out "
             "any drift: at twice the noise as much again is left that no order or polynomial "
             "holds); a saturated speed reading, any row at the reading's 20-bit limit; a speed "
             "reading that disagrees with the angle's motion by more than %3 % or one count "
             "(the angle's mean step over the rate: another scale, sign or clock); a drive's "
             "ripple, when the speed reading's ripple at a detected angle-error order lies "
             "within a factor %4 of the ripple that order would be if the drive's speed varied "
             "with the turn (amplitude × order × speed, in radians) and leads it by a quarter "
             "period within %5°, with both at least %6 times their uncertainty: the angle is "
             "the speed's integral, the phase keeps a reading's rounding pattern from "
             "matching by chance, and a factor of two says nothing of amplitudes known to "
             "less than a third. A "
             "drive's speed ripple locked to the turn moves the angle as an encoder's error "
             "does; the encoder's own error leaves the speed reading's ripple near zero.")
             .arg(DRIFT_RESIDUAL_FACTOR)
             .arg(DRIFT_RESIDUAL_MIN_ARCSEC)
             .arg(SPEED_SCALE_TOLERANCE * 100)
             .arg(DRIVE_RIPPLE_FACTOR)
             .arg(DRIVE_RIPPLE_PHASE_DEG)
             .arg(DRIVE_RIPPLE_MIN_SIGNIFICANCE);
    r << QStringLiteral("Noise: σ and peak-to-peak of the angle unwrapped with the turns over a "
                        "standstill's rows, about the straight line fitted to them (its trend, "
                        "in counts/s: a creep is the drive's, not the encoder's noise); "
                        "effective resolution log2(2^20 / 6σ) bits, at most 20. A σ below a "
                        "count's own rounding (1/√12 count) is the resolution's, not a measure "
                        "of the noise: the bits are then given as at least those of 1/√12 "
                        "count (19.2), with a warning.");
    return r;
}

// Gives nothing for a capture without rows or with enough samples counted. Otherwise the wording
// depends on whether any samples could be counted at all, since with none there is no percentage
// to state. finish() calls it after it has set rows, rate_hz and rate_samples.
std::optional<Warning> rate_warning(const Report &r)
{
    if (r.rows == 0 || r.rate_samples >= RATE_MIN_SAMPLES)
        return std::nullopt;
    const QString counted =
        r.rate_samples > 0
            ? QStringLiteral("is counted over %1 samples between whole milliseconds, each end "
                             "within a sample: ±%2 %")
                  .arg(r.rate_samples)
                  .arg(100 * rate_relative_uncertainty(r.rate_samples), 0, 'f', 0)
            : QStringLiteral("cannot be counted: the rows do not span two changes of the "
                             "millisecond stamp, so the rows over their stamps' span only bound "
                             "it from below");
    // The text in `counted` is put in before the last .arg(), which searches the whole string
    // again. It may hold a percent sign, but not one followed by a digit, which would be taken for
    // a marker.
    return Warning{QStringLiteral("rate_few_samples"), QString(),
                   QStringLiteral("The sample rate, about %1 Hz from %2 rows, %3. It is not "
                                  "given as a figure, and the times and speeds taken from it "
                                  "are as rough; at least %4 samples counted hold it within 1 %.")
                       .arg(r.rate_hz, 0, 'f', 0)
                       .arg(r.rows)
                       .arg(counted)
                       .arg(RATE_MIN_SAMPLES)};
}

// Tests for missing segments, not missing rows, so a window that holds nothing but glitch rows is
// warned about as well. It prints duration_s, which finish() therefore has to set first.
std::optional<Warning> empty_window_warning(const Report &r)
{
    if (!r.window_from_s || !r.window_to_s || !r.standstill.empty() || !r.constant_speed.empty())
        return std::nullopt;
    return Warning{
        QStringLiteral("window_empty"), QStringLiteral("window"),
        QStringLiteral("The window --from %1 --to %2 s holds no row to measure (the capture's "
                       "times run from 0 to %3 s, and glitch rows stay out): no standstill or "
                       "constant-speed figure is given. Choose a window inside the capture; the "
                       "overview's time axis is the one --from/--to select by.")
            .arg(*r.window_from_s)
            .arg(*r.window_to_s)
            .arg(r.duration_s, 0, 'f', 3)};
}

ReportAnalysis::ReportAnalysis(const ReportOptions &options) : m_opt(options)
{
    // The report's window is set only when both ends are given. process_block() and finish()
    // choose the window path by m_report.window_from_s alone, and feed_window() then reads both
    // ends of m_opt without a test of its own.
    if (m_opt.from_s && m_opt.to_s) {
        m_report.window_from_s = m_opt.from_s;
        m_report.window_to_s = m_opt.to_s;
    }
}

void ReportAnalysis::add_malformed(qint64 line, const QString &why)
{
    // The count goes on past the list's limit, so the total stays right however many bad lines
    // there are, while the memory for them stays bounded.
    ++m_report.malformed_count;
    if (m_report.malformed.size() < MALFORMED_LISTED)
        m_report.malformed.push_back({line, why});
}

// Takes the next row of the capture. The row number counts the rows given here from 0, so
// malformed lines have none. When the row begins a new stretch, the old one is judged and closed
// completely before any of the state that belongs to a stretch is changed.
void ReportAnalysis::add_row(const SampleFields &f)
{
    const qint64 row = m_rows;
    const std::optional<TimeBreak> brk = m_clock.push(f.t_ms);
    const bool restart = brk && brk->kind == TimeBreak::Restart;
    const qint64 turns = m_turns_unwrap.push(f.turns);
    const bool starts = row == 0 || brk.has_value();
    // The block closed here ends at an earlier row. It only joins the queue for now, because the
    // current row, which may be needed as its neighbour, is not in the buffers until further down.
    if (m_cutter.push(row, f.t_ms, starts, m_closed_block))
        m_ready.push_back(m_closed_block);
    if (starts && row > 0) {
        // The stretch before is judged whole before this row's run begins, so that its
        // times and its losses stay its own.
        m_closing_stretch = true;
        // Flushed, because no later row can serve as a neighbour across the break. The buffers
        // still hold the old stretch alone at this point.
        process_ready(true);
        // The stamps may still hold a loss that no further change of stamp will bring out. It has
        // to be noted before the m_stretch_ members are set for the new stretch, since
        // note_phase_loss() places it by them.
        if (const qint64 lost = m_phase.finish())
            note_phase_loss(lost);
        m_closing_stretch = false;
        if (m_window_open)
            close_window();
        // Across a gap the device's clock ran on: its stamps keep their phase to the samples,
        // which counts the rows the gap lost.
        m_phase_base += m_index.empty() ? 0 : m_index.back() + 1;
        for (auto *v : {&m_t, &m_angle, &m_turns, &m_speed, &m_lost, &m_index})
            v->clear();
        // m_base is the row number of element 0 of the six buffers, and m_next_row the first row
        // not yet judged. After a break both are the new row, and its stretch starts with empty
        // buffers.
        m_base = row;
        m_next_row = row;
    }
    if (starts) {
        m_stretch_row = row;
        m_stretch_lost = 0;
        // -1 means that no gap in the report's list belongs to the start of this stretch: it began
        // with the first row or a restart, or the list was already full.
        m_stretch_gap = -1;
        m_after_gap = brk && !restart;
        // A restart sets the device's clock back, so the old relation of stamps to samples no
        // longer holds and the phase starts afresh, as it does at the first row. After a gap it is
        // kept.
        if (!m_after_gap) {
            m_phase.reset();
            m_phase_base = 0;
        }
    }
    // Has to come after the old stretch is judged, whose rows still need their own times, and
    // before t_s() is asked for this row.
    m_capture.push(row, f.t_ms, restart);
    const double t_s = m_capture.t_s(row, f.t_ms);
    if (restart) {
        ++m_report.restart_count;
        if (m_report.restarts.size() < EVENTS_LISTED)
            m_report.restarts.push_back({brk->row, brk->t_ms, t_s});
    } else if (brk) {
        ++m_report.gap_count;
        if (m_report.gaps.size() < EVENTS_LISTED) {
            m_stretch_gap = qint64(m_report.gaps.size());
            // The last 0 marks the missing rows as not yet counted. note_phase_loss() may fill
            // them in from the stamps' phase; if not, finish() derives them from the time and the
            // rate, so that 12 ms at 2000 Hz gives 24 rows, and at least one in any case.
            m_report.gaps.push_back({brk->row, brk->t_ms, brk->missing_ms, t_s, 0});
        }
    }

    m_t.push_back(f.t_ms);
    m_angle.push_back(f.angle_raw);
    m_turns.push_back(turns);
    m_speed.push_back(f.speed_raw);
    m_lost.push_back(0);
    // The sample's number within the stretch, with the lost rows counted: in a stretch that began
    // at row 500 with two rows lost so far, row 510 gets index 12. The fits use it as their time,
    // so it must stay in step with m_lost; note_loss() keeps the two together.
    m_index.push_back(row - m_stretch_row + m_stretch_lost);
    m_overview.add(t_s, rpm_of(f.speed_raw));
    ++m_rows;
    if (!m_ready.empty())
        process_ready(false);
}

// Judges the queued blocks from the oldest on. Without `flush` it stops at the first one that
// lacks rows after it, since the blocks behind it lack even more. With `flush` it empties the
// queue, which is for the end of a stretch or of the capture.
void ReportAnalysis::process_ready(bool flush)
{
    bool judged = false;
    while (!m_ready.empty()) {
        const Block b = m_ready.front();
        // The number of buffered rows after the block's last: with m_base 0, 1010 rows held and a
        // block ending at row 999 it is 10. Both the rows and the milliseconds must exceed their
        // limits, since at a high rate many rows cover little time and at a low rate few rows
        // cover much.
        if (!flush) {
            // Its pictures and its last rows' neighbours lie after it.
            const qint64 after = m_base + qint64(m_t.size()) - 1 - b.last_row;
            if (m_t.back() - b.last_t_ms <= GLITCH_PICTURE_MS || after <= LOOKAHEAD_ROWS)
                break;
        }
        process_block(b);
        m_ready.erase(m_ready.begin());
        judged = true;
    }
    // Not after a flush: add_row() then clears the buffers itself, and finish() has no more rows
    // to take.
    if (judged && !flush)
        trim_pending();
}

// The order matters. Losses come first because they write m_lost, which find_glitches() is given
// so that a step across lost rows can be told from a glitch, and because they shift m_index, which
// the accumulators take as time. Only then are the clean rows passed on.
void ReportAnalysis::process_block(const Block &b)
{
    const size_t begin = size_t(b.first_row - m_base);
    const size_t end = size_t(b.last_row + 1 - m_base);
    find_losses(begin, end);
    const GlitchScan scan = find_glitches(m_angle, m_turns, m_speed, begin, end, m_lost);
    for (const FoundGlitch &g : scan.listed)
        note_glitch(g, g.index);
    // One flag per row of the block, counted from `begin`. It is filled from bad_rows and not from
    // the listed glitches, because rows that are left out of the figures need not have an entry of
    // their own in the list.
    std::vector<char> bad(end - begin, 0);
    for (const size_t i : scan.bad_rows)
        bad[i - begin] = 1;
    if (m_report.window_from_s)
        feed_window(begin, end, bad);
    else
        feed_rules(b, begin, end, bad);
    m_next_row = b.last_row + 1;
}

// Looks for lost rows in two ways at once: by an angle step that is a multiple of its neighbours',
// which names the exact row, and by the stamps running ahead of the sample count. [begin, end) are
// buffer elements; neighbours outside that range are used where the stretch has them.
void ReportAnalysis::find_losses(size_t begin, size_t end)
{
    const size_t n = m_t.size();
    // Element of the stretch's first row, or below element 0 once it is trimmed away.
    const qint64 first = m_stretch_row - m_base;
    auto pos = [&](size_t j) { return unwrapped(m_angle[j], m_turns[j]); };
    const double known_per_ms = m_clock.closed_rate_hz() / 1000.0;
    // The smallest step worth a closer look: twice the least steady step, less the tolerance.
    // Anything shorter cannot pass as a multiple of two or more.
    constexpr double LEAST_MULTIPLE = 2 * (1 - LOSS_MULTIPLE_TOLERANCE) * LOSS_MIN_STEP_COUNTS;
    // The positions of rows i - 1, i and i + 1, carried along.
    qint64 before = begin > 0 ? pos(begin - 1) : 0, here = pos(begin);
    for (size_t i = begin; i < end; ++i) {
        const qint64 after = i + 1 < n ? pos(i + 1) : 0;
        // The stretch's first row has no step into it, so it only gives the phase its stamp and
        // becomes the last known change of stamp. That is also the mark by which note_phase_loss()
        // recognises a loss that belongs to the gap before the stretch.
        if (qint64(i) <= first) {
            m_phase.push(m_t[i], m_phase_base + m_index[i], known_per_ms);
            m_last_change_row = m_base + qint64(i);
            before = here;
            here = after;
            continue;
        }
        // A multiple of two or more of a steady step is larger than the step after it (or
        // before it, at the stretch's end) by more than half: most rows need no median.
        const qint64 step = here - before;
        // The step after this row or, at the last buffered row, the one before it. With neither in
        // the stretch it is 0, and only the least size holds a step back.
        const qint64 other = i + 1 < n                ? after - here
                             : qint64(i) - 2 >= first ? before - pos(i - 2)
                                                      : 0;
        // With steady steps of 100 counts the limit is 150: an ordinary step stops here, while one
        // lost row makes a step of 200 and goes on to the median test.
        if (std::abs(step) > 3 * std::abs(other) / 2 && double(std::abs(step)) >= LEAST_MULTIPLE) {
            // Steps per sample of up to GLITCH_NEIGHBOURS rows on each side in the stretch.
            qint64 nb[2 * GLITCH_NEIGHBOURS];
            int k = 0;
            // The six offsets are written out here, while the array's size and the rules' text
            // come from GLITCH_NEIGHBOURS: they have to be changed together.
            for (const std::ptrdiff_t o : {-3, -2, -1, 1, 2, 3}) {
                const qint64 j = qint64(i) + o;
                if (j - 1 < first || j >= qint64(n))
                    continue;
                const qint64 d = pos(size_t(j)) - pos(size_t(j - 1));
                // A neighbour that itself spans lost rows is brought back to one sample's step:
                // 300 counts with 2 rows lost count as 100. Otherwise a loss nearby would spoil
                // the comparison.
                nb[k++] = d / (1 + m_lost[size_t(j)]);
            }
            const qint64 lost = rows_lost_by_angle(step, nb, k);
            if (lost > 0) {
                // Rarely reached: the wider look at the steps' noise costs nothing per row.
                qint64 wide[2 * LOSS_NOISE_ROWS];
                int w = 0;
                for (std::ptrdiff_t o = -LOSS_NOISE_ROWS; o <= LOSS_NOISE_ROWS; ++o) {
                    const qint64 j = qint64(i) + o;
                    // `first` falls below 0 once the stretch's start has been trimmed away. The
                    // limit at 0 keeps element j - 1 inside the buffers, as this look reaches
                    // further back than the one above.
                    if (o == 0 || j - 1 < std::max<qint64>(first, 0) || j >= qint64(n))
                        continue;
                    const qint64 d = pos(size_t(j)) - pos(size_t(j - 1));
                    wide[w++] = d / (1 + m_lost[size_t(j)]);
                }
                // Raises m_index from this row on, so the phase below is given the corrected
                // index. The stamps then agree with the count and do not report the same rows a
                // second time.
                if (quiet_for_loss(step, lost, wide, w))
                    note_loss(i, lost);
            }
        }
        before = here;
        here = after;
        // Only a change of stamp says anything about the phase. m_last_change_row is moved after
        // the push, so a loss reported here is placed at the change before this one: it takes the
        // following change to tell how many rows were lost.
        if (m_t[i] != m_t[i - 1]) {
            if (const qint64 lost = m_phase.push(m_t[i], m_phase_base + m_index[i], known_per_ms))
                note_phase_loss(lost);
            m_last_change_row = m_base + qint64(i);
        }
    }
}

void ReportAnalysis::note_phase_loss(qint64 rows)
{
    // True when the last change of stamp is not the stretch's first row, or when no gap came
    // before it. The loss then lies within the stretch and is listed as one of its own.
    if (m_last_change_row != m_stretch_row || !m_after_gap) {
        note_loss(size_t(m_last_change_row - m_base), rows);
        return;
    }
    // The gap this stretch begins with: its rows, where they agree with its stamps' rough count
    // (the rate's error grows with the gap's length).
    const double per_ms = m_phase.per_ms();
    // These rows were lost before the stretch's index 0, so the base moves and the indices stay.
    // This is done even when the gap has no place in the list, because the phase has to go on from
    // the right count.
    m_phase_base += rows;
    if (m_stretch_gap < 0 || per_ms <= 0)
        return;
    Gap &g = m_report.gaps[size_t(m_stretch_gap)];
    // With a gap of 10 ms by the stamps and 2 samples per ms the rough count is 20, and the limit
    // is 2 × 2 + 2 = 6. A phase count from 14 to 26 is taken, and one of 22 rows sets the gap to
    // 11 ms.
    if (std::abs(double(rows) - g.missing_ms * per_ms) <= 2 * per_ms + 2) {
        g.rows_missing = rows;
        g.missing_ms = double(rows) / per_ms;
    } else {
        // Count and stamps disagree, so the phase is not carried across this gap and starts again.
        // The gap keeps its time from the stamps, and finish() works out the rows from it.
        m_phase.reset();
    }
}

// Records `rows` samples lost just before buffer element `local`. For every element of the stretch
// the index stays its distance from the first row plus the losses up to it, so the later elements
// move up together, those not yet judged included.
void ReportAnalysis::note_loss(size_t local, qint64 rows)
{
    // Added, not set, since the angle and the stamps may both place a loss at the same row.
    m_lost[local] += rows;
    for (size_t j = local; j < m_index.size(); ++j)
        m_index[j] += rows;
    // Carries the loss on to the rows still to come, whose index add_row() works out from it.
    m_stretch_lost += rows;
    // While a stretch is being closed, m_clock has already been given the first stamp of the next
    // one. Rows added now would count towards the wrong stretch.
    if (!m_closing_stretch)
        m_clock.add_missing(rows);
    // The phase's own rate is used where it is known, otherwise the clock's. The floor of 1e-9
    // keeps the division for the time below from dividing by zero when there is no rate yet.
    const double per_ms =
        m_phase.per_ms() > 0 ? m_phase.per_ms() : std::max(1e-9, m_clock.rate_hz() / 1000);
    const qint64 row = m_base + qint64(local);
    ++m_report.gap_count;
    if (m_report.gaps.size() < EVENTS_LISTED)
        m_report.gaps.push_back(
            {row, m_t[local], double(rows) / per_ms, t_s_of(row, m_t[local]), rows});
}

void ReportAnalysis::note_glitch(const FoundGlitch &g, size_t local)
{
    // Counts the glitch even when the list is full. Only listed glitches get their text, and only
    // the first PICTURED_GLITCHES of them the rows around.
    ++m_report.glitch_count;
    if (m_report.glitches.size() >= EVENTS_LISTED)
        return;
    Glitch gl;
    gl.row = m_base + qint64(local);
    gl.t_ms = m_t[local];
    gl.kind = g.kind;
    gl.t_s = t_s_of(gl.row, gl.t_ms);
    const size_t before = local > 0 ? local - 1 : local;
    gl.detail = glitch_detail(g, m_angle[before], m_angle[local], turns_raw(m_turns[before]),
                              turns_raw(m_turns[local]));
    // Collects the rows within GLITCH_PICTURE_MS on both sides. process_ready() waits for those
    // after the glitch and trim_pending() keeps those before it; at the start or end of a stretch
    // the picture is simply shorter.
    if (m_report.glitches.size() < PICTURED_GLITCHES) {
        size_t lo = local, hi = local;
        while (lo > 0 && m_t[lo - 1] >= m_t[local] - GLITCH_PICTURE_MS)
            --lo;
        while (hi + 1 < m_t.size() && m_t[hi + 1] <= m_t[local] + GLITCH_PICTURE_MS)
            ++hi;
        // Positions are given from the first row shown, so the curve starts at 0 however many
        // turns the shaft has made.
        const qint64 p0 = unwrapped(m_angle[lo], m_turns[lo]);
        for (size_t k = lo; k <= hi; ++k) {
            // Samples from the glitch for now; times once the rate is known.
            gl.around.t_s.push_back(double(m_index[k] - m_index[local]));
            gl.around.angle_cnt.push_back(double(unwrapped(m_angle[k], m_turns[k]) - p0));
            gl.around.rpm.push_back(rpm_of(m_speed[k]));
        }
        gl.around.centre = int(local - lo);
    }
    m_report.glitches.push_back(std::move(gl));
}

// Copies the block's good rows for the fits. Since each keeps its sample index, a glitch row left
// out or a row lost leaves a hole in time and does not draw its neighbours together. m_block_local
// remembers the buffer element, through which the raw angle and speed are found.
void ReportAnalysis::gather_block(size_t begin, size_t end, const std::vector<char> &bad)
{
    m_block_index.clear();
    m_block_pos.clear();
    m_block_local.clear();
    for (size_t i = begin; i < end; ++i) {
        if (bad[i - begin])
            continue;
        m_block_index.push_back(m_index[i]);
        m_block_pos.push_back(unwrapped(m_angle[i], m_turns[i]));
        m_block_local.push_back(i);
    }
}

// Passes a block to the segment rules and then to the figures. The accumulators hold one run at a
// time, so the sequence is fixed: close the old run while its sums are still there, reset them if
// a new run began, and only then add this block, which belongs to the current run.
void ReportAnalysis::feed_rules(const Block &b, size_t begin, size_t end,
                                const std::vector<char> &bad)
{
    gather_block(begin, end, bad);
    Block judged = b;
    judged.motion = block_motion(m_block_index, m_block_pos);
    const SegmentFinder::Step step = m_finder.add(judged);
    if (step.closed)
        close_segment(*step.closed);
    if (step.began) {
        m_still.reset();
        m_constant.reset();
        m_blocks.reset();
        m_feed_still = true;
        m_feed_constant = false;
    }
    // Either figure may be the run's until it ends; each is fed while the run's speed leaves
    // it possible (a standstill's rows are per-row work its peak-to-peak and histogram need).
    const double rpm = std::abs(m_finder.run_rpm());
    // Within a run this flag can only go off and the next one only go on. Each accumulator thus
    // holds an unbroken piece of the run: the standstill's from the start of the run, the constant
    // speed's from the block where its flag went on.
    m_feed_still = m_feed_still && rpm < STANDSTILL_FEED_RPM;
    m_feed_constant = m_feed_constant || rpm >= MOTION_MIN_RPM / 4;
    if (m_feed_still)
        m_still.add_block(m_block_index, m_block_pos, judged.motion);
    if (m_feed_constant)
        for (size_t k = 0; k < m_block_local.size(); ++k) {
            const size_t i = m_block_local[k];
            m_constant.add(m_block_index[k], m_block_pos[k], m_angle[i], m_speed[i]);
            m_blocks.add(m_block_index[k], m_block_pos[k], m_angle[i]);
        }
}

void ReportAnalysis::feed_window(size_t begin, size_t end, const std::vector<char> &bad)
{
    // The window's rows of this block, joined to the standstill's line as one piece.
    auto flush = [&] {
        if (!m_block_index.empty())
            m_still.add_block(m_block_index, m_block_pos, block_motion(m_block_index, m_block_pos));
        m_block_index.clear();
        m_block_pos.clear();
    };
    m_block_index.clear();
    m_block_pos.clear();
    for (size_t i = begin; i < end; ++i) {
        const qint64 row = m_base + qint64(i);
        const double ts = t_s_of(row, m_t[i]);
        // Both ends belong to the window. The times are capture time, which runs on through a
        // restart, so the limits do not start again with the device's clock.
        const bool in = ts >= *m_opt.from_s && ts <= *m_opt.to_s;
        if (in && !m_window_open) {
            m_window_open = true;
            m_window_from_row = row;
            m_window_from_t = m_t[i];
            m_still.reset();
            m_constant.reset();
            m_blocks.reset();
        } else if (!in && m_window_open) {
            flush();
            close_window();
        }
        if (!in)
            continue;
        // The window's span takes in glitch rows, as this comes before the test of `bad`; the
        // figures do not.
        m_window_to_row = row;
        m_window_to_t = m_t[i];
        if (bad[i - begin])
            continue;
        const qint64 pos = unwrapped(m_angle[i], m_turns[i]);
        m_block_index.push_back(m_index[i]);
        m_block_pos.push_back(pos);
        m_constant.add(m_index[i], pos, m_angle[i], m_speed[i]);
        m_blocks.add(m_index[i], pos, m_angle[i]);
    }
    flush();
}

void ReportAnalysis::close_window()
{
    m_window_open = false;
    // The window held nothing but glitch rows, so there is nothing to fit and no segment is made.
    if (m_constant.count() == 0)
        return;
    SegmentSpan s;
    s.rate_hz = m_clock.rate_hz();
    // Counts per row times rows per second times 60, over the counts of a turn. A turn in 1000
    // rows at 1000 Hz gives 60 rpm. The sign is the direction, hence the absolute value in the
    // comparison.
    const double rpm = m_still.trend_per_row() * s.rate_hz * 60.0 / double(COUNTS_PER_TURN);
    s.kind = std::abs(rpm) < MOTION_MIN_RPM ? SegmentKind::Standstill : SegmentKind::ConstantSpeed;
    s.from_row = m_window_from_row;
    s.to_row = m_window_to_row;
    s.from_t_ms = m_window_from_t;
    s.to_t_ms = m_window_to_t;
    close_segment(s);
}

// Turns the accumulators' sums into a report entry. They must still hold the run that `span`
// describes, so callers come here before any reset. The times are taken now, while the stretch is
// the current one.
void ReportAnalysis::close_segment(const SegmentSpan &span)
{
    const SegmentKind kind = span.kind;
    const qint64 from_row = span.from_row, to_row = span.to_row;
    const qint64 from_t = span.from_t_ms, to_t = span.to_t_ms;
    if (kind == SegmentKind::Standstill) {
        Standstill s;
        m_still.result(s, span.rate_hz);
        s.from_row = from_row;
        s.to_row = to_row;
        s.from_s = t_s_of(from_row, from_t);
        s.to_s = t_s_of(to_row, to_t);
        // The rate is the rows between the two ends over the seconds between them: rows 0 to
        // 10,000 over 2 s give 5000 Hz, though they are 10,001 rows. A segment without a length in
        // time has no rate, and its points keep the τ they came with.
        if (s.to_s > s.from_s)
            set_allan_rate(s.allan, double(to_row - from_row) / (s.to_s - s.from_s));
        m_report.standstill.push_back(std::move(s));
    } else if (kind == SegmentKind::ConstantSpeed) {
        ConstantSpeed c = m_constant.result();
        // Needs the orders just fitted, so m_constant has to be evaluated first.
        c.order_blocks = m_blocks.result(c.angle_error_orders);
        c.from_row = from_row;
        c.to_row = to_row;
        c.from_s = t_s_of(from_row, from_t);
        c.to_s = t_s_of(to_row, to_t);
        // Segments beyond the pictured ones keep their figures but not their curves. Swapping with
        // an empty vector gives the memory back, which clear() would not do.
        if (m_report.constant_speed.size() >= PICTURED_SEGMENTS)
            for (auto *v : {&c.error_angle_deg, &c.error_arcsec, &c.error_fit_arcsec})
                std::vector<double>().swap(*v);
        m_report.constant_speed.push_back(std::move(c));
    }
}

// Drops judged rows that no later block can need. It walks back from the first unjudged row until
// both the context rows and the milliseconds of a picture are covered; the elements before that
// point, k of them, can go.
void ReportAnalysis::trim_pending()
{
    const size_t keep = size_t(m_next_row - m_base);
    if (keep == 0 || m_t.empty())
        return;
    const qint64 t0 = keep < m_t.size() ? m_t[keep] : m_t.back();
    size_t k = keep;
    while (k > 0 && (keep - k < CONTEXT_ROWS || m_t[k - 1] >= t0 - GLITCH_PICTURE_MS))
        --k;
    // Waits until the piece is at least TRIM_ROWS long or half the buffer. With 3000 rows held,
    // 1000 to drop stay for now and 1500 go. Each erase thus moves few rows for the ones it frees.
    if (k < TRIM_ROWS && 2 * k < m_t.size())
        return;
    drop_front(m_t, k);
    drop_front(m_angle, k);
    drop_front(m_turns, k);
    drop_front(m_speed, k);
    drop_front(m_lost, k);
    drop_front(m_index, k);
    // The six buffers lose the same rows and the base moves up by as many, so m_base plus an
    // element's place still names the same row.
    m_base += qint64(k);
}

// Closes the analysis and gives the report away, so it is called once and no row may follow.
// Segments are closed first, then the final rate is stored, and after it come the steps that
// depend on it: warnings, speeds from the angle, the rows of gaps and the times in the glitch
// pictures.
Report ReportAnalysis::finish()
{
    if (m_rows > 0) {
        if (m_cutter.finish(m_closed_block))
            m_ready.push_back(m_closed_block);
        // There is no row left to wait for, so the last blocks are judged with the neighbours they
        // have.
        process_ready(true);
        if (const qint64 lost = m_phase.finish())
            note_phase_loss(lost);
    }
    if (m_report.window_from_s) {
        if (m_window_open)
            close_window();
    } else if (auto s = m_finder.finish()) {
        close_segment(*s);
    }
    if (m_report.standstill.empty() && m_report.constant_speed.empty() && m_rows > 0)
        m_report.no_segment_reason =
            m_report.window_from_s
                ? QStringLiteral("No segment: the window from %1 s to %2 s holds no row.")
                      .arg(*m_report.window_from_s)
                      .arg(*m_report.window_to_s)
                : m_finder.no_segment_reason();
    m_report.rows = m_rows;
    m_report.rate_hz = m_clock.rate_hz();
    m_report.rate_samples = m_clock.rate_samples();
    if (auto w = rate_warning(m_report))
        m_report.warnings.push_back(*w);
    for (size_t i = 0; i < m_report.standstill.size(); ++i)
        if (noise_below_resolution(m_report.standstill[i]))
            m_report.warnings.push_back(
                {QStringLiteral("noise_below_resolution"),
                 QStringLiteral("standstill %1").arg(qulonglong(i) + 1),
                 QStringLiteral("The angle's σ, %1 counts, is below a count's own rounding "
                                "(1/√12 = 0.29 counts): the noise is finer than the encoder "
                                "resolves, and the effective resolution is only known to be at "
                                "least %2 bits, bounded by the resolution, not measured.")
                     .arg(m_report.standstill[i].sigma_counts, 0, 'f', 3)
                     .arg(bits_at_least(), 0, 'f', 1)});
    for (size_t i = 0; i < m_report.constant_speed.size(); ++i) {
        ConstantSpeed &c = m_report.constant_speed[i];
        // Uses the rate of the whole capture, which is why it is not done when the segment closes.
        // It is set before constant_speed_warnings() is given the segment.
        c.angle_rpm = angle_rpm(c.angle_counts_per_row, m_report.rate_hz);
        for (Warning &w :
             constant_speed_warnings(c, QStringLiteral("constant speed %1").arg(qulonglong(i) + 1)))
            m_report.warnings.push_back(std::move(w));
    }
    m_report.duration_s = m_capture.covered_s();
    // A gap the stamps alone found has its rows from its time at the rate.
    for (Gap &g : m_report.gaps)
        if (g.rows_missing == 0)
            g.rows_missing =
                std::max<qint64>(1, std::llround(g.missing_ms * m_report.rate_hz / 1000.0));
    for (Glitch &g : m_report.glitches) {
        const double t0 = g.t_s;
        // Offsets in samples become seconds about the glitch's own time: at 1000 Hz an offset of
        // -5 lies 5 ms before it. Without a rate all points fall on the glitch's time, which
        // avoids a division by zero.
        for (double &t : g.around.t_s)
            t = m_report.rate_hz > 0 ? t0 + t / m_report.rate_hz : t0;
    }
    m_report.overview = m_overview.result();
    m_report.rules = report_rules(m_opt);
    if (auto w = empty_window_warning(m_report))
        m_report.warnings.push_back(*w);
    // The explicit move is needed because m_report is a member: a plain return would copy the
    // lists and curves.
    return std::move(m_report);
}

namespace
{

// The capture is read on one thread and its rows parsed on PARSERS others, a chunk each in
// turn, while the analysis takes the parsed chunks in file order: parsing takes longer than
// the analysis, so it is shared out. At most QUEUE_DEPTH chunks wait on each side of each
// parser, which bounds the memory.
constexpr int PARSERS = 2;
// Stamps beyond this (35,000 years of milliseconds) are taken as malformed: the steps between
// two rows must not overflow.
constexpr qint64 T_MS_LIMIT = qint64(1) << 50;
constexpr size_t QUEUE_DEPTH = 2;

// Buffers of READ_CHUNK bytes, each filled by reads from its start on and never written
// again, so that the hash and a parser share it with no copy; given back to be filled anew
// once both are done with it, its pages still mapped.
class BlockPool
{
public:
    // Hands out a buffer whose deleter gives it back to the pool. That runs on whichever thread
    // lets go of it last, hence the mutex. The deleter holds `this`, so the pool must outlive
    // every buffer it gave out. A new buffer is allocated outside the lock and is not cleared.
    std::shared_ptr<char> take()
    {
        std::unique_ptr<char[]> b;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_free.empty()) {
                b = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        if (!b)
            b.reset(new char[size_t(READ_CHUNK)]);
        return std::shared_ptr<char>(b.release(), [this](char *p) { give(p); });
    }

private:
    // Keeps up to KEEP = 2 × 3 × 3 = 18 buffers, 72 MiB at 4 MiB each, and frees any beyond that.
    // The buffer is declared before the lock and so destroyed after it: freeing happens with the
    // mutex already released.
    void give(char *p)
    {
        std::unique_ptr<char[]> b(p);
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_free.size() < KEEP)
            m_free.push_back(std::move(b));
    }
    // As many as can be in flight: the reader's, and those waiting at or held by the hash and
    // the parsers.
    static constexpr size_t KEEP = 2 * (QUEUE_DEPTH + 1) * (PARSERS + 1);
    std::mutex m_mutex;
    std::vector<std::unique_ptr<char[]>> m_free;
};

// Bytes [begin, end) of a block.
struct Piece {
    std::shared_ptr<char> block;
    size_t begin = 0, end = 0;
    const char *data() const { return block.get() + begin; }
    size_t size() const { return end - begin; }
};

// One piece of work for a parser. `last` and `stop` both end a parser, but `last` is still
// answered with a Parsed, which tells the analysis that the capture is over, while `stop` is not
// answered.
struct Chunk {
    Piece bytes;            // whole lines, the last one maybe without its line feed
    qint64 done = 0;        // bytes read once this chunk was cut
    bool last = false;      // the end of the capture, or of reading it
    bool stop = false;      // no more chunks for this parser
    bool long_line = false; // in place of bytes: one line longer than a read, skipped
    QString error;          // why reading ended early
};

struct Parsed {
    std::vector<SampleFields> rows;
    std::vector<Malformed> malformed; // line numbers counted from the chunk's first line, 1
    // Counts every line of the chunk, blank and malformed ones included, so that the line numbers
    // of the chunks after it come out right.
    qint64 lines = 0;
    qint64 done = 0;
    bool last = false;
    QString error;
};

// A queue that blocks on both sides: push waits while it is full, which slows a fast producer down
// to its consumer, and pop waits while it is empty. Each channel here has one thread at each end,
// so notify_one is enough. It has no way to close, so the last item itself must say that it is the
// last.
template <typename T> class Channel
{
public:
    void push(T &&v)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_not_full.wait(lock, [&] { return m_queue.size() < QUEUE_DEPTH; });
        m_queue.push_back(std::move(v));
        m_not_empty.notify_one();
    }
    T pop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_not_empty.wait(lock, [&] { return !m_queue.empty(); });
        T v = std::move(m_queue.front());
        m_queue.pop_front();
        m_not_full.notify_one();
        return v;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_not_empty, m_not_full;
    std::deque<T> m_queue;
};

struct Pipeline {
    BlockPool blocks; // outlives every piece of its blocks
    Channel<Chunk> in[PARSERS];
    Channel<Parsed> out[PARSERS];
    ReplayColumns cols; // set before the first chunk leaves
    // Every byte read, in order, for the hash: the bytes the figures were made from, hashed on
    // a thread of their own as they come, with no second pass over the file. An empty piece
    // ends them.
    Channel<Piece> to_hash;
    qint64 bytes_read = 0; // the reader's own, read once it has ended
};

// Reads the header, then cuts the capture into chunks of whole lines for the parsers in turn.
void read_chunks(QIODevice &in, const QString &source, Pipeline &pipe)
{
    // The block holds `have` bytes from its start on. Each pass of the loop appends one read,
    // sends off the whole lines as a piece of the same block and takes the unfinished rest over
    // into a fresh one.
    std::shared_ptr<char> block = pipe.blocks.take();
    char *buf = block.get();
    constexpr size_t CAPACITY = size_t(READ_CHUNK);
    size_t have = 0;
    // What is kept from `from` on moves to the front of a fresh block: the bytes of this one
    // may still be hashed or parsed.
    auto renew = [&](size_t from) {
        // With 100 bytes held and `from` at 80, the last 20 are copied and `have` becomes 20. With
        // `from` equal to `have` nothing is copied and only the block changes.
        std::shared_ptr<char> next_block = pipe.blocks.take();
        std::memcpy(next_block.get(), buf + from, have - from);
        have -= from;
        block = std::move(next_block);
        buf = block.get();
    };
    qint64 done = 0;
    bool header_read = false;
    int next = 0;
    auto send = [&](Chunk &&c) {
        // Read before the chunk is moved away. The chunks go to the parsers in strict rotation,
        // and analyse_device() collects in the same rotation, which is all that keeps the rows in
        // file order. After the last chunk every other parser gets a stop: with two, a last chunk
        // for parser 0 means a stop for parser 1.
        const bool last = c.last;
        pipe.in[next].push(std::move(c));
        next = (next + 1) % PARSERS;
        if (last)
            for (int k = 1; k < PARSERS; ++k) {
                Chunk stop;
                stop.stop = true;
                pipe.in[(next + k - 1) % PARSERS].push(std::move(stop));
            }
    };
    // A failure travels the same way as the end of the capture, as a last chunk without bytes, so
    // the parsers and the analysis end as usual and the message arrives behind the rows read
    // before it.
    auto fail = [&](const QString &why) {
        Chunk c;
        c.last = true;
        c.error = why;
        send(std::move(c));
    };

    // Inside a line longer than the buffer: its bytes are dropped up to its line feed, so that
    // no line, however long, is held whole.
    bool discarding = false;
    for (;;) {
        // Every path that comes back here leaves room in the buffer. It has to, because a read of
        // 0 bytes is taken as the end of the file, and a full buffer would look the same.
        const qint64 got = in.read(buf + have, qint64(CAPACITY - have));
        if (got < 0)
            return fail(QStringLiteral("%1: cannot be read: %2").arg(source, in.errorString()));
        // Only the bytes just read, so the rest carried over into a fresh block is not hashed
        // twice. Later reads append behind these bytes and do not touch them while the hash is at
        // work.
        if (got > 0)
            pipe.to_hash.push(Piece{block, have, have + size_t(got)});
        have += size_t(got);
        done += got;
        pipe.bytes_read = done;
        const bool eof = got == 0;
        size_t begin = 0;
        if (discarding) {
            // Without a line feed the whole buffer still belongs to the long line and is dropped.
            // At the end of the file this falls through with nothing held, so that the empty last
            // chunk is still sent.
            const void *lf = std::memchr(buf, '\n', have);
            if (!lf) {
                renew(have);
                if (!eof)
                    continue;
            } else {
                begin = size_t(static_cast<const char *>(lf) - buf) + 1;
                discarding = false;
            }
        }
        if (!header_read) {
            const void *lf = std::memchr(buf, '\n', have);
            // The header has to be whole before it is parsed: read on until its line feed, or take
            // what there is at the end of the file.
            if (!lf && !eof) {
                if (have < CAPACITY)
                    continue;
                return fail(QStringLiteral("%1: line 1: the header is longer than %2 MiB")
                                .arg(source)
                                .arg(READ_CHUNK >> 20));
            }
            if (have == 0)
                return fail(QStringLiteral("%1: empty file, no header row").arg(source));
            const size_t end = lf ? size_t(static_cast<const char *>(lf) - buf) : have;
            std::string error;
            const auto c = parse_replay_header(std::string_view(buf, end), &error);
            if (!c)
                return fail(
                    QStringLiteral("%1: line 1: %2").arg(source, QString::fromStdString(error)));
            // Written before the first chunk with rows is pushed. The parsers read it only after
            // they have popped a chunk, so the channel's mutex puts the write before their reads.
            pipe.cols = *c;
            header_read = true;
            begin = lf ? end + 1 : have;
        }
        // Whole lines go; the part of a line after the last line feed waits for the rest.
        size_t cut = have;
        // Moves the cut back to just after the last line feed: of "a, b, c" on three lines, the
        // last without a line feed, the first two go and c stays. At the end of the file the last
        // line goes too, with or without a line feed.
        if (!eof) {
            while (cut > begin && buf[cut - 1] != '\n')
                --cut;
            if (cut == begin) {
                if (begin > 0) { // the start of a line: room for the rest
                    renew(begin);
                    continue;
                }
                if (have < CAPACITY)
                    continue;
                // A full buffer and no line feed: one malformed line, skipped to its end.
                Chunk c;
                // Counted as one line by the parser. The rest of it is dropped up to and including
                // its line feed, so it does not add to the line numbers again.
                c.long_line = true;
                c.done = done;
                send(std::move(c));
                discarding = true;
                renew(have);
                continue;
            }
        }
        Chunk c;
        c.bytes = Piece{block, begin, cut};
        // The bytes read less those held back for the next chunk, so the progress tells what has
        // been passed on.
        c.done = done - qint64(have - cut);
        c.last = eof;
        send(std::move(c));
        if (eof)
            return;
        renew(cut);
    }
}

// Runs on a thread of its own and answers each chunk with one Parsed, in the order they came,
// until a last or a stop. A line that cannot be parsed is recorded and the next one is taken.
void parse_chunks(Channel<Chunk> &in, Channel<Parsed> &out, const ReplayColumns &cols)
{
    std::string error;
    SampleFields f;
    for (;;) {
        Chunk c = in.pop();
        // Ends without an answer. The analysis does not wait for one, since it stops collecting at
        // the last chunk.
        if (c.stop)
            return;
        Parsed p;
        p.done = c.done;
        p.last = c.last;
        p.error = c.error;
        if (c.long_line) {
            p.lines = 1;
            p.malformed.push_back(
                {1, QStringLiteral("longer than %1 MiB, skipped").arg(READ_CHUNK >> 20)});
        }
        // Only a guess at 32 bytes a row, 131,072 rows for a full chunk. If the rows are shorter,
        // the vector grows by itself.
        p.rows.reserve(c.bytes.size() / 32);
        const char *const data = c.bytes.data();
        const size_t n = c.bytes.size();
        size_t pos = 0;
        while (pos < n) {
            const void *hit = std::memchr(data + pos, '\n', n - pos);
            const size_t end = hit ? size_t(static_cast<const char *>(hit) - data) : n;
            const std::string_view line(data + pos, end - pos);
            ++p.lines;
            // A blank line counts as a line but is neither a row nor malformed.
            if (!std::all_of(line.begin(), line.end(), is_line_space)) {
                if (!parse_replay_row(line, cols, f, &error))
                    p.malformed.push_back({p.lines, QString::fromStdString(error)});
                else if (f.t_ms < -T_MS_LIMIT || f.t_ms > T_MS_LIMIT)
                    p.malformed.push_back(
                        {p.lines,
                         QStringLiteral("t_ms: %1 is outside ±2^50").arg(QString::number(f.t_ms))});
                else
                    p.rows.push_back(f);
            }
            pos = end + 1;
        }
        const bool last = p.last;
        out.push(std::move(p));
        if (last)
            return;
    }
}

} // namespace

AnalyseResult analyse_device(QIODevice &in, qint64 total, const ReportOptions &options, Report &out,
                             const ProgressFn &progress)
{
    AnalyseResult result;
    ReportAnalysis analysis(options);
    Pipeline pipe;
    // The empty piece is pushed here and not in read_chunks(), so that each of its returns,
    // failures included, also ends the hasher. Without it the join below would wait for ever.
    std::thread reader([&] {
        read_chunks(in, out.source, pipe);
        pipe.to_hash.push({});
    });
    Sha256 hash;
    std::thread hasher([&] {
        for (Piece block = pipe.to_hash.pop(); block.size() > 0; block = pipe.to_hash.pop())
            hash.add(block.data(), block.size());
    });
    std::vector<std::thread> parsers;
    parsers.reserve(PARSERS);
    for (int k = 0; k < PARSERS; ++k)
        parsers.emplace_back([&pipe, k] { parse_chunks(pipe.in[k], pipe.out[k], pipe.cols); });
    QString error;
    qint64 line_base = 1; // the header's
    // Collects in the same rotation as the reader hands out: parser 0, parser 1, parser 0 again.
    // If one parser is ahead, its result waits in its channel until its turn.
    for (int next = 0;; next = (next + 1) % PARSERS) {
        Parsed p = pipe.out[next].pop();
        for (const SampleFields &f : p.rows)
            analysis.add_row(f);
        for (const Malformed &m : p.malformed)
            analysis.add_malformed(line_base + m.line, m.why);
        line_base += p.lines;
        if (progress)
            progress(p.done, total);
        if (p.last) {
            error = p.error;
            break;
        }
    }
    // The threads are joined before either return: destroying a std::thread that is still joinable
    // ends the program. Only after the joins are bytes_read and the hash complete and free to be
    // read here.
    reader.join();
    hasher.join();
    for (std::thread &t : parsers)
        t.join();
    if (!error.isEmpty()) {
        result.error = error;
        return result;
    }
    // finish() returns a new report that replaces `out`, so the source's name is kept aside and
    // put back.
    const QString source = out.source;
    out = analysis.finish();
    out.source = source;
    out.source_info.path = source;
    out.source_info.bytes = pipe.bytes_read;
    out.source_info.sha256 = QString::fromLatin1(hash.result().toHex());
    result.outcome = analysis.rows() > 0 ? AnalyseOutcome::Done : AnalyseOutcome::NoRows;
    return result;
}

AnalyseResult analyse_capture(const QString &path, const ReportOptions &options, Report &out,
                              const ProgressFn &progress)
{
    QFile file(path);
    out.source = path;
    // Unbuffered, because the reads already ask for up to 4 MiB at a time: a buffer of QFile's own
    // would gain nothing.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        AnalyseResult r;
        r.error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return r;
    }
    // Serves as the total for the progress and as the first of the three sizes that show whether
    // the file changed while it was read.
    const qint64 at_start = file.size();
    AnalyseResult r = analyse_device(file, at_start, options, out, progress);
    if (r.outcome == AnalyseOutcome::Done) {
        QFileInfo now(path);
        // The size has to come from the file system after the reading and not from a value kept
        // earlier.
        now.setCaching(false);
        if (auto w = size_change_warning(at_start, out.source_info.bytes, now.size()))
            out.warnings.push_back(*w);
    }
    return r;
}

// Compares the size before, the bytes read and the size after. 100, 100, 100 gives nothing. 100,
// 90, 90 and 100, 120, 110 count as rewritten, since bytes that were there have gone. 100, 120,
// 130 and 100, 100, 130 count as a file that only grew.
std::optional<Warning> size_change_warning(qint64 at_start, qint64 read, qint64 at_end)
{
    if (read == at_start && at_end == at_start)
        return std::nullopt;
    if (read < at_start || at_end < read)
        return Warning{
            QStringLiteral("file_shrank"), QString(),
            QStringLiteral("The file changed while it was read: %1 bytes at the start, %2 read, "
                           "%3 at the end. Something rewrote it; report again on a copy that "
                           "no program writes to.")
                .arg(at_start)
                .arg(read)
                .arg(at_end)};
    return Warning{QStringLiteral("file_grew"), QString(),
                   QStringLiteral("The file grew while it was read (%1 bytes at the start, %2 at "
                                  "the end): it was still being recorded. This report covers the "
                                  "first %3 bytes, which its SHA-256 is of; report again once "
                                  "the recording has ended for the whole run.")
                       .arg(at_start)
                       .arg(at_end)
                       .arg(read)};
}

} // namespace report
