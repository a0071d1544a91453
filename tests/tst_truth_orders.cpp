// A constant speed's orders and what they cannot be trusted for, against captures of known
// truth: the orders of a ring found with their phase, the noise's orders left undetected, the
// systematic accuracy beside the measured one, and a warning for each premise that fails (a
// drift the fit cannot follow, a saturated or mis-scaled speed reading, one rippling within a
// few of its steps, a drive's ripple that reads as angle error). Most captures are synthetic rows
// written as the recorder writes them and read back through the whole analysis
// (TARNEL_TRUTH_CSV_DIR keeps them, to try on another build of encoder_report); the drive's ripple
// and a ring are also recorded from the simulator through encoder_capture and reported by
// encoder_report.

#include "capture/capture_format.h"
#include "report/analysis.h"
#include "report/page_parts.h"
#include "report/report_cli.h"
#include "report/report_json.h"
#include "sim_process.h"
#include "tests/report_fixture.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>
#include <random>

using namespace report;
using fixture::Rows;
using fixture::TURN;

namespace
{

constexpr double PI = fixture::PI;
constexpr double ARCSEC_PER_RADIAN = 648000.0 / PI;

// A rotor whose speed is rpm(t, θ) (t in s, θ its true angle), sampled at `rate` from t = 0,
// its angle reading ahead by error(θ) arcseconds plus a normal noise of σ `noise` counts, its
// speed reading `scale` times its speed, held to the reading's 20 bits.
struct Rotor {
    double rate = 10000;
    double seconds = 2.3;
    std::function<double(double, double)> rpm = [](double, double) { return 600.0; };
    std::function<double(double)> error = [](double) { return 0.0; };
    double noise = 0;
    double scale = 1;
    // The speed reading's own ripple, which does not move the angle (rpm against θ).
    std::function<double(double)> reading_ripple = [](double) { return 0.0; };
};

Rows record(const Rotor &m)
{
    Rows r;
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(0, 1);
    const qint64 n = qint64(std::llround(m.rate * m.seconds));
    double travel = 5 * double(TURN) + 1234.5;
    for (qint64 i = 0; i < n; ++i) {
        const double t = double(i) / m.rate;
        const double th = 2 * PI * std::fmod(travel, double(TURN)) / double(TURN);
        const double rpm = m.rpm(t, th);
        const double e = m.error(th) / ARCSEC_PER_COUNT + (m.noise > 0 ? m.noise * noise(rng) : 0);
        const qint64 reading =
            std::llround((m.scale * rpm + m.reading_ripple(th)) / fixture::RPM_COUNT);
        r.add(qint64(std::floor(double(i) * 1000.0 / m.rate)), qint64(std::floor(travel + e)),
              std::clamp<qint64>(reading, SPEED_RAW_MIN, SPEED_RAW_MAX));
        travel += rpm * double(TURN) / 60.0 / m.rate;
    }
    return r;
}

QByteArray csv_of(const Rows &r)
{
    QByteArray out(CAPTURE_CSV_HEADER);
    for (size_t i = 0; i < r.size(); ++i) {
        SampleFields f;
        f.t_ms = r.t[i];
        f.angle_raw = r.angle[i];
        f.turns = r.turns[i];
        f.speed_raw = r.speed[i];
        append_capture_row(out, f, r.t[0]);
    }
    return out;
}

// The capture through the whole analysis, as encoder_report reads it.
Report analysed(const Rotor &m)
{
    const QByteArray text = csv_of(record(m));
    const QString keep = qEnvironmentVariable("TARNEL_TRUTH_CSV_DIR");
    if (!keep.isEmpty()) {
        QString name = QString::fromLatin1(QTest::currentTestFunction());
        if (QTest::currentDataTag())
            name += QLatin1Char('-') + QString::fromLatin1(QTest::currentDataTag());
        for (QChar &c : name)
            if (!c.isLetterOrNumber())
                c = QLatin1Char('_');
        QFile f(QDir(keep).filePath(name + QStringLiteral(".csv")));
        if (f.open(QIODevice::WriteOnly))
            f.write(text);
    }
    QBuffer buf;
    buf.setData(text);
    buf.open(QIODevice::ReadOnly);
    Report out;
    out.source = QStringLiteral("capture.csv");
    analyse_device(buf, text.size(), {}, out);
    return out;
}

// The same through a file, the rows written as they are made: a slow rotor's turns take
// millions of rows.
Report analysed_streamed(const Rotor &m, const ReportOptions &options)
{
    QTemporaryFile file;
    if (!file.open())
        qFatal("no temporary file");
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(0, 1);
    const qint64 n = qint64(std::llround(m.rate * m.seconds));
    double travel = 5 * double(TURN) + 1234.5;
    QByteArray text(CAPTURE_CSV_HEADER);
    for (qint64 i = 0; i < n; ++i) {
        const double t = double(i) / m.rate;
        const double th = 2 * PI * std::fmod(travel, double(TURN)) / double(TURN);
        const double rpm = m.rpm(t, th);
        const double e = m.error(th) / ARCSEC_PER_COUNT + (m.noise > 0 ? m.noise * noise(rng) : 0);
        SampleFields f;
        f.t_ms = qint64(std::floor(double(i) * 1000.0 / m.rate));
        const qint64 p = qint64(std::floor(travel + e));
        f.turns = fixture::floor_div(p, TURN);
        f.angle_raw = p - f.turns * TURN;
        f.speed_raw = std::llround(rpm / fixture::RPM_COUNT);
        append_capture_row(text, f, 0);
        if (text.size() > (1 << 22)) {
            file.write(text);
            text.clear();
        }
        travel += rpm * double(TURN) / 60.0 / m.rate;
    }
    file.write(text);
    file.flush();
    file.seek(0);
    Report out;
    out.source = QStringLiteral("capture.csv");
    analyse_device(file, file.size(), options, out);
    return out;
}

QString warning_codes(const Report &r)
{
    QStringList codes;
    for (const Warning &w : r.warnings)
        codes << w.code;
    return codes.join(QLatin1Char(' '));
}

QString described(const Report &r)
{
    QStringList out;
    for (const ConstantSpeed &c : r.constant_speed) {
        QStringList found;
        for (const OrderAmplitude &o : c.angle_error_orders)
            if (o.detected)
                found << QStringLiteral("%1:%2″@%3°")
                             .arg(o.order)
                             .arg(o.amplitude, 0, 'f', 2)
                             .arg(o.phase_deg, 0, 'f', 1);
        out << QStringLiteral("rows %1-%2, %3 rpm (angle %4), residual %5″ noise %6″, detected "
                              "%7")
                   .arg(c.from_row)
                   .arg(c.to_row)
                   .arg(c.rpm_mean, 0, 'f', 2)
                   .arg(c.angle_rpm, 0, 'f', 2)
                   .arg(c.residual_arcsec, 0, 'f', 2)
                   .arg(c.noise_arcsec, 0, 'f', 2)
                   .arg(found.join(QLatin1Char(' ')));
    }
    for (const Warning &w : r.warnings)
        out << w.code + QStringLiteral(": ") + w.text;
    return out.join(QLatin1Char('\n'));
}

double angle_difference_deg(double a, double b)
{
    return std::abs(std::remainder(a - b, 360.0));
}

// Peak-to-peak of a sum of sines over a turn (order → peak, arcseconds; phases in rad).
double pp_of(const QMap<int, QPair<double, double>> &orders)
{
    double lo = 0, hi = 0;
    for (int i = 0; i < 1 << 16; ++i) {
        const double th = 2 * PI * i / (1 << 16);
        double v = 0;
        for (auto it = orders.cbegin(); it != orders.cend(); ++it)
            v += it.value().first * std::sin(it.key() * th + it.value().second);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return hi - lo;
}

using Orders = QMap<int, QPair<double, double>>; // order → (peak ″, phase rad)

std::function<double(double)> sines(const Orders &orders)
{
    return [orders](double th) {
        double v = 0;
        for (auto it = orders.cbegin(); it != orders.cend(); ++it)
            v += it.value().first * std::sin(it.key() * th + it.value().second);
        return v;
    };
}

} // namespace

Q_DECLARE_METATYPE(Rotor)
Q_DECLARE_METATYPE(Orders)

class TestTruthOrders : public QObject
{
    Q_OBJECT

private slots:
    void orders_with_their_phase_data();
    void orders_with_their_phase();
    void noise_alone_crosses_the_threshold_rarely();
    void systematic_accuracy_leaves_the_noise_out();
    void warnings_data();
    void warnings();
    void orders_need_two_revolutions_data();
    void orders_need_two_revolutions();
    void fit_methods_against_truth_data();
    void fit_methods_against_truth();
    void recorded_from_the_simulator_data();
    void recorded_from_the_simulator();
};

void TestTruthOrders::orders_with_their_phase_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("noise");
    QTest::addColumn<Orders>("orders");

    // A ring's orders 32 and 128, where multi-pole and interpolation errors live.
    QTest::addRow("orders 32 and 128, noise 2 counts")
        << 10000.0 << 2.0 << Orders{{32, {5, 0.6}}, {128, {3, 2.0}}};
    QTest::addRow("orders 1, 32, 128 and 256")
        << 35000.0 << 1.0
        << Orders{{1, {30, -1.0}}, {32, {5, 0.6}}, {128, {3, 4.0}}, {256, {2, 1.5}}};
}

void TestTruthOrders::orders_with_their_phase()
{
    // Every order made is found at its amplitude within its uncertainty (and a floor for the
    // angle's rounding to counts) and its phase, and detected; every other one stays below its
    // threshold but for the rare one noise lifts.
    QFETCH(double, rate);
    QFETCH(double, noise);
    QFETCH(Orders, orders);
    Rotor m;
    m.rate = rate;
    m.seconds = 2.3;
    m.noise = noise;
    m.error = sines(orders);
    const Report r = analysed(m);
    QVERIFY2(r.constant_speed.size() == 1, qPrintable(described(r)));
    const ConstantSpeed &c = r.constant_speed[0];
    QCOMPARE(c.resolved_orders, MAX_ORDER);
    QCOMPARE(int(c.angle_error_orders.size()), MAX_ORDER);
    int stray = 0, found = 0;
    for (const OrderAmplitude &o : c.angle_error_orders) {
        const QString what = QStringLiteral("order %1: %2″ ± %3 (threshold %4) at %5°\n%6")
                                 .arg(o.order)
                                 .arg(o.amplitude)
                                 .arg(o.uncertainty)
                                 .arg(o.threshold)
                                 .arg(o.phase_deg)
                                 .arg(described(r));
        QVERIFY2(o.uncertainty > 0 && o.threshold > o.uncertainty, qPrintable(what));
        if (!orders.contains(o.order)) {
            stray += o.detected ? 1 : 0;
            continue;
        }
        const auto [peak, phase] = orders.value(o.order);
        ++found;
        QVERIFY2(o.detected, qPrintable(what));
        QVERIFY2(std::abs(o.amplitude - peak) <= std::max(2 * o.uncertainty, 0.05),
                 qPrintable(what));
        QVERIFY2(angle_difference_deg(o.phase_deg, phase * 180 / PI) < 2, qPrintable(what));
    }
    QCOMPARE(found, orders.size());
    QVERIFY2(stray <= 2, qPrintable(described(r)));
    QVERIFY2(r.warnings.empty(), qPrintable(described(r)));
}

void TestTruthOrders::noise_alone_crosses_the_threshold_rarely()
{
    // Twenty segments of noise alone, 512 orders each (angle and speed): at one order in a
    // thousand some ten cross; a threshold twice too low lets hundreds through, one far too
    // high none. The speed reading's noise is a normal one too.
    int crossed = 0, orders = 0;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal(0, 1);
    for (int seg = 0; seg < 20; ++seg) {
        SpeedRows rows;
        const double rate = 5000, rpm = 600, per_row = rpm * double(TURN) / 60 / rate;
        double travel = 1000.0 * seg;
        for (int i = 0; i < 10600; ++i) {
            const qint64 p = qint64(std::floor(travel + 2.5 * normal(rng)));
            rows.index.push_back(i);
            rows.position.push_back(p);
            rows.angle.push_back(p - fixture::floor_div(p, TURN) * TURN);
            rows.speed.push_back(std::llround(rpm / fixture::RPM_COUNT + 3 * normal(rng)));
            travel += per_row;
        }
        const ConstantSpeed c = constant_speed_figures(rows);
        for (const auto *list : {&c.angle_error_orders, &c.speed_orders})
            for (const OrderAmplitude &o : *list) {
                ++orders;
                crossed += o.detected ? 1 : 0;
            }
    }
    QVERIFY2(orders > 9000, qPrintable(QString::number(orders)));
    const double share = double(crossed) / orders;
    qInfo("noise alone: %d of %d orders crossed their threshold (%.2g)", crossed, orders, share);
    QVERIFY2(crossed >= 1 && share <= 2.5 * ORDER_FALSE_ALARM,
             qPrintable(QStringLiteral("%1 of %2").arg(crossed).arg(orders)));
}

void TestTruthOrders::systematic_accuracy_leaves_the_noise_out()
{
    // The measured peak-to-peak holds the noise's extremes, which grow with the samples; the
    // systematic one, the detected orders' sum over a turn, is the error's own at any rate.
    const Orders orders{{1, {30, 0.3}}, {2, {10, 1.2}}, {32, {5, 0.6}}};
    const double truth = pp_of(orders);
    for (const double rate : {5000.0, 35000.0}) {
        Rotor m;
        m.rate = rate;
        m.noise = 2;
        m.error = sines(orders);
        const Report r = analysed(m);
        QVERIFY2(r.constant_speed.size() == 1, qPrintable(described(r)));
        const ConstantSpeed &c = r.constant_speed[0];
        const QString what = QStringLiteral("%1 Hz: systematic %2″, measured %3″, truth %4″\n%5")
                                 .arg(rate)
                                 .arg(c.systematic_pp_arcsec)
                                 .arg(c.angle_error_pp_arcsec)
                                 .arg(truth)
                                 .arg(described(r));
        qInfo("%s", qPrintable(what.section(QLatin1Char('\n'), 0, 0)));
        QVERIFY2(std::abs(c.systematic_pp_arcsec - truth) < 0.5, qPrintable(what));
        // Two σ of noise at least above it: the noise's extremes near the error's own.
        QVERIFY2(c.angle_error_pp_arcsec > truth + 2 * 2 * ARCSEC_PER_COUNT, qPrintable(what));
        // The picture's line is the same sum.
        double lo = 1e9, hi = -1e9;
        for (const double v : c.error_fit_arcsec) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        QVERIFY2(hi - lo <= c.systematic_pp_arcsec + 1e-9 && hi - lo > 0.95 * truth,
                 qPrintable(what));
    }
}

void TestTruthOrders::warnings_data()
{
    QTest::addColumn<Rotor>("rotor");
    QTest::addColumn<QString>("warned");

    const Orders ring{{1, {30, 0.5}}};
    {
        Rotor m;
        m.noise = 1.5;
        m.error = sines(ring);
        QTest::addRow("clean: none") << m << QString();
        // The simulator's ripple: the reading ripples, the angle does not follow; the angle
        // error's order 1 implies a tenth of it.
        m.reading_ripple = [](double th) { return 0.8 * std::sin(th + 0.3); };
        QTest::addRow("a reading's ripple that does not move the angle: none") << m << QString();
        // An encoder's 275″ at order 1 beside a reading's ripple of the 0.8 rpm it would imply,
        // but in step with it, where a drive's ripple leads the angle by a quarter period.
        m.error = [](double th) { return 275 * std::sin(th + 0.5); };
        m.reading_ripple = [](double th) { return 0.8 * std::sin(th + 0.5); };
        QTest::addRow("a reading's ripple of the implied size, in step: none") << m << QString();
        // A reading's ripple that leads a small order as a drive's would, but known to less
        // than a third: 0.0055 rpm where its uncertainty is 0.0022 rpm.
        m.error = [](double th) { return 0.63 * std::sin(3 * th + 0.5); };
        auto rng = std::make_shared<std::mt19937_64>(5);
        m.reading_ripple = [rng](double th) {
            std::normal_distribution<double> count(0, fixture::RPM_COUNT);
            return 0.0055 * std::sin(3 * th + 0.5 + PI / 2) + count(*rng);
        };
        QTest::addRow("a reading's ripple of the implied size, barely above its noise: none")
            << m << QString();
    }
    {
        // 60 rpm, the speed wobbling by 0.5 % over 10 s: over 20 revolutions (20 s) no
        // polynomial of degree 5 follows two wobbles.
        Rotor m;
        m.rate = 2000;
        m.seconds = 24;
        m.noise = 1.5;
        m.error = sines(ring);
        m.rpm = [](double t, double) { return 60 * (1 + 0.005 * std::sin(2 * PI * t / 10)); };
        QTest::addRow("a drift the fit cannot follow") << m << QStringLiteral("drift_not_followed");
    }
    {
        // 60,000 rpm: the reading holds at 58,594 rpm, σ 0.
        Rotor m;
        m.rate = 35000;
        m.seconds = 1.3;
        m.rpm = [](double, double) { return 60000.0; };
        QTest::addRow("a saturated speed reading") << m << QStringLiteral("speed_saturated");
    }
    {
        Rotor m;
        m.noise = 1.5;
        m.scale = 10;
        QTest::addRow("a speed reading ten times the angle's motion")
            << m << QStringLiteral("speed_scale");
        m.scale = -1;
        QTest::addRow("a speed reading of the other sign") << m << QStringLiteral("speed_scale");
    }
    {
        // A speed reading's own ripple once a turn against its steps of 0.112 rpm: within two
        // steps and undithered it reads in a few steps, and its orders are the rounding's.
        Rotor m;
        m.noise = 1.5;
        for (const double a : {0.04, 0.2, 0.3}) {
            m.reading_ripple = [a](double th) { return a * std::sin(th + 0.3); };
            QTest::addRow("a reading's ripple of %.2f rpm", a)
                << m
                << (a < 2 * fixture::RPM_COUNT ? QStringLiteral("speed_quantised") : QString());
        }
        // A noise of 0.6 of a step beside it dithers the steps: the rounding averages out.
        auto rng = std::make_shared<std::mt19937_64>(7);
        m.reading_ripple = [rng](double th) {
            std::normal_distribution<double> count(0, 0.6 * fixture::RPM_COUNT);
            return 0.04 * std::sin(th + 0.3) + count(*rng);
        };
        QTest::addRow("a reading's ripple of 0.04 rpm, dithered by its noise") << m << QString();
    }
    {
        // A perfect encoder on a drive whose speed ripples by 0.8 rpm once a turn and 0.4 rpm
        // twice: the angle reads 275″ at order 1 and 68.8″ at order 2, and the reading's
        // ripple is what those orders imply.
        Rotor m;
        m.noise = 1.5;
        m.rpm = [](double, double th) {
            return 600 + 0.8 * std::sin(th) + 0.4 * std::sin(2 * th + 0.5);
        };
        QTest::addRow("a drive's ripple locked to the turn") << m << QStringLiteral("drive_ripple");
        // Backwards the shaft runs behind where it ran ahead: the angle's phase turns, and
        // the ripple still leads it.
        m.rpm = [](double, double th) { return -600 + 0.8 * std::sin(th); };
        QTest::addRow("a drive's ripple, turning backwards") << m << QStringLiteral("drive_ripple");
    }
}

void TestTruthOrders::warnings()
{
    QFETCH(Rotor, rotor);
    QFETCH(QString, warned);
    const Report r = analysed(rotor);
    QVERIFY2(r.constant_speed.size() == 1, qPrintable(described(r)));
    QCOMPARE(warning_codes(r), warned);
    for (const Warning &w : r.warnings) {
        QCOMPARE(w.where, QStringLiteral("constant speed 1"));
        QVERIFY(w.text.size() > 40);
    }
    const ConstantSpeed &c = r.constant_speed[0];
    // The figures each rule rests on are in the model.
    QVERIFY2(std::abs(c.angle_rpm - rotor.rpm(0, 0)) < 0.01 * std::abs(rotor.rpm(0, 0)),
             qPrintable(described(r)));
    if (warned == QLatin1String("drive_ripple") && c.rpm_mean > 0) {
        // 0.8 rpm / 600 rpm of a radian, at the phase a sine's integral lags by.
        const OrderAmplitude &o1 = c.angle_error_orders[0];
        QVERIFY2(std::abs(o1.amplitude - 0.8 / 600 * ARCSEC_PER_RADIAN) < 3,
                 qPrintable(described(r)));
        QVERIFY2(angle_difference_deg(o1.phase_deg, -90) < 3, qPrintable(described(r)));
        QVERIFY2(std::abs(c.angle_error_orders[1].amplitude - 0.4 / 1200 * ARCSEC_PER_RADIAN) < 2,
                 qPrintable(described(r)));
        QVERIFY2(std::abs(c.implied_ripple_rpm[0] - 0.8) < 0.02, qPrintable(described(r)));
        QVERIFY2(std::abs(c.implied_ripple_rpm[1] - 0.4) < 0.02, qPrintable(described(r)));
        QVERIFY2(std::abs(c.speed_orders[0].amplitude - 0.8) < 0.02, qPrintable(described(r)));
        QVERIFY2(r.warnings[0].text.contains(QLatin1String("order 2:")), qPrintable(described(r)));
    }
    if (warned == QLatin1String("speed_saturated"))
        QVERIFY(c.speed_saturated_rows == c.samples);
    if (warned.isEmpty()) {
        // The noise made, with the angle's rounding to counts.
        const double noise = std::sqrt(rotor.noise * rotor.noise + 1.0 / 12) * ARCSEC_PER_COUNT;
        QVERIFY2(std::abs(c.noise_arcsec - noise) < 0.05 * noise, qPrintable(described(r)));
        QVERIFY2(c.residual_arcsec < 1.5 * c.noise_arcsec, qPrintable(described(r)));
    }
}

void TestTruthOrders::orders_need_two_revolutions_data()
{
    QTest::addColumn<Rotor>("rotor");
    QTest::addColumn<double>("from_s"); // a window, or NaN for the whole capture
    QTest::addColumn<double>("to_s");
    QTest::addColumn<int>("revolutions"); // whole revolutions analysed

    const Orders ring{{1, {30, 0.5}}, {2, {12, -1.0}}};
    const double all = std::numeric_limits<double>::quiet_NaN();
    Rotor m;
    m.rate = 35000;
    m.noise = 2;
    m.error = sines(ring);
    // Millions of rows a turn: more than the rows held, which must span the turns still.
    m.rpm = [](double, double) { return 1.0; };
    m.seconds = 135;
    QTest::addRow("1 rpm over 2.25 turns") << m << all << all << 2;
    m.rpm = [](double, double) { return 2.0; };
    m.seconds = 75;
    QTest::addRow("2 rpm over 2.5 turns") << m << all << all << 2;
    // 600 rpm: a window of 1.5 turns gives no order, and says why.
    m.rpm = [](double, double) { return 600.0; };
    m.seconds = 2.3;
    QTest::addRow("a window of 1.5 turns") << m << 1.0 << 1.15 << 1;
}

void TestTruthOrders::orders_need_two_revolutions()
{
    QFETCH(Rotor, rotor);
    QFETCH(double, from_s);
    QFETCH(double, to_s);
    QFETCH(int, revolutions);
    ReportOptions options;
    if (!std::isnan(from_s)) {
        options.from_s = from_s;
        options.to_s = to_s;
    }
    const Report r = analysed_streamed(rotor, options);
    QVERIFY2(r.constant_speed.size() == 1, qPrintable(described(r)));
    const ConstantSpeed &c = r.constant_speed[0];
    QCOMPARE(int(c.revolutions), revolutions);
    const QJsonObject json = report_json(r).object();
    const QJsonObject cj = json.value(QStringLiteral("constant_speed")).toArray().at(0).toObject();
    const QString summary = report_summary_text(r, QStringLiteral("out"));
    if (revolutions < 2) {
        QVERIFY2(c.angle_error_orders.empty() && c.speed_orders.empty(), qPrintable(described(r)));
        QVERIFY(std::isnan(c.systematic_pp_arcsec) && std::isnan(c.angle_error_pp_arcsec));
        QCOMPARE(warning_codes(r), QStringLiteral("too_few_revolutions"));
        QCOMPARE(r.warnings[0].where, QStringLiteral("constant speed 1"));
        // No figure printed for what is not known.
        QVERIFY(cj.value(QStringLiteral("systematic_pp_arcsec")).isNull());
        QVERIFY(cj.value(QStringLiteral("angle_error_pp_arcsec")).isNull());
        QVERIFY2(!summary.contains(QLatin1String("arcsec")), qPrintable(summary));
        const QString page = page::summary_section(r);
        QVERIFY2(page.contains(QLatin1String("fewer than 2 whole revolutions")) &&
                     !page.contains(QStringLiteral("\u2033")),
                 qPrintable(page));
        return;
    }
    QVERIFY2(r.warnings.empty(), qPrintable(described(r)));
    int found = 0;
    for (const OrderAmplitude &o : c.angle_error_orders) {
        const QString what = QStringLiteral("order %1: %2″ ± %3 at %4°\n%5")
                                 .arg(o.order)
                                 .arg(o.amplitude)
                                 .arg(o.uncertainty)
                                 .arg(o.phase_deg)
                                 .arg(described(r));
        if (o.order > 2)
            continue;
        ++found;
        const auto [peak, phase] = Orders{{1, {30, 0.5}}, {2, {12, -1.0}}}.value(o.order);
        QVERIFY2(o.detected, qPrintable(what));
        QVERIFY2(std::abs(o.amplitude - peak) <= std::max(2 * o.uncertainty, 0.05),
                 qPrintable(what));
        QVERIFY2(angle_difference_deg(o.phase_deg, phase * 180 / PI) < 2, qPrintable(what));
    }
    QCOMPARE(found, 2);
    QVERIFY2(std::abs(c.systematic_pp_arcsec - pp_of({{1, {30, 0.5}}, {2, {12, -1.0}}})) < 1,
             qPrintable(described(r)));
    QVERIFY2(cj.value(QStringLiteral("systematic_pp_arcsec")).toDouble() > 0, qPrintable(summary));
}

void TestTruthOrders::fit_methods_against_truth_data()
{
    QTest::addColumn<Rotor>("rotor");
    QTest::addColumn<Orders>("orders");
    QTest::addColumn<int>("skip"); // orders up to this are the drive's too
    QTest::addColumn<int>("resolved");

    const Orders ring{{3, {10, 0.2}}, {32, {5, 0.6}}, {128, {3, 2.0}}};
    {
        Rotor m;
        m.noise = 2;
        m.error = sines(ring);
        QTest::addRow("600 rpm, 10 kHz") << m << ring << 0 << 256;
        // The speed drifting -2 % to +2 % over two revolutions: the rows thin out along them.
        m.rate = 5000;
        m.seconds = 1.05;
        m.rpm = [](double t, double) { return 120 * (0.98 + 0.04 * t); };
        QTest::addRow("120 rpm ramping by 4 %%, 2 revolutions") << m << ring << 0 << 256;
    }
    {
        // 70 rows a turn, each turn at the same angles: orders 1 to 34 only.
        Rotor m;
        m.rate = 35000;
        m.seconds = 1;
        m.rpm = [](double, double) { return 30000.0; };
        m.noise = 1;
        const Orders low{{1, {30, 0.2}}, {3, {8, 1.0}}};
        m.error = sines(low);
        QTest::addRow("30,000 rpm, 70 rows a turn") << m << low << 0 << 34;
    }
    {
        // A drive's speed varying by ±2 % over the turn: the rows crowd where it is slow. Its
        // own angle error lies at order 1 only, and the encoder's orders are the truth.
        Rotor m;
        m.noise = 2;
        m.error = sines(ring);
        m.rpm = [](double, double th) { return 600 * (1 + 0.02 * std::sin(th)); };
        QTest::addRow("rows crowding with the angle") << m << ring << 2 << 256;
    }
}

void TestTruthOrders::fit_methods_against_truth()
{
    // Both ways of fitting measured on the same rows; the report's own (least squares) must
    // meet the truth within its uncertainty at every order (but those a drive makes too, in
    // the last case).
    QFETCH(Rotor, rotor);
    QFETCH(Orders, orders);
    QFETCH(int, skip);
    QFETCH(int, resolved);
    SpeedRows rows;
    const Rows r = record(rotor);
    for (size_t i = 0; i < r.size(); ++i) {
        rows.index.push_back(qint64(i));
        rows.position.push_back(r.position(i));
        rows.angle.push_back(r.angle[i]);
        rows.speed.push_back(r.speed[i]);
    }
    double worst[2] = {0, 0};
    int worst_order[2] = {0, 0};
    double worst_u[2] = {0, 0};
    QElapsedTimer timer;
    qint64 ms[2] = {0, 0};
    for (const OrderFit fit : {OrderFit::LeastSquares, OrderFit::Projection}) {
        const int f = fit == OrderFit::LeastSquares ? 0 : 1;
        timer.start();
        const ConstantSpeed c = constant_speed_figures(rows, fit);
        ms[f] = timer.elapsed();
        QCOMPARE(c.resolved_orders, resolved);
        for (const OrderAmplitude &o : c.angle_error_orders) {
            if (o.order <= skip)
                continue;
            const double err = std::abs(o.amplitude - orders.value(o.order).first);
            // Within 2.5 u: 5 standard deviations of a coefficient, which noise passes once
            // in 10^5 orders.
            if (fit == OrderFit::LeastSquares)
                QVERIFY2(err <= 2.5 * o.uncertainty + 0.02,
                         qPrintable(QStringLiteral("order %1: %2″ ± %3")
                                        .arg(o.order)
                                        .arg(o.amplitude)
                                        .arg(o.uncertainty)));
            if (err > worst[f]) {
                worst[f] = err;
                worst_order[f] = o.order;
                worst_u[f] = o.uncertainty;
            }
        }
    }
    qInfo("%s: worst order's error, least squares %.3f″ (order %d, u %.3f″, %lld ms), "
          "projection %.3f″ (order %d, u %.3f″, %lld ms)",
          QTest::currentDataTag(), worst[0], worst_order[0], worst_u[0], qlonglong(ms[0]), worst[1],
          worst_order[1], worst_u[1], qlonglong(ms[1]));
}

void TestTruthOrders::recorded_from_the_simulator_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<Orders>("orders"); // the angle error's, phases in degrees
    QTest::addColumn<QString>("warned");

    const QStringList base{"--rate", "10000", "--rpm", "600", "--angle-noise", "1.5"};
    // The shaft runs ahead by the ripple's integral: 0.8/600 rad at order 1, 90° behind it.
    QTest::addRow("a drive's ripple, a perfect encoder")
        << base + QStringList{"--drive-ripple", "1:0.8"}
        << Orders{{1, {0.8 / 600 * ARCSEC_PER_RADIAN, -90}}} << QStringLiteral("drive_ripple");
    // The simulator's speed ripple moves no shaft: the encoder's order 1 stands alone.
    QTest::addRow("the reading's ripple, an encoder's error")
        << base + QStringList{"--speed-ripple", "1:0.8", "--angle-error", "1:30:20"}
        << Orders{{1, {30, 20}}} << QString();
    QTest::addRow("a ring's orders 32 and 128")
        << base + QStringList{"--angle-error", "32:5:40,128:3:110"}
        << Orders{{32, {5, 40}}, {128, {3, 110}}} << QString();
}

void TestTruthOrders::recorded_from_the_simulator()
{
    QFETCH(QStringList, options);
    QFETCH(Orders, orders);
    QFETCH(QString, warned);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString csv = dir.filePath(QStringLiteral("capture.csv"));
    SimProcess sim;
    QVERIFY(sim.start(options));
    QProcess cap;
    cap.start(QStringLiteral(ENCODER_CAPTURE_PATH), {sim.path(), "--samples", "25000", "-o", csv});
    QVERIFY(cap.waitForFinished(60000));
    QVERIFY2(cap.exitCode() == 0, cap.readAllStandardError().constData());
    const QString out = dir.filePath(QStringLiteral("report"));
    QProcess rep;
    rep.start(QStringLiteral(ENCODER_REPORT_PATH), {csv, "-o", out});
    QVERIFY(rep.waitForFinished(60000));
    QVERIFY2(rep.exitCode() == 0, rep.readAllStandardError().constData());
    QFile file(QDir(out).filePath(QStringLiteral("report.json")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
    const QByteArray listing = QJsonDocument(json[QLatin1String("warnings")].toArray()).toJson();

    QStringList codes;
    for (const QJsonValue &w : json[QLatin1String("warnings")].toArray())
        codes << w[QLatin1String("code")].toString();
    QCOMPARE(codes.join(QLatin1Char(' ')), warned);
    const QJsonArray constant = json[QLatin1String("constant_speed")].toArray();
    QVERIFY2(constant.size() == 1, listing.constData());
    const QJsonArray angle = constant[0][QLatin1String("angle_error_orders")].toArray();
    QCOMPARE(angle.size(), MAX_ORDER);
    for (const QJsonValue &o : angle) {
        const int k = o[QLatin1String("order")].toInt();
        const bool detected = o[QLatin1String("detected")].toBool();
        if (!orders.contains(k)) {
            // The simulator's own rows hold patterns of a few tenths of an arcsecond (orders
            // 49, 152 and 175 at 10,000 lines/s and 600 rpm) that the fit rightly finds; a
            // drive's ripple of 0.8 rpm adds 0.18″ at order 2. Nothing beyond a quarter count.
            QVERIFY2(!detected || o[QLatin1String("arcsec")].toDouble() < 0.3,
                     qPrintable(QStringLiteral("order %1 not made: %2″")
                                    .arg(k)
                                    .arg(o[QLatin1String("arcsec")].toDouble())));
            continue;
        }
        const auto [peak, phase] = orders.value(k);
        const QString what = QStringLiteral("order %1: %2″ at %3°")
                                 .arg(k)
                                 .arg(o[QLatin1String("arcsec")].toDouble())
                                 .arg(o[QLatin1String("phase_deg")].toDouble());
        QVERIFY2(detected, qPrintable(what));
        QVERIFY2(std::abs(o[QLatin1String("arcsec")].toDouble() - peak) < 0.03 * peak + 0.2,
                 qPrintable(what));
        QVERIFY2(angle_difference_deg(o[QLatin1String("phase_deg")].toDouble(), phase) < 3,
                 qPrintable(what));
    }
}

QTEST_GUILESS_MAIN(TestTruthOrders)
#include "tst_truth_orders.moc"
