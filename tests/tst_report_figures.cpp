// The report's figures as pure functions over raw counts, each on small synthetic arrays whose
// answer is known in closed form: the time base, the glitch rules, the segment rules, the noise
// of a standstill and the orders of a revolution.

#include "report/figures.h"
#include "report/precision.h"
#include "tests/report_fixture.h"

#include <QtTest>

#include <functional>
#include <random>

using namespace report;
using fixture::Rows;
using fixture::TURN;
using RowsFn = std::function<Rows()>;
Q_DECLARE_METATYPE(RowsFn)
Q_DECLARE_METATYPE(std::vector<qint64>)
Q_DECLARE_METATYPE(std::function<double(double)>)

namespace
{

QString breaks_text(const std::vector<TimeBreak> &breaks)
{
    QStringList out;
    for (const TimeBreak &b : breaks)
        out << (b.kind == TimeBreak::Restart
                    ? QStringLiteral("restart@%1").arg(b.row)
                    : QStringLiteral("gap@%1:%2").arg(b.row).arg(b.missing_ms, 0, 'f', 1));
    return out.join(QLatin1Char(' '));
}

QString glitches_text(const GlitchScan &scan)
{
    QStringList out;
    for (const FoundGlitch &g : scan.listed)
        out << QStringLiteral("%1@%2").arg(glitch_kind_name(g.kind)).arg(g.index);
    return out.join(QLatin1Char(' '));
}

QString segments_text(const std::vector<SegmentSpan> &segs)
{
    QStringList out;
    for (const SegmentSpan &s : segs)
        out << QStringLiteral("%1%2-%3")
                   .arg(s.kind == SegmentKind::Standstill ? QLatin1Char('S') : QLatin1Char('C'))
                   .arg(s.from_row)
                   .arg(s.to_row);
    return out.join(QLatin1Char(' '));
}

std::vector<qint64> stamps(std::initializer_list<std::pair<qint64, int>> runs)
{
    // Each pair: a stamp and how many rows carry it.
    std::vector<qint64> t;
    for (const auto &[stamp, n] : runs)
        for (int i = 0; i < n; ++i)
            t.push_back(stamp);
    return t;
}

std::vector<qint64> every_ms(qint64 from, qint64 to, int per_ms)
{
    std::vector<qint64> t;
    for (qint64 s = from; s <= to; ++s)
        for (int i = 0; i < per_ms; ++i)
            t.push_back(s);
    return t;
}

std::vector<qint64> joined(std::vector<qint64> a, const std::vector<qint64> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The rows with the position moved by `by` counts from row `from` to before row `to`.
Rows moved(const Rows &r, size_t from, size_t to, qint64 by)
{
    Rows s;
    for (size_t i = 0; i < r.size(); ++i)
        s.add(r.t[i], r.position(i) + (i >= from && i < to ? by : 0), r.speed[i]);
    return s;
}

Rows still(double seconds, qint64 position = 5 * TURN + 1000, double rate = 1000)
{
    Rows r;
    fixture::rotate(r, rate, 0, seconds, 0, position);
    return r;
}

Rows turning(double rpm, double seconds, double rate = 1000)
{
    Rows r;
    fixture::rotate(r, rate, rpm, seconds, 0, 3 * TURN + 12345);
    return r;
}

} // namespace

class TestReportFigures : public QObject
{
    Q_OBJECT

private slots:
    void median_of_data();
    void median_of();
    void time_base_data();
    void time_base();
    void glitches_data();
    void glitches();
    void glitch_across_judged_range();
    void a_level_of_five_rows();
    void segments_data();
    void segments();
    void standstill_noise_data();
    void standstill_noise();
    void orders_data();
    void orders();
    void angle_error_of_a_constant_speed();
    void angle_error_of_a_drifting_speed_data();
    void angle_error_of_a_drifting_speed();
    void whole_revolutions_prefix_data();
    void whole_revolutions_prefix();
    void overview_stays_bounded();
    void peak_to_peak_uncertainty();
    void reading_mean_uncertainty_data();
    void reading_mean_uncertainty();
};

void TestReportFigures::median_of_data()
{
    QTest::addColumn<std::vector<qint64>>("values");
    QTest::addColumn<double>("median");

    QTest::addRow("none") << std::vector<qint64>{} << 0.0;
    QTest::addRow("odd, few") << std::vector<qint64>{9, -3, 4} << 4.0;
    QTest::addRow("even, few") << std::vector<qint64>{9, -3, 4, 100} << 6.5;
    // Many readings close together are counted, not reordered: both ways must agree.
    std::vector<qint64> halves(50, 0);
    halves.insert(halves.end(), 50, 11);
    QTest::addRow("even, counted: between the halves") << halves << 5.5;
    std::vector<qint64> odd = halves;
    odd.push_back(11);
    QTest::addRow("odd, counted") << odd << 11.0;
    std::vector<qint64> wide = halves;
    wide.push_back(-5000000);
    wide.push_back(5000000);
    QTest::addRow("even, too wide to count") << wide << 5.5;
    std::vector<qint64> negative;
    for (int i = 0; i < 201; ++i)
        negative.push_back(-1000 + (i * 37) % 201);
    QTest::addRow("odd, counted, negative") << negative << -900.0;
}

void TestReportFigures::median_of()
{
    QFETCH(std::vector<qint64>, values);
    QFETCH(double, median);
    QCOMPARE(report::median(values), median);
}

void TestReportFigures::time_base_data()
{
    QTest::addColumn<std::vector<qint64>>("t");
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("breaks");

    QTest::addRow("1 kHz, a stamp each") << every_ms(0, 999, 1) << 1000.0 << QString();
    // The first and last stamps are only partly sampled: only whole milliseconds count.
    QTest::addRow("35 per stamp, cut at both ends")
        << joined(stamps({{7, 12}}), joined(every_ms(8, 107, 35), stamps({{108, 3}}))) << 35000.0
        << QString();
    QTest::addRow("restart") << joined(every_ms(100, 599, 1), every_ms(0, 299, 1)) << 1000.0
                             << QStringLiteral("restart@500");
    // Whole-millisecond stamps: a step of 2 ms between neighbours is no gap even at 35 kHz,
    // a step of 3 ms is: the rows of stamps 100 and 101, 2 ms, are missing.
    // (A millisecond lost within the rule lowers the rate: 6895 rows over 198 whole ms.)
    QTest::addRow("35 kHz, 2 ms step")
        << joined(every_ms(0, 99, 35), every_ms(101, 199, 35)) << 6895000.0 / 198 << QString();
    QTest::addRow("35 kHz, 3 ms step") << joined(every_ms(0, 99, 35), every_ms(102, 199, 35))
                                       << 35000.0 << QStringLiteral("gap@3500:2.0");
    // At 1 kHz three intervals are 3 ms: a step of 3 is still none, a step of 4 is one.
    QTest::addRow("1 kHz, 3 ms step")
        << joined(every_ms(0, 499, 1), every_ms(502, 999, 1)) << 996000.0 / 998 << QString();
    QTest::addRow("1 kHz, 4 ms step") << joined(every_ms(0, 499, 1), every_ms(503, 999, 1))
                                      << 1000.0 << QStringLiteral("gap@500:3.0");
    {
        // 100 Hz: a step of 10 ms is the pace; 40 ms is a gap of 30 ms.
        std::vector<qint64> t;
        for (qint64 s = 0; s < 1000; s += 10)
            t.push_back(s);
        for (qint64 s = 1030; s < 2000; s += 10)
            t.push_back(s);
        QTest::addRow("100 Hz, 40 ms step") << t << 100.0 << QStringLiteral("gap@100:30.0");
    }
    // The longest stretch by device time gives the rate, not the first.
    QTest::addRow("rate of the longest stretch") << joined(every_ms(0, 99, 1), every_ms(0, 299, 2))
                                                 << 2000.0 << QStringLiteral("restart@100");
}

void TestReportFigures::time_base()
{
    QFETCH(std::vector<qint64>, t);
    QFETCH(double, rate);
    QFETCH(QString, breaks);
    const TimeBase tb = report::time_base(t);
    QCOMPARE(breaks_text(tb.breaks), breaks);
    QVERIFY2(std::abs(tb.rate_hz - rate) < 1e-6 * rate, qPrintable(QString::number(tb.rate_hz)));
}

void TestReportFigures::glitches_data()
{
    QTest::addColumn<RowsFn>("make");
    QTest::addColumn<QString>("listed");

    QTest::addRow("clean rotation") << RowsFn([] { return turning(600, 0.5); }) << QString();
    QTest::addRow("reverse rotation") << RowsFn([] { return turning(-600, 0.5); }) << QString();
    QTest::addRow("standstill jittering across zero, turns following") << RowsFn([] {
        Rows r;
        for (int i = 0; i < 400; ++i)
            r.add(i, (i % 4 < 2 ? -1 : 1) * (1 + i % 2), 0);
        return r;
    }) << QString();
    QTest::addRow("wrap without turns") << RowsFn([] {
        Rows r;
        for (int i = 0; i < 200; ++i)
            r.add(i, TURN - 100 + 3 * i, 0);
        for (size_t i = 34; i < r.size(); ++i)
            r.turns[i] = 0; // the turn counter never follows the wrap at row 34
        return r;
    }) << QStringLiteral("turns@34");
    QTest::addRow("jitter across zero, turns stuck") << RowsFn([] {
        Rows r;
        for (int i = 0; i < 100; ++i)
            r.add(i, i == 50 ? -2 : 2, 0);
        r.turns[50] = 0; // the angle dips below zero, the turn counter stays
        return r;
    }) << QStringLiteral("turns@50");
    QTest::addRow("turns step without a wrap, one row") << RowsFn([] {
        Rows r = turning(600, 0.2);
        r.turns[77] += 1;
        return r;
    }) << QStringLiteral("turns@77");
    QTest::addRow("position, one row")
        << RowsFn([] { return moved(turning(600, 0.2), 120, 121, 500); })
        << QStringLiteral("position@120");
    // No step comes into a stretch's first row: its departure shows at the step out of it,
    // with no return after it, and is the first row's.
    QTest::addRow("position, the first row")
        << RowsFn([] { return moved(turning(600, 0.2), 0, 1, 500); })
        << QStringLiteral("position@0");
    QTest::addRow("position, the second row")
        << RowsFn([] { return moved(turning(600, 0.2), 1, 2, 500); })
        << QStringLiteral("position@1");
    QTest::addRow("turns, the first row") << RowsFn([] {
        Rows r = turning(600, 0.2);
        r.turns[0] += 1;
        return r;
    }) << QStringLiteral("turns@0");
    QTest::addRow("position, a lasting step")
        << RowsFn([] { return moved(turning(600, 0.2), 120, 200, 500); })
        << QStringLiteral("position@120");
    QTest::addRow("speed, one row") << RowsFn([] {
        Rows r = turning(600, 0.2);
        r.speed[60] += 300;
        return r;
    }) << QStringLiteral("speed@60");
    QTest::addRow("speed, two rows") << RowsFn([] {
        Rows r = turning(600, 0.2);
        r.speed[60] += 300;
        r.speed[61] += 280;
        return r;
    }) << QStringLiteral("speed@60");
    // Noise too sparse to show in the spread: the floor keeps a few counts from being glitches.
    QTest::addRow("a row in 40 off by 3 counts") << RowsFn([] {
        Rows r = turning(600, 0.5);
        for (size_t i = 20; i < r.size(); i += 40)
            r = moved(r, i, i + 1, i % 80 ? 3 : -3);
        return r;
    }) << QString();
    QTest::addRow("angle noise of a few counts") << RowsFn([] {
        Rows r;
        std::mt19937 rng(3);
        std::normal_distribution<double> n(0, 2.0);
        fixture::rotate(r, 1000, 600, 1.0, 0, 0, [&](double) { return n(rng); });
        return r;
    }) << QString();
}

void TestReportFigures::glitches()
{
    QFETCH(RowsFn, make);
    QFETCH(QString, listed);
    const Rows r = make();
    const GlitchScan scan = find_glitches(r.angle, r.turns, r.speed, 0, r.size());
    QCOMPARE(glitches_text(scan), listed);
    // Every listed row is kept out of the fits.
    for (const FoundGlitch &g : scan.listed)
        QVERIFY(std::binary_search(scan.bad_rows.begin(), scan.bad_rows.end(), g.index));
}

void TestReportFigures::glitch_across_judged_range()
{
    // A one-row position glitch on the last judged row: its return lies in the next range, and
    // is not listed there again.
    const Rows r = moved(turning(600, 0.2), 99, 100, 700);
    const GlitchScan first = find_glitches(r.angle, r.turns, r.speed, 0, 100);
    const GlitchScan second = find_glitches(r.angle, r.turns, r.speed, 100, r.size());
    QCOMPARE(glitches_text(first), QStringLiteral("position@99"));
    QCOMPARE(glitches_text(second), QString());
    QVERIFY(std::binary_search(second.bad_rows.begin(), second.bad_rows.end(), size_t(100)));
}

void TestReportFigures::a_level_of_five_rows()
{
    // Speed readings 300 counts up over rows 60 to 64. Rows 59 and 60, and 64 and 65, have
    // three neighbours on each level and depart from their median, each second row the
    // first's return; rows 61 to 63 have four neighbours on the raised level, their median.
    Rows r = turning(600, 0.2);
    for (size_t i = 60; i < 65; ++i)
        r.speed[i] += 300;
    const GlitchScan scan = find_glitches(r.angle, r.turns, r.speed, 0, r.size());
    QCOMPARE(glitches_text(scan), QStringLiteral("speed@59 speed@64"));
    QCOMPARE(scan.bad_rows, (std::vector<size_t>{59, 60, 64, 65}));
}

void TestReportFigures::segments_data()
{
    QTest::addColumn<RowsFn>("make");
    QTest::addColumn<QString>("found");

    QTest::addRow("2 s at rest") << RowsFn([] { return still(2); }) << QStringLiteral("S0-1999");
    QTest::addRow("0.9 s at rest") << RowsFn([] { return still(0.9); }) << QString();
    QTest::addRow("rest at 35 kHz")
        << RowsFn([] { return still(1.2, 0, 35000); }) << QStringLiteral("S0-41999");
    QTest::addRow("rest with single wild speed readings") << RowsFn([] {
        Rows r = still(2);
        for (size_t i = 0; i < r.size(); ++i)
            if (i % 10 == 9 || i % 97 == 0)
                r.speed[i] = 500;
        return r;
    }) << QStringLiteral("S0-1999");
    QTest::addRow("3 s at 5 rpm: neither at rest nor 2 revolutions")
        << RowsFn([] { return turning(5, 3); }) << QString();
    QTest::addRow("3 s at 600 rpm")
        << RowsFn([] { return turning(600, 3); }) << QStringLiteral("C0-2999");
    QTest::addRow("3 s at -600 rpm")
        << RowsFn([] { return turning(-600, 3); }) << QStringLiteral("C0-2999");
    QTest::addRow("1.5 s at 60 rpm, 1.5 revolutions")
        << RowsFn([] { return turning(60, 1.5); }) << QString();
    QTest::addRow("2.5 s at 60 rpm")
        << RowsFn([] { return turning(60, 2.5); }) << QStringLiteral("C0-2499");
    QTest::addRow("a 5 %% step splits") << RowsFn([] {
        Rows r = turning(600, 2);
        fixture::rotate(r, 1000, 630, 2, 2000, r.position(r.size() - 1));
        return r;
    }) << QStringLiteral("C0-1999 C2000-3999");
    QTest::addRow("a 1 %% step does not") << RowsFn([] {
        Rows r = turning(600, 2);
        fixture::rotate(r, 1000, 606, 2, 2000, r.position(r.size() - 1));
        return r;
    }) << QStringLiteral("C0-3999");
    QTest::addRow("a gap splits a standstill") << RowsFn([] {
        Rows r = still(1.5);
        fixture::rotate(r, 1000, 0, 1.5, 1600, r.position(0));
        return r;
    }) << QStringLiteral("S0-1499 S1500-2999");
    QTest::addRow("a restart splits a constant speed") << RowsFn([] {
        Rows r = turning(600, 1.5);
        fixture::rotate(r, 1000, 600, 1.5, 0, r.position(r.size() - 1));
        return r;
    }) << QStringLiteral("C0-1499 C1500-2999");
    QTest::addRow("rest, run, rest") << RowsFn([] {
        Rows r = still(1.5, 0);
        fixture::rotate(r, 1000, 600, 2, 1500, 0);
        fixture::rotate(r, 1000, 0, 1.5, 3500, r.position(r.size() - 1));
        return r;
    }) << QStringLiteral("S0-1499 C1500-3499 S3500-4999");
}

void TestReportFigures::segments()
{
    QFETCH(RowsFn, make);
    QFETCH(QString, found);
    const Rows r = make();
    QCOMPARE(segments_text(find_segments(r.t, r.angle, r.turns, r.speed)), found);
}

void TestReportFigures::standstill_noise_data()
{
    QTest::addColumn<std::vector<qint64>>("position");
    QTest::addColumn<double>("sigma");
    QTest::addColumn<double>("pp");
    QTest::addColumn<double>("bits");
    QTest::addColumn<double>("trend"); // counts/s at 1,000 rows/s

    // Patterns of -a, a, a, -a hold no trend of their own, so that σ and peak-to-peak about the
    // trend are theirs in closed form; a creep of a count a row under one leaves them as they are.
    const auto pattern = [](int n, qint64 a, qint64 at, qint64 per_row) {
        std::vector<qint64> p;
        for (int i = 0; i < n; ++i)
            p.push_back(at + per_row * i + ((i % 4 == 0 || i % 4 == 3) ? -a : a));
        return p;
    };
    QTest::addRow("still") << std::vector<qint64>(100, 777) << 0.0 << 0.0 << 20.0 << 0.0;
    QTest::addRow("±1 count") << pattern(100, 1, 5 * TURN, 0) << 1.0 << 2.0
                              << std::log2(double(TURN) / 6) << 0.0;
    QTest::addRow("±3 around zero")
        << pattern(100, 3, 0, 0) << 3.0 << 6.0 << std::log2(double(TURN) / 18) << 0.0;
    QTest::addRow("±200, wider than the bins")
        << pattern(1000, 200, 0, 0) << 200.0 << 400.0 << std::log2(double(TURN) / 1200) << 0.0;
    QTest::addRow("±1 on a creep of a count a row")
        << pattern(1000, 1, 5 * TURN, 1) << 1.0 << 2.0 << std::log2(double(TURN) / 6) << 1000.0;
    QTest::addRow("±2 on a creep backwards across zero")
        << pattern(2000, 2, 500, -1) << 2.0 << 4.0 << std::log2(double(TURN) / 12) << -1000.0;
    std::vector<qint64> line;
    for (int i = 0; i < 1000; ++i)
        line.push_back(3 * TURN + 7 * i);
    QTest::addRow("a straight creep is no noise") << line << 0.0 << 0.0 << 20.0 << 7000.0;
}

void TestReportFigures::standstill_noise()
{
    QFETCH(std::vector<qint64>, position);
    QFETCH(double, sigma);
    QFETCH(double, pp);
    QFETCH(double, bits);
    QFETCH(double, trend);
    const Standstill s = standstill_figures(position, 1000);
    QCOMPARE(s.samples, qint64(position.size()));
    QVERIFY2(std::abs(s.sigma_counts - sigma) < 1e-6, qPrintable(QString::number(s.sigma_counts)));
    QVERIFY2(std::abs(s.pp_counts - pp) < 1e-6, qPrintable(QString::number(s.pp_counts)));
    QVERIFY(std::abs(s.sigma_arcsec - s.sigma_counts * 1296000.0 / double(TURN)) < 1e-9);
    QVERIFY2(std::abs(s.effective_bits - bits) < 1e-6,
             qPrintable(QString::number(s.effective_bits)));
    QVERIFY2(std::abs(s.trend_counts_per_s - trend) < 1e-6,
             qPrintable(QString::number(s.trend_counts_per_s)));
    // The histogram holds every sample, at most its bins wide, from the lowest value about the
    // trend.
    qint64 total = 0;
    for (const qint64 b : s.histogram.bins)
        total += b;
    QCOMPARE(total, s.samples);
    QVERIFY(s.histogram.bins.size() <= size_t(HISTOGRAM_BINS));
    QVERIFY(s.histogram.bins.front() > 0 && s.histogram.bins.back() > 0);
    QVERIFY2(std::abs(s.histogram.first_edge + pp / 2 + 0.5) < 1e-6,
             qPrintable(QString::number(s.histogram.first_edge)));
}

void TestReportFigures::orders_data()
{
    QTest::addColumn<int>("revolutions");
    QTest::addColumn<int>("per_rev");
    QTest::addColumn<QList<int>>("orders");
    QTest::addColumn<QList<double>>("amplitudes");

    QTest::addRow("order 1") << 2 << 1000 << QList<int>{1} << QList<double>{5};
    QTest::addRow("order 3 with a phase") << 3 << 777 << QList<int>{3} << QList<double>{2.5};
    QTest::addRow("orders 2 and 16") << 4 << 500 << QList<int>{2, 16} << QList<double>{1, 0.25};
}

void TestReportFigures::orders()
{
    QFETCH(int, revolutions);
    QFETCH(int, per_rev);
    QFETCH(QList<int>, orders);
    QFETCH(QList<double>, amplitudes);
    std::vector<double> values;
    std::vector<qint64> angle;
    const int n = revolutions * per_rev;
    for (int i = 0; i < n; ++i) {
        const qint64 a = qint64(double(i) * double(TURN) / per_rev) % TURN;
        const double th = 2 * fixture::PI * double(a) / double(TURN);
        double v = 42; // a mean, which no order shows
        for (int k = 0; k < orders.size(); ++k)
            v += amplitudes[k] * std::sin(orders[k] * th + 0.7 * k + 0.3);
        values.push_back(v);
        angle.push_back(a);
    }
    const std::vector<OrderAmplitude> got = order_amplitudes(values, angle);
    QCOMPARE(int(got.size()), MAX_ORDER);
    for (int k = 1; k <= MAX_ORDER; ++k) {
        const int at = orders.indexOf(k);
        const double want = at >= 0 ? amplitudes[at] : 0;
        QCOMPARE(got[size_t(k - 1)].order, k);
        QVERIFY2(std::abs(got[size_t(k - 1)].amplitude - want) < 1e-5,
                 qPrintable(QStringLiteral("order %1: %2 where %3")
                                .arg(k)
                                .arg(got[size_t(k - 1)].amplitude)
                                .arg(want)));
    }
}

void TestReportFigures::angle_error_of_a_constant_speed()
{
    // 600 rpm at 35 kHz with an angle error of 40 counts at order 1 and 10 at order 4, and a
    // speed ripple of 3 rpm at order 2: the drift's polynomial takes the rotation out, the orders
    // are the error's and the ripple's.
    Rows r;
    fixture::rotate(r, 35000, 600, 0.52, 0, 0,
                    [](double th) { return 40 * std::sin(th) + 10 * std::cos(4 * th); });
    SpeedRows rows;
    for (size_t i = 0; i < r.size(); ++i) {
        const double th = 2 * fixture::PI * double(r.angle[i]) / double(TURN);
        rows.index.push_back(qint64(i));
        rows.position.push_back(r.position(i));
        rows.angle.push_back(r.angle[i]);
        rows.speed.push_back(std::llround((600 + 3 * std::sin(2 * th)) / fixture::RPM_COUNT));
    }
    const ConstantSpeed c = constant_speed_figures(rows);
    QCOMPARE(c.revolutions, 5.0);
    const double as = ARCSEC_PER_COUNT;
    QCOMPARE(int(c.angle_error_orders.size()), MAX_ORDER);
    QCOMPARE(int(c.speed_orders.size()), MAX_ORDER);
    // The angle's floor adds up to a count of noise; the speed's rounding 0.06 rpm.
    QVERIFY2(std::abs(c.angle_error_orders[0].amplitude - 40 * as) < 0.5,
             qPrintable(QString::number(c.angle_error_orders[0].amplitude)));
    QVERIFY2(std::abs(c.angle_error_orders[3].amplitude - 10 * as) < 0.5,
             qPrintable(QString::number(c.angle_error_orders[3].amplitude)));
    QVERIFY(c.angle_error_orders[1].amplitude < 0.5 && c.angle_error_orders[2].amplitude < 0.5);
    QVERIFY2(std::abs(c.speed_orders[1].amplitude - 3) < 0.05,
             qPrintable(QString::number(c.speed_orders[1].amplitude)));
    QVERIFY(c.speed_orders[0].amplitude < 0.05);
    QVERIFY(std::abs(c.rpm_mean - 600) < 0.1);
    // Peak-to-peak of 40 sin θ + 10 cos 4θ, within the floor's count.
    double lo = 1e9, hi = -1e9;
    for (int i = 0; i < 100000; ++i) {
        const double th = 2 * fixture::PI * i / 100000;
        const double e = 40 * std::sin(th) + 10 * std::cos(4 * th);
        lo = std::min(lo, e);
        hi = std::max(hi, e);
    }
    QVERIFY2(std::abs(c.angle_error_pp_arcsec - (hi - lo) * as) < 1.5 * as,
             qPrintable(QString::number(c.angle_error_pp_arcsec)));
    // The picture's series: thinned, and the harmonic sum follows the measured error.
    QVERIFY(!c.error_arcsec.empty() && c.error_arcsec.size() <= ERROR_SERIES_POINTS);
    QCOMPARE(c.error_fit_arcsec.size(), c.error_arcsec.size());
    QCOMPARE(c.error_angle_deg.size(), c.error_arcsec.size());
    for (size_t i = 0; i < c.error_arcsec.size(); ++i)
        QVERIFY(std::abs(c.error_arcsec[i] - c.error_fit_arcsec[i]) < 1.5 * as);
}

void TestReportFigures::angle_error_of_a_drifting_speed_data()
{
    // The speed as a fraction of its mean against the fraction of the rows passed, within the
    // ±2 % a constant-speed segment allows.
    using Drift = std::function<double(double)>;
    QTest::addColumn<double>("revolutions");
    QTest::addColumn<double>("rpm");
    QTest::addColumn<Drift>("drift");

    const Drift steady = [](double) { return 1.0; };
    const Drift ramp = [](double f) { return 0.98 + 0.04 * f; };
    // A swing of the speed six times as long as the rows (as a slow drive's), around its peak,
    // and on its flank.
    const Drift peak = [](double f) {
        return 0.98 + 0.08 * (std::cos(2 * fixture::PI * (f - 0.5) / 6) - 0.5) /
                          (1 - std::cos(fixture::PI / 6)) * 0.5;
    };
    const Drift flank = [](double f) {
        return 1 + 0.02 * std::sin(fixture::PI * (f - 0.5) / 3) / std::sin(fixture::PI / 6);
    };
    // 20 revolutions, as many as are analysed; 2 in a second, the shortest segment, where the
    // drift's polynomial must still take no order's amplitude.
    for (const double revolutions : {20.0, 2.0}) {
        const double rpm = revolutions == 2 ? 120 : 600;
        QTest::addRow("steady, %g revolutions", revolutions) << revolutions << rpm << steady;
        QTest::addRow("ramp -2 %% to +2 %%, %g revolutions", revolutions)
            << revolutions << rpm << ramp;
        QTest::addRow("peak of a swing, %g revolutions", revolutions) << revolutions << rpm << peak;
        QTest::addRow("flank of a swing, %g revolutions", revolutions)
            << revolutions << rpm << flank;
    }
}

void TestReportFigures::angle_error_of_a_drifting_speed()
{
    // A mean speed at 5 kHz with an angle error of 30″ at order 2 and a speed ripple of
    // 1 rpm at order 1, while the speed drifts within the band: the drift is the drive's,
    // not the encoder's, and shows in neither the angle error nor the speed's orders.
    using Drift = std::function<double(double)>;
    QFETCH(double, revolutions);
    QFETCH(double, rpm);
    QFETCH(Drift, drift);
    const double rate = 5000, as = ARCSEC_PER_COUNT, error = 30 / as;
    // Rows for a little more than the revolutions, so that all of them are whole.
    const qint64 n = qint64(revolutions * 60 / rpm * rate * 1.03);
    SpeedRows rows;
    double travel = 3 * TURN + 12345;
    for (qint64 i = 0; i < n; ++i) {
        const double now = rpm * drift(double(i) / double(n));
        const double th = 2 * fixture::PI * std::fmod(travel, double(TURN)) / double(TURN);
        const qint64 p = qint64(std::floor(travel + error * std::sin(2 * th + 0.4)));
        rows.index.push_back(i);
        rows.position.push_back(p);
        rows.angle.push_back(p - fixture::floor_div(p, TURN) * TURN);
        rows.speed.push_back(std::llround((now + std::sin(th + 1.1)) / fixture::RPM_COUNT));
        travel += now * double(TURN) / 60 / rate;
    }
    const ConstantSpeed c = constant_speed_figures(rows);
    QCOMPARE(c.revolutions, revolutions);
    // About 500 rows a revolution resolve orders up to about 249.
    QCOMPARE(c.resolved_orders,
             std::min(MAX_ORDER, int((double(c.samples) / revolutions - 1) / 2)));
    QVERIFY(c.resolved_orders > 200);
    QCOMPARE(int(c.angle_error_orders.size()), c.resolved_orders);
    QCOMPARE(int(c.speed_orders.size()), c.resolved_orders);
    QStringList angle, speed;
    for (int k = 1; k <= c.resolved_orders; ++k) {
        angle << QString::number(c.angle_error_orders[size_t(k - 1)].amplitude, 'f', 2);
        speed << QString::number(c.speed_orders[size_t(k - 1)].amplitude, 'f', 3);
    }
    const QByteArray orders = (angle.join(' ') + " | " + speed.join(' ')).toLatin1();
    // The angle's floor adds up to a count; the speed's rounding 0.06 rpm.
    for (int k = 1; k <= c.resolved_orders; ++k) {
        const double a = c.angle_error_orders[size_t(k - 1)].amplitude;
        const double r = c.speed_orders[size_t(k - 1)].amplitude;
        QVERIFY2(std::abs(a - (k == 2 ? 30 : 0)) < 1, orders.constData());
        QVERIFY2(std::abs(r - (k == 1 ? 1 : 0)) < 0.05, orders.constData());
    }
    // Peak-to-peak of a sine of 30″, within the floor's count and the little a drift's
    // polynomial leaves of a swing (a line alone leaves thousands of arcseconds).
    QVERIFY2(std::abs(c.angle_error_pp_arcsec - 60) < 3 * as,
             qPrintable(QString::number(c.angle_error_pp_arcsec)));
    for (size_t i = 0; i < c.error_arcsec.size(); ++i)
        QVERIFY(std::abs(c.error_arcsec[i] - c.error_fit_arcsec[i]) < 3 * as);
}

void TestReportFigures::whole_revolutions_prefix_data()
{
    QTest::addColumn<double>("rpm");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("revolutions");
    QTest::addColumn<int>("rows");

    // 600 rpm at 1 kHz: a revolution every 100 rows.
    QTest::addRow("2.5 revolutions") << 600.0 << 0.25 << 2 << 200;
    QTest::addRow("reverse") << -600.0 << 0.25 << 2 << 200;
    QTest::addRow("held to the bound")
        << 600.0 << 3.0 << ANALYSED_REVOLUTIONS << 100 * ANALYSED_REVOLUTIONS;
    QTest::addRow("less than one") << 600.0 << 0.05 << 0 << 0;
}

void TestReportFigures::whole_revolutions_prefix()
{
    QFETCH(double, rpm);
    QFETCH(double, seconds);
    QFETCH(int, revolutions);
    QFETCH(int, rows);
    const Rows r = turning(rpm, seconds);
    std::vector<qint64> pos;
    for (size_t i = 0; i < r.size(); ++i)
        pos.push_back(r.position(i));
    const WholeRevolutions w = whole_revolutions(pos, ANALYSED_REVOLUTIONS);
    QCOMPARE(w.revolutions, revolutions);
    QCOMPARE(int(w.rows), rows);
}

void TestReportFigures::overview_stays_bounded()
{
    OverviewAccumulator acc;
    const int n = 3000000;
    for (int i = 0; i < n; ++i)
        acc.add(i / 1000.0, i == 1234567 ? 999.0 : (i % 2 ? 10.0 : -10.0));
    const Overview o = acc.result();
    QVERIFY(o.t_s.size() <= 2 * OVERVIEW_POINTS && o.t_s.size() >= OVERVIEW_POINTS / 2);
    QCOMPARE(o.rpm_min.size(), o.t_s.size());
    QVERIFY(std::is_sorted(o.t_s.begin(), o.t_s.end()));
    // The envelope keeps a single extreme reading.
    QCOMPARE(*std::max_element(o.rpm_max.begin(), o.rpm_max.end()), 999.0);
    QCOMPARE(*std::min_element(o.rpm_min.begin(), o.rpm_min.end()), -10.0);
}

void TestReportFigures::peak_to_peak_uncertainty()
{
    // The peak-to-peak of n normal samples scatters from draw to draw by about half its k = 2
    // uncertainty: 400 draws of 20,000 samples.
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 1.5);
    const qint64 n = 20000;
    std::vector<double> ranges;
    for (int draw = 0; draw < 400; ++draw) {
        double lo = 1e9, hi = -1e9;
        for (qint64 i = 0; i < n; ++i) {
            const double x = noise(rng);
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        ranges.push_back(hi - lo);
    }
    double mean = 0, m2 = 0;
    for (double v : ranges)
        mean += v / double(ranges.size());
    for (double v : ranges)
        m2 += (v - mean) * (v - mean) / double(ranges.size() - 1);
    const double u = range_uncertainty(1.5, n);
    QVERIFY2(std::abs(u / 2 - std::sqrt(m2)) < 0.25 * std::sqrt(m2),
             qPrintable(QStringLiteral("u/2 %1, spread %2").arg(u / 2).arg(std::sqrt(m2))));
}

void TestReportFigures::reading_mean_uncertainty_data()
{
    QTest::addColumn<double>("sigma"); // of the noise, in steps
    QTest::addColumn<bool>("dithered");
    // A noise far below a step leaves the rounding's bias whole; one of a step and more dithers
    // the readings, and their mean holds the value to its digits again.
    QTest::addRow("no noise") << 0.0 << false;
    QTest::addRow("a twentieth of a step") << 0.05 << false;
    QTest::addRow("a fifth of a step") << 0.2 << false;
    QTest::addRow("half a step") << 0.5 << false;
    QTest::addRow("two steps") << 2.0 << true;
}

void TestReportFigures::reading_mean_uncertainty()
{
    QFETCH(double, sigma);
    QFETCH(bool, dithered);
    const double step = 0.11175870895385742;
    const qint64 n = 20000;
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, sigma * step);
    double u_widest = 0;
    // Values across a step, where the rounding's bias changes sign. Each mean within its
    // k = 2 uncertainty, allowing for one draw in a few hundred beyond it.
    for (int k = 0; k <= 20; ++k) {
        const double value = 4.0 * step + step * k / 20.0;
        double sum = 0, sum2 = 0;
        for (qint64 i = 0; i < n; ++i) {
            const double reading = std::round((value + noise(rng)) / step) * step;
            sum += reading;
            sum2 += reading * reading;
        }
        const double mean = sum / double(n);
        const double sd = std::sqrt(std::max(0.0, sum2 / double(n) - mean * mean));
        const double u = report::reading_mean_uncertainty(sd, step, n);
        QVERIFY2(std::abs(mean - value) <= 1.6 * u,
                 qPrintable(QStringLiteral("value %1: mean %2, u %3").arg(value).arg(mean).arg(u)));
        u_widest = std::max(u_widest, u);
    }
    if (dithered)
        QVERIFY2(u_widest < 0.05 * step, qPrintable(QString::number(u_widest / step)));
}

QTEST_APPLESS_MAIN(TestReportFigures)
#include "tst_report_figures.moc"
