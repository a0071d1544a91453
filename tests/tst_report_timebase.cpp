// The report's time base against captures of known truth: rows lost inside a stretch, the turn
// counter's 24-bit wrap, a stretch's first and last rows in a fast rippled run, and capture
// time through a device restart, with --from/--to selecting by it.

#include "report/analysis.h"
#include "tests/report_fixture.h"

#include <QtTest>

#include <cmath>
#include <functional>
#include <random>

using namespace report;
using fixture::Rows;
using fixture::TURN;

namespace
{

constexpr double ARCSEC = 1296000.0 / double(TURN);
constexpr qint64 TURNS_MOD = qint64(1) << 24;

Report analyse(const Rows &r, const ReportOptions &opt = {})
{
    ReportAnalysis a(opt);
    for (size_t i = 0; i < r.size(); ++i) {
        SampleFields f;
        f.t_ms = r.t[i];
        f.angle_raw = r.angle[i];
        f.turns = r.turns[i];
        f.speed_raw = r.speed[i];
        a.add_row(f);
    }
    return a.finish();
}

QString listed(const Report &r)
{
    QStringList out;
    for (const Restart &x : r.restarts)
        out << QStringLiteral("restart@%1").arg(x.row);
    for (const Gap &g : r.gaps)
        out << QStringLiteral("gap@%1").arg(g.row);
    for (const Glitch &g : r.glitches)
        out << QStringLiteral("%1@%2").arg(glitch_kind_name(g.kind)).arg(g.row);
    return out.join(QLatin1Char(' '));
}

// The rows without rows [from, from + count).
Rows without(const Rows &r, size_t from, size_t count)
{
    Rows out;
    for (size_t i = 0; i < r.size(); ++i)
        if (i < from || i >= from + count)
            out.add(r.t[i], r.position(i), r.speed[i]);
    return out;
}

// The turn counter as the device sends it: 24 bits, two's complement.
void wrap_turns(Rows &r)
{
    for (qint64 &t : r.turns) {
        const qint64 low = ((t % TURNS_MOD) + TURNS_MOD) % TURNS_MOD;
        t = low >= TURNS_MOD / 2 ? low - TURNS_MOD : low;
    }
}

// An angle error of 30″ at order 1 and 12″ at order 2, in counts.
double two_orders(double th)
{
    return (30 * std::sin(th) + 12 * std::sin(2 * th + 0.5)) / ARCSEC;
}

// A steady rotation whose angle carries white noise of σ `sigma_arcsec`, each row stamped with
// the millisecond it falls in; the same noise on every platform (Box-Muller over mt19937_64).
Rows noisy_rotation(double rate, double rpm, double seconds, double sigma_arcsec, quint64 seed)
{
    std::mt19937_64 gen(seed);
    auto uniform = [&] { return (double(gen() >> 11) + 0.5) / 9007199254740992.0; };
    Rows r;
    const qint64 n = qint64(std::llround(rate * seconds));
    const double per_row = rpm * double(TURN) / 60.0 / rate;
    for (qint64 i = 0; i < n; ++i) {
        const double g =
            std::sqrt(-2 * std::log(uniform())) * std::cos(2 * fixture::PI * uniform());
        const double travel = 27899 + per_row * double(i) + g * sigma_arcsec / ARCSEC;
        r.add(1596 + qint64(std::floor(double(i) * 1000.0 / rate)), qint64(std::floor(travel)),
              std::llround(rpm / fixture::RPM_COUNT));
    }
    return r;
}

} // namespace

class TstReportTimebase : public QObject
{
    Q_OBJECT

private slots:
    void lost_rows_keep_the_time_data();
    void lost_rows_keep_the_time();
    void noise_is_no_loss_data();
    void noise_is_no_loss();
    void captured_noise_is_no_loss();
    void turn_counter_wraps_data();
    void turn_counter_wraps();
    void rippled_run_ends_data();
    void rippled_run_ends();
    void capture_time_rises_through_a_restart();
    void window_selects_by_capture_time_data();
    void window_selects_by_capture_time();
    void unit_rules_data();
    void unit_rules();
};

void TstReportTimebase::lost_rows_keep_the_time_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("rpm");
    QTest::addColumn<int>("lost");
    QTest::addRow("1 row at 35 kHz, 600 rpm") << 35000.0 << 600.0 << 1;
    QTest::addRow("20 rows at 35 kHz, 600 rpm") << 35000.0 << 600.0 << 20;
    QTest::addRow("2 ms at 1 kHz, 60 rpm") << 1000.0 << 60.0 << 2;
    QTest::addRow("20 rows at 35 kHz at rest") << 35000.0 << 0.0 << 20;
    QTest::addRow("40 rows at 35 kHz, 1 rpm") << 35000.0 << 1.0 << 40;
    QTest::addRow("20 rows at 34,567 rows/s at rest") << 34567.0 << 0.0 << 20;
    // Enough for the stamps to make a gap: its rows counted from the stamps' phase.
    QTest::addRow("223 rows at 35 kHz, a gap") << 35000.0 << 600.0 << 223;
    QTest::addRow("300 rows at 34,567 rows/s, a gap") << 34567.0 << 600.0 << 300;
    QTest::addRow("5 ms at 1 kHz at rest, a gap") << 1000.0 << 0.0 << 5;
}

// A loss too short for the stamps to make a gap: listed as a gap with its rows, never as a
// glitch, and the angle error after it is that of the rows before it.
void TstReportTimebase::lost_rows_keep_the_time()
{
    QFETCH(double, rate);
    QFETCH(double, rpm);
    QFETCH(int, lost);
    Rows r;
    const double seconds = rpm >= 60 ? 4 : 3;
    fixture::rotate(r, rate, rpm, seconds, 1000, 3 * TURN + 1234, two_orders);
    const size_t at = size_t(rate * seconds * 0.55) + 7;
    const Rows got = without(r, at, size_t(lost));
    const Report rep = analyse(got);

    // In a steady rotation the angle shows the row after the loss; at rest the stamps alone
    // show it, at the first change of stamp after it.
    QCOMPARE(rep.gap_count, qint64(1));
    QCOMPARE(rep.glitch_count, qint64(0));
    size_t shown = at;
    if (rpm < 60)
        while (shown + 1 < got.size() && got.t[shown] == got.t[shown - 1])
            ++shown;
    QCOMPARE(listed(rep), QStringLiteral("gap@%1").arg(shown));
    QCOMPARE(rep.gaps[0].rows_missing, qint64(lost));
    QVERIFY2(std::abs(rep.gaps[0].missing_ms - lost * 1000.0 / rate) < 0.01,
             qPrintable(QString::number(rep.gaps[0].missing_ms)));
    QCOMPARE(rep.gaps[0].t_s, double(got.t[shown] - got.t[0]) / 1000.0);
    QVERIFY2(std::abs(rep.rate_hz - rate) < rate * 1e-4, qPrintable(QString::number(rep.rate_hz)));
    if (rpm < 60)
        return;
    if (lost * 1000.0 / rate > 3) {
        QCOMPARE(rep.constant_speed.size(), size_t(2)); // no segment crosses a gap
        return;
    }
    // One segment over the loss, its angle error that of the encoder.
    QCOMPARE(rep.constant_speed.size(), size_t(1));
    const ConstantSpeed &c = rep.constant_speed[0];
    QCOMPARE(c.from_row, qint64(0));
    QCOMPARE(c.to_row, qint64(r.size()) - lost - 1);
    QVERIFY2(std::abs(c.angle_error_orders[0].amplitude - 30) < 1,
             qPrintable(QString::number(c.angle_error_orders[0].amplitude)));
    QVERIFY2(std::abs(c.angle_error_orders[1].amplitude - 12) < 1,
             qPrintable(QString::number(c.angle_error_orders[1].amplitude)));
    QVERIFY2(c.angle_error_pp_arcsec < 1.1 * (30 + 12) * 2 + 4 * ARCSEC,
             qPrintable(QString::number(c.angle_error_pp_arcsec)));
}

void TstReportTimebase::noise_is_no_loss_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("rpm");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("sigma"); // the angle's noise, arcseconds
    QTest::addColumn<int>("lost");     // rows taken out at 55 %; 0: none
    // 17.5 counts a step with a step noise of 2.9: a few near steps sit close by chance, and
    // a step of noise 1.75 times theirs passed for a lost row.
    QTest::addRow("1 rpm at 1 kHz, σ 2″, 140 s") << 1000.0 << 1.0 << 140.0 << 2.0 << 0;
    QTest::addRow("1 rpm at 1 kHz, σ 3″, 60 s") << 1000.0 << 1.0 << 60.0 << 3.0 << 0;
    QTest::addRow("2 rpm at 2 kHz, σ 4″, 60 s") << 2000.0 << 2.0 << 60.0 << 4.0 << 0;
    QTest::addRow("600 rpm at 35 kHz, σ 2″, 3 s") << 35000.0 << 600.0 << 3.0 << 2.0 << 0;
    // The noise is small against a fast step: a lost row still shows.
    QTest::addRow("1 row lost at 35 kHz, 600 rpm, σ 2″") << 35000.0 << 600.0 << 3.0 << 2.0 << 1;
    QTest::addRow("20 rows lost at 35 kHz, 600 rpm, σ 4″") << 35000.0 << 600.0 << 3.0 << 4.0 << 20;
}

// The angle's noise on a clean stream is never a lost row, and the time stays the stamps'.
void TstReportTimebase::noise_is_no_loss()
{
    QFETCH(double, rate);
    QFETCH(double, rpm);
    QFETCH(double, seconds);
    QFETCH(double, sigma);
    QFETCH(int, lost);
    const Rows clean = noisy_rotation(rate, rpm, seconds, sigma, 35);
    const size_t at = size_t(rate * seconds * 0.55) + 7;
    const Rows r = lost ? without(clean, at, size_t(lost)) : clean;
    const Report rep = analyse(r);
    QCOMPARE(listed(rep), lost ? QStringLiteral("gap@%1").arg(at) : QString());
    if (lost)
        QCOMPARE(rep.gaps[0].rows_missing, qint64(lost));
    QVERIFY2(std::abs(rep.rate_hz - rate) < rate * 1e-5, qPrintable(QString::number(rep.rate_hz)));
}

// 96 rows of a simulator's capture, 1 rpm at 1 kHz with an angle noise of 2″: its near steps
// around the step of 28 lie within 16 ± 2, and 28 is 1.75 times 16.
void TstReportTimebase::captured_noise_is_no_loss()
{
    const qint64 steps[] = {18, 16, 21, 15, 18, 15, 19, 19, 15, 20, 14, 21, 20, 14, 17, 18,
                            18, 17, 18, 18, 16, 17, 21, 16, 14, 23, 19, 18, 9,  24, 17, 14,
                            19, 15, 19, 20, 14, 20, 17, 22, 11, 23, 16, 12, 18, 16, 16, 28,
                            15, 15, 18, 17, 15, 21, 17, 14, 23, 17, 16, 14, 19, 23, 14, 16,
                            16, 18, 19, 18, 17, 18, 15, 20, 18, 15, 16, 26, 14, 18, 11, 24,
                            17, 16, 18, 15, 20, 16, 17, 15, 23, 16, 17, 20, 16, 16, 17};
    Rows r;
    qint64 position = TURN + 529111;
    r.add(90276, position, 9);
    for (size_t i = 0; i < std::size(steps); ++i)
        r.add(90277 + qint64(i), position += steps[i], 9);
    const Report rep = analyse(r);
    QCOMPARE(listed(rep), QString());
    QCOMPARE(rep.rate_hz, 1000.0);
}

void TstReportTimebase::turn_counter_wraps_data()
{
    QTest::addColumn<double>("rpm");
    QTest::addColumn<double>("noise");
    QTest::addColumn<qint64>("from_turns");
    // 600 rpm for 3 s is 30 turns: the counter crosses its wrap after 10 of them.
    QTest::addRow("forward through the wrap") << 600.0 << 0.0 << qint64(8388597);
    QTest::addRow("backward through the wrap") << -600.0 << 0.0 << qint64(-8388598);
    QTest::addRow("at rest on the wrap") << 0.0 << 3.0 << qint64(8388608);
}

// The 24-bit turn counter's wrap from 8,388,607 to −8,388,608 is no glitch and no jump of the
// position, moving or at rest.
void TstReportTimebase::turn_counter_wraps()
{
    QFETCH(double, rpm);
    QFETCH(double, noise);
    QFETCH(qint64, from_turns);
    std::mt19937 rng(7);
    std::normal_distribution<double> n(0, noise > 0 ? noise : 1);
    Rows r;
    fixture::rotate(r, 35000, rpm, 3, 500, from_turns * TURN,
                    [&](double th) { return two_orders(th) + (noise > 0 ? n(rng) : 0); });
    wrap_turns(r);
    const Report rep = analyse(r);
    QCOMPARE(listed(rep), QString());
    if (rpm == 0) {
        QCOMPARE(rep.standstill.size(), size_t(1));
        QVERIFY2(std::abs(rep.standstill[0].sigma_counts - noise) < 0.1 * noise,
                 qPrintable(QString::number(rep.standstill[0].sigma_counts)));
        QVERIFY(rep.standstill[0].pp_counts < 12 * noise);
        return;
    }
    QCOMPARE(rep.constant_speed.size(), size_t(1));
    const ConstantSpeed &c = rep.constant_speed[0];
    QCOMPARE(c.revolutions, 20.0);
    QVERIFY2(std::abs(std::abs(c.rpm_mean) - 600) < 1, qPrintable(QString::number(c.rpm_mean)));
    QVERIFY2(std::abs(c.angle_error_orders[0].amplitude - 30) < 1,
             qPrintable(QString::number(c.angle_error_orders[0].amplitude)));
}

void TstReportTimebase::rippled_run_ends_data()
{
    QTest::addColumn<double>("first_turn");
    // Where in the turn the capture begins: near the ripple's steepest, where a row's
    // neighbours on one side differ most from it.
    for (const double at : {0.0, 0.05, 0.45, 0.5, 0.55, 0.95})
        QTest::addRow("cut at %.2f turn", at) << at;
}

// 30,000 rpm with an 8 rpm once-per-turn ripple: the speed reading swings by up to 6 counts a
// row (with a count of noise), so a row's neighbours on one side alone call for another value
// than its own; the first and last rows of the capture and of the stretches around a gap are
// no glitch.
void TstReportTimebase::rippled_run_ends()
{
    QFETCH(double, first_turn);
    const double rate = 35000, rpm = 30000, ripple = 8;
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 1);
    Rows r;
    const qint64 n = qint64(rate * 1.5);
    double travel = first_turn * double(TURN);
    for (qint64 i = 0; i < n; ++i) {
        const double th = 2 * fixture::PI * std::fmod(travel, double(TURN)) / double(TURN);
        const double v = rpm + ripple * std::sin(th);
        // 10 ms lost in the middle: a gap, with a stretch's ends on either side.
        const qint64 t = qint64(std::floor(double(i) * 1000.0 / rate));
        if (t < 700 || t >= 710)
            r.add(t, qint64(std::floor(travel)), std::llround(v / fixture::RPM_COUNT + noise(rng)));
        travel += v * double(TURN) / 60.0 / rate;
    }
    const Report rep = analyse(r);
    QCOMPARE(rep.gap_count, qint64(1));
    QCOMPARE(rep.glitch_count, qint64(0));
    QCOMPARE(listed(rep), QStringLiteral("gap@%1").arg(rep.gaps[0].row));
}

// Capture time rises through a restart: each run after the one before, times of events and
// segments in it, and the overview's axis.
void TstReportTimebase::capture_time_rises_through_a_restart()
{
    Rows r;
    fixture::rotate(r, 35000, 600, 3, 5000, 0, two_orders);
    const size_t restart = r.size();
    fixture::rotate(r, 35000, 1200, 3, 0, 7 * TURN, two_orders);
    // One position glitch in the second run, 1 s into it.
    const size_t g = restart + 35000;
    r.angle[g] = (r.angle[g] + 5000) % TURN;
    const Report rep = analyse(r);

    QCOMPARE(listed(rep), QStringLiteral("restart@%1 position@%2").arg(restart).arg(g));
    QCOMPARE(rep.restarts[0].t_s, 3.0);
    QCOMPARE(rep.glitches[0].t_s, 4.0);
    QCOMPARE(rep.duration_s, 6.0);
    QCOMPARE(rep.constant_speed.size(), size_t(2));
    const ConstantSpeed &a = rep.constant_speed[0], &b = rep.constant_speed[1];
    QCOMPARE(a.from_s, 0.0);
    QCOMPARE(b.from_s, 3.0);
    QVERIFY2(
        a.to_s < b.from_s && b.from_s < b.to_s && b.to_s <= 6.0,
        qPrintable(
            QStringLiteral("%1-%2, %3-%4").arg(a.from_s).arg(a.to_s).arg(b.from_s).arg(b.to_s)));
    QVERIFY(std::is_sorted(rep.overview.t_s.begin(), rep.overview.t_s.end()));
    QVERIFY(rep.overview.t_s.front() >= 0 && rep.overview.t_s.back() <= 6.0);
}

void TstReportTimebase::window_selects_by_capture_time_data()
{
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::addColumn<QString>("found"); // constant speeds: mean rpm, from_s, to_s
    QTest::addRow("in the second run") << 3.5 << 5.5 << QStringLiteral("1200@3.5-5.5");
    QTest::addRow("across the restart") << 1.0 << 5.0 << QStringLiteral("600@1.0-3.0 1200@3.0-5.0");
    QTest::addRow("in the first run") << 0.5 << 2.5 << QStringLiteral("600@0.5-2.5");
}

// --from/--to take the rows of capture time in the window, matching the overview, however the
// stamps run.
void TstReportTimebase::window_selects_by_capture_time()
{
    QFETCH(double, from);
    QFETCH(double, to);
    QFETCH(QString, found);
    Rows r;
    fixture::rotate(r, 35000, 600, 3, 5000, 0);
    fixture::rotate(r, 35000, 1200, 3, 0, 7 * TURN);
    ReportOptions opt;
    opt.from_s = from;
    opt.to_s = to;
    const Report rep = analyse(r, opt);
    QStringList got;
    for (const ConstantSpeed &c : rep.constant_speed)
        got << QStringLiteral("%1@%2-%3")
                   .arg(std::llround(c.rpm_mean))
                   .arg(c.from_s, 0, 'f', 1)
                   .arg(c.to_s, 0, 'f', 1);
    QCOMPARE(got.join(QLatin1Char(' ')), found);
    QVERIFY(rep.standstill.empty());
}

void TstReportTimebase::unit_rules_data()
{
    QTest::addColumn<qint64>("got");
    QTest::addColumn<qint64>("want");
    QTest::addRow("turns step across the wrap") << turns_step(8388607, -8388608) << qint64(1);
    QTest::addRow("turns step back across the wrap") << turns_step(-8388608, 8388607) << qint64(-1);
    QTest::addRow("turns step of two") << turns_step(3, 5) << qint64(2);
    QTest::addRow("raw turns past the top") << turns_raw(8388608) << qint64(-8388608);
    QTest::addRow("raw turns below") << turns_raw(-8388609) << qint64(8388607);
    const qint64 steady[] = {1498, 1499, 1498, 1498, 1499, 1498};
    QTest::addRow("twice the steps") << rows_lost_by_angle(2997, steady, 6) << qint64(1);
    QTest::addRow("21 times the steps") << rows_lost_by_angle(31465, steady, 6) << qint64(20);
    QTest::addRow("backward, three times")

        << rows_lost_by_angle(-4494, std::vector<qint64>{-1498, -1498, -1499, -1498}.data(), 4)
        << qint64(2);
    QTest::addRow("one and a half times") << rows_lost_by_angle(2247, steady, 6) << qint64(0);
    const qint64 returning[] = {1498, 1498, 1498, 0, 1498, 1498};
    QTest::addRow("a glitch that comes back")
        << rows_lost_by_angle(2996, returning, 6) << qint64(0);
    const qint64 slow[] = {8, 8, 9, 8, 8, 8};
    QTest::addRow("too slow to tell") << rows_lost_by_angle(16, slow, 6) << qint64(0);
    // Steps of 17.5 counts with a noise of 2.9, and the same steps quiet.
    const qint64 noisy[] = {11, 23, 16, 12, 18, 16, 16, 15, 15, 18, 17, 21, 20, 14, 17, 19,
                            22, 18, 13, 17, 16, 20, 18, 15, 19, 14, 18, 21, 17, 16, 18, 17};
    const qint64 quiet[] = {17, 18, 17, 18, 18, 17, 18, 17, 17, 18, 17, 18, 18, 17, 18, 17,
                            17, 18, 17, 18, 18, 17, 18, 17, 17, 18, 17, 18, 18, 17, 18, 17};
    QTest::addRow("noisy steps") << qint64(quiet_for_loss(28, 1, noisy, 32)) << qint64(0);
    QTest::addRow("quiet steps") << qint64(quiet_for_loss(35, 1, quiet, 32)) << qint64(1);
    QTest::addRow("quiet steps, too few") << qint64(quiet_for_loss(35, 1, quiet, 8)) << qint64(0);
    QTest::addRow("quiet steps, backward")
        << qint64(quiet_for_loss(-35, 1, std::vector<qint64>(32, -17).data(), 32)) << qint64(1);
}

void TstReportTimebase::unit_rules()
{
    QFETCH(qint64, got);
    QFETCH(qint64, want);
    QCOMPARE(got, want);
}

QTEST_GUILESS_MAIN(TstReportTimebase)
#include "tst_report_timebase.moc"
