// Speed by speed: a capture of a speed profile at 60, 600 and 6,000 rpm both ways, whose angle
// passes through a first-order lag, gives one row a segment by signed speed, the encoder's own
// order 1 the same at every speed and a high order lowered and turned as the lag predicts.

#include "capture/capture_format.h"
#include "report/analysis.h"
#include "report/precision.h"
#include "report/report_page.h"
#include "report/speed_table.h"
#include "report_fixture.h"
#include "test_support.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <complex>

using namespace report;

namespace
{

constexpr double PI = 3.14159265358979323846;
constexpr double RATE = 20000;
constexpr double LAG_S = 0.0002; // the angle's time constant
// The encoder's own error: order 1 and order 16, counts and phase.
constexpr double E1 = 30 / ARCSEC_PER_COUNT, P1 = 0.5;
constexpr double E16 = 6 / ARCSEC_PER_COUNT, P16 = -1.0;

struct Step {
    double rpm_from, rpm_to, seconds;
};

// The profile: each speed held, the drive going from one to the next in 20 ms in the middle
// of one of the rules' 0.1 s blocks, so that no segment starts on the change.
const std::vector<Step> PROFILE{{60, 60, 2.64},      {60, 600, 0.02},    {600, 600, 1.48},
                                {600, 6000, 0.02},   {6000, 6000, 1.48}, {6000, -60, 0.02},
                                {-60, -60, 2.58},    {-60, -600, 0.02},  {-600, -600, 1.48},
                                {-600, -6000, 0.02}, {-6000, -6000, 1.5}};

QByteArray profile_capture()
{
    QByteArray csv(CAPTURE_CSV_HEADER);
    const double alpha = 1 - std::exp(-1 / (RATE * LAG_S));
    double shaft = 300000, out = 0;
    bool first = true;
    qint64 i = 0;
    for (const Step &s : PROFILE) {
        const qint64 n = qint64(std::llround(s.seconds * RATE));
        for (qint64 j = 0; j < n; ++j, ++i) {
            const double rpm = s.rpm_from + (s.rpm_to - s.rpm_from) * double(j) / double(n);
            const double th =
                2 * PI * std::fmod(shaft, double(fixture::TURN)) / double(fixture::TURN);
            const double read = shaft + E1 * std::sin(th + P1) + E16 * std::sin(16 * th + P16);
            out = first ? read : out + alpha * (read - out);
            first = false;
            const qint64 p = qint64(std::floor(out));
            SampleFields f;
            f.t_ms = qint64(std::floor(double(i) * 1000.0 / RATE));
            f.turns = fixture::floor_div(p, fixture::TURN);
            f.angle_raw = p - f.turns * fixture::TURN;
            f.speed_raw = std::llround(rpm / fixture::RPM_COUNT);
            append_capture_row(csv, f, 0);
            shaft += rpm * double(fixture::TURN) / 60.0 / RATE;
        }
    }
    return csv;
}

// The lag's effect on order k at a speed, against the angle read: its gain at the order's
// frequency, and its phase, less the angle's own lag behind the shaft at that speed.
std::complex<double> lag_of(int k, double rpm)
{
    const double alpha = 1 - std::exp(-1 / (RATE * LAG_S));
    const double w = k * rpm * 2 * PI / 60 / RATE; // radians a row
    const std::complex<double> h =
        alpha / (1.0 - (1 - alpha) * std::exp(std::complex<double>(0, -w)));
    const double behind = rpm * 2 * PI / 60 / RATE * (1 - alpha) / alpha; // radians of shaft
    return h * std::exp(std::complex<double>(0, k * behind));
}

} // namespace

class TestReportSpeed : public QObject
{
    Q_OBJECT

private slots:
    void lag_by_speed()
    {
        const QByteArray text = profile_capture();
        QBuffer buf;
        buf.setData(text);
        buf.open(QIODevice::ReadOnly);
        Report r;
        QCOMPARE(analyse_device(buf, text.size(), {}, r).outcome, AnalyseOutcome::Done);
        const SpeedTable t = speed_table(r);
        QVERIFY2(t.rows.size() == 6, qPrintable(QString::number(t.rows.size())));
        // Orders 1 and 16 are the largest; the table may follow others below them.
        const auto index_of = [&](int k) {
            return size_t(std::find(t.orders.begin(), t.orders.end(), k) - t.orders.begin());
        };
        const size_t o1 = index_of(1), o16 = index_of(16);
        QVERIFY(o1 < t.orders.size() && o16 < t.orders.size());
        QVERIFY(int(t.orders.size()) <= SPEED_TABLE_ORDERS);
        const double speeds[] = {-6000, -600, -60, 60, 600, 6000};
        for (size_t i = 0; i < 6; ++i) {
            const SpeedRow &row = t.rows[i];
            QVERIFY2(std::abs(row.rpm - speeds[i]) < 0.01 * std::abs(speeds[i]),
                     qPrintable(QString::number(row.rpm)));
            for (const size_t j : {o1, o16}) {
                const int k = t.orders[j];
                const std::complex<double> lag = lag_of(k, speeds[i]);
                const double amp = (k == 1 ? E1 : E16) * ARCSEC_PER_COUNT * std::abs(lag);
                const double phase = ((k == 1 ? P1 : P16) + std::arg(lag)) * 180 / PI;
                const OrderAmplitude &o = row.orders[j];
                const QString what = QStringLiteral("%1 rpm, order %2: %3″ at %4° for %5″ at %6°")
                                         .arg(speeds[i])
                                         .arg(k)
                                         .arg(o.amplitude)
                                         .arg(o.phase_deg)
                                         .arg(amp)
                                         .arg(phase);
                QVERIFY2(std::abs(o.amplitude - amp) < 0.02 * amp + 0.1, qPrintable(what));
                QVERIFY2(std::abs(std::remainder(o.phase_deg - phase, 360.0)) < 2,
                         qPrintable(what));
            }
        }
        // What changes and what does not: order 16 at 6,000 rpm is less than half of itself at
        // 60 rpm, turned by some 50° and the other way in reverse; order 1 within 1 % throughout.
        QVERIFY(t.rows[5].orders[o16].amplitude < 0.5 * t.rows[3].orders[o16].amplitude);
        QVERIFY(std::abs(t.rows[5].orders[o1].amplitude / t.rows[3].orders[o1].amplitude - 1) <
                0.01);
        const double turned = std::remainder(
            t.rows[5].orders[o16].phase_deg - t.rows[3].orders[o16].phase_deg, 360.0);
        const double back = std::remainder(
            t.rows[0].orders[o16].phase_deg - t.rows[2].orders[o16].phase_deg, 360.0);
        QVERIFY2(turned > 30 && back < -30,
                 qPrintable(QStringLiteral("%1 %2").arg(turned).arg(back)));

        // The page shows the table and its picture; report.json the same rows.
        QTemporaryDir dir;
        QString error;
        QVERIFY2(write_report_page(r, dir.path(), &error), qPrintable(error));
        QFile f(QDir(dir.path()).filePath(QStringLiteral("index.html")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(f.readAll());
        const int at = html.indexOf(QStringLiteral("<table id=\"speed-table\">"));
        QVERIFY(at > 0);
        QCOMPARE(html.mid(at, html.indexOf(QStringLiteral("</table>"), at) - at)
                     .count(QStringLiteral("<tr><td>")),
                 6);
        QVERIFY(QFile::exists(QDir(dir.path()).filePath(QLatin1String(SPEED_PICTURE))));
        const QJsonObject json = speed_table_json(t);
        QCOMPARE(json["rows"].toArray().size(), 6);
        QCOMPARE(json["rows"].toArray()[0].toObject()["rpm"].toDouble(),
                 rounded(t.rows[0].rpm, decimals_for(t.rows[0].u_rpm, 4)));
    }

    // Each row stands at the rotor's speed from the angle's travel, ordered by it, whatever the
    // speed reading says: ten times the angle's motion, saturated at its limit, or in whole
    // counts of 0.112 rpm at a slow speed.
    void rows_at_the_rotors_speed_data()
    {
        QTest::addColumn<double>("angle_a");
        QTest::addColumn<double>("reading_a");
        QTest::addColumn<double>("angle_b");
        QTest::addColumn<double>("reading_b");
        QTest::addRow("reading ten times") << 600.0 << 6000.0 << 3000.0 << 3000.0;
        QTest::addRow("reading saturated") << 70000.0 << 58593.6 << 60000.0 << 58593.6;
        QTest::addRow("slow, whole counts") << 0.5 << 0.447 << -0.3 << -0.335;
    }
    void rows_at_the_rotors_speed()
    {
        QFETCH(double, angle_a);
        QFETCH(double, reading_a);
        QFETCH(double, angle_b);
        QFETCH(double, reading_b);
        Report r;
        ConstantSpeed c;
        c.angle_error_orders = {{1, 30.0, 0, 0.05, 0.2, true}};
        c.angle_rpm = angle_a;
        c.rpm_mean = reading_a;
        r.constant_speed.push_back(c);
        c.angle_rpm = angle_b;
        c.rpm_mean = reading_b;
        r.constant_speed.push_back(c);
        const SpeedTable t = speed_table(r);
        QCOMPARE(t.rows.size(), size_t(2));
        const bool a_first = angle_a < angle_b;
        QCOMPARE(t.rows[0].segment, size_t(a_first ? 0 : 1));
        QCOMPARE(t.rows[0].rpm, std::min(angle_a, angle_b));
        QCOMPARE(t.rows[1].rpm, std::max(angle_a, angle_b));
    }

    // One segment, or none with orders: no table.
    void one_segment_is_no_table()
    {
        Report r;
        ConstantSpeed c;
        c.angle_error_orders = {{1, 3.0}};
        r.constant_speed = {c, ConstantSpeed{}};
        QVERIFY(speed_table(r).rows.empty());
        r.constant_speed.push_back(c);
        QCOMPARE(speed_table(r).rows.size(), size_t(2));
        QByteArray png;
        QVERIFY(speed_section_html(SpeedTable{}, &png).isEmpty());
        QVERIFY(png.isEmpty());
    }
};

int main(int argc, char **argv)
{
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestReportSpeed test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_report_speed.moc"
