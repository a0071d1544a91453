// A whole capture through encoder_report's analysis: the reading of the recorder's CSV, the
// glitches, gaps and segments of a stream judged block by block, the window of --from/--to,
// report.json's keys, the command line and the program's exit codes.

#include "capture/capture_format.h"
#include "report/analysis.h"
#include "report/report_cli.h"
#include "report/report_json.h"
#include "tests/report_fixture.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <random>

using namespace report;
using fixture::Rows;
using fixture::TURN;
using RowsFn = std::function<Rows()>;
// QTest::addColumn and QFETCH carry a column's value in a QVariant, which needs each custom type
// declared as a metatype. The declaration specialises a template in the global namespace, so it
// stands here, outside the unnamed namespace below and ahead of the first slot that uses the type.
Q_DECLARE_METATYPE(RowsFn)
Q_DECLARE_METATYPE(AnalyseOutcome)
Q_DECLARE_METATYPE(ReportArgs::Outcome)

namespace
{

// Gives the text the recorder would have written for these rows. Angle, turns and speed are copied
// field by field, not recomputed from the position, so a test that spoils one field alone gets
// exactly that inconsistency into the CSV.
QByteArray csv_of(const Rows &r)
{
    QByteArray out(CAPTURE_CSV_HEADER);
    for (size_t i = 0; i < r.size(); ++i) {
        SampleFields f;
        f.t_ms = r.t[i];
        f.angle_raw = r.angle[i];
        f.turns = r.turns[i];
        f.speed_raw = r.speed[i];
        // Each row is written with the first row's stamp beside its own, so a capture that starts
        // at 5000 ms has the same origin throughout.
        append_capture_row(out, f, r.t.empty() ? 0 : r.t[0]);
    }
    return out;
}

// Runs the analysis on text in memory, through the same device interface as a file. The caller
// passes a fresh Report. The source name is set before the call because reading() expects an
// unreadable capture's error to begin with it.
AnalyseResult analyse(const QByteArray &text, Report &out, const ReportOptions &opt = {})
{
    QBuffer buf;
    buf.setData(text);
    buf.open(QIODevice::ReadOnly);
    out.source = QStringLiteral("capture.csv");
    return analyse_device(buf, text.size(), opt, out);
}

// Puts the events in one line for a single comparison. They are grouped as restarts, then gaps,
// then glitches, not merged by row, so a gap at row 42000 is listed ahead of a glitch at row 0. A
// gap also shows its missing milliseconds without decimals.
QString listed(const Report &r)
{
    QStringList out;
    for (const Restart &x : r.restarts)
        out << QStringLiteral("restart@%1").arg(x.row);
    for (const Gap &g : r.gaps)
        out << QStringLiteral("gap@%1:%2").arg(g.row).arg(g.missing_ms, 0, 'f', 0);
    for (const Glitch &g : r.glitches)
        out << QStringLiteral("%1@%2").arg(glitch_kind_name(g.kind)).arg(g.row);
    return out.join(QLatin1Char(' '));
}

// Lists the segments as S for standstill and C for constant speed, with all standstills first.
// Both rows are inclusive: 1.5 s at 35,000 rows a second is 52,500 rows and reads S0-52499.
QString segments(const Report &r)
{
    QStringList out;
    for (const Standstill &s : r.standstill)
        out << QStringLiteral("S%1-%2").arg(s.from_row).arg(s.to_row);
    for (const ConstantSpeed &c : r.constant_speed)
        out << QStringLiteral("C%1-%2").arg(c.from_row).arg(c.to_row);
    return out.join(QLatin1Char(' '));
}

// The rows with the position moved by `by` counts in rows [from, to).
Rows moved(const Rows &r, size_t from, size_t to, qint64 by)
{
    // The rows are built anew from the whole position instead of adding to the angle, so angle and
    // turn counter still agree when the shift crosses the zero. What remains wrong is the position
    // alone. Stamps and speeds are kept, and `to` is exclusive, so (i, i + 1) moves one row.
    Rows s;
    for (size_t i = 0; i < r.size(); ++i)
        s.add(r.t[i], r.position(i) + (i >= from && i < to ? by : 0), r.speed[i]);
    return s;
}

// 35,000 rows a second, as the device sends them: 35 to a stamp.
Rows at_35k(double rpm, double seconds, qint64 t0 = 0, qint64 position = 7 * TURN + 99)
{
    // `t0` is in milliseconds. The default start lies 99 counts past a turn's zero, so a capture
    // at rest does not sit on the wrap.
    Rows r;
    fixture::rotate(r, 35000, rpm, seconds, t0, position);
    return r;
}

// Stamps and positions are taken as they are. The caller makes the motion continuous by choosing
// the start stamp and position of `more`, or leaves a jump in them to produce a gap or a restart.
void append(Rows &r, const Rows &more)
{
    for (size_t i = 0; i < more.size(); ++i)
        r.add(more.t[i], more.position(i), more.speed[i]);
}

// Where rows at `rpm` continue the last one: a row's travel on.
qint64 next_position(const Rows &r, double rpm)
{
    // At 600 rpm a row's travel is 600 × 1048576 / 60 / 35000 = 299.6 counts, floored to 299;
    // floor also rounds a negative speed away from zero, to -300. `r` must hold at least one row,
    // since its last one is read, and the rate is fixed at 35,000 rows a second.
    return r.position(r.size() - 1) + qint64(std::floor(rpm * double(TURN) / 60.0 / 35000));
}

// Rows continued by 0.2 s of speeding up to `rpm`: no motor jumps to speed between samples.
void spin_up(Rows &r, double rpm)
{
    // Expects rows that end at rest: the ramp starts from 0 rpm, at the last position, one
    // millisecond after the last stamp. After 1.5 s of rest it takes the stamps 1500 to 1699, so
    // the next rows must start at 1700.
    fixture::spin(r, 35000, 0, rpm, 0.2, r.t.back() + 1, next_position(r, 0));
}

// Sorted, as the expected list is through sorted(), so a comparison depends on which keys exist
// and not on the order they are written in.
QStringList keys_of(const QJsonObject &o)
{
    QStringList k = o.keys();
    k.sort();
    return k;
}

QStringList sorted(QStringList l)
{
    l.sort();
    return l;
}

} // namespace

// QtTest runs the slots in the order declared and calls a slot named with _data first to fill the
// table of the test it is named after. The class has no fields, so a test takes nothing from the
// one before it and builds its own rows and Report.
class TestReportAnalysis : public QObject
{
    Q_OBJECT

private slots:
    void reading_data();
    void reading();
    void stream_data();
    void stream();
    void a_capture_of_many_reads();
    void glitch_picture_and_detail();
    void glitch_rows_stay_out_of_the_figures();
    void standstill_jittering_across_zero();
    void window_in_place_of_the_rules();
    void json_keys();
    void figures_rounded_to_what_they_hold();
    void picture_series_of_the_first_segments_only();
    void warnings_of_the_figures_data();
    void warnings_of_the_figures();
    void arguments_data();
    void arguments();
    void default_directory_data();
    void default_directory();
    void program_exit_codes();
};

// Each row gives a text, the outcome, the number of valid rows and the malformed lines as "line:
// reason". For the Unreadable cases the last two are placeholders, because reading() stops before
// it compares them.
void TestReportAnalysis::reading_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<AnalyseOutcome>("outcome");
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QStringList>("malformed");

    const QByteArray h(CAPTURE_CSV_HEADER);
    QTest::addRow("the recorder's rows") << h + "5,0.000,10,0.1,0,3,0.3\n6,0.001,20,0.2,0,3,0.3\n"
                                         << AnalyseOutcome::Done << qint64(2) << QStringList();
    QTest::addRow("columns in another order, raw counts only")
        << QByteArray("turns,speed_raw,t_ms,angle_raw\n0,3,5,10\n0,3,6,20\n0,3,7,30\n")
        << AnalyseOutcome::Done << qint64(3) << QStringList();
    // With no raw columns the angle comes in degrees and the speed in rpm, and both rows must
    // still count as valid.
    QTest::addRow("scaled columns where the raw are absent")
        << QByteArray("t_ms,angle_deg,turns,rpm\n5,90,0,600\n6,90.5,0,600\n")
        << AnalyseOutcome::Done << qint64(2) << QStringList();
    QTest::addRow("malformed rows listed by line, blank lines skipped")
        << h + "5,0.000,10,0.1,0,3,0.3\n\n5,0.000,10\n  \n6,0.001,20,0.2,x,3,0.3\n"
               "7,0.002,30,0.3,0,3,0.3"
        << AnalyseOutcome::Done << qint64(2)
        << QStringList{QStringLiteral("4: 3 fields where the header has 7"),
                       QStringLiteral("6: turns: 'x' is not an integer")};
    // The stamp fits a signed 64-bit integer, so parsing alone would accept it; the bound refuses
    // it. Within ±2^50 two stamps differ by at most 2^51, which neither overflows nor loses a unit
    // in a double.
    QTest::addRow("a stamp too far for time steps")
        << h + "5,0.000,10,0.1,0,3,0.3\n-9000000000000000000,0.001,20,0.2,0,3,0.3\n"
        << AnalyseOutcome::Done << qint64(1)
        << QStringList{QStringLiteral("3: t_ms: -9000000000000000000 is outside ±2^50")};
    // The first value past the end: a turn has 2^20 counts, numbered 0 to 1048575. The refused row
    // does not stop the reading, and the row after it still counts.
    QTest::addRow("an angle out of range")
        << h + "5,0.000,1048576,0.1,0,3,0.3\n6,0.001,20,0.2,0,3,0.3\n"
        << AnalyseOutcome::Done << qint64(1)
        << QStringList{QStringLiteral("2: angle_raw: 1048576 is outside 0 to 1048575")};
    // A usable header with no usable row is NoRows, and the malformed line is still reported. A
    // header without a needed column, as in the next case, is Unreadable.
    QTest::addRow("a header and no valid row")
        << h + "1,2\n"
        << AnalyseOutcome::NoRows << qint64(0)
        << QStringList{QStringLiteral("2: 2 fields where the header has 7")};
    QTest::addRow("no turns column") << QByteArray("t_ms,angle_raw,speed_raw\n1,2,3\n")
                                     << AnalyseOutcome::Unreadable << qint64(0) << QStringList();
    QTest::addRow("empty") << QByteArray() << AnalyseOutcome::Unreadable << qint64(0)
                           << QStringList();
}

void TestReportAnalysis::reading()
{
    QFETCH(QByteArray, text);
    QFETCH(AnalyseOutcome, outcome);
    QFETCH(qint64, rows);
    QFETCH(QStringList, malformed);
    Report r;
    const AnalyseResult res = analyse(text, r);
    QCOMPARE(res.outcome, outcome);
    // Without a readable header there are no rows to compare, only the error, which must name the
    // source that analyse() set.
    if (outcome == AnalyseOutcome::Unreadable) {
        QVERIFY(res.error.startsWith(QLatin1String("capture.csv: ")));
        return;
    }
    QCOMPARE(r.rows, rows);
    QStringList got;
    for (const Malformed &m : r.malformed)
        got << QStringLiteral("%1: %2").arg(m.line).arg(m.why);
    QCOMPARE(got, malformed);
    QCOMPARE(r.malformed_count, qint64(malformed.size()));
}

// The column holds a function, not the rows, so a capture of up to 147,000 rows is built only when
// stream() calls it. `events` is compared with listed() and `segments` with segments(), so both
// are written in the form those two produce.
void TestReportAnalysis::stream_data()
{
    QTest::addColumn<RowsFn>("make");
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("segments");

    // 100 ms of stamps make a block of 3,500 rows: rows 3499 and 3500 lie on either side of
    // the first boundary, where a glitch's neighbours are in two blocks.
    // The first block all at speed begins the constant speed: 1700 ms in.
    QTest::addRow("clean, at rest, speeding up, turning") << RowsFn([] {
        // Rest fills rows 0 to 52499, the ramp of 0.2 s takes 7,000 rows up to 59499, and the
        // turning the remaining 87,500. The ramp belongs to neither segment. Row 59500 is 17
        // blocks of 3,500, so the turning starts exactly on a block's edge.
        Rows r = at_35k(0, 1.5);
        spin_up(r, 600);
        append(r, at_35k(600, 2.5, 1700, next_position(r, 600)));
        return r;
    }) << QString() << QStringLiteral("S0-52499 C59500-146999");
    QTest::addRow("one row of each kind, at block edges") << RowsFn([] {
        // Rows 3499 and 10499 end a block, 7000 starts one, and 12250 and 15750 lie in the middle.
        // moved() shifts angle and turns together, while the direct changes below spoil a single
        // field each, which tells the kinds apart. Five glitches must not cut the segment: it
        // stays C0-69999.
        Rows r = moved(at_35k(600, 2), 3499, 3500, 900);
        r = moved(r, 7000, 7001, -900);
        r.speed[10499] += 400;
        r.turns[12250] -= 1;
        r.angle[15750] += 2000; // mid-turn: a jump of the angle alone is a position glitch
        return r;
    }) << QStringLiteral("position@3499 position@7000 speed@10499 turns@12250 position@15750")
                                                          << QStringLiteral("C0-69999");
    QTest::addRow("reverse rotation")
        << RowsFn([] { return at_35k(-600, 2); }) << QString() << QStringLiteral("C0-69999");
    QTest::addRow("a gap of 50 ms, then a glitch in the next stretch") << RowsFn([] {
        // The first stretch ends at stamp 1199 and the next starts at 1250, so the 50 stamps from
        // 1200 to 1249 are missing. The position also leaps by 500,000 counts there, and that must
        // not be listed as a glitch. The speed glitch is row 100 of the second stretch, 42,100 of
        // the file.
        Rows r = at_35k(600, 1.2);
        Rows more = at_35k(600, 1.2, 1250, r.position(r.size() - 1) + 500000);
        more.speed[100] += 400;
        append(r, more);
        return r;
    }) << QStringLiteral("gap@42000:50 speed@42100") << QStringLiteral("C0-41999 C42000-83999");
    // The first row of a stretch is the row of a glitch on it, as everywhere else: the file's
    // row among the data lines.
    QTest::addRow("a glitch on each stretch's first row") << RowsFn([] {
        // Not a multiple of the step of 300 counts, which would read as rows lost.
        Rows r = moved(at_35k(600, 1.2), 0, 1, 750);
        // moved() counts rows within its own argument, so row 0 here becomes row 42000 once
        // appended. Neither spoiled row has an earlier neighbour in its stretch, so it can only be
        // judged by the rows after it.
        Rows more = moved(at_35k(600, 1.2, 1250, r.position(r.size() - 1) + 500000), 0, 1, -750);
        append(r, more);
        return r;
    }) << QStringLiteral("gap@42000:50 position@0 position@42000")
                                                          << QStringLiteral(
                                                                 "C0-41999 C42000-83999");
    QTest::addRow("a restart") << RowsFn([] {
        // The stamps run from 5000 to 6199 and then begin again at 0. Going backwards makes this a
        // restart and not a gap, and it ends the standstill although the position never changes.
        Rows r = at_35k(0, 1.2, 5000);
        append(r, at_35k(0, 1.2, 0, r.position(0)));
        return r;
    }) << QStringLiteral("restart@42000")
                               << QStringLiteral("S0-41999 S42000-83999");
}

void TestReportAnalysis::stream()
{
    QFETCH(RowsFn, make);
    QFETCH(QString, events);
    QFETCH(QString, segments);
    const Rows rows = make();
    Report r;
    QCOMPARE(analyse(csv_of(rows), r).outcome, AnalyseOutcome::Done);
    QCOMPARE(r.rows, qint64(rows.size()));
    QCOMPARE(listed(r), events);
    // The `::` is needed because QFETCH has declared a local QString called `segments`, which
    // hides the function.
    QCOMPARE(::segments(r), segments);
    QCOMPARE(r.glitch_count, qint64(r.glitches.size()));
    // The rate must hold in the cases with a gap or a restart too. Dividing all 84,000 rows of the
    // gap case by its 2.45 s would give some 34,286 Hz, so the missing time has to stay out of it.
    QVERIFY2(std::abs(r.rate_hz - 35000) < 1, qPrintable(QString::number(r.rate_hz)));
}

void TestReportAnalysis::a_capture_of_many_reads()
{
    // Some 13 MB: read in several pieces and parsed by turns on more than one thread. Every
    // line is counted once, in order: the rows, a malformed line's number, a glitch's row.
    Rows r = at_35k(600, 6);
    // The glitch lies ahead of the malformed line inserted below, so its row is the same whether
    // or not that line is counted.
    r.speed[150001] += 400;
    QByteArray text = csv_of(r);
    // Inserted as line 190001, after the header and 189,999 rows.
    int at = 0;
    for (int i = 0; i < 190000; ++i)
        at = text.indexOf('\n', at) + 1;
    text.insert(at, "1,2,3\n");
    const qint64 line = 190001;
    // Guards the test itself: a shorter text might fit in too few reads to exercise the joins
    // between them.
    QVERIFY(text.size() > 12 * 1024 * 1024);
    Report rep;
    QCOMPARE(analyse(text, rep).outcome, AnalyseOutcome::Done);
    QCOMPARE(rep.rows, qint64(r.size()));
    QCOMPARE(rep.malformed.size(), size_t(1));
    QCOMPARE(rep.malformed[0].line, line);
    QCOMPARE(listed(rep), QStringLiteral("speed@150001"));
    // The malformed line leaves no mark on the stream: all 210,000 rows remain one segment.
    QCOMPARE(segments(rep), QStringLiteral("C0-209999"));

    // A line longer than a read is one malformed line, skipped to its end; the lines after it
    // keep their numbers, and the memory held stays that of a read.
    QByteArray with_long = csv_of(at_35k(0, 0.01));
    with_long += QByteArray(9 * 1024 * 1024, 'x') + "\n";
    with_long += "1,2\n";
    with_long += csv_of(at_35k(0, 0.01)).mid(int(qstrlen(CAPTURE_CSV_HEADER)));
    Report lr;
    QCOMPARE(analyse(with_long, lr).outcome, AnalyseOutcome::Done);
    QCOMPARE(lr.rows, qint64(700));
    QStringList why;
    for (const Malformed &m : lr.malformed)
        why << QStringLiteral("%1: %2").arg(m.line).arg(m.why);
    QCOMPARE(why, QStringList({QStringLiteral("352: longer than 4 MiB, skipped"),
                               QStringLiteral("353: 2 fields where the header has 7")}));
}

void TestReportAnalysis::glitch_picture_and_detail()
{
    Rows r = at_35k(600, 1.2);
    // Only the turn counter changes while the angle runs on, so the counter steps without the
    // angle passing zero. The detail text has to say so.
    r.turns[20000] += 1;
    r.speed[30000] += 400;
    Report rep;
    analyse(csv_of(r), rep);
    QCOMPARE(listed(rep), QStringLiteral("turns@20000 speed@30000"));
    const Glitch &t = rep.glitches[0];
    QVERIFY2(t.detail.contains(QStringLiteral("without a wrap")), qPrintable(t.detail));
    QCOMPARE(t.t_ms, r.t[20000]);
    // ±20 ms of rows around it, in sample time: 35 rows a millisecond.
    const Neighbourhood &n = t.around;
    // `centre` is an index into the three series, which run in parallel, so they must have equal
    // lengths for one index to mean the same row in each.
    QVERIFY(n.centre > 0 && size_t(n.centre) < n.t_s.size());
    QCOMPARE(n.t_s.size(), n.angle_cnt.size());
    QCOMPARE(n.rpm.size(), n.t_s.size());
    // 40 ms at 35 rows each is 1,400 rows; the upper limit leaves room for the centre row and for
    // the edges, up to 1,469.
    QVERIFY2(n.t_s.size() > 40 * 35 && n.t_s.size() < 42 * 35,
             qPrintable(QString::number(n.t_s.size())));
    QVERIFY(std::abs(n.t_s[size_t(n.centre) + 35] - n.t_s[size_t(n.centre)] - 0.001) < 1e-9);
    const Glitch &s = rep.glitches[1];
    // The picture keeps the wild reading as it was recorded, not a repaired one; otherwise the
    // glitch could not be seen in it.
    QCOMPARE(s.around.rpm[size_t(s.around.centre)], (r.speed[30000]) * fixture::RPM_COUNT);
    QVERIFY2(s.detail.contains(QStringLiteral("rpm where its neighbours read")),
             qPrintable(s.detail));
}

void TestReportAnalysis::glitch_rows_stay_out_of_the_figures()
{
    // A standstill with noise of σ 2 and a constant speed with an angle error of order 3, each
    // with wild rows: the figures are those of the clean rows.
    std::mt19937 rng(11);
    // The seed is fixed, so the noise repeats from run to run. `wild` is made from a copy of
    // `clean`, so both captures carry the same noise and the tight tolerances below measure the
    // effect of the wild rows alone.
    std::normal_distribution<double> noise(0, 2);
    Rows clean;
    fixture::rotate(clean, 35000, 0, 1.5, 0, 40 * TURN, [&](double) { return noise(rng); });
    spin_up(clean, 600);
    Rows turning;
    // The function gives the angle error in counts for the rotor's angle: an amplitude of 30
    // counts, three periods a turn.
    fixture::rotate(turning, 35000, 600, 2.5, 1700, next_position(clean, 600),
                    [](double th) { return 30 * std::sin(3 * th); });
    append(clean, turning);
    Rows wild = clean;
    // Seventeen single rows are shifted by 3,000 counts, in the rest, the ramp and the turning.
    // The step of 9001 is no multiple of the block's 3,500 rows, so they fall at different places
    // within the blocks.
    for (size_t i = 1000; i < clean.size(); i += 9001)
        wild = moved(wild, i, i + 1, 3000);
    Report a, b;
    analyse(csv_of(clean), a);
    analyse(csv_of(wild), b);
    QCOMPARE(a.glitches.size(), size_t(0));
    QVERIFY(b.glitches.size() >= 10);
    QCOMPARE(b.standstill.size(), size_t(1));
    QCOMPARE(b.constant_speed.size(), size_t(1));
    QVERIFY2(std::abs(b.standstill[0].sigma_counts - a.standstill[0].sigma_counts) < 0.05,
             qPrintable(QString::number(b.standstill[0].sigma_counts)));
    // Compares the clean figure with the σ that was put in. Without this, both captures could
    // agree on a wrong value.
    QVERIFY(std::abs(a.standstill[0].sigma_counts - 2) < 0.1);
    // About a trend: the trend the wild rows leave moves the peak-to-peak by a hair at most.
    QVERIFY2(std::abs(b.standstill[0].pp_counts - a.standstill[0].pp_counts) < 0.01,
             qPrintable(QString::number(b.standstill[0].pp_counts)));
    // Orders count from 1, so order 3 is at index 2. Its 30 counts are about 37.1 arcseconds, a
    // turn being 1,296,000 arcseconds over 2^20 counts.
    const double want = 30 * ARCSEC_PER_COUNT;
    QVERIFY2(std::abs(b.constant_speed[0].angle_error_orders[2].amplitude - want) < 0.5,
             qPrintable(QString::number(b.constant_speed[0].angle_error_orders[2].amplitude)));
    QVERIFY2(std::abs(b.constant_speed[0].angle_error_pp_arcsec -
                      a.constant_speed[0].angle_error_pp_arcsec) < 0.5,
             qPrintable(QString::number(b.constant_speed[0].angle_error_pp_arcsec)));
    QVERIFY(b.constant_speed[0].rpm_sigma < 0.1);
}

void TestReportAnalysis::standstill_jittering_across_zero()
{
    // At rest on the zero of the angle: it jitters between 2^20-2 and 2 and the turn counter
    // follows between -1 and 0. No glitch; the noise is that of the unwrapped angle.
    Rows r;
    // The positions repeat -2, 2, 0. Their mean is 0 and their variance (4 + 4 + 0) / 3, so σ is
    // √(8/3), about 1.63, and the peak-to-peak is 4. Taken without the turns, -2 would read as
    // 1048574 and the spread would be almost a whole turn.
    for (int i = 0; i < 70000; ++i)
        r.add(i / 35, (i % 3 == 0) ? -2 : (i % 3 == 1 ? 2 : 0), 0);
    Report rep;
    analyse(csv_of(r), rep);
    QCOMPARE(listed(rep), QString());
    QCOMPARE(segments(rep), QStringLiteral("S0-69999"));
    QVERIFY2(std::abs(rep.standstill[0].sigma_counts - std::sqrt(8.0 / 3)) < 1e-3,
             qPrintable(QString::number(rep.standstill[0].sigma_counts)));
    QVERIFY2(std::abs(rep.standstill[0].pp_counts - 4) < 1e-3,
             qPrintable(QString::number(rep.standstill[0].pp_counts)));
}

void TestReportAnalysis::window_in_place_of_the_rules()
{
    // Rest then turning; a window from 0.5 s to 1.2 s is one standstill of its rows alone, and
    // one across the start of the turning is analysed as a constant speed without the rules.
    Rows r = at_35k(0, 1.5);
    // The turning begins at full speed, with no ramp, from the last position at rest.
    append(r, at_35k(600, 1.5, 1500, r.position(r.size() - 1)));
    Report rep;
    ReportOptions opt;
    opt.from_s = 0.5;
    opt.to_s = 1.2;
    analyse(csv_of(r), rep, opt);
    // 0.5 s is row 17500. The end is inclusive by stamp: all 35 rows stamped 1200 ms belong to the
    // window, 42000 to 42034. In the same way the window below ends at 87534 and not at 87500.
    QCOMPARE(segments(rep), QStringLiteral("S17500-42034"));
    QCOMPARE(rep.standstill[0].from_s, 0.5);
    QCOMPARE(rep.standstill[0].to_s, 1.2);
    QVERIFY(rep.window_from_s && *rep.window_from_s == 0.5);
    opt.from_s = 1.0;
    opt.to_s = 2.5;
    Report across;
    analyse(csv_of(r), across, opt);
    // Half a second of rest and a second of turning come back as a single constant speed: with a
    // window given, its rows are one segment, whatever the rules would have made of them.
    QCOMPARE(segments(across), QStringLiteral("C35000-87534"));
}

void TestReportAnalysis::json_keys()
{
    Report r;
    // The Report is filled by hand, without an analysis, with one entry in each list whose objects
    // are checked below, so that element 0 exists. The key sets are compared whole: a key added,
    // dropped or renamed in report.json fails here.
    r.rows = 10;
    r.malformed.push_back({3, QStringLiteral("why")});
    r.restarts.push_back({4, 0});
    r.gaps.push_back({5, 100, 50});
    Glitch g;
    g.kind = GlitchKind::Turns;
    g.row = 6;
    r.glitches.push_back(g);
    r.standstill.push_back(Standstill{});
    ConstantSpeed c;
    // The pairs are order and amplitude. The same amplitude field appears as "rpm" among the speed
    // orders and as "arcsec" among the angle errors, which the value checks below tell apart.
    c.speed_orders = {{1, 0.5}};
    c.angle_error_orders = {{2, 3.5}};
    r.constant_speed.push_back(c);
    r.warnings.push_back({QStringLiteral("speed_scale"), QStringLiteral("constant speed 1"),
                          QStringLiteral("text")});
    const QJsonObject o = report_json(r).object();
    QCOMPARE(
        keys_of(o),
        sorted({"source",          "rows",           "rate_hz",   "rate_samples", "duration_s",
                "malformed_count", "restart_count",  "gap_count", "glitch_count", "warnings",
                "window",          "malformed",      "restarts",  "gaps",         "glitches",
                "standstill",      "constant_speed", "exports",   "allan",        "speed_by_speed",
                "repeatability",   "order_drift"}));
    QCOMPARE(keys_of(o["source"].toObject()),
             sorted({"tool_version", "written_utc", "options", "path", "bytes", "sha256"}));
    QCOMPARE(keys_of(o["warnings"].toArray()[0].toObject()), sorted({"code", "where", "text"}));
    QCOMPARE(o["warnings"].toArray()[0].toObject()["where"].toString(),
             QStringLiteral("constant speed 1"));
    QCOMPARE(keys_of(o["malformed"].toArray()[0].toObject()), sorted({"line", "why"}));
    QCOMPARE(keys_of(o["restarts"].toArray()[0].toObject()), sorted({"row", "t_ms", "t_s"}));
    QCOMPARE(keys_of(o["gaps"].toArray()[0].toObject()),
             sorted({"row", "t_ms", "t_s", "missing_ms", "rows_missing"}));
    // A glitch's detail text and its neighbourhood are not among the keys: the JSON holds only
    // where it is and its kind.
    QCOMPARE(keys_of(o["glitches"].toArray()[0].toObject()),
             sorted({"row", "t_ms", "t_s", "kind"}));
    QCOMPARE(o["glitches"].toArray()[0].toObject()["kind"].toString(), QStringLiteral("turns"));
    QCOMPARE(keys_of(o["standstill"].toArray()[0].toObject()),
             sorted({"from_row", "to_row", "from_s", "to_s", "samples", "sigma_counts", "pp_counts",
                     "sigma_arcsec", "pp_arcsec", "effective_bits", "effective_bits_at_least",
                     "trend_counts_per_s"}));
    const QJsonObject cs = o["constant_speed"].toArray()[0].toObject();
    QCOMPARE(keys_of(cs),
             sorted({"from_row", "to_row", "from_s", "to_s", "samples", "revolutions",
                     "rpm_from_angle", "u_rpm_from_angle", "rpm_mean", "rpm_sigma", "speed_orders",
                     "angle_error_pp_arcsec", "systematic_pp_arcsec", "angle_error_orders"}));
    QCOMPARE(keys_of(cs["speed_orders"].toArray()[0].toObject()),
             sorted({"order", "rpm", "u_rpm", "threshold_rpm", "phase_deg", "detected"}));
    QCOMPARE(cs["speed_orders"].toArray()[0].toObject()["rpm"].toDouble(), 0.5);
    QCOMPARE(keys_of(cs["angle_error_orders"].toArray()[0].toObject()),
             sorted({"order", "arcsec", "u_arcsec", "threshold_arcsec", "phase_deg", "detected"}));
    QCOMPARE(cs["angle_error_orders"].toArray()[0].toObject()["order"].toInt(), 2);
    QCOMPARE(o["gaps"].toArray()[0].toObject()["missing_ms"].toDouble(), 50.0);
}

void TestReportAnalysis::figures_rounded_to_what_they_hold()
{
    // At 0.5 rpm the speed reading is 4 counts, 0.447 rpm: its mean keeps the rounding, and
    // the rotor's speed is the angle's travel. 1,000 rows a second over two revolutions.
    Rows rows;
    // 250 s at 0.5 rpm is 2.08 revolutions, just over the two that are wanted, in 250,000 rows
    // with one row to a stamp.
    fixture::rotate(rows, 1000, 0.5, 250, 0, 3 * TURN + 5);
    Report r;
    QCOMPARE(analyse(csv_of(rows), r).outcome, AnalyseOutcome::Done);
    QCOMPARE(r.constant_speed.size(), size_t(1));
    const QJsonObject c = report_json(r).object()["constant_speed"].toArray()[0].toObject();
    QCOMPARE(c["rpm_mean"].toDouble(), 0.45); // half a count's bias: two decimals, no more
    const double from_angle = c["rpm_from_angle"].toDouble();
    const double u = c["u_rpm_from_angle"].toDouble();
    // The upper limit matters for the next check, which accepts any error within `u`: a very large
    // uncertainty would let a wrong speed pass.
    QVERIFY2(u > 0 && u < 1e-3, qPrintable(QString::number(u)));
    QVERIFY2(std::abs(from_angle - 0.5) <= u,
             qPrintable(QStringLiteral("%1 ± %2").arg(from_angle).arg(u)));
}

void TestReportAnalysis::picture_series_of_the_first_segments_only()
{
    // Two more constant speeds than are pictured, 1.5 s each at 1,000 rows a second, a speed-up
    // of 0.2 s between them: the series a picture is drawn from are kept for the pictured
    // ones, so that a long capture's segments cost their figures alone.
    const int n = int(PICTURED_SEGMENTS) + 2;
    Rows rows;
    double rpm = 300;
    fixture::rotate(rows, 1000, rpm, 1.5, 0, 5 * TURN);
    // Starts at 1 because the first constant speed is already in `rows`. Each pass adds a ramp of
    // 60 rpm and a stretch at the new speed, so the last pass gives the n-th segment.
    for (int k = 1; k < n; ++k) {
        const qint64 t0 = rows.t.back() + 1;
        // One row's travel at this rate: at 300 rpm, 300 × 1048576 / 60 / 1000 = 5242 counts.
        // next_position() cannot be used, since it assumes 35,000 rows a second.
        const qint64 p0 = rows.position(rows.size() - 1) + qint64(rpm * TURN / 60.0 / 1000);
        fixture::spin(rows, 1000, rpm, rpm + 60, 0.2, t0, p0);
        const qint64 t1 = rows.t.back() + 1;
        const qint64 p1 = rows.position(rows.size() - 1) + qint64((rpm + 60) * TURN / 60.0 / 1000);
        rpm += 60;
        fixture::rotate(rows, 1000, rpm, 1.5, t1, p1);
    }
    Report r;
    QCOMPARE(analyse(csv_of(rows), r).outcome, AnalyseOutcome::Done);
    QCOMPARE(r.constant_speed.size(), size_t(n));
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const ConstantSpeed &c = r.constant_speed[i];
        // Checked both ways: the pictured segments must have the series and the later ones must
        // not. The next two lines require the three series to be equally long, so they are empty
        // together.
        QCOMPARE(c.error_arcsec.empty(), i >= PICTURED_SEGMENTS);
        QCOMPARE(c.error_angle_deg.size(), c.error_arcsec.size());
        QCOMPARE(c.error_fit_arcsec.size(), c.error_arcsec.size());
        QVERIFY(!c.angle_error_orders.empty()); // the figures stay whole
    }
}

void TestReportAnalysis::warnings_of_the_figures_data()
{
    QTest::addColumn<RowsFn>("make");
    QTest::addColumn<QStringList>("codes"); // "where: code"

    // A warning about the capture as a whole has an empty `where`, so its entry starts with the
    // colon.
    QTest::addRow("ten rows: no rate to count")
        << RowsFn([] { return at_35k(0, 10.0 / 35000); })
        << QStringList{QStringLiteral(": rate_few_samples")};
    QTest::addRow("six ms: a rate counted over 140 samples")
        << RowsFn([] { return at_35k(0, 0.006); })
        << QStringList{QStringLiteral(": rate_few_samples")};
    // A σ of 0 gives 20 bits: the resolution's, not the noise's.
    QTest::addRow("at rest without noise")
        << RowsFn([] { return at_35k(0, 1.5); })
        << QStringList{QStringLiteral("standstill 1: noise_below_resolution")};
    QTest::addRow("at rest, a count's noise") << RowsFn([] {
        Rows r;
        std::mt19937 rng(9);
        std::normal_distribution<double> n(0, 1.0);
        fixture::rotate(r, 35000, 0, 1.5, 0, 7 * TURN + 99, [&](double) { return n(rng); });
        return r;
    }) << QStringList{};
}

// The list is compared whole and in order, so a warning too many fails as well as a missing one.
void TestReportAnalysis::warnings_of_the_figures()
{
    QFETCH(RowsFn, make);
    QFETCH(QStringList, codes);
    Report r;
    QCOMPARE(analyse(csv_of(make()), r).outcome, AnalyseOutcome::Done);
    QStringList found;
    for (const Warning &w : r.warnings)
        found << w.where + QStringLiteral(": ") + w.code;
    QCOMPARE(found, codes);
    // report.json gives such bits as the bound they are.
    const QJsonArray still = report_json(r).object()["standstill"].toArray();
    // Standstills are numbered from 1 in the warnings and from 0 in the array, hence i + 1. The
    // flag must be set exactly where the warning was given. A capture without a standstill leaves
    // nothing to check here.
    for (int i = 0; i < still.size(); ++i) {
        const bool bound =
            codes.contains(QStringLiteral("standstill %1: noise_below_resolution").arg(i + 1));
        QCOMPARE(still[i].toObject()["effective_bits_at_least"].toBool(), bound);
        if (bound)
            QCOMPARE(still[i].toObject()["effective_bits"].toDouble(), 19.2);
    }
}

void TestReportAnalysis::arguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<ReportArgs::Outcome>("outcome");
    QTest::addColumn<QString>("detail"); // Run: "input|dir|from|to"; Bad: the error

    QTest::addRow("a capture") << QStringList{"a/cap.csv"} << ReportArgs::Run
                               << QStringLiteral("a/cap.csv|a/cap.report||");
    QTest::addRow("-o") << QStringList{"cap.csv", "-o", "out"} << ReportArgs::Run
                        << QStringLiteral("cap.csv|out||");
    // Options may stand before or after the capture, and a value may follow as the next argument
    // or after an equals sign.
    QTest::addRow("a window") << QStringList{"--from", "1.5", "cap.csv", "--to=4"}
                              << ReportArgs::Run << QStringLiteral("cap.csv|cap.report|1.5|4");
    // Help wins although a capture is given, so nothing is run.
    QTest::addRow("help") << QStringList{"cap.csv", "--help"} << ReportArgs::Help << QString();
    QTest::addRow("no capture") << QStringList{"-o", "x"} << ReportArgs::Bad
                                << QStringLiteral("no capture file given");
    QTest::addRow("--from alone") << QStringList{"cap.csv", "--from", "1"} << ReportArgs::Bad
                                  << QStringLiteral("--from and --to go together");
    QTest::addRow("window backwards")
        << QStringList{"cap.csv", "--from", "3", "--to", "2"} << ReportArgs::Bad
        << QStringLiteral("--from 3 is not below --to 2");
    QTest::addRow("not a number") << QStringList{"cap.csv", "--from", "x", "--to", "2"}
                                  << ReportArgs::Bad
                                  << QStringLiteral("--from: 'x' is not a number");
    QTest::addRow("-o without a directory") << QStringList{"cap.csv", "-o"} << ReportArgs::Bad
                                            << QStringLiteral("-o needs a directory");
    QTest::addRow("three captures")
        << QStringList{"a.csv", "b.csv", "c.csv"} << ReportArgs::Bad
        << QStringLiteral("two captures at most, before and after: a.csv, b.csv and c.csv");
    QTest::addRow("unknown option") << QStringList{"a.csv", "--fast"} << ReportArgs::Bad
                                    << QStringLiteral("unknown option --fast");
}

void TestReportAnalysis::arguments()
{
    QFETCH(QStringList, args);
    QFETCH(ReportArgs::Outcome, outcome);
    QFETCH(QString, detail);
    const ReportArgs a = parse_report_args(args);
    QCOMPARE(a.outcome, outcome);
    if (outcome == ReportArgs::Bad)
        QCOMPARE(a.error, detail);
    if (outcome != ReportArgs::Run)
        return;
    // An absent bound becomes an empty string, so a run without a window ends in "||", and an
    // absent bound cannot be mistaken for one of 0.
    auto num = [](const std::optional<double> &v) { return v ? QString::number(*v) : QString(); };
    QCOMPARE(QStringList({a.input, a.output_dir, num(a.options.from_s), num(a.options.to_s)})
                 .join(QLatin1Char('|')),
             detail);
}

void TestReportAnalysis::default_directory_data()
{
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QString>("dir");
    QTest::addRow("beside it") << QStringLiteral("/data/run1.csv")
                               << QStringLiteral("/data/run1.report");
    QTest::addRow("upper-case suffix")
        << QStringLiteral("d/RUN.CSV") << QStringLiteral("d/RUN.report");
    // Only a .csv suffix, in either case, is replaced. Any other is kept, so run.txt and run.csv
    // in one directory do not share a report directory.
    QTest::addRow("another suffix")
        << QStringLiteral("run.txt") << QStringLiteral("run.txt.report");
}

void TestReportAnalysis::default_directory()
{
    QFETCH(QString, capture);
    QFETCH(QString, dir);
    QCOMPARE(default_report_dir(capture), dir);
}

void TestReportAnalysis::program_exit_codes()
{
    // The codes the usage and the man page give: 0 done, 1 not written, 2 bad start, 3 no row.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Starts the built program itself. A program that does not start or does not finish within two
    // minutes gives -1, which is none of the codes expected below.
    auto run = [&](const QStringList &args, QByteArray *out = nullptr) {
        QProcess p;
        p.start(QStringLiteral(ENCODER_REPORT_PATH), args);
        if (!p.waitForFinished(120000))
            return -1;
        if (out)
            *out = p.readAllStandardOutput();
        return p.exitCode();
    };
    // The file is closed when `f` goes out of scope on return, which flushes it; the program
    // started afterwards reads the whole text.
    auto write = [&](const QString &name, const QByteArray &text) {
        QFile f(tmp.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(text);
        return f.fileName();
    };

    Rows r = at_35k(0, 1.2);
    r.speed[5000] += 500;
    const QString good = write(QStringLiteral("good.csv"), csv_of(r));
    QByteArray summary;
    // No -o is given, so the report goes to good.report beside the capture, where the next lines
    // look for it.
    QCOMPARE(run({good}, &summary), 0);
    QVERIFY2(summary.contains("42000 rows") && summary.contains("1 glitches"), summary.constData());
    QFile json(tmp.filePath(QStringLiteral("good.report/report.json")));
    QVERIFY(json.open(QIODevice::ReadOnly));
    const QJsonObject o = QJsonDocument::fromJson(json.readAll()).object();
    QCOMPARE(o["rows"].toInt(), 42000);
    QCOMPARE(o["glitches"].toArray().size(), 1);

    // Three ways to a bad start: no such file, half a window, and a header without the turns and
    // speed columns. The capture in the second is a good one, so the code there comes from the
    // arguments.
    QCOMPARE(run({tmp.filePath(QStringLiteral("missing.csv"))}), 2);
    QCOMPARE(run({good, QStringLiteral("--from"), QStringLiteral("1")}), 2);
    const QString bad_header = write(QStringLiteral("header.csv"), "t_ms,angle_raw\n1,2\n");
    QCOMPARE(run({bad_header}), 2);
    const QString none = write(QStringLiteral("none.csv"), QByteArray(CAPTURE_CSV_HEADER) + "x\n");
    QCOMPARE(run({none, QStringLiteral("-o"), tmp.filePath(QStringLiteral("n"))}), 3);
    // A capture without a valid row must not leave an empty report directory behind.
    QVERIFY(!QDir(tmp.filePath(QStringLiteral("n"))).exists());
    // A directory that cannot be made: a file stands in its way.
    write(QStringLiteral("blocked"), "x");
    QCOMPARE(run({good, QStringLiteral("-o"), tmp.filePath(QStringLiteral("blocked"))}), 1);
}

// The guiless main creates a QCoreApplication, enough for QProcess and the analysis, so the test
// needs no display.
QTEST_GUILESS_MAIN(TestReportAnalysis)
#include "tst_report_analysis.moc"
