// Limits and a verdict: the limits file's lines, each limit against the figure it bounds (the
// worst of the capture, or a failure saying why there is none), the verdict in report.json and
// at the top of the page, and encoder_report's exit codes on a capture written here.

#include "capture/capture_format.h"
#include "report/limits.h"
#include "report/report_cli.h"
#include "report/report_json.h"
#include "report/report_page.h"
#include "report/verdict.h"
#include "report_fixture.h"
#include "sim_process.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

using namespace report;

namespace
{

// Builds one line of a spectrum for figures(). The defaults make it a detected order with a
// threshold of 0.5, so a call spells out the last two arguments only for an order that stays below
// its threshold. Members not assigned here keep what OrderAmplitude gives them.
OrderAmplitude order(int k, double amplitude, bool detected = true, double threshold = 0.5)
{
    OrderAmplitude o;
    o.order = k;
    o.amplitude = amplitude;
    o.detected = detected;
    o.threshold = threshold;
    return o;
}

// Two standstills and two constant-speed segments whose figures differ, so that the worst of
// each kind is one of the two; a third segment short of a revolution, whose figures are none.
Report figures()
{
    Report r;
    r.rows = 100000;
    r.duration_s = 1800; // half an hour
    r.glitch_count = 3;
    // The count matches the number of gaps listed below, 4 ms and 12.5 ms, and has to: when the
    // count exceeds the list, evaluate_limits may find the longest gap not measurable, as
    // cannot_measure_fails() shows.
    r.gap_count = 2;
    r.restart_count = 1;
    Gap g;
    g.missing_ms = 4;
    r.gaps.push_back(g);
    g.missing_ms = 12.5;
    r.gaps.push_back(g);
    Standstill s;
    // The second standstill is worse on both figures, the larger noise (2.5 counts) and the fewer
    // bits (16.1), so both noise limits must name standstill 2. push_back copies, so s can be
    // changed and pushed again.
    s.sigma_counts = 1.5;
    s.effective_bits = 16.9;
    r.standstill.push_back(s);
    s.sigma_counts = 2.5;
    s.effective_bits = 16.1;
    r.standstill.push_back(s);
    ConstantSpeed c;
    // Set once for both segments, since c is reused and only the members assigned again differ in
    // the second push. The third segment leaves revolutions unset, which is what takes its figures
    // out of the count.
    c.revolutions = 20;
    c.systematic_pp_arcsec = 40;
    // The worst of each order is spread over the two segments on purpose: order 1 peaks in the
    // second (22 against 15), order 2 in the first (4 against 3). Order 3 is detected in neither,
    // so its thresholds count, 0.6 here against 0.4. Changing a number here moves the expected
    // figures and segment names in evaluate_data().
    c.angle_error_orders = {order(1, 15), order(2, 4), order(3, 0.2, false, 0.6)};
    c.speed_orders = {order(1, 0.3), order(2, 0.1)};
    r.constant_speed.push_back(c);
    c.systematic_pp_arcsec = 55;
    c.angle_error_orders = {order(1, 22), order(2, 3), order(3, 0.1, false, 0.4)};
    // The largest speed order of the whole report is 0.45 at order 2 here, not at order 1, so a
    // ripple check that looked at the first order alone would report 0.3 instead.
    c.speed_orders = {order(1, 0.2), order(2, 0.45)};
    r.constant_speed.push_back(c);
    ConstantSpeed short_of_a_turn;
    short_of_a_turn.systematic_pp_arcsec = 900;
    short_of_a_turn.angle_error_orders = {order(1, 400)};
    r.constant_speed.push_back(short_of_a_turn);
    return r;
}

// A capture as encoder_capture writes it: 2 s at rest with a few counts of noise (σ 1.33
// counts, 16.96 bits), then 5 s at 600 rpm with an angle error of 16 counts (19.8″) at order 2.
QByteArray bench_capture(bool with_standstill)
{
    constexpr double RATE = 4000;
    fixture::Rows r;
    // Thirteen offsets that sum to zero, so the mean stays at 500000 counts. The length shares no
    // factor with the four rows that carry each millisecond, so the pattern does not lock to the
    // timestamps.
    const std::vector<int> jitter{0, 2, -1, 1, -2, 0, 1, -1, 2, -2, 1, 0, -1};
    if (with_standstill)
        for (int i = 0; i < int(2 * RATE); ++i)
            r.add(i / 4, 500000 + jitter[size_t(i) % jitter.size()], 0);
    // The turn starts at 2000 ms because the last row at rest, i = 7999, has time 7999 / 4 = 1999
    // ms, so the two parts join without a gap or a step back in time. The error swings 16 counts
    // either way, 32 counts from peak to trough, about 39.55″.
    fixture::rotate(r, RATE, 600, 5, with_standstill ? 2000 : 0, 500000,
                    [](double th) { return 16.0 * std::sin(2 * th); });
    QByteArray csv(CAPTURE_CSV_HEADER);
    for (size_t i = 0; i < r.size(); ++i) {
        SampleFields f;
        f.t_ms = r.t[i];
        f.turns = r.turns[i];
        f.angle_raw = r.angle[i];
        f.speed_raw = r.speed[i];
        // Every row is given the same first time, that of row 0, as its reference, so rows are
        // written relative to the capture's start whichever part it starts with.
        append_capture_row(csv, f, r.t[0]);
    }
    return csv;
}

// The result of one run of the program. A code of -1 stands for a run that did not start, did not
// end in time or crashed; it matches none of the exit codes the tests expect, so such a run fails
// their comparison.
struct Run {
    int code = -1;
    QByteArray out, err;
};

// Runs encoder_report to its end and collects both streams. The wait is at most four minutes; a
// program that cannot be started makes the wait return false too, so both cases come back with
// code -1 and empty output.
Run run_report(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral(ENCODER_REPORT_PATH), args);
    Run run;
    if (!p.waitForFinished(240000)) {
        p.kill();
        // Waits again after the kill so that the process is gone before p is destroyed; QProcess
        // complains when it is destroyed with its process still running.
        p.waitForFinished();
        return run;
    }
    // exitCode() means something only after a normal exit, so a crash is turned into -1 instead of
    // passing on whatever number is left there.
    run.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

// Replaces the file's whole content and tells whether it could be opened and took every byte. The
// QFile closes as the function returns, so a program started afterwards finds the bytes in the
// file rather than in this process's buffer.
bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Gives an empty object when the file cannot be opened or is not valid JSON. Callers then look up
// missing keys and get default values, so the failure shows in their own comparison and not here.
QJsonObject read_json(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot whose name ends in
// _data fills the table for the slot of the same name without it. The evaluation slots work on
// figures() in memory; the last ones start the real programs and read what they leave on disk.
class TestReportVerdict : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("error_line"); // -1: no error
        QTest::addColumn<QString>("error_has");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<double>>("values");

        QTest::addRow("every kind, comments, blank lines and CR LF")
            << QStringLiteral("# a 20-bit unit\r\n\r\nsystematic_pp_arcsec = 60 # datasheet\r\n"
                              "order.1=25\norder.16 = 1.5\n  noise_sigma_counts\t= 3\n"
                              "effective_bits_min = 16.5\nspeed_ripple_rpm = 0.5\n"
                              "glitches_per_hour = 0\ngaps = 0\nrestarts = 0\n"
                              "longest_gap_ms = 2e1\n")
            << -1 << QString() << QStringList{"systematic_pp_arcsec",
                                              "order.1",
                                              "order.16",
                                              "noise_sigma_counts",
                                              "effective_bits_min",
                                              "speed_ripple_rpm",
                                              "glitches_per_hour",
                                              "gaps",
                                              "restarts",
                                              "longest_gap_ms"}
            << QList<double>{60, 25, 1.5, 3, 16.5, 0.5, 0, 0, 0, 20};
        QTest::addRow("no =") << QStringLiteral("gaps = 0\nrestarts 0\n") << 2
                              << QStringLiteral("name = value") << QStringList{} << QList<double>{};
        QTest::addRow("unknown name")
            << QStringLiteral("# x\n\nnoise_sigma = 3\n") << 3
            << QStringLiteral("unknown limit 'noise_sigma'") << QStringList{} << QList<double>{};
        QTest::addRow("order 0") << QStringLiteral("order.0 = 3\n") << 1
                                 << QStringLiteral("from 1 to") << QStringList{} << QList<double>{};
        // Built from MAX_ORDER, so the row stays one past the largest order when the constant
        // changes.
        QTest::addRow("order beyond the spectra")
            << QStringLiteral("order.%1 = 3\n").arg(MAX_ORDER + 1) << 1
            << QStringLiteral("from 1 to") << QStringList{} << QList<double>{};
        QTest::addRow("order not a number")
            << QStringLiteral("gaps = 1\norder.x = 3\n") << 2 << QStringLiteral("order.x")
            << QStringList{} << QList<double>{};
        QTest::addRow("value not a number")
            << QStringLiteral("gaps = none\n") << 1 << QStringLiteral("'none' is not a number")
            << QStringList{} << QList<double>{};
        QTest::addRow("value with a unit")
            << QStringLiteral("order.1 = 25 arcsec\n") << 1 << QStringLiteral("not a number")
            << QStringList{} << QList<double>{};
        QTest::addRow("empty value")
            << QStringLiteral("gaps =\n") << 1 << QStringLiteral("not a number") << QStringList{}
            << QList<double>{};
        QTest::addRow("negative") << QStringLiteral("noise_sigma_counts = -1\n") << 1
                                  << QStringLiteral("below 0") << QStringList{} << QList<double>{};
        QTest::addRow("twice") << QStringLiteral("gaps = 0\nrestarts = 0\ngaps = 1\n") << 3
                               << QStringLiteral("first on line 1") << QStringList{}
                               << QList<double>{};
        QTest::addRow("comments only")
            << QStringLiteral("# nothing\n\n") << 0 << QStringLiteral("no limit") << QStringList{}
            << QList<double>{};
    }

    // One body for good and bad texts, chosen by error_line. A bad text must give the line, a
    // piece of the message and no limits at all; a good one must give names and values in the
    // file's order.
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(int, error_line);
        QFETCH(QString, error_has);
        QFETCH(QStringList, names);
        QFETCH(QList<double>, values);
        const LimitsParse p = parse_limits(text);
        if (error_line >= 0) {
            QVERIFY2(!p.ok(), "a bad file was taken");
            QCOMPARE(p.error_line, error_line);
            QVERIFY2(p.error.contains(error_has), qPrintable(p.error));
            QVERIFY(p.limits.empty());
            return;
        }
        QVERIFY2(p.ok(), qPrintable(p.error));
        QStringList got;
        QList<double> got_values;
        for (const Limit &l : p.limits) {
            got << l.name;
            got_values << l.value;
        }
        QCOMPARE(got, names);
        QCOMPARE(got_values, values);
        QCOMPARE(p.limits[1].kind, LimitKind::Order);
        QCOMPARE(p.limits[2].order, 16);
        QCOMPARE(p.limits[2].line, 5);
    }

    // The sample shipped in docs/ is a good file, with every kind of limit.
    void shipped_sample()
    {
        // The path is built from where this source was compiled, so the test needs the source tree
        // in place when it runs.
        const QString path = QFileInfo(QStringLiteral(__FILE__))
                                 .dir()
                                 .filePath(QStringLiteral("../docs/magnetic-20bit.limits"));
        std::vector<Limit> limits;
        QString error;
        QVERIFY2(read_limits(path, &limits, &error), qPrintable(error));
        QSet<int> kinds;
        for (const Limit &l : limits)
            kinds.insert(int(l.kind));
        // Counts distinct kinds against the last enumerator plus one. This stands for every kind
        // only while LimitKind runs from 0 without holes and ends in LongestGap; a kind added at
        // the end has to be named here and appear in the sample.
        QCOMPARE(kinds.size(), int(LimitKind::LongestGap) + 1);
    }

    // Each row is a limits file of one line, evaluated against figures(). Pairs of rows set the
    // limit on either side of the same figure, and the note must name the segment the figure came
    // from.
    void evaluate_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<bool>("measurable");
        QTest::addColumn<double>("measured");
        QTest::addColumn<bool>("pass");
        QTest::addColumn<QString>("note_has");

        // The worst of two standstills and of two constant speeds with whole revolutions; the
        // third's 900″ and 400″, short of a turn, are no figures.
        QTest::addRow("systematic above")
            << "systematic_pp_arcsec = 50" << true << 55.0 << false << "constant speed 2";
        // The limit equals the figure and holds: a limit is the largest value allowed, not the
        // first one refused.
        QTest::addRow("systematic at it")
            << "systematic_pp_arcsec = 55" << true << 55.0 << true << "constant speed 2";
        QTest::addRow("order 1 above")
            << "order.1 = 20" << true << 22.0 << false << "constant speed 2";
        QTest::addRow("order 2 worst in the first")
            << "order.2 = 5" << true << 4.0 << true << "constant speed 1";
        // Not detected: no larger than its threshold, and no smaller can be claimed.
        QTest::addRow("order 3 below threshold, passes")
            << "order.3 = 0.6" << true << 0.6 << true << "constant speed 1";
        // The amplitudes, 0.2 and 0.1, are within 0.3, but the first segment could only have seen
        // an order above 0.6. The threshold is what is compared, and 0.6 is above 0.3, so the
        // limit fails.
        QTest::addRow("order 3 threshold above the limit")
            << "order.3 = 0.3" << true << 0.6 << false << "constant speed 1";
        // A generous limit does not help an order that no spectrum holds. There is no figure, so
        // the check fails, and the 0.0 in this row is not compared.
        QTest::addRow("order not in the spectra")
            << "order.9 = 100" << false << 0.0 << false << "order 9";
        QTest::addRow("noise worst")
            << "noise_sigma_counts = 2" << true << 2.5 << false << "standstill 2";
        // The one limit that bounds from below: the worst is the smallest figure, 16.1 of 16.9 and
        // 16.1, and it fails for being under 16.5.
        QTest::addRow("bits fewest, below")
            << "effective_bits_min = 16.5" << true << 16.1 << false << "standstill 2";
        QTest::addRow("bits fewest, above")
            << "effective_bits_min = 16" << true << 16.1 << true << "standstill 2";
        QTest::addRow("speed ripple, largest order")
            << "speed_ripple_rpm = 0.4" << true << 0.45 << false << "constant speed 2";
        // Three glitches in 1800 s are 3 × 3600 / 1800 = 6 an hour, exactly the limit. The next
        // row allows 5.9 for the same rate and fails.
        QTest::addRow("glitches per hour")
            << "glitches_per_hour = 6" << true << 6.0 << true << "3 in 1800";
        QTest::addRow("glitches per hour, fewer allowed")
            << "glitches_per_hour = 5.9" << true << 6.0 << false << "3 in 1800";
        QTest::addRow("gaps") << "gaps = 1" << true << 2.0 << false << "";
        QTest::addRow("restarts") << "restarts = 1" << true << 1.0 << true << "";
        QTest::addRow("longest gap") << "longest_gap_ms = 10" << true << 12.5 << false << "";
        QTest::addRow("longest gap within")
            << "longest_gap_ms = 12.5" << true << 12.5 << true << "";
    }

    void evaluate()
    {
        QFETCH(QString, limit);
        QFETCH(bool, measurable);
        QFETCH(double, measured);
        QFETCH(bool, pass);
        QFETCH(QString, note_has);
        const LimitsParse p = parse_limits(limit);
        QVERIFY2(p.ok(), qPrintable(p.error));
        const Verdict v = evaluate_limits(figures(), p.limits);
        QCOMPARE(v.limits.size(), size_t(1));
        const LimitCheck &c = v.limits[0];
        QCOMPARE(c.name, p.limits[0].name);
        QCOMPARE(c.limit, p.limits[0].value);
        QCOMPARE(c.measured.has_value(), measurable);
        // The optional is read only when a figure is expected; the comparison above has already
        // ended the test if its presence differs from the row. The small tolerance leaves room for
        // rounding in a computed rate.
        if (measurable)
            QVERIFY2(std::abs(*c.measured - measured) < 1e-9,
                     qPrintable(QString::number(*c.measured)));
        QCOMPARE(c.pass, pass);
        // With a single limit the verdict has to equal that limit's own result. How several
        // combine is left to cannot_measure_fails().
        QCOMPARE(v.pass, pass);
        QVERIFY2(c.note.contains(note_has), qPrintable(c.note));
    }

    // What the capture cannot measure fails, saying why; one failed limit fails the verdict.
    void cannot_measure_fails()
    {
        Report r; // no segment, no time
        // The limits are loose enough, or 0 for the bits, that any figure would meet them. A
        // failure can then come only from the missing figure, not from its size.
        const LimitsParse p = parse_limits(
            "noise_sigma_counts = 100\neffective_bits_min = 0\nsystematic_pp_arcsec = 1000\n"
            "order.1 = 1000\nspeed_ripple_rpm = 1000\nglitches_per_hour = 1000\ngaps = 0\n");
        QVERIFY(p.ok());
        const Verdict v = evaluate_limits(r, p.limits);
        QVERIFY(!v.pass);
        // One reason for each of the first six limits, in the order of the text above. The
        // seventh, gaps, is left out because a count of none is a measurement and passes.
        const QStringList why{"no standstill",     "no standstill",     "no constant-speed",
                              "no constant-speed", "no constant-speed", "no time"};
        for (int i = 0; i < why.size(); ++i) {
            QVERIFY2(!v.limits[size_t(i)].pass, qPrintable(v.limits[size_t(i)].name));
            QVERIFY(!v.limits[size_t(i)].measured);
            QVERIFY2(v.limits[size_t(i)].note.contains(why[i]),
                     qPrintable(v.limits[size_t(i)].note));
        }
        QVERIFY(v.limits[6].pass); // no gap is a figure: 0
        // More gaps than listed: the longest may hide beyond the list, unless a listed one
        // already fails.
        r.gap_count = 5;
        Gap g;
        g.missing_ms = 3;
        r.gaps.push_back(g);
        const Verdict hidden = evaluate_limits(r, parse_limits("longest_gap_ms = 10").limits);
        QVERIFY(!hidden.pass);
        QVERIFY(!hidden.limits[0].measured);
        QVERIFY(hidden.limits[0].note.contains(QStringLiteral("first 1 of 5")));
        const Verdict seen = evaluate_limits(r, parse_limits("longest_gap_ms = 2").limits);
        QVERIFY(!seen.pass);
        QCOMPARE(seen.limits[0].measured.value_or(-1), 3.0);

        // Order 1 at 22 is within 30 and one restart is within 1, but the noise of 2.5 is above 2.
        // The failure stands in the middle, so a verdict taken from the first or the last limit
        // alone would be wrong.
        const Verdict all = evaluate_limits(
            figures(), parse_limits("order.1 = 30\nnoise_sigma_counts = 2\nrestarts = 1").limits);
        QVERIFY(!all.pass);
        QCOMPARE(int(all.limits.size()), 3);
        QVERIFY(all.limits[0].pass && !all.limits[1].pass && all.limits[2].pass);
    }

    // A warning on the segment a figure comes from is named; one that says the figure cannot be
    // trusted fails the limit though the figure is within it.
    void warned_figures()
    {
        Report r = figures();
        // Each warning is a code, the segment it concerns and a text. The segment is matched by
        // its label, so the spelling and the number counted from 1 must be those evaluate_limits
        // uses.
        r.warnings = {{QStringLiteral("drift_not_followed"), QStringLiteral("constant speed 2"),
                       QStringLiteral("text")},
                      {QStringLiteral("drive_ripple"), QStringLiteral("constant speed 1"),
                       QStringLiteral("text")},
                      {QStringLiteral("speed_scale"), QStringLiteral("constant speed 2"),
                       QStringLiteral("text")}};
        const Verdict v =
            evaluate_limits(r, parse_limits("order.1 = 100\norder.2 = 100\nspeed_ripple_rpm = 10\n"
                                            "noise_sigma_counts = 10\n")
                                   .limits);
        // order 1's worst is segment 2, which the fit did not follow: failed.
        QVERIFY(!v.limits[0].pass);
        // The figure is still given although the limit fails: 22 is well within 100, and only the
        // warning turns the result. The note lists both warnings of the segment, including
        // speed_scale, which concerns the speed reading.
        QCOMPARE(v.limits[0].measured.value_or(-1), 22.0);
        QVERIFY2(
            v.limits[0].note.contains(QStringLiteral("warned: drift_not_followed, speed_scale")),
            qPrintable(v.limits[0].note));
        // order 2's worst is segment 1: its drive ripple is named, the limit holds.
        QVERIFY2(v.limits[1].pass, qPrintable(v.limits[1].note));
        QVERIFY(v.limits[1].note.contains(QStringLiteral("warned: drive_ripple")));
        // The speed ripple's worst is segment 2, off scale: failed.
        QVERIFY(!v.limits[2].pass);
        QVERIFY(v.limits[3].pass); // no warning on a standstill
        QVERIFY(!v.pass);
        // A reading rippling within a few of its steps fails the ripple's limit the same way.
        r.warnings = {{QStringLiteral("speed_quantised"), QStringLiteral("constant speed 2"),
                       QStringLiteral("text")}};
        // The assignment above replaced the earlier list, so speed_scale is gone and
        // speed_quantised alone has to fail a ripple of 0.45 that is far within 10.
        const Verdict q = evaluate_limits(r, parse_limits("speed_ripple_rpm = 10").limits);
        QVERIFY2(!q.limits[0].pass, qPrintable(q.limits[0].note));
        QVERIFY(q.limits[0].note.contains(QStringLiteral("warned: speed_quantised")));
    }

    // report.json's verdict and the page's table, which opens the page, red where it fails.
    void json_and_page()
    {
        Report r = figures();
        r.source = QStringLiteral("unit.csv");
        // The three limits give one of each outcome: order 1 passes with 22, the noise fails with
        // 2.5 against 2, and order 9 has no figure. The angle brackets in the file's name are
        // there to be escaped on the page.
        r.verdict = evaluate_limits(
            r, parse_limits("order.1 = 30\nnoise_sigma_counts = 2\norder.9 = 1\n").limits,
            QStringLiteral("magnetic<20>.limits"));
        const QJsonObject json = report_json(r).object();
        const QJsonObject v = json.value(QStringLiteral("verdict")).toObject();
        // Compared as a JSON value and not through toBool(), which gives false for a missing key
        // as well and so could not tell a failed verdict from an absent one.
        QCOMPARE(v.value(QStringLiteral("pass")), QJsonValue(false));
        const QJsonArray limits = v.value(QStringLiteral("limits")).toArray();
        QCOMPARE(limits.size(), 3);
        const QJsonObject first = limits[0].toObject();
        QCOMPARE(first.value(QStringLiteral("name")).toString(), QStringLiteral("order.1"));
        QCOMPARE(first.value(QStringLiteral("limit")).toDouble(), 30.0);
        QCOMPARE(first.value(QStringLiteral("measured")).toDouble(), 22.0);
        QCOMPARE(first.value(QStringLiteral("pass")), QJsonValue(true));
        QCOMPARE(limits[1].toObject().value(QStringLiteral("pass")), QJsonValue(false));
        QCOMPARE(limits[1].toObject().value(QStringLiteral("measured")).toDouble(), 2.5);
        // The key has to be there and hold null. A missing key would be undefined, for which
        // isNull() is false.
        QVERIFY(limits[2].toObject().value(QStringLiteral("measured")).isNull());
        // A report that was not held against limits has no verdict key at all, so a reader can
        // tell that from a failed one.
        QVERIFY(!report_json(figures()).object().contains(QStringLiteral("verdict")));

        QTemporaryDir dir;
        QString error;
        QVERIFY2(write_report_page(r, dir.path(), &error), qPrintable(error));
        QFile f(QDir(dir.path()).filePath(QStringLiteral("index.html")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(f.readAll());
        const int verdict = html.indexOf(QStringLiteral("<section id=\"verdict\">"));
        QVERIFY(verdict > 0);
        QVERIFY2(verdict < html.indexOf(QStringLiteral("<section id=\"summary\">")),
                 "the verdict does not open the page");
        QVERIFY(html.contains(QStringLiteral("magnetic&lt;20&gt;.limits")));
        QVERIFY(html.contains(QStringLiteral("Fail: 2 of 3 limits")));
        const QString table =
            html.mid(verdict, html.indexOf(QStringLiteral("</table>"), verdict) - verdict);
        // Splitting at rows that carry a class leaves the table's head in the first piece, which
        // is dropped. Each remaining piece starts with the quoted class, pass or fail, as the loop
        // checks.
        const QStringList rows = table.split(QStringLiteral("<tr class=")).mid(1);
        QCOMPARE(rows.size(), 3);
        const QStringList result{"pass", "fail", "fail"};
        const QStringList measured{"22.00\u2033", "2.50 counts", "\u2014"};
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(rows[i].startsWith('"' + result[i] + '"'), qPrintable(rows[i]));
            const QString colour = result[i] == QLatin1String("pass") ? QStringLiteral("#2e7d32")
                                                                      : QStringLiteral("#b3261e");
            QVERIFY2(rows[i].contains(QStringLiteral("color: ") + colour), qPrintable(rows[i]));
            QVERIFY2(rows[i].contains(measured[i]), qPrintable(rows[i]));
            QVERIFY(rows[i].contains(QStringLiteral("<b>%1</b>").arg(result[i])));
        }

        r.verdict = evaluate_limits(r, parse_limits("order.1 = 30").limits, QStringLiteral("l"));
        QVERIFY(write_report_page(r, dir.path(), &error));
        QVERIFY(f.seek(0));
        // Closed and opened again by name, so the second read sees the page as just written,
        // whether the writer changed the file in place or put a new one there.
        f.close();
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(f.readAll()).contains(QStringLiteral("Pass: every limit")));
    }

    // Recorded from the simulator through encoder_capture: a capture at rest and one at
    // 600 rpm with an angle error of 40″ and 12″ at orders 1 and 2, each against a limits file
    // that it meets (exit 0) and one that it misses (exit 4, the line named).
    void limits_against_the_simulator_data()
    {
        QTest::addColumn<QStringList>("sim");
        QTest::addColumn<QByteArray>("meets");
        QTest::addColumn<QByteArray>("misses");
        QTest::addColumn<QString>("missed"); // the line the failing file is named by
        QTest::addColumn<QString>("figure");
        QTest::addColumn<double>("truth");
        QTest::addRow("at rest")
            << QStringList{"--rpm", "0", "--angle-noise", "2"}
            << QByteArray("noise_sigma_counts = 2.5\neffective_bits_min = 16\ngaps = 0\n")
            << QByteArray("gaps = 0\n# a quieter unit\nnoise_sigma_counts = 1.5\n")
            << QStringLiteral(":3: noise_sigma_counts = 1.5 not met") << "noise_sigma_counts"
            << 2.0;
        QTest::addRow("turning") << QStringList{"--rpm", "600", "--angle-error", "1:40,2:12:30"}
                                 << QByteArray(
                                        "order.1 = 45\norder.2 = 15\nsystematic_pp_arcsec = 110\n")
                                 << QByteArray("order.2 = 15\norder.1 = 35\n")
                                 << QStringLiteral(":2: order.1 = 35 not met") << "order.1" << 40.0;
    }

    void limits_against_the_simulator()
    {
        QFETCH(QStringList, sim);
        QFETCH(QByteArray, meets);
        QFETCH(QByteArray, misses);
        QFETCH(QString, missed);
        QFETCH(QString, figure);
        QFETCH(double, truth);
        QTemporaryDir dir;
        const QDir d(dir.path());
        const QString csv = d.filePath(QStringLiteral("unit.csv"));
        SimProcess device;
        // At 5000 samples a second, the 15000 samples taken below last 3 s, which at 600 rpm is 30
        // turns. The simulator has to run until the capture has ended, so it is stopped only after
        // the capture's exit code is checked.
        QVERIFY(device.start(QStringList{"--rate", "5000"} + sim));
        QProcess cap;
        cap.start(QStringLiteral(ENCODER_CAPTURE_PATH),
                  {device.path(), "--samples", "15000", "-o", csv});
        QVERIFY(cap.waitForFinished(60000));
        QVERIFY2(cap.exitCode() == 0, cap.readAllStandardError().constData());
        device.stop();

        const QString good = d.filePath(QStringLiteral("meets.limits"));
        const QString bad = d.filePath(QStringLiteral("misses.limits"));
        QVERIFY(write_file(good, meets) && write_file(bad, misses));
        const QString out = d.filePath(QStringLiteral("out"));
        Run run = run_report({csv, QStringLiteral("-o"), out, QStringLiteral("--limits"), good});
        QVERIFY2(run.code == REPORT_EXIT_DONE, run.out + run.err);
        const QJsonArray limits = read_json(QDir(out).filePath(QStringLiteral("report.json")))
                                      .value(QStringLiteral("verdict"))
                                      .toObject()
                                      .value(QStringLiteral("limits"))
                                      .toArray();
        // Starts at -1 so that a limit missing from report.json fails the check below: for a truth
        // of 2 the difference would be 3, and only 0.1 is allowed.
        double measured = -1;
        for (const QJsonValue &l : limits)
            if (l[QStringLiteral("name")].toString() == figure)
                measured = l[QStringLiteral("measured")].toDouble();
        QVERIFY2(std::abs(measured - truth) < 0.05 * truth, qPrintable(QString::number(measured)));

        // Writes to the same folder as the run before, so this also needs the program to accept a
        // folder that already holds its own report.
        run = run_report({csv, QStringLiteral("-o"), out, QStringLiteral("--limits"), bad});
        QVERIFY2(run.code == REPORT_EXIT_LIMIT_FAILED, run.out + run.err);
        QVERIFY2(run.out.contains((bad + missed).toUtf8()), run.out.constData());
    }

    // The option is taken with a separate value or with an equals sign, before or after the
    // capture. Given last with no value it is an error that names the option; not given, it leaves
    // the path empty.
    void arguments()
    {
        ReportArgs a = parse_report_args({"cap.csv", "--limits", "unit.limits"});
        QCOMPARE(a.outcome, ReportArgs::Run);
        QCOMPARE(a.limits_path, QStringLiteral("unit.limits"));
        a = parse_report_args({"--limits=u.limits", "cap.csv"});
        QCOMPARE(a.limits_path, QStringLiteral("u.limits"));
        QCOMPARE(a.input, QStringLiteral("cap.csv"));
        a = parse_report_args({"cap.csv", "--limits"});
        QCOMPARE(a.outcome, ReportArgs::Bad);
        QVERIFY(a.error.contains(QStringLiteral("--limits")));
        QVERIFY(parse_report_args({"cap.csv"}).limits_path.isEmpty());
    }

    // The program: 0 when every limit holds, 4 when one fails (the failing line named on the
    // terminal, the report written all the same), 2 for a bad limits file (its line named,
    // nothing written, the capture not read).
    void program_exit_codes()
    {
        QTemporaryDir dir;
        const QDir d(dir.path());
        const QString csv = d.filePath(QStringLiteral("unit.csv"));
        QVERIFY(write_file(csv, bench_capture(true)));
        const QString good = d.filePath(QStringLiteral("good.limits"));
        QVERIFY(write_file(good, "# a unit that meets these\norder.2 = 21\n"
                                 "systematic_pp_arcsec = 42\n"
                                 "noise_sigma_counts = 1.5\neffective_bits_min = 16.5\n"
                                 "gaps = 0\nrestarts = 0\n"));
        const QString out = d.filePath(QStringLiteral("out"));
        Run run = run_report({csv, QStringLiteral("-o"), out, QStringLiteral("--limits"), good});
        QVERIFY2(run.code == REPORT_EXIT_DONE, run.out + run.err);
        QVERIFY2(run.out.contains("verdict: pass"), run.out.constData());
        QJsonObject v = read_json(QDir(out).filePath(QStringLiteral("report.json")))
                            .value(QStringLiteral("verdict"))
                            .toObject();
        QCOMPARE(v.value(QStringLiteral("pass")), QJsonValue(true));
        const QJsonArray limits = v.value(QStringLiteral("limits")).toArray();
        QCOMPARE(limits.size(), 6);
        const double order2 = limits[0].toObject().value(QStringLiteral("measured")).toDouble();
        // The written error of 16 counts, at 1296000″ over 1048576 counts a turn, is 19.775″. The
        // half arcsecond allowed covers the rounding of the angles to whole counts.
        QVERIFY2(std::abs(order2 - 16 * 1296000.0 / 1048576.0) < 0.5,
                 qPrintable(QString::number(order2)));

        const QString failing = d.filePath(QStringLiteral("failing.limits"));
        QVERIFY(write_file(failing, "noise_sigma_counts = 1.5\n# tighter than the unit\n"
                                    "order.2 = 15\nsystematic_pp_arcsec = 38\n"));
        run = run_report({csv, QStringLiteral("-o"), out, QStringLiteral("--limits"), failing});
        QVERIFY2(run.code == REPORT_EXIT_LIMIT_FAILED, run.out + run.err);
        QVERIFY2(run.out.contains(failing.toUtf8() + ":3: order.2 = 15 not met"),
                 run.out.constData());
        QVERIFY2(run.out.contains(failing.toUtf8() + ":4: systematic_pp_arcsec = 38 not met: "
                                                     "measured "),
                 run.out.constData());
        QVERIFY2(!run.out.contains(":1:"), run.out.constData());
        v = read_json(QDir(out).filePath(QStringLiteral("report.json")))
                .value(QStringLiteral("verdict"))
                .toObject();
        QCOMPARE(v.value(QStringLiteral("pass")), QJsonValue(false));
        // Twice the order's 19.78″, from its peak to its trough, and at most the counts'
        // rounding (a count either side) more.
        const double systematic = v.value(QStringLiteral("limits"))
                                      .toArray()[2]
                                      .toObject()
                                      .value(QStringLiteral("measured"))
                                      .toDouble();
        // The third entry in report.json is the systematic limit, because the comment line makes
        // no entry. Its figure is at least about 39.55″, and with 1.236″ a count the upper bound
        // is about 42.07″.
        QVERIFY2(systematic > 39.4 && systematic < 39.6 + 2 * ARCSEC_PER_COUNT,
                 qPrintable(QString::number(systematic)));
        QVERIFY(QFile::exists(QDir(out).filePath(QStringLiteral("index.html"))));

        // No standstill in the capture: a noise limit fails with the reason.
        const QString moving = d.filePath(QStringLiteral("moving.csv"));
        QVERIFY(write_file(moving, bench_capture(false)));
        run = run_report({moving, QStringLiteral("-o"), d.filePath(QStringLiteral("m")),
                          QStringLiteral("--limits"), good});
        QVERIFY2(run.code == REPORT_EXIT_LIMIT_FAILED, run.out + run.err);
        QVERIFY2(run.out.contains(":4: noise_sigma_counts = 1.5 not met: not measured: the "
                                  "capture holds no standstill"),
                 run.out.constData());

        const QString bad = d.filePath(QStringLiteral("bad.limits"));
        QVERIFY(write_file(bad, "gaps = 0\n\norder.2 = 15 arcsec\n"));
        const QString bad_out = d.filePath(QStringLiteral("bad-out"));
        run = run_report({csv, QStringLiteral("-o"), bad_out, QStringLiteral("--limits"), bad});
        QCOMPARE(run.code, REPORT_EXIT_BAD_START);
        QVERIFY2(run.err.contains(bad.toUtf8() + ":3: order.2: '15 arcsec' is not a number"),
                 run.err.constData());
        // The output folder must not even be created, which shows that the limits are checked
        // before anything is written. The missing limits file below is refused with the same exit
        // code.
        QVERIFY(!QFileInfo::exists(bad_out));
        run = run_report({csv, QStringLiteral("-o"), bad_out, QStringLiteral("--limits"),
                          d.filePath(QStringLiteral("missing.limits"))});
        QCOMPARE(run.code, REPORT_EXIT_BAD_START);
        QVERIFY(run.err.contains("missing.limits"));
    }
};

int main(int argc, char **argv)
{
    // Has to come before the QApplication, which picks its platform while it is constructed. With
    // the offscreen one the tests run on a machine without a display.
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestReportVerdict test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_report_verdict.moc"
