// A production lot: report.json read back gives the verdict the report gave; ten units made
// with an order-1 error spread as chosen give the lot's mean, spread, worst unit and the pass
// rate of each limit, in lot.json and on its page.

#include "capture/capture_format.h"
#include "report/limits.h"
#include "report/lot.h"
#include "report/report_cli.h"
#include "report/report_json.h"
#include "report/verdict.h"
#include "report_fixture.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <random>

using namespace report;

namespace
{

// Tests the report code from two sides. In process, a Report filled by hand goes through
// evaluate_limits, report_json and report_from_json and is judged again. Through the built
// program, unit_capture makes one synthetic CSV per unit, run_report turns each into a report, and
// only then can the lot runs read those reports and summarise them. The expected lot figures are
// worked out from the chosen amplitudes, not taken from the program, and the files of the program
// runs live in a temporary folder.
constexpr double RATE = 4000;

// 1 s at rest with σ 2 counts, then 3 s at 600 rpm with order 1 at `order1_arcsec`.
QByteArray unit_capture(double order1_arcsec, unsigned seed)
{
    fixture::Rows r;
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0, 2);
    // Four rows share each millisecond, so the 4000 rows cover 0 to 999 ms and the rotation below
    // starts at 1000 ms from the same position of 100000.
    for (int i = 0; i < int(RATE); ++i)
        r.add(i / 4, 100000 + std::llround(noise(gen)), 0);
    // The error function passed to rotate works in counts, so the amplitude is converted here. The
    // 0.4 rad phase shifts the error around the turn without changing its amplitude.
    const double counts = order1_arcsec / ARCSEC_PER_COUNT;
    fixture::rotate(r, RATE, 600, 3, 1000, 100000,
                    [&](double th) { return counts * std::sin(th + 0.4); });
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

int run_report(const QStringList &args, QByteArray *out = nullptr)
{
    QProcess p;
    p.start(QStringLiteral(ENCODER_REPORT_PATH), args);
    // This is also false when the program could not be started, so a wrong path gives -1 as a
    // timeout does, and out is left untouched.
    if (!p.waitForFinished(240000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput() + p.readAllStandardError();
    // An exit code means nothing after a crash, so -1 stands for it and cannot be mistaken for one
    // of the report's own codes.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

OrderAmplitude order(int k, double amplitude, bool detected, double threshold)
{
    OrderAmplitude o;
    o.order = k;
    o.amplitude = amplitude;
    o.detected = detected;
    o.threshold = threshold;
    o.phase_deg = 12;
    return o;
}

} // namespace

class TestReportLot : public QObject
{
    Q_OBJECT

private slots:
    // Every kind of limit gives the same figure on a report read back from its JSON as on the
    // report itself.
    void verdict_from_the_json()
    {
        Report r;
        r.rows = 5000;
        r.duration_s = 7200;
        // Four glitches in 7200 s are 2 per hour, exactly the limit set below, so a small change
        // of the figure in the JSON could turn this check.
        r.glitch_count = 4;
        r.gap_count = 2;
        r.restart_count = 1;
        Gap g;
        g.missing_ms = 7.5;
        // The longer gap comes first, so taking the last gap instead of the longest would give 2
        // ms, not 7.5.
        r.gaps = {g, g};
        r.gaps[1].missing_ms = 2;
        Standstill s;
        s.samples = 1000000; // report.json rounds each figure to the digits its samples hold
        s.sigma_counts = 2.25;
        s.effective_bits = 16.3;
        // The two sigmas, 2.25 and 1.25, lie on either side of the limit of 2, so the result
        // depends on which standstill is judged.
        r.standstill = {s, s};
        r.standstill[1].sigma_counts = 1.25;
        r.standstill[1].effective_bits = 17.1;
        ConstantSpeed c;
        c.samples = 1000000;
        c.revolutions = 20;
        c.systematic_pp_arcsec = 61.5;
        // Order 2 is undetected, with its amplitude of 0.2 under the 0.4 limit and its threshold
        // of 0.45 over it. Losing the flag or the threshold in the JSON could therefore change the
        // verdict.
        c.angle_error_orders = {order(1, 25.5, true, 0.3), order(2, 0.2, false, 0.45)};
        c.speed_orders = {order(1, 0.35, true, 0.01)};
        r.constant_speed = {c};
        const LimitsParse p = parse_limits(
            "systematic_pp_arcsec = 60\norder.1 = 30\norder.2 = 0.4\nnoise_sigma_counts = 2\n"
            "effective_bits_min = 16\nspeed_ripple_rpm = 0.3\nglitches_per_hour = 2\ngaps = 2\n"
            "restarts = 0\nlongest_gap_ms = 10\n");
        QVERIFY(p.ok());
        // The verdict is stored before the report is serialised, so that the JSON carries it and
        // the last checks can compare it with what comes back.
        r.verdict = evaluate_limits(r, p.limits, QStringLiteral("unit.limits"));
        const Report back = report_from_json(report_json(r).object());
        const Verdict again = evaluate_limits(back, p.limits);
        QCOMPARE(again.limits.size(), r.verdict->limits.size());
        for (size_t i = 0; i < again.limits.size(); ++i) {
            const LimitCheck &a = again.limits[i], &b = r.verdict->limits[i];
            // Compared on its own because value_or(0) below would let a missing figure pass for a
            // measured zero.
            QVERIFY2(a.measured.has_value() == b.measured.has_value(), qPrintable(a.name));
            // The tolerance is relative, 0.1 %, which leaves room for the rounding in the JSON:
            // 61.5 may differ by about 0.06. A figure of zero must come back as exactly zero.
            QVERIFY2(std::abs(a.measured.value_or(0) - b.measured.value_or(0)) <=
                         1e-3 * std::abs(b.measured.value_or(0)),
                     qPrintable(QStringLiteral("%1: %2 for %3")
                                    .arg(a.name)
                                    .arg(a.measured.value_or(-1))
                                    .arg(b.measured.value_or(-1))));
            QCOMPARE(a.pass, b.pass);
        }
        QVERIFY(back.verdict);
        QCOMPARE(back.verdict->pass, r.verdict->pass);
        QCOMPARE(back.verdict->limits.size(), r.verdict->limits.size());
    }

    // Ten units with order 1 at the amplitudes below: the lot's figures and pass rates are
    // those of the amplitudes themselves.
    void ten_units()
    {
        // Seven values are at most 30 and three at most 20, which gives the pass counts expected
        // below. The mean is 25.75, and the largest value is the last, so the worst unit is number
        // 9.
        const std::vector<double> order1{12, 15.5, 18, 21, 24.5, 27, 29, 33, 36.5, 41};
        double mean = 0;
        for (double v : order1)
            mean += v;
        mean /= double(order1.size());
        double var = 0;
        for (double v : order1)
            var += (v - mean) * (v - mean);
        // Divides by n - 1, giving about 9.38. Dividing by n would give about 8.89, some 5 % less
        // and outside the 2 % allowed below.
        const double sd = std::sqrt(var / double(order1.size() - 1));

        QTemporaryDir dir;
        const QDir d(dir.path());
        const QString limits = d.filePath(QStringLiteral("unit.limits"));
        {
            QFile f(limits);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The noise limit of 3 sits above the simulated sigma of 2, so order 1 alone decides
            // which units fail.
            f.write("order.1 = 30\nnoise_sigma_counts = 3\n");
        }
        QStringList reports;
        for (size_t i = 0; i < order1.size(); ++i) {
            const QString csv = d.filePath(QStringLiteral("unit%1.csv").arg(i));
            QFile f(csv);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(unit_capture(order1[i], unsigned(i + 1)));
            // Closing flushes the buffered rows to disk before the child process reads the file.
            f.close();
            const QString out = d.filePath(QStringLiteral("unit%1.report").arg(i));
            const int code =
                run_report({csv, QStringLiteral("-o"), out, QStringLiteral("--limits"), limits});
            QCOMPARE(code, order1[i] <= 30 ? REPORT_EXIT_DONE : REPORT_EXIT_LIMIT_FAILED);
            // Folders and a report.json alike.
            reports << (i % 2 ? out : QDir(out).filePath(QStringLiteral("report.json")));
        }

        const QString lot_dir = d.filePath(QStringLiteral("lot"));
        QByteArray said;
        // No limits are given here, so the lot counts the verdicts stored in the reports; three
        // failed units make the whole run end with the limit-failed code.
        QCOMPARE(run_report(QStringList{QStringLiteral("--lot")} << reports << QStringLiteral("-o")
                                                                 << lot_dir,
                            &said),
                 REPORT_EXIT_LIMIT_FAILED);
        QVERIFY2(said.contains("7 of 10 with a verdict pass"), said.constData());
        QFile f(QDir(lot_dir).filePath(QStringLiteral("lot.json")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject lot = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(lot["units"].toArray().size(), 10);
        // Stays empty if no figure has this name, and the unit count below then reads 0 and fails.
        QJsonObject o1;
        for (const QJsonValue &v : lot["figures"].toArray())
            if (v["name"].toString() == QLatin1String("order.1"))
                o1 = v.toObject();
        QCOMPARE(o1["units"].toInt(), 10);
        QVERIFY2(std::abs(o1["mean"].toDouble() - mean) < 0.01 * mean,
                 qPrintable(QString::number(o1["mean"].toDouble())));
        QVERIFY2(std::abs(o1["sigma"].toDouble() - sd) < 0.02 * sd,
                 qPrintable(QString::number(o1["sigma"].toDouble())));
        QVERIFY(std::abs(o1["worst"].toDouble() - 41) < 0.4);
        QVERIFY(std::abs(o1["min"].toDouble() - 12) < 0.2);
        QVERIFY2(o1["worst_unit"].toString().endsWith(QStringLiteral("unit9.csv")),
                 qPrintable(o1["worst_unit"].toString()));
        // The bins must add up to ten, so a unit at either end of the range, 12 or 41, cannot drop
        // out of the histogram.
        int binned = 0;
        for (const QJsonValue &b : o1["histogram"].toObject()["bins"].toArray())
            binned += b.toInt();
        QCOMPARE(binned, 10);
        QJsonObject rate;
        for (const QJsonValue &v : lot["limits"].toArray())
            if (v["name"].toString() == QLatin1String("order.1"))
                rate = v.toObject();
        QCOMPARE(rate["passed"].toInt(), 7);
        QCOMPARE(rate["units"].toInt(), 10);
        QCOMPARE(rate["pass_rate"].toDouble(), 0.7);
        QCOMPARE(lot["passed"].toInt(), 7);

        // Limits given to the lot: each unit judged again.
        const QString tight = d.filePath(QStringLiteral("tight.limits"));
        {
            QFile t(tight);
            QVERIFY(t.open(QIODevice::WriteOnly));
            t.write("order.1 = 20\n");
        }
        // A second folder keeps the first lot's page in place for the checks further down.
        const QString lot2 = d.filePath(QStringLiteral("lot2"));
        QCOMPARE(run_report(QStringList{QStringLiteral("--lot")}
                            << reports << QStringLiteral("-o") << lot2 << QStringLiteral("--limits")
                            << tight),
                 REPORT_EXIT_LIMIT_FAILED);
        QFile f2(QDir(lot2).filePath(QStringLiteral("lot.json")));
        QVERIFY(f2.open(QIODevice::ReadOnly));
        const QJsonObject again = QJsonDocument::fromJson(f2.readAll()).object();
        // Only the limit from the new file counts: the noise limit in the stored verdicts is not
        // carried over. Units of 12, 15.5 and 18 pass at 20.
        QCOMPARE(again["limits"].toArray().size(), 1);
        QCOMPARE(again["limits"][0]["passed"].toInt(), 3);

        QFile page(QDir(lot_dir).filePath(QStringLiteral("index.html")));
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(page.readAll());
        QVERIFY(html.contains(QStringLiteral("7 of 10 units pass every limit")));
        QVERIFY(html.contains(QStringLiteral("<td>order.1</td><td class=\"num\">30.00</td><td "
                                             "class=\"num\">7 of 10</td>")));
        QVERIFY(html.count(QStringLiteral("<img src=\"data:image/png;base64,")) >= 5);

        // Not a report: exit 2, naming it.
        QByteArray err;
        // The limits file exists and can be read but holds no report, so this exercises the
        // content check rather than a missing file.
        QCOMPARE(run_report({QStringLiteral("--lot"), limits}, &err), REPORT_EXIT_BAD_START);
        QVERIFY2(err.contains("unit.limits: not a report.json"), err.constData());
    }
};

int main(int argc, char **argv)
{
    // Must come before QApplication is constructed, since Qt chooses its platform plugin there and
    // would otherwise look for a display.
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestReportLot test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_report_lot.moc"
