// The parts under the report's output, called directly: the hash taken while the file is read,
// the digits a figure holds, the system's error texts, which folder may be replaced, the
// warnings of a file that changed while read and of an empty window, and where the page puts
// each warning.

#include "capture/capture_format.h"
#include "report/analysis.h"
#include "report/compare.h"
#include "report/correction.h"
#include "report/precision.h"
#include "report/report_cli.h"
#include "report/report_json.h"
#include "report/report_output.h"
#include "report/report_page.h"
#include "report/sha256.h"
#include "report/speed_table.h"
#include "report/summary.h"
#include "report_fixture.h"
#include "test_support.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <random>

using namespace report;

namespace
{

// Writes a capture at rest of the given length. At the default rate four rows share each
// millisecond, since the time is cut to whole ones. Turns and speed keep the defaults of
// SampleFields.
QByteArray rest_csv(double seconds, double rate = 4000)
{
    QByteArray csv(CAPTURE_CSV_HEADER);
    const qint64 n = qint64(seconds * rate);
    for (qint64 i = 0; i < n; ++i) {
        SampleFields f;
        f.t_ms = qint64(double(i) * 1000.0 / rate);
        // The remainder walks through 0, 4, 3, 2, 1, so the angle repeats 4998, 5002, 5001, 5000,
        // 4999: noise of two counts either way about a mean of exactly 5000, the same in every
        // run.
        f.angle_raw = 5000 + (i * 7919) % 5 - 2;
        append_capture_row(csv, f, 0);
    }
    return csv;
}

// Writes the report's page into dir and gives back its HTML. A page that cannot be written ends
// the whole program through qFatal, because a helper that returns text has no way to fail only the
// test that called it.
QString page_of(const Report &r, const QString &dir)
{
    QString error;
    if (!write_report_page(r, dir, &error))
        qFatal("write_report_page: %s", qPrintable(error));
    QFile f(QDir(dir).filePath(QStringLiteral("index.html")));
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

} // namespace

// Most of these tests fill a Report by hand with just the members a writer reads, then look for
// the result in the JSON, the page or the terminal's text. Only the captures still being recorded
// and without rows go through analyse_capture.
class TestReportWriters : public QObject
{
    Q_OBJECT

private slots:
    // Against Qt's own hash, at the lengths where the padding changes and cut into pieces
    // that straddle the 64-byte blocks.
    void sha256_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("piece");
        // The padding adds one byte and an eight-byte length. At 55 bytes these still fill one
        // 64-byte block exactly, at 56 they need a second; 119 and 120 are the same pair one block
        // later. Length 0 hashes without a single add().
        for (int length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000003})
            for (int piece : {1, 7, 64, 4096})
                QTest::addRow("%d bytes in pieces of %d", length, piece) << length << piece;
    }
    void sha256()
    {
        QFETCH(int, length);
        QFETCH(int, piece);
        // Skips the million bytes in pieces of 1 and 7. Those pieces are already covered at the
        // short lengths, where every edge of a block lies.
        if (length > 100000 && piece < 64)
            QSKIP("the long input in tiny pieces adds nothing");
        QByteArray data(length, Qt::Uninitialized);
        // Seeded with the length, so the bytes look random but are the same in every run and a
        // failure can be repeated.
        std::mt19937 random{uint(length)};
        for (char &c : data)
            c = char(random());
        Sha256 hash;
        for (int at = 0; at < length; at += piece)
            hash.add(data.constData() + at, size_t(std::min(piece, length - at)));
        QCOMPARE(hash.result().toHex(),
                 QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    }

    void decimals_data()
    {
        QTest::addColumn<double>("u");
        QTest::addColumn<int>("decimals");
        // The rows pin the rule from both sides. An uncertainty whose first digit is 1 or 2 keeps
        // two digits, from 3 on it keeps one: 0.029 gives three decimals, 0.03 only two. The
        // figure is then shown to that same place.
        QTest::addRow("u 0.0045: one digit") << 0.0045 << 3;
        QTest::addRow("u 0.0013: two digits, its first a 1") << 0.0013 << 4;
        QTest::addRow("u 0.029: two digits") << 0.029 << 3;
        QTest::addRow("u 0.03: one digit") << 0.03 << 2;
        QTest::addRow("u 2.5") << 2.5 << 1;
        QTest::addRow("u 40: no decimal") << 40.0 << 0;
        // Without a usable uncertainty, zero or infinite, the caller's own number of decimals is
        // returned, 5 in this test.
        QTest::addRow("no uncertainty: the fallback") << 0.0 << 5;
        QTest::addRow("not finite: the fallback") << double(INFINITY) << 5;
        // Two digits of 1e-15 would need sixteen decimals, so the result is held at nine.
        QTest::addRow("tiny: at most nine") << 1e-15 << 9;
    }
    void decimals()
    {
        QFETCH(double, u);
        QFETCH(int, decimals);
        QCOMPARE(decimals_for(u, 5), decimals);
    }

    void rounded_prints_as_its_decimal()
    {
        // Seventeen digits are enough to tell neighbouring doubles apart. The short text comes out
        // only if the result is the double nearest to 30.012, and one a last bit away would print
        // a long tail.
        QCOMPARE(QString::number(rounded(30.0123456789, 3), 'g', 17), QStringLiteral("30.012"));
        QCOMPARE(rounded(-0.04999, 1), -0.0);
        // A half goes away from zero, not to the even neighbour, which would be 2.
        QCOMPARE(rounded(2.5, 0), 3.0);
        // The uncertainties of the estimates: σ over n samples, a mean of stepped readings,
        // a slope over a span.
        QCOMPARE(sigma_uncertainty(1.0, 5001), 2.0 / 100.0);
        // With no noise, only the reading's step of √12 is left. Its own σ is step / √12 = 1, and
        // over 4 samples twice 1 / √4 is 1.
        QVERIFY(qFuzzyCompare(mean_uncertainty(0.0, std::sqrt(12.0), 4), 1.0));
        // A slope's standard uncertainty is σ√12 / (span √n). A σ of 1 over a span of √12 with 100
        // samples gives 0.1, and twice that is 0.2.
        QVERIFY(qFuzzyCompare(slope_uncertainty(1.0, std::sqrt(12.0), 100), 0.2));
    }

    // report.json gives each figure to the digits its uncertainty leaves, not a double's 17.
    void json_figures_hold_their_digits()
    {
        // Every figure carries more digits than it can support, so that a value written without
        // rounding fails its comparison.
        Report r;
        Standstill s;
        s.samples = 69990;
        s.sigma_counts = 0.851234567;
        s.effective_bits = 17.6789123;
        r.standstill.push_back(s);
        ConstantSpeed c;
        c.samples = 199000;
        c.rpm_mean = 600.012345678;
        c.rpm_sigma = 0.412345;
        // The fourth value is the order's uncertainty. It gives two decimals to the amplitude, and
        // 0.0432 / 30.01 of a radian, about 0.08°, gives two to the phase as well.
        c.angle_error_orders = {{1, 30.0123456, 12.3456, 0.0432, 0.31, true},
                                {2, 0.1234567, 0.0, 0.05, 0.31, false}};
        r.constant_speed.push_back(c);
        r.duration_s = 14.00049;
        const QJsonObject o = report_json(r).object();
        const QJsonObject st = o["standstill"].toArray()[0].toObject();
        QCOMPARE(st["sigma_counts"].toDouble(), 0.851); // ±0.0046
        QCOMPARE(st["effective_bits"].toDouble(), 17.679);
        const QJsonObject cs = o["constant_speed"].toArray()[0].toObject();
        QCOMPARE(cs["rpm_mean"].toDouble(), 600.0123); // ±0.0018
        // The spread of 0.412 over 199000 samples is known to 2 × 0.412 / √398000, about 0.0013.
        // Its first digit is 1, so two digits count and four decimals stay.
        QCOMPARE(cs["rpm_sigma"].toDouble(), 0.4123);
        const QJsonObject first = cs["angle_error_orders"].toArray()[0].toObject();
        QCOMPARE(first["arcsec"].toDouble(), 30.01); // ±0.04
        QCOMPARE(first["u_arcsec"].toDouble(), 0.04);
        QCOMPARE(first["phase_deg"].toDouble(), 12.35); // ±0.08°
        // An order below its threshold is rounded like any other: its uncertainty of 0.05 leaves
        // two decimals.
        QCOMPARE(cs["angle_error_orders"].toArray()[1].toObject()["arcsec"].toDouble(), 0.12);
        QCOMPARE(o["duration_s"].toDouble(), 14.0);
    }

    // The figures beside the segments' own, in report.json and comparison.json, hold the digits
    // their uncertainties leave too: the drift's blocks, the repeatability, the corrections, the
    // speed by speed table and the comparison of two captures.
    void derived_figures_hold_their_digits()
    {
        Report r;
        r.rate_hz = 5000;
        r.rate_samples = 200000; // the rate to 1e-5 of itself: 600 rpm to ±0.006
        // One speed forward and a slower one backward, the forward one first. The speed by speed
        // table has to put them in order of signed speed, which the rows checked further down
        // depend on.
        for (const double rpm : {600.0123456789, -300.0123456789}) {
            ConstantSpeed c;
            c.samples = 100000;
            c.rpm_mean = rpm;
            c.angle_rpm = rpm;
            // The advance for each row follows from the speed and the rate: 600 rpm is 10 turns a
            // second, over 5000 rows 0.002 of a turn. It has the sign of the speed.
            c.angle_counts_per_row = rpm / 60.0 * double(COUNTS_PER_TURN) / r.rate_hz;
            c.rpm_sigma = 0.05;
            // Twenty turns and one count of 1048576, a tail that must not reach the file: the
            // block's revolutions are expected as 20.0.
            c.revolutions = 20.000000953674316;
            // ±0.04″ each: the orders and their sum to hundredths.
            c.angle_error_orders = {{1, 30.0539499749, 12.3456789, 0.0432, 0.31, true},
                                    {2, 5.123456789, 200.987654, 0.0432, 0.31, true}};
            c.speed_orders = {{1, 0.0412345678, 45.678901, 0.0043, 0.01, true}};
            c.systematic_pp_arcsec = 70.123456789;
            // Every bin's σ 0.1234567″ over 100 samples but one's 0.2123456″: twice the pooled
            // σ is known to ±0.0011″, the worst bin's to ±0.06″.
            c.error_curve.mean.assign(TURN_BINS, 0.0);
            c.error_curve.sigma.assign(TURN_BINS, 0.1234567);
            c.error_curve.samples.assign(TURN_BINS, 100);
            // One bin stands out so that the worst differs from the pooled figure. Twice 0.2123456
            // is 0.4247, known only to ±0.06 from 100 samples, so report.json holds 0.42, while
            // the pooled figure keeps four decimals.
            c.error_curve.sigma[7] = 0.2123456;
            OrderBlock b;
            // 10000 rows of 0.002 turn make the 20 turns given on the next line; the two values
            // have to be changed together.
            b.to_index = 10000; // 0.002 of a turn a row
            b.revolutions = 20.000000953674316;
            b.orders = {{1, 30.05394997497138, 12.345678901, 0, 0, true}};
            c.order_blocks = {b, b};
            r.constant_speed.push_back(c);
        }
        // Computed from the segments, so they have to be complete by now. The tables must also be
        // in the report before report_json and the page are asked for them.
        r.corrections = correction_tables(r);
        QCOMPARE(int(r.corrections.size()), 2);
        // Holds `decimals` places and no more, within that last place's half of the unrounded.
        const auto holds = [](double v, double unrounded, int decimals) {
            // The value times ten to the decimals has to be a whole number within 1e-6, the room
            // for a double's own error, so 70.12 with two decimals gives 7012. The second half
            // allows a distance of half a unit in the last place from the full figure.
            const double scaled = v * std::pow(10.0, decimals);
            return std::abs(scaled - std::round(scaled)) < 1e-6 &&
                   std::abs(v - unrounded) <= 0.5 * std::pow(10.0, -decimals) + 1e-12;
        };
        const QJsonObject o = report_json(r).object();

        const QJsonObject block =
            o["order_drift"].toArray()[0].toObject()["blocks"].toArray()[0].toObject();
        QCOMPARE(block["revolutions"].toDouble(), 20.0);
        QCOMPARE(block["orders"].toArray()[0].toObject()["arcsec"].toDouble(), 30.05);
        QCOMPARE(block["orders"].toArray()[0].toObject()["phase_deg"].toDouble(), 12.3);

        const QJsonObject rep = o["repeatability"].toArray()[0].toObject();
        // Worked out again from the same curve to get the unrounded figure, since report.json
        // holds only the rounded one.
        const Repeatability q = repeatability(r.constant_speed[0].error_curve);
        QVERIFY2(holds(rep["rms_2sigma_arcsec"].toDouble(), q.rms_2sigma_arcsec, 4),
                 qPrintable(QString::number(rep["rms_2sigma_arcsec"].toDouble(), 'g', 17)));
        QCOMPARE(rep["max_2sigma_arcsec"].toDouble(), 0.42);

        const QJsonObject corr = o["exports"].toObject()["corrections"].toArray()[0].toObject();
        for (const char *key : {"systematic_pp_arcsec", "predicted_pp_arcsec"}) {
            // The key's first letter picks the full figure to compare with: s for the systematic
            // one, otherwise the predicted one.
            const double full = key[0] == 's' ? r.corrections[0].systematic_pp_arcsec
                                              : r.corrections[0].predicted_pp_arcsec;
            QVERIFY2(
                holds(corr[key].toDouble(), full, 2),
                qPrintable(QStringLiteral("%1 %2").arg(key).arg(corr[key].toDouble(), 0, 'g', 17)));
        }
        QTemporaryDir dir;
        const QString page = page_of(r, dir.path());
        const int at = page.indexOf(QLatin1String("<table id=\"corrections\">"));
        QVERIFY(at > 0);
        const QString table = page.mid(at, page.indexOf(QLatin1String("</table>"), at) - at);
        QVERIFY2(table.contains(format_number(r.corrections[0].predicted_pp_arcsec, 2)),
                 qPrintable(table));
        // The check above is not enough alone: a figure with three decimals can begin with the
        // same characters as one with two. Looking for the longer text shows that the page stops
        // at the second decimal.
        QVERIFY2(!table.contains(format_number(r.corrections[0].predicted_pp_arcsec, 3)),
                 qPrintable(table));

        const QJsonArray rows = o["speed_by_speed"].toObject()["rows"].toArray();
        QCOMPARE(rows.size(), 2);
        // The backward segment was added second but comes first, as -300 is below 600. Its speed
        // is half as large, so the same relative error of the rate leaves ±0.003 against ±0.006.
        QCOMPARE(rows[0].toObject()["rpm"].toDouble(), -300.012);               // ±0.003
        QCOMPARE(rows[1].toObject()["rpm"].toDouble(), 600.012);                // ±0.006
        QCOMPARE(rows[1].toObject()["systematic_pp_arcsec"].toDouble(), 70.12); // ±0.06
        const QJsonObject row_order = rows[1].toObject()["orders"].toArray()[0].toObject();
        QCOMPARE(row_order["arcsec"].toDouble(), 30.05);
        QCOMPARE(row_order["phase_deg"].toDouble(), 12.35); // ±0.08°

        // The second capture starts as a copy and then differs only in what is set below. Its
        // backward segment is removed, which leaves the forward segment to be compared with the
        // one at the same speed in r.
        Report after = r;
        after.constant_speed.erase(after.constant_speed.begin() + 1);
        after.constant_speed[0].angle_error_orders[0].amplitude = 3.0987654321;
        after.constant_speed[0].angle_error_orders[0].phase_deg = 100.987654321;
        after.constant_speed[0].systematic_pp_arcsec = 12.3456789;
        after.constant_speed[0].angle_rpm = 600.0198765;
        after.rate_samples = 20000; // its rate, and so its speed, ten times less certain: ±0.06
        const QJsonObject cmp = comparison_json(r, after, compare_reports(r, after));
        QJsonObject fig;
        // Finds a compared figure by its key. An unknown key gives an empty object, whose numbers
        // read as 0, so the comparisons that follow fail rather than crash.
        const auto figure = [&](const QString &key) {
            for (const QJsonValue v : cmp["figures"].toArray())
                if (v.toObject()["key"].toString() == key)
                    return v.toObject();
            return QJsonObject();
        };
        fig = figure(QStringLiteral("systematic_pp_arcsec"));
        QCOMPARE(fig["before"].toDouble(), 70.12);
        QCOMPARE(fig["after"].toDouble(), 12.35);
        // The change is taken from the full figures and rounded once: 12.3457 − 70.1235 is
        // −57.7778, so −57.78. Subtracting the two rounded figures above would give −57.77.
        QCOMPARE(fig["change"].toDouble(), -57.78);
        fig = figure(QStringLiteral("rpm_from_angle"));
        QCOMPARE(fig["before"].toDouble(), 600.012);
        QCOMPARE(fig["after"].toDouble(), 600.02);
        // The full difference is 0.0075 rpm. The later capture knows its speed to ±0.06 only,
        // which leaves two decimals, so 0.01 and not 0.008.
        QCOMPARE(fig["change"].toDouble(), 0.01); // to the less certain side's digits
        fig = figure(QStringLiteral("speed_ripple_rpm"));
        QCOMPARE(fig["before"].toDouble(), 0.041); // ±0.004
        const QJsonObject first = cmp["orders"].toArray()[0].toObject();
        QCOMPARE(first["before"].toObject()["arcsec"].toDouble(), 30.05);
        QCOMPARE(first["after"].toObject()["arcsec"].toDouble(), 3.10);
        // Again from the full values, 3.0988 − 30.0539 = −26.9552; the rounded 3.10 and 30.05
        // would give −26.95. As a share of 30.0539 this is −89.69 %.
        QCOMPARE(first["change_arcsec"].toDouble(), -26.96);  // ±0.06
        QCOMPARE(first["change_percent"].toDouble(), -89.69); // ±0.2 %
        // The phases differ by 88.642°. The amplitude has fallen to about 3.1″ with the same
        // ±0.0432″, and 0.0432 / 3.1 of a radian is about 0.8°, so one decimal is left.
        QCOMPARE(first["phase_change_deg"].toDouble(), 88.6); // after's ±0.8°
    }

    // report.json is written a segment at a time, and reads as the whole document would: the
    // same bytes, with none, one or several segments, whatever text the capture brings.
    void json_written_a_segment_at_a_time_data()
    {
        QTest::addColumn<int>("segments");
        QTest::addRow("no segment") << 0;
        QTest::addRow("one") << 1;
        QTest::addRow("three") << 3;
    }
    void json_written_a_segment_at_a_time()
    {
        QFETCH(int, segments);
        Report r;
        // Text that looks like the document's own key, with a line break, indentation, quotes and
        // a control character. It must be escaped as usual and must not be taken for the place
        // where the segments go.
        r.source = QStringLiteral("cap\n    \"constant_speed\": \"\u0001\".csv");
        r.source_info.path = r.source;
        r.rows = 1000;
        r.standstill.push_back(Standstill{});
        // Each segment gets its own samples, speed and amplitude, so one written twice, left out
        // or put in the wrong place changes the bytes.
        for (int i = 0; i < segments; ++i) {
            ConstantSpeed c;
            c.samples = 1000 + i;
            c.rpm_mean = 600 + i;
            c.angle_error_orders = {{1, 30.0 + i, 12.3, 0.04, 0.31, true},
                                    {2, 0.12, 0.0, 0.05, 0.31, false}};
            c.speed_orders = {{1, 0.5, 30, 0.004, 0.2, true}};
            r.constant_speed.push_back(c);
        }
        r.warnings.push_back({QStringLiteral("speed_scale"), QStringLiteral("constant speed 1"),
                              QStringLiteral("\"constant_speed\": \"\u0001\"")});
        QTemporaryDir dir;
        QString error;
        QVERIFY2(write_report_json(r, dir.path(), &error), qPrintable(error));
        QFile f(QDir(dir.path()).filePath(QLatin1String(REPORT_JSON_NAME)));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray written = f.readAll();
        // Compares bytes rather than parsed documents, so indentation, commas and the empty array
        // have to match too. A change to the layout of either writer therefore has to be made in
        // both.
        QCOMPARE(written, report_json(r).toJson(QJsonDocument::Indented));
    }

    void phases_stay_within_a_turn_data()
    {
        QTest::addColumn<double>("degrees");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<double>("shown");
        // Rounding can produce 360.00 out of a phase below a turn, so the wrap has to hold after
        // rounding as well as before it. The last row reaches the same point from below zero, by
        // way of 359.999.
        QTest::addRow("rounds up to a whole turn") << 359.996 << 2 << 0.0;
        QTest::addRow("below zero") << -90.0 << 1 << 270.0;
        // 725.25 less two turns is 5.25, and its half in the last place is rounded up to 5.3.
        QTest::addRow("past a turn") << 725.25 << 1 << 5.3;
        QTest::addRow("a hair below zero") << -0.001 << 1 << 0.0;
    }
    void phases_stay_within_a_turn()
    {
        QFETCH(double, degrees);
        QFETCH(int, decimals);
        QFETCH(double, shown);
        QCOMPARE(rounded_phase(degrees, decimals), shown);
        // Zero and minus zero compare as equal, so the line above cannot see the difference. The
        // sign is checked apart because a minus zero would be printed with its sign.
        QVERIFY(!std::signbit(rounded_phase(degrees, decimals)));
    }

    // A spectrum whose every order stands above its threshold still gives a table a person
    // reads: the largest detected orders of each, and a note of how many are left out.
    void the_orders_table_stays_short()
    {
        Report r;
        ConstantSpeed c;
        c.samples = 100000;
        for (int k = 1; k <= 256; ++k) {
            // The angle error has one detected order, 7, and the speed has all 256, falling as
            // 1/k. Both lists share the table's rows, which is why the overlap matters.
            c.angle_error_orders.push_back({k, k == 7 ? 9.0 : 0.01, 0, 0.02, 0.05, k == 7});
            c.speed_orders.push_back({k, 1.0 / k, 0, 0.0003, 0.001, true});
        }
        r.constant_speed = {c};
        QTemporaryDir dir;
        const QString page = page_of(r, dir.path());
        const int table = page.indexOf(QLatin1String("<table id=\"orders-1\">"));
        QVERIFY(table > 0);
        const QString orders =
            page.mid(table, page.indexOf(QLatin1String("</table>"), table) - table);
        // Speed orders 1 to 12 (the largest twelve) and the angle error's order 7.
        QCOMPARE(orders.count(QLatin1String("<tr>")) - 1, 12);
        QVERIFY(orders.contains(QLatin1String("244 more detected orders are left out here")));
    }

    // The summary's figures come from the segment that holds the most samples, named so.
    void the_headline_takes_the_longest_segment()
    {
        Report r;
        r.standstill.resize(3);
        // The longest standstill is in the middle, and the first has far more noise. Picking the
        // first, the last or the worst would each give another number than 2; segments are
        // numbered from 1.
        r.standstill[0].samples = 40000;
        r.standstill[0].sigma_counts = 9.0;
        r.standstill[1].samples = 90000;
        r.standstill[1].sigma_counts = 1.25;
        r.standstill[2].samples = 35000;
        r.constant_speed.resize(2);
        r.constant_speed[0].samples = 500000;
        // Order 3 has the largest amplitude but is below its threshold, so order 1 must be chosen.
        // The orders do not stand sorted, so the choice cannot rest on the list's position.
        r.constant_speed[0].angle_error_orders = {{1, 30, 0, 0.02, 0.05, true},
                                                  {3, 45, 0, 0.02, 0.05, false},
                                                  {2, 12, 0, 0.02, 0.05, true}};
        r.constant_speed[1].samples = 70000;
        const Headline h = headline_of(r);
        QCOMPARE(h.noise_number, 2);
        QCOMPARE(h.speed_number, 1);
        QVERIFY(h.error_order);
        QCOMPARE(h.error_order->order, 1); // the largest detected, not the larger noise
        QTemporaryDir dir;
        const QString page = page_of(r, dir.path());
        const QString key = page.mid(page.indexOf(QLatin1String("id=\"key-figures\"")), 1200);
        QVERIFY2(key.contains(QLatin1String("1.250 counts")), qPrintable(key));
        QVERIFY(key.contains(QLatin1String("standstill 2")));
        QVERIFY(key.contains(QLatin1String("largest: order 1, 30.00")));
    }

    // A headline figure its segment's warning leaves unsupported is withheld, on the page and on
    // the terminal, and a segment whose orders all stay below their thresholds shows no 0″.
    void the_headline_withholds_what_a_warning_undermines_data()
    {
        // Each row names a warning, a text the key figures must show and one they must not, then a
        // text for the terminal. The forbidden text is the figure itself where it must be
        // withheld, so a note printed beside the figure would still fail.
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("detected");
        QTest::addColumn<QString>("page_has");
        QTest::addColumn<QString>("page_lacks");
        QTest::addColumn<QString>("terminal_has");
        QTest::addRow("drift not followed")
            << "drift_not_followed" << true << "not given: see the warning (drift_not_followed)"
            << "77.000\u2033"
            << "accuracy: not given, see the warning (drift_not_followed)";
        QTest::addRow("saturated speed")
            << "speed_saturated" << true << "not given: see the warning (speed_saturated)"
            << "0.606 rpm"
            << "speed ripple: not given, see the warning (speed_saturated)";
        QTest::addRow("speed within its steps")
            << "speed_quantised" << true << "not given: see the warning (speed_quantised)"
            << "0.606 rpm"
            << "speed ripple: not given, see the warning (speed_quantised)";
        QTest::addRow("nothing detected") << "" << false << "no order above its threshold"
                                          << "77.00\u2033"
                                          << "accuracy: no systematic figure";
        // The counterpart to the rows above: this warning is named but takes nothing away, so the
        // figure has to appear.
        QTest::addRow("drive ripple only qualifies")
            << "drive_ripple" << true << "see the warning (drive_ripple)"
            << "not given"
            << "accuracy: 77.000 arcsec systematic peak-to-peak";
    }
    void the_headline_withholds_what_a_warning_undermines()
    {
        QFETCH(QString, code);
        QFETCH(bool, detected);
        QFETCH(QString, page_has);
        QFETCH(QString, page_lacks);
        QFETCH(QString, terminal_has);
        Report r;
        ConstantSpeed c;
        c.samples = 100000;
        c.rpm_mean = 600;
        c.rpm_sigma = 0.606;
        c.systematic_pp_arcsec = 77;
        c.angle_error_pp_arcsec = 81;
        // The uncertainty of 0.02 keeps two digits, hence three decimals and the 77.000 in the
        // table. The detected flag is the only thing that changes in the row without a warning.
        c.angle_error_orders = {{1, 30, 0, 0.02, 0.05, detected}};
        c.speed_orders = {{1, 0.8, 0, 0.001, 0.003, true}};
        r.constant_speed = {c};
        // The row with no code runs on a report without warnings, so what is missing there is due
        // to the orders alone.
        if (!code.isEmpty())
            r.warnings.push_back({code, QStringLiteral("constant speed 1"), QStringLiteral("why")});
        QTemporaryDir dir;
        const QString page = page_of(r, dir.path());
        const int at = page.indexOf(QLatin1String("id=\"key-figures\""));
        // Cut down to the list of key figures, because the same numbers may well stand in the
        // tables further down, where the check for an absent text would find them.
        const QString key = page.mid(at, page.indexOf(QLatin1String("</dl>"), at) - at);
        QVERIFY2(key.contains(page_has), qPrintable(key));
        QVERIFY2(!key.contains(page_lacks), qPrintable(key));
        const QString text = report_summary_text(r, dir.path());
        QVERIFY2(text.contains(terminal_has), qPrintable(text));
    }

    // The systematic peak-to-peak holds the digits its orders' uncertainties leave, the same on
    // the headline, in the segments' table, on the terminal and in report.json.
    void systematic_accuracy_to_its_digits_data()
    {
        QTest::addColumn<double>("u_order"); // k = 2, of each of the two detected orders
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("json");
        // The uncertainties of the two detected orders add as squares. Here 0.4 × √2 is 0.57,
        // which leaves one decimal; 0.1 × √2 is 0.14, two digits and so two decimals; 3 × √2 is
        // 4.2, which leaves none.
        QTest::addRow("1 kHz, a few turns") << 0.4 << "71.4" << 71.4;
        QTest::addRow("35 kHz, 20 turns") << 0.1 << "71.41" << 71.41;
        QTest::addRow("a short noisy run") << 3.0 << "71" << 71.0;
        // Each alone would hold a tenth (2.5″); together they hold whole arcseconds (3.5″).
        QTest::addRow("two orders together") << 2.5 << "71" << 71.0;
    }
    void systematic_accuracy_to_its_digits()
    {
        QFETCH(double, u_order);
        QFETCH(QString, text);
        QFETCH(double, json);
        Report r;
        ConstantSpeed c;
        c.samples = 100000;
        c.revolutions = 20;
        c.rpm_mean = c.angle_rpm = 600;
        c.systematic_pp_arcsec = 71.4137;
        c.angle_error_pp_arcsec = 83.4;
        c.angle_error_orders = {{1, 30.16, 0, u_order, 0.3, true},
                                {2, 12.0, 45, u_order, 0.3, true},
                                {3, 0.1, 0, 0.16, 0.3, false}};
        r.constant_speed = {c};
        QTemporaryDir dir;
        const QString page = page_of(r, dir.path());
        const int at = page.indexOf(QLatin1String("id=\"key-figures\""));
        const QString key = page.mid(at, page.indexOf(QLatin1String("</dl>"), at) - at);
        // The characters on both sides of the number make it a match of the whole figure. Without
        // them the 71 of the noisy rows would also be found in 71.4 or 71.41.
        QVERIFY2(key.contains(QLatin1String(">") + text + QStringLiteral("\u2033<")),
                 qPrintable(key));
        const int table = page.indexOf(QLatin1String("id=\"constant-speed-table\""));
        const QString row = page.mid(table, page.indexOf(QLatin1String("</table>"), table) - table);
        QVERIFY2(row.contains(QLatin1String(">") + text + QLatin1String("</td>")), qPrintable(row));
        const QString terminal = report_summary_text(r, dir.path());
        QVERIFY2(terminal.contains(QLatin1String("accuracy: ") + text + QLatin1String(" arcsec")),
                 qPrintable(terminal));
        // The same figure from the JSON writer, as a number. Four places show this value, so a
        // change to how its digits are chosen must reach all of them.
        const QJsonObject cs = report_json(r).object()["constant_speed"].toArray()[0].toObject();
        QCOMPARE(cs["systematic_pp_arcsec"].toDouble(), json);
    }

    // A full disk says so in the system's words.
    void a_full_device_says_so()
    {
        // On Linux this device can be opened like a file, but every write to it fails with ENOSPC.
        // Where it does not exist the test is skipped.
        if (!QFile::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full here");
        QString error;
        QVERIFY(!write_whole_file(QStringLiteral("/dev/full"), QByteArray(100000, 'x'), &error));
        QVERIFY2(error.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(error));
        QVERIFY2(error.contains(QLatin1String("/dev/full")), qPrintable(error));
        // The system's error number has to be kept until the text is made; a lost or foreign
        // number would give a message without the real reason.
        QVERIFY2(!error.contains(QLatin1String("Unknown error")), qPrintable(error));
        QCOMPARE(system_error_text(ENOSPC), QString::fromLocal8Bit(std::strerror(ENOSPC)));
    }

    void which_folder_may_be_replaced_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<bool>("replaceable");
        // The rows go from what may be replaced to what may not. One entry that is not part of a
        // report is enough to refuse the folder, even beside the report's own files.
        QTest::addRow("empty") << QStringList() << QStringList() << true;
        QTest::addRow("a report") << QStringList{"index.html", "report.json", "overview.png",
                                                 "glitch-01.png"}
                                  << QStringList() << true;
        QTest::addRow("notes beside a report")
            << QStringList{"index.html", "report.json", "notes.txt"} << QStringList() << false;
        // A plain listing of a folder leaves out names that begin with a dot, so this row fails if
        // the check does not ask for hidden files too.
        QTest::addRow("a hidden file")
            << QStringList{"index.html", ".keep"} << QStringList() << false;
        QTest::addRow("a folder inside")
            << QStringList{"index.html"} << QStringList{"raw"} << false;
    }
    void which_folder_may_be_replaced()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        QFETCH(bool, replaceable);
        QTemporaryDir dir;
        for (const QString &name : files) {
            QFile f(QDir(dir.path()).filePath(name));
            // The files are created empty, so the decision has to rest on their names alone.
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        for (const QString &name : folders)
            QVERIFY(QDir(dir.path()).mkdir(name));
        QString why;
        QCOMPARE(is_report_folder(dir.path(), &why), replaceable);
        // The reason must name the entry that stands in the way. The test takes the last of files
        // and then folders for it, so a new row has to put its offending entry last.
        if (!replaceable)
            QVERIFY2(why.contains(QStringList(files + folders).last()), qPrintable(why));
    }

    void a_file_that_changed_while_read_data()
    {
        QTest::addColumn<qint64>("at_start");
        QTest::addColumn<qint64>("read");
        QTest::addColumn<qint64>("at_end");
        QTest::addColumn<QString>("code");
        // The three sizes are those before the read, the bytes read and the size afterwards. The
        // rows show that either of the last two can give the change away: 1000 read of 1000 still
        // warns when the file ends at 1200 or at 10.
        QTest::addRow("unchanged") << qint64(1000) << qint64(1000) << qint64(1000) << QString();
        QTest::addRow("grew while read")
            << qint64(1000) << qint64(1500) << qint64(1500) << QStringLiteral("file_grew");
        QTest::addRow("grew after its end was read")
            << qint64(1000) << qint64(1000) << qint64(1200) << QStringLiteral("file_grew");
        QTest::addRow("cut short")
            << qint64(1000) << qint64(600) << qint64(600) << QStringLiteral("file_shrank");
        QTest::addRow("rewritten smaller after the read")
            << qint64(1000) << qint64(1000) << qint64(10) << QStringLiteral("file_shrank");
    }
    void a_file_that_changed_while_read()
    {
        QFETCH(qint64, at_start);
        QFETCH(qint64, read);
        QFETCH(qint64, at_end);
        QFETCH(QString, code);
        const std::optional<Warning> w = size_change_warning(at_start, read, at_end);
        // An absent warning is compared as an empty code, which lets the unchanged row share the
        // check with the others.
        QCOMPARE(w ? w->code : QString(), code);
        if (w)
            QVERIFY2(w->text.contains(QString::number(read)), qPrintable(w->text));
    }

    // A capture still being recorded: rows appended while it is read give the warning, and the
    // source's bytes and hash are of what was read.
    void a_capture_still_recorded()
    {
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("live.csv"));
        QByteArray csv = rest_csv(60); // some 10 MB: more than the first chunks the reader cuts
        {
            // The braces close the file, and so flush it, before the analysis opens it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(csv);
        }
        bool appended = false;
        Report r;
        // The progress callback is used to change the file in the middle of the read. It is called
        // more than once, so the flag is set before the write and the row is appended a single
        // time.
        const AnalyseResult res = analyse_capture(path, {}, r, [&](qint64, qint64) {
            if (appended)
                return;
            appended = true;
            QFile f(path);
            QVERIFY(f.open(QIODevice::Append));
            f.write("60000,60.000,5000,1.7,0,0,0\n");
        });
        QCOMPARE(res.outcome, AnalyseOutcome::Done);
        QVERIFY(appended);
        QCOMPARE(r.warnings.size(), size_t(1));
        QCOMPARE(r.warnings[0].code, QStringLiteral("file_grew"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Reads only as many bytes as the report says it took, so the hash below is compared over
        // exactly that part, whatever the file has grown to since.
        const QByteArray read = f.read(r.source_info.bytes);
        // The appended row is 28 bytes long. Whether the reader still reaches it depends on how
        // far it was when the row arrived, so both sizes are right, but nothing between them.
        QVERIFY(r.source_info.bytes == csv.size() || r.source_info.bytes == csv.size() + 28);
        QCOMPARE(r.source_info.sha256,
                 QString::fromLatin1(
                     QCryptographicHash::hash(read, QCryptographicHash::Sha256).toHex()));

        // Read again, unchanged: no warning.
        Report again;
        // A fresh Report on the file that now stands still: the growth seen before belongs to that
        // one read and must not be reported again.
        QCOMPARE(analyse_capture(path, {}, again).outcome, AnalyseOutcome::Done);
        QVERIFY(again.warnings.empty());
    }

    // A --from/--to window that holds no row says so, instead of an empty page.
    void a_window_without_rows()
    {
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("rest.csv"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(rest_csv(3));
        }
        ReportOptions window;
        // The capture lasts 3 s, so this window lies wholly behind its end. The analysis still
        // counts as done; the warning, which repeats the options as typed, is the only sign.
        window.from_s = 100;
        window.to_s = 200;
        Report r;
        QCOMPARE(analyse_capture(path, window, r).outcome, AnalyseOutcome::Done);
        QCOMPARE(r.warnings.size(), size_t(1));
        QCOMPARE(r.warnings[0].code, QStringLiteral("window_empty"));
        QVERIFY(r.warnings[0].text.contains(QLatin1String("--from 100 --to 200")));

        // The control case: a window inside the same capture cuts it at both ends and must leave
        // one standstill and no warning.
        window.from_s = 0.5;
        window.to_s = 2.5;
        Report inside;
        QCOMPARE(analyse_capture(path, window, inside).outcome, AnalyseOutcome::Done);
        QVERIFY(inside.warnings.empty());
        QCOMPARE(inside.standstill.size(), size_t(1));
    }

    // Each warning on the page beside the segment its `where` names, every one in the summary's
    // list, and their number beside the integrity.
    void warnings_stand_beside_their_figures()
    {
        Report r;
        r.rows = 100;
        r.rate_hz = 1000;
        r.standstill.resize(1);
        r.constant_speed.resize(2);
        // The three warnings cover the three places: the second of two segments of a kind, the
        // file as a whole with no segment named, and the other kind of segment. They are not in
        // the page's order.
        r.warnings = {{QStringLiteral("speed_saturated"), QStringLiteral("constant speed 2"),
                       QStringLiteral("The speed reading stays at its limit.")},
                      {QStringLiteral("file_grew"), QString(),
                       QStringLiteral("The file grew while it was read.")},
                      {QStringLiteral("trend"), QStringLiteral("standstill 1"),
                       QStringLiteral("A creep of 3 counts/s.")}};
        QTemporaryDir dir;
        const QString page = page_of(r, dir.path());
        const int standstill = page.indexOf(QLatin1String("<section id=\"standstill\">"));
        const int constant = page.indexOf(QLatin1String("<section id=\"constant-speed\">"));
        const int second = page.indexOf(QLatin1String("<h3>Constant speed 2"));
        const int glitches = page.indexOf(QLatin1String("<section id=\"glitches\">"));
        // All the marks must be found and in this order before the page is cut at them. A missing
        // one would be -1 and give a slice of the wrong part, in which the checks for absent text
        // could pass by chance.
        QVERIFY(standstill > 0 && constant > standstill && second > constant && glitches > second);
        const QString in_standstill = page.mid(standstill, constant - standstill);
        const QString in_first = page.mid(constant, second - constant);
        const QString in_second = page.mid(second, glitches - second);
        QVERIFY(in_standstill.contains(QLatin1String("A creep of 3 counts/s.")));
        QVERIFY(!in_standstill.contains(QLatin1String("stays at its limit")));
        QVERIFY(in_second.contains(QLatin1String("stays at its limit")));
        QVERIFY(!in_first.contains(QLatin1String("stays at its limit")));
        QVERIFY(!in_second.contains(QLatin1String("grew while")));

        // What comes before the first segment's section counts as the summary, so a section moved
        // ahead of it would change what this check looks at.
        const QString summary = page.left(standstill);
        for (const Warning &w : r.warnings)
            QVERIFY2(summary.contains(w.text), qPrintable(w.text));
        QVERIFY(summary.contains(QLatin1String("3 warnings")));
        r.warnings.clear();
        // Uses a second folder for the report without warnings, so the page read cannot be the one
        // written above.
        QTemporaryDir plain;
        QVERIFY(page_of(r, plain.path()).contains(QLatin1String("No warning")));
    }
};

int main(int argc, char **argv)
{
    // As in the other test program, the platform must be chosen before the QApplication exists.
    // The value returned is the number of failed checks' functions, so zero means success.
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestReportWriters test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_report_writers.moc"
