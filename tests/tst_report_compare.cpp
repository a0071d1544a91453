// Before and after: two captures' figures and orders side by side with the change, the
// segments compared, the verdict of each; a pair whose angle error is halved shows each order
// halved at its phase; the comparison's page and a page with a verdict open in a browser with
// every picture decoded and print on A4.

#include "capture/capture_format.h"
#include "headless_chromium.h"
#include "report/compare.h"
#include "report/limits.h"
#include "report/report_cli.h"
#include "report/report_page.h"
#include "report/verdict.h"
#include "report_fixture.h"
#include "sim_process.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <cmath>
#include <random>
#include <unistd.h>

using namespace report;

namespace
{

constexpr double PI = 3.14159265358979323846;
// Samples per second in the synthetic captures. At 4000 there are four rows to the millisecond,
// which is why capture() divides its row index by 4 to get a time.
constexpr double RATE = 4000;

// Fills in the four fields the comparison tests care about and leaves the rest of OrderAmplitude
// at its defaults. A test that needs a detection threshold sets it on the returned value.
OrderAmplitude order(int k, double amplitude, double phase_deg, bool detected = true)
{
    OrderAmplitude o;
    o.order = k;
    o.amplitude = amplitude;
    o.phase_deg = phase_deg;
    o.detected = detected;
    return o;
}

// 2 s at rest with σ 2 counts of noise, then 4 s at `rpm` with orders 1 and 2 of the angle
// error at `scale` times 40 and 12 counts, at phases 0° and 30°.
QByteArray capture(double scale, double rpm, unsigned seed)
{
    // The seed fixes the noise, so a run can be repeated; before and after are given different
    // seeds so that their noise is not identical.
    fixture::Rows r;
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0, 2);
    // Integer division puts four rows on each millisecond: rows 0 to 3 get 0 ms and the last, row
    // 7999, gets 1999 ms, just ahead of the 2000 handed to rotate().
    for (int i = 0; i < int(2 * RATE); ++i)
        r.add(i / 4, 200000 + std::llround(noise(gen)), 0);
    // The scale multiplies both sines and leaves their arguments alone, so capture(0.5, ...)
    // against capture(1, ...) halves orders 1 and 2 without moving their phases. PI / 6 is the 30°
    // of order 2.
    fixture::rotate(r, RATE, rpm, 4, 2000, 200000, [&](double th) {
        return scale * (40 * std::sin(th) + 12 * std::sin(2 * th + PI / 6));
    });
    // The header and the rows come from the capture format's own constant and row function, so the
    // text follows that format if it changes.
    QByteArray csv(CAPTURE_CSV_HEADER);
    for (size_t i = 0; i < r.size(); ++i) {
        SampleFields f;
        f.t_ms = r.t[i];
        f.angle_raw = r.angle[i];
        f.turns = r.turns[i];
        f.speed_raw = r.speed[i];
        append_capture_row(csv, f, 0);
    }
    return csv;
}

// What a finished report program left behind. A code of -1 means there was no normal exit: it did
// not start, ran out of time or crashed.
struct Run {
    int code = -1;
    QByteArray out, err;
};

// Runs the real report program with the given arguments and waits for it, collecting its exit code
// and both output streams. Callers compare the code themselves and print out and err when it
// differs.
Run run_report(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral(ENCODER_REPORT_PATH), args);
    Run run;
    // False covers both a program that could not start and one still running after 240 s. It is
    // killed and waited for so that the QProcess is not destroyed with a live child; the caller
    // then gets -1 and empty streams.
    if (!p.waitForFinished(240000)) {
        p.kill();
        p.waitForFinished();
        return run;
    }
    // exitCode() means something only after a normal exit, so a crash is turned into -1 and cannot
    // pass for one of the report's own codes.
    run.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

// True only if the file opened and write() took every byte. The QFile closes as it goes out of
// scope, so the contents are flushed before a caller starts a program that reads them.
bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

// Qt Test runs the private slots as tests and feeds a slot from the one of the same name ending in
// _data. Some tests call the comparison, page and argument functions directly, others run the
// built program. Those that write files use temporary folders of their own, so no test relies on
// another having run. Because Q_OBJECT stands in a .cpp, the generated .moc has to be included at
// the end.
class TestReportCompare : public QObject
{
    Q_OBJECT

private slots:
    // The change is the shorter way round, above -180 and up to 180. From 170 to -170 the plain
    // difference is -340, and a full turn added gives 20. Exactly half a turn reads +180 in both
    // directions, so the last row expects 180 and not -180.
    void phase_change_data()
    {
        QTest::addColumn<double>("before");
        QTest::addColumn<double>("after");
        QTest::addColumn<double>("change");
        QTest::addRow("same") << 30.0 << 30.0 << 0.0;
        QTest::addRow("forward") << 10.0 << 40.0 << 30.0;
        QTest::addRow("across 180") << 170.0 << -170.0 << 20.0;
        QTest::addRow("back across 180") << -170.0 << 170.0 << -20.0;
        QTest::addRow("half a turn") << 0.0 << 180.0 << 180.0;
        QTest::addRow("half a turn back") << 180.0 << 0.0 << 180.0;
    }

    // QCOMPARE allows doubles a small relative error, which shrinks to nothing at zero: the "same"
    // row therefore needs an exact 0.
    void phase_change()
    {
        QFETCH(double, before);
        QFETCH(double, after);
        QFETCH(double, change);
        OrderChange o;
        o.before.phase_deg = before;
        o.after.phase_deg = after;
        QCOMPARE(o.phase_change_deg(), change);
    }

    // The longest segment of each kind is compared; each order detected in either capture is
    // listed, before and after in their places.
    void compares_the_principal_segments()
    {
        Report before, after;
        // The short standstill goes in first and the long one second, while the constant-speed
        // segments below go in the other way round. Simply taking the first or the last of each
        // kind would fail one of the index checks.
        Standstill s;
        s.samples = 100;
        s.sigma_counts = 9;
        before.standstill.push_back(s);
        s.samples = 5000;
        s.sigma_counts = 2;
        s.effective_bits = 16.4;
        before.standstill.push_back(s);
        // The same object is edited and pushed again; push_back copies, so what is already in a
        // report keeps its values. This one keeps 5000 samples and differs in noise and bits.
        s.sigma_counts = 1.5;
        s.effective_bits = 16.8;
        after.standstill.push_back(s);
        ConstantSpeed c;
        c.samples = 40000;
        c.revolutions = 20;
        c.systematic_pp_arcsec = 80;
        // Order 3 is undetected here but detected in the after capture, and order 2 is the
        // reverse. All three must be listed, since detection on one side is enough.
        c.angle_error_orders = {order(1, 30, 10), order(2, 8, 50), order(3, 0.3, 0, false)};
        // A reading ten times the angle's motion; its speed orders all below their thresholds.
        c.angle_rpm = 600;
        c.rpm_mean = 6000;
        c.speed_orders = {order(1, 0.002, 0, false), order(2, 0.003, 0, false)};
        before.constant_speed.push_back(c);
        // A shorter decoy with a large order 1 of 99. If it were chosen, before_constant would be
        // 1 and the first amplitude 99 instead of 30.
        c.samples = 1000;
        c.angle_error_orders = {order(1, 99, 0)};
        before.constant_speed.push_back(c);
        c.samples = 40000;
        c.systematic_pp_arcsec = 30;
        c.angle_error_orders = {order(1, 12, 12), order(2, 0.2, 0, false), order(3, 2, 90)};
        c.angle_rpm = 600.5;
        c.rpm_mean = 600.03;
        // The undetected order 2 is larger than the detected order 1, so the ripple figure shows
        // whether undetected orders are left out: 0.8 is expected, not 1.5.
        c.speed_orders = {order(1, 0.8, 0), order(2, 1.5, 0, false)};
        after.constant_speed.push_back(c);
        after.glitch_count = 2;

        const Comparison cmp = compare_reports(before, after);
        // Indices into each report's own segment list: the 5000-sample standstill is the second of
        // two, the 40000-sample run the first.
        QCOMPARE(cmp.before_standstill, 1);
        QCOMPARE(cmp.before_constant, 0);
        QCOMPARE(cmp.after_constant, 0);
        QCOMPARE(int(cmp.orders.size()), 3);
        // Before and after for orders 1 to 3. An undetected side still carries its measured
        // amplitude, such as 0.2 for order 2 after; showing it as a bound is left to the page.
        const double amp[3][2] = {{30, 12}, {8, 0.2}, {0.3, 2}};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(cmp.orders[size_t(i)].order, i + 1);
            QCOMPARE(cmp.orders[size_t(i)].before.amplitude, amp[i][0]);
            QCOMPARE(cmp.orders[size_t(i)].after.amplitude, amp[i][1]);
        }
        // Changes are after minus before: 12 - 30 is -18, and 12° - 10° is 2°.
        QCOMPARE(cmp.orders[0].amplitude_change(), -18.0);
        QCOMPARE(cmp.orders[0].phase_change_deg(), 2.0);
        // Looks a figure up by key. An unknown key gives an empty FigureChange, so the
        // value_or(-1) comparisons below fail on it instead of reading past the list.
        auto figure = [&](const char *key) {
            for (const FigureChange &f : cmp.figures)
                if (f.key == QLatin1String(key))
                    return f;
            return FigureChange{};
        };
        QCOMPARE(figure("noise_sigma_counts").before.value_or(-1), 2.0);
        QCOMPARE(figure("noise_sigma_counts").after.value_or(-1), 1.5);
        QCOMPARE(figure("systematic_pp_arcsec").before.value_or(-1), 80.0);
        QCOMPARE(figure("systematic_pp_arcsec").after.value_or(-1), 30.0);
        QCOMPARE(figure("glitches").after.value_or(-1), 2.0);
        // The speed comes from angle_rpm, not rpm_mean: before has 600 against a mean of 6000,
        // after 600.5 against 600.03.
        QCOMPARE(figure("rpm_from_angle").before.value_or(-1), 600.0);
        QCOMPARE(figure("rpm_from_angle").after.value_or(-1), 600.5);
        // No speed order was detected before, so the ripple has no value, which differs from a
        // ripple of zero. The after check on the next line also proves that the key exists.
        QVERIFY(!figure("speed_ripple_rpm").before);
        QCOMPARE(figure("speed_ripple_rpm").after.value_or(-1), 0.8);

        // The JSON adds the relative change: (12 - 30) / 30 is -60 %.
        const QJsonObject json = comparison_json(before, after, cmp);
        const QJsonObject o1 = json["orders"].toArray()[0].toObject();
        QCOMPARE(o1["change_percent"].toDouble(), -60.0);
        QCOMPARE(o1["before"].toObject()["arcsec"].toDouble(), 30.0);
        QCOMPARE(o1["after"].toObject()["arcsec"].toDouble(), 12.0);

        // Nothing to compare on one side: the figures are none, no order is listed.
        const Comparison none = compare_reports(before, Report{});
        // An empty report has no constant-speed segment, marked by index -1, and the orders of the
        // other side are not listed alone. The figures stay in the list with an empty after.
        QVERIFY(none.orders.empty());
        QCOMPARE(none.after_constant, -1);
        QVERIFY(!none.figures[0].after);
    }

    // A pair recorded with the angle error halved: every order halves at its phase; with a
    // limit the first misses and the second meets, each verdict is given and the exit is 4.
    // An order below its threshold on one side is a bound: the change against it is a bound
    // too, and its phase is not given. A phase just short of a turn reads 0.0°, as in
    // report.json, not 360.0°.
    void a_change_against_a_bound_data()
    {
        QTest::addColumn<bool>("before_found");
        QTest::addColumn<bool>("after_found");
        QTest::addColumn<double>("before_phase");
        QTest::addColumn<QStringList>("cells"); // before, its phase, after, its phase, change
        const QString dash = QStringLiteral("\u2014");
        // With one decimal 359.97 would print as 360.0, so the cell must wrap to 0.0°. The change
        // is worked out from the unrounded phase: 44 - 359.97 + 360 is 44.03, shown as 44.0°.
        QTest::addRow("a phase just short of a turn")
            << true << true << 359.97 << QStringList{"12.00\u2033",
                                                     "0.0\u00b0",
                                                     "6.00\u2033",
                                                     "44.0\u00b0",
                                                     "\u22126.00\u2033 (\u221250 %)",
                                                     "44.0\u00b0"};
        QTest::addRow("both") << true << true << 45.0
                              << QStringList{"12.00\u2033",
                                             "45.0\u00b0",
                                             "6.00\u2033",
                                             "44.0\u00b0",
                                             "\u22126.00\u2033 (\u221250 %)",
                                             "\u22121.0\u00b0"};
        // After is known only to be below 0.30, so the drop is at least 12 - 0.30 = 11.70, or 97.5
        // %, shown as 98. The "<" stands before the negative number because the true change is
        // lower still.
        QTest::addRow("gone after")
            << true << false << 45.0 << QStringList{"12.00\u2033",
                                                    "45.0\u00b0",
                                                    "< 0.30\u2033",
                                                    dash,
                                                    "< \u221211.70\u2033 (< \u221298 %)",
                                                    dash};
        // The rise is at least 6 - 0.30 = 5.70. There is no percentage, because the before value
        // it would be relative to is itself only a bound.
        QTest::addRow("new after")
            << false << true << 45.0
            << QStringList{"< 0.30\u2033", dash, "6.00\u2033", "44.0\u00b0", "> +5.70\u2033", dash};
    }
    // Builds two reports that differ in order 2, writes the comparison page and reads that order's
    // cells back out of the HTML as a reader would see them.
    void a_change_against_a_bound()
    {
        QFETCH(bool, before_found);
        QFETCH(bool, after_found);
        QFETCH(double, before_phase);
        QFETCH(QStringList, cells);
        Report before, after;
        ConstantSpeed c;
        c.samples = 40000;
        c.revolutions = 20;
        // An undetected order gets a small amplitude and a plausible phase, here 0.1 and 170°.
        // Neither may reach the page: the cells must show the 0.30 threshold and a dash.
        OrderAmplitude o =
            order(2, before_found ? 12 : 0.1, before_found ? before_phase : 170, before_found);
        o.threshold = 0.3;
        c.angle_error_orders = {order(1, 30, 0), o};
        before.constant_speed.push_back(c);
        o = order(2, after_found ? 6 : 0.2, after_found ? 44 : 10, after_found);
        o.threshold = 0.3;
        c.angle_error_orders = {order(1, 30, 0), o};
        after.constant_speed.push_back(c);
        QTemporaryDir dir;
        QString error;
        QVERIFY2(
            write_comparison(before, after, compare_reports(before, after), dir.path(), &error),
            qPrintable(error));
        QFile page(QDir(dir.path()).filePath(QStringLiteral("index.html")));
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(page.readAll());
        // The search for the row starts at the orders table, so a similar row earlier in the page
        // cannot be taken for it.
        const int table = html.indexOf(QStringLiteral("<table id=\"orders\">"));
        QVERIFY(table >= 0);
        const int row = html.indexOf(QStringLiteral("<tr><td class=\"num\">2</td>"), table);
        QVERIFY(row > table);
        QStringList got;
        // Matches cells holding plain text only; markup inside a numeric cell would drop it from
        // the list and fail the comparison. The page escapes the bound signs, so &lt; and &gt; are
        // turned back before comparing.
        const QRegularExpression cell(QStringLiteral("<td class=\"num\">([^<]*)</td>"));
        auto it = cell.globalMatch(html.mid(row, html.indexOf(QStringLiteral("</tr>"), row) - row));
        while (it.hasNext())
            got << it.next()
                       .captured(1)
                       .replace(QStringLiteral("&lt;"), QStringLiteral("<"))
                       .replace(QStringLiteral("&gt;"), QStringLiteral(">"));
        // The first cell is the order number used to find the row, so it is left out.
        QCOMPARE(got.mid(1), cells);
    }

    void halved_error()
    {
        QTemporaryDir dir;
        const QDir d(dir.path());
        const QString before = d.filePath(QStringLiteral("before.csv"));
        const QString after = d.filePath(QStringLiteral("after.csv"));
        QVERIFY(write_file(before, capture(1, 600, 1)));
        QVERIFY(write_file(after, capture(0.5, 600, 2)));
        // The limit of 40 for order 1 lies between the two captures, 49.44″ before and 24.72″
        // after, and the noise of 2 counts is inside its limit of 3 in both. So only order 1 of
        // the first capture fails, and one failing side is enough for the exit code.
        const QString limits = d.filePath(QStringLiteral("unit.limits"));
        QVERIFY(write_file(limits, "order.1 = 40\nnoise_sigma_counts = 3\n"));

        const Run run = run_report({before, after, QStringLiteral("--limits"), limits});
        QVERIFY2(run.code == REPORT_EXIT_LIMIT_FAILED, run.out + run.err);
        QVERIFY2(run.out.contains("before: verdict: fail") &&
                     run.out.contains("after: verdict: pass"),
                 run.out.constData());
        // Without -o the folder is made beside the first capture and named after both files.
        const QDir out(d.filePath(QStringLiteral("before-vs-after.report")));
        QFile f(out.filePath(QStringLiteral("comparison.json")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject json = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(json["before"].toString(), before);
        QCOMPARE(json["after"].toString(), after);
        const QJsonArray orders = json["orders"].toArray();
        QVERIFY(orders.size() >= 2);
        // capture() sets its amplitudes in counts while the report gives arcseconds, so the truth
        // is converted: 40 counts are 49.44″.
        const double truth[2] = {40 * ARCSEC_PER_COUNT, 12 * ARCSEC_PER_COUNT};
        for (int i = 0; i < 2; ++i) {
            const QJsonObject o = orders[i].toObject();
            QCOMPARE(o["order"].toInt(), i + 1);
            const double b = o["before"].toObject()["arcsec"].toDouble();
            const double a = o["after"].toObject()["arcsec"].toDouble();
            // Both sides are allowed 2 % of the before amplitude, about 1″ for order 1. For the
            // halved after value that amounts to 4 % of its own size.
            QVERIFY2(std::abs(b - truth[i]) < 0.02 * truth[i], qPrintable(QString::number(b)));
            QVERIFY2(std::abs(a - truth[i] / 2) < 0.02 * truth[i], qPrintable(QString::number(a)));
            QVERIFY2(std::abs(o["change_percent"].toDouble() + 50) < 2,
                     qPrintable(QString::number(o["change_percent"].toDouble())));
            QVERIFY2(std::abs(o["phase_change_deg"].toDouble()) < 1,
                     qPrintable(QString::number(o["phase_change_deg"].toDouble())));
        }
        QCOMPARE(json["verdicts"]["before"]["pass"], QJsonValue(false));
        QCOMPARE(json["verdicts"]["after"]["pass"], QJsonValue(true));

        QFile page(out.filePath(QStringLiteral("index.html")));
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(page.readAll());
        QVERIFY(html.contains(QStringLiteral("id=\"verdict-before\"")));
        QVERIFY(html.contains(QStringLiteral("id=\"verdict-after\"")));
        // The count is exact: one embedded picture for each of the two PNG files checked at the
        // end of this test.
        QCOMPARE(html.count(QStringLiteral("<img src=\"data:image/png;base64,")), 2);
        // The first order's row: 49.44″ before, 24.72″ after, −50 %.
        const int row = html.indexOf(QStringLiteral("<tr><td class=\"num\">1</td>"));
        QVERIFY(row > 0);
        const QString tr = html.mid(row, html.indexOf(QStringLiteral("</tr>"), row) - row);
        QVERIFY2(tr.contains(QStringLiteral("(\u221250 %)")), qPrintable(tr));
        // The pictures are also written as files, and the page must embed the very same bytes:
        // each file's base64 is looked for in the HTML.
        for (const char *png : {"compare-orders.png", "compare-error.png"}) {
            QFile p(out.filePath(QString::fromLatin1(png)));
            QVERIFY2(p.open(QIODevice::ReadOnly), png);
            QVERIFY(html.contains(QString::fromLatin1(p.readAll().toBase64())));
        }
    }

    // The same from the simulator through encoder_capture: its angle error halved between two
    // recordings, each order halves at its phase.
    void halved_error_from_the_simulator()
    {
        QTemporaryDir dir;
        const QDir d(dir.path());
        // Order and amplitude, with a third number for order 2 that stays 30 in both runs as its
        // phase must not move. The amplitudes are halved from the first string to the second and,
        // unlike those of capture(), are compared directly with arcseconds below.
        const QStringList errors{"1:40,2:12:30,4:3", "1:20,2:6:30,4:1.5"};
        QStringList csv;
        for (int i = 0; i < 2; ++i) {
            csv << d.filePath(QStringLiteral("run%1.csv").arg(i));
            // Each recording gets a simulator of its own, started with that run's error and
            // stopped once the capture program has finished reading from it.
            SimProcess device;
            QVERIFY(device.start({"--rate", "5000", "--rpm", "600", "--angle-noise", "1",
                                  "--angle-error", errors[i]}));
            QProcess cap;
            cap.start(QStringLiteral(ENCODER_CAPTURE_PATH),
                      {device.path(), "--samples", "15000", "-o", csv[i]});
            QVERIFY(cap.waitForFinished(60000));
            QVERIFY2(cap.exitCode() == 0, cap.readAllStandardError().constData());
            device.stop();
        }
        const QString out = d.filePath(QStringLiteral("cmp"));
        const Run run = run_report({csv[0], csv[1], QStringLiteral("-o"), out});
        QVERIFY2(run.code == REPORT_EXIT_DONE, run.out + run.err);
        QFile f(QDir(out).filePath(QStringLiteral("comparison.json")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonArray orders = QJsonDocument::fromJson(f.readAll()).object()["orders"].toArray();
        // The before amplitudes by order. The after side needs no table, as it is checked through
        // the change of -50 %.
        const QMap<int, double> truth{{1, 40}, {2, 12}, {4, 3}};
        int seen = 0;
        for (const QJsonValue &v : orders) {
            const QJsonObject o = v.toObject();
            const int k = o["order"].toInt();
            // Noise may bring other orders into the list, and these are passed over. The count in
            // seen then makes sure that none of the three expected ones is absent.
            if (!truth.contains(k))
                continue;
            ++seen;
            const QString what = QStringLiteral("order %1: %2″ → %3″, %4 %, %5°")
                                     .arg(k)
                                     .arg(o["before"].toObject()["arcsec"].toDouble())
                                     .arg(o["after"].toObject()["arcsec"].toDouble())
                                     .arg(o["change_percent"].toDouble())
                                     .arg(o["phase_change_deg"].toDouble());
            // The fixed 0.1″ keeps the tolerance usable for small orders: order 4 at 3″ may be off
            // by 0.19″, order 1 at 40″ by 1.3″.
            QVERIFY2(std::abs(o["before"].toObject()["arcsec"].toDouble() - truth[k]) <
                         0.03 * truth[k] + 0.1,
                     qPrintable(what));
            QVERIFY2(std::abs(o["change_percent"].toDouble() + 50) < 3, qPrintable(what));
            QVERIFY2(std::abs(o["phase_change_deg"].toDouble()) < 3, qPrintable(what));
        }
        QCOMPARE(seen, 3);
    }

    // Either capture unreadable or without a row: no page, the code and the message of the
    // first that fails, in the order given (both are read at once).
    void a_capture_that_fails_data()
    {
        // The first two columns name a kind of file for make(). In the message columns %1 stands
        // for the path of the before capture and %2 for that of the after capture.
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("not_said");
        QTest::addRow("before missing") << "missing"
                                        << "good" << REPORT_EXIT_BAD_START << "cannot open %1"
                                        << "no valid row";
        // With %1 as the text that must not appear, the good capture's path may not be mentioned
        // in the errors at all.
        QTest::addRow("after missing") << "good"
                                       << "missing" << REPORT_EXIT_BAD_START << "cannot open %2"
                                       << "%1";
        QTest::addRow("after without a row") << "good"
                                             << "empty" << REPORT_EXIT_NO_ROWS << "%2: no valid row"
                                             << "%1";
        QTest::addRow("both fail, before first")
            << "missing"
            << "empty" << REPORT_EXIT_BAD_START << "cannot open %1"
            << "no valid row";
        // The reverse of the row above: the file without rows now comes first, so its code and
        // message win although the other cannot even be opened.
        QTest::addRow("both fail, after missing")
            << "empty"
            << "missing" << REPORT_EXIT_NO_ROWS << "%1: no valid row"
            << "cannot open";
    }

    void a_capture_that_fails()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(int, code);
        QFETCH(QString, said);
        QFETCH(QString, not_said);
        QTemporaryDir dir;
        const QDir d(dir.path());
        // Makes a file of the given kind and returns its path. For "missing" nothing is written,
        // so the path leads nowhere; "empty" has a proper header and one line of three fields,
        // which does not count as a valid row.
        auto make = [&](const QString &kind, const QString &name) {
            const QString path = d.filePath(name);
            if (kind == QLatin1String("good"))
                write_file(path, capture(1, 600, 1));
            else if (kind == QLatin1String("empty"))
                write_file(path, QByteArray(CAPTURE_CSV_HEADER) + "1,2,3\n");
            return path;
        };
        const QString b = make(before, QStringLiteral("before.csv"));
        const QString a = make(after, QStringLiteral("after.csv"));
        const QString out = d.filePath(QStringLiteral("cmp"));
        const Run run = run_report({b, a, QStringLiteral("-o"), out});
        QVERIFY2(run.code == code, run.out + run.err);
        // Replaces the markers by name. QString::arg() would not do, since it fills the lowest
        // marker present and would put the first path into a text holding only %2. The text is
        // taken by value because replace() changes it in place.
        auto named = [&](QString text) {
            return text.replace(QLatin1String("%1"), b).replace(QLatin1String("%2"), a);
        };
        const QString err = QString::fromLocal8Bit(run.err);
        QVERIFY2(err.contains(named(said)), qPrintable(err));
        QVERIFY2(!err.contains(named(not_said)), qPrintable(err));
        // A failed comparison must not leave even an empty output folder behind.
        QVERIFY(!QFileInfo::exists(out));
    }

    // Two plain file names already ask for a comparison, with the default folder placed beside the
    // first one; --compare says so outright and then insists on two. A time range with --from and
    // --to is refused for a pair.
    void arguments()
    {
        ReportArgs a = parse_report_args({"x/before.csv", "after.csv"});
        QCOMPARE(a.outcome, ReportArgs::Run);
        QCOMPARE(a.input, QStringLiteral("x/before.csv"));
        QCOMPARE(a.after, QStringLiteral("after.csv"));
        QCOMPARE(a.output_dir, QStringLiteral("x/before-vs-after.report"));
        a = parse_report_args({"--compare", "b.csv", "a.csv", "-o", "cmp"});
        QCOMPARE(a.outcome, ReportArgs::Run);
        QCOMPARE(a.output_dir, QStringLiteral("cmp"));
        a = parse_report_args({"--compare", "b.csv"});
        QCOMPARE(a.outcome, ReportArgs::Bad);
        QVERIFY(a.error.contains(QStringLiteral("two captures")));
        a = parse_report_args({"b.csv", "a.csv", "--from", "1", "--to", "2"});
        QCOMPARE(a.outcome, ReportArgs::Bad);
    }

    // The comparison's page and a page with a verdict in a real browser: every picture
    // decoded, printed on A4.
    void pages_render_in_a_browser()
    {
        if (chromium().isEmpty())
            QSKIP("chromium is not on PATH (scripts/deps.sh installs it)");
        QTemporaryDir dir;
        const QDir d(dir.path());
        const QString before = d.filePath(QStringLiteral("before.csv"));
        const QString after = d.filePath(QStringLiteral("after.csv"));
        QVERIFY(write_file(before, capture(1, 600, 1)));
        // The second capture turns backwards, so the page is also rendered for a pair with
        // opposite directions.
        QVERIFY(write_file(after, capture(0.5, -600, 2)));
        const QString limits = d.filePath(QStringLiteral("unit.limits"));
        QVERIFY(write_file(limits, "order.1 = 40\nnoise_sigma_counts = 3\n"));
        const QString cmp = d.filePath(QStringLiteral("cmp"));
        const QString single = d.filePath(QStringLiteral("single"));
        // The comparison runs without limits and ends as done. The single report is given limits
        // that its 49.44″ first order misses, so the second page carries a verdict.
        QCOMPARE(run_report({before, after, QStringLiteral("-o"), cmp}).code, REPORT_EXIT_DONE);
        QCOMPARE(
            run_report({before, QStringLiteral("-o"), single, QStringLiteral("--limits"), limits})
                .code,
            REPORT_EXIT_LIMIT_FAILED);
        for (const QString &folder : {cmp, single}) {
            const QString index = QDir(folder).filePath(QStringLiteral("index.html"));
            QFile page(index);
            QVERIFY(page.open(QIODevice::ReadOnly));
            // Counted in the file itself, so that the browser's figures below are held against an
            // independent number.
            const int images = QString::fromUtf8(page.readAll()).count(QStringLiteral("<img "));
            QVERIFY(images >= 2);
            const QString url = QUrl::fromLocalFile(index).toString();
            QTemporaryDir profile;
            QString why;
            // --dump-dom prints the document as it stands in the browser. The attribute looked for
            // next gives pictures loaded and pictures in total, and both must equal the count from
            // the file.
            const QByteArray dom = run_chromium(
                chromium_flags(profile.path()) << QStringLiteral("--dump-dom") << url, &why);
            QVERIFY2(!dom.isEmpty(), qPrintable(why));
            const auto m =
                QRegularExpression(QStringLiteral("data-pictures-loaded=\"(\\d+) of (\\d+)\""))
                    .match(QString::fromUtf8(dom));
            QVERIFY2(m.hasMatch(), dom.left(400).constData());
            QCOMPARE(m.captured(2).toInt(), images);
            QCOMPARE(m.captured(1).toInt(), images);

            const QString pdf = QDir(folder).filePath(QStringLiteral("page.pdf"));
            // A fresh profile folder, so that the second browser start shares no state with the
            // first.
            QTemporaryDir profile2;
            // The returned bytes are not used here; whether printing worked is judged by opening
            // the PDF, with why as the message if that fails.
            run_chromium(chromium_flags(profile2.path())
                             << QStringLiteral("--no-pdf-header-footer")
                             << (QStringLiteral("--print-to-pdf=") + pdf) << url,
                         &why);
            QFile printed(pdf);
            QVERIFY2(printed.open(QIODevice::ReadOnly), qPrintable(why));
            const QByteArray bytes = printed.readAll();
            const int box = bytes.indexOf("/MediaBox [0 0 ");
            QVERIFY2(box >= 0, "no page size in the PDF");
            // 15 is the length of the text searched for, so the slice starts at the width. Cut at
            // the closing bracket and split at the space, it leaves width and height.
            const QList<QByteArray> size = bytes.mid(box + 15, 40).split(']').value(0).split(' ');
            QCOMPARE(size.size(), 2);
            // A4 is 210 by 297 mm, about 595.3 by 841.9 points. The margin of 1.5 takes up
            // rounding, while US Letter at 612 by 792 would fail.
            QVERIFY2(std::abs(size[0].toDouble() - 595.3) < 1.5 &&
                         std::abs(size[1].toDouble() - 841.9) < 1.5,
                     qPrintable(QStringLiteral("not printed on A4: ") +
                                QString::fromLatin1(size.join(' '))));
        }
    }
};

int main(int argc, char **argv)
{
    // Has to come before the QApplication, which picks its platform plugin when it is constructed.
    // The tests then need no display.
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestReportCompare test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_report_compare.moc"
