// encoder_report against the truth: the simulator makes each imperfection at a known size and
// device time, encoder_capture records it over a pseudo-terminal, and report.json must give it
// back within the tolerances below, and list nothing where nothing was made.
//
// Tolerances, each for what the figure is measured from:
// - the angle's noise σ within 10 % of the σ asked (rounding to counts adds 1/12 count²);
// - an angle error harmonic within 10 % or 1″, a speed harmonic within 10 % or one count of
//   speed (0.112 rpm), an order not made below the same floor;
// - the mean speed within 0.5 %; its σ within 10 % or one count of that of the ripple made;
// - the angle error's peak-to-peak that of the harmonics within 10 % or 2.5 counts without
//   noise; with a noise σ, from theirs less 2 counts to theirs plus 12 σ, even while the
//   speed swings;
// - every glitch at its row ±1 and of its kind, listed at most twice (departure and return),
//   and nothing listed away from one;
// - a gap at its first row after ±1, its missing time within 2 ms of the time dropped;
//   a restart at its row ±1; no segment across either.

#include "capture_csv.h"
#include "sim_process.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>

namespace
{

constexpr int WAIT_MS = 60000;
constexpr int RATE = 5000;
constexpr double ARCSEC_PER_COUNT = 1296000.0 / 1048576.0;
constexpr double RPM_COUNT = 0.11175870895385742;
constexpr double PI = 3.14159265358979323846;
// No event is made before this device time, so that the capture, started just after the
// simulator, has begun by then even on a loaded machine.
constexpr int FIRST_EVENT_MS = 1000;

// What the simulator is asked to make; its options are made from it, so that the two agree.
struct Truth {
    double rpm = 600;               // 0: at rest
    bool swinging = false;          // the simulator's default profile instead of a constant speed
    bool peak_window = false;       // analyse 1.6 s around the swing's peak, at 2.5 s device time
    double noise = 0;               // σ, counts
    QMap<int, double> angle_error;  // order → peak, arcseconds
    QMap<int, double> speed_ripple; // order → peak, rpm
    QList<QPair<QString, int>> glitches; // kind, device ms
    QList<QPair<int, int>> drops;        // lost ms, from device ms
    int restart_ms = -1;                 // the device clock goes back to 0 there
    int rate = RATE;                     // lines/s
    int samples = 3 * RATE;              // 3 s

    QStringList options() const
    {
        QStringList o{"--rate", QString::number(rate)};
        if (!swinging)
            o << "--rpm" << QString::number(rpm);
        if (noise > 0)
            o << "--angle-noise" << QString::number(noise);
        const auto list = [](const QMap<int, double> &m) {
            QStringList items;
            for (auto it = m.cbegin(); it != m.cend(); ++it)
                items << QStringLiteral("%1:%2").arg(it.key()).arg(it.value());
            return items.join(',');
        };
        if (!angle_error.isEmpty())
            o << "--angle-error" << list(angle_error);
        if (!speed_ripple.isEmpty())
            o << "--speed-ripple" << list(speed_ripple);
        for (const auto &g : glitches)
            o << "--glitch" << QStringLiteral("%1@%2").arg(g.first).arg(g.second / 1000.0);
        for (const auto &d : drops)
            o << "--drop" << QStringLiteral("%1@%2").arg(d.first).arg(d.second / 1000.0);
        if (restart_ms >= 0)
            o << "--restart-at" << QString::number(restart_ms / 1000.0);
        return o;
    }
};

} // namespace

Q_DECLARE_METATYPE(Truth)

namespace
{

// The first row at or after a device time.
qint64 row_at(const std::vector<SampleFields> &rows, qint64 t_ms)
{
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].t_ms >= t_ms)
            return qint64(i);
    return -1;
}

// Peak-to-peak of the harmonic sum over a turn, arcseconds.
double harmonic_pp(const QMap<int, double> &orders)
{
    double lo = 0, hi = 0;
    for (int i = 0; i < 36000; ++i) {
        const double theta = 2 * PI * i / 36000;
        double v = 0;
        for (auto it = orders.cbegin(); it != orders.cend(); ++it)
            v += it.value() * std::sin(it.key() * theta);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return hi - lo;
}

// A count in report.json (a JSON number).
qint64 integer(const QJsonValue &v)
{
    return qint64(std::llround(v.toDouble(-1)));
}

bool near(double got, double expected, double rel, double abs_floor)
{
    return std::abs(got - expected) <= std::max(rel * std::abs(expected), abs_floor);
}

QString orders_text(const QJsonArray &orders, const char *key)
{
    QStringList parts;
    for (const QJsonValue &v : orders)
        parts << QStringLiteral("%1:%2")
                     .arg(v[QLatin1String("order")].toInt())
                     .arg(v[QLatin1String(key)].toDouble(), 0, 'g', 4);
    return parts.join(' ');
}

} // namespace

class TestReportTruth : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(dir.isValid()); }

    void recovers_the_truth_data()
    {
        QTest::addColumn<Truth>("truth");
        {
            Truth t;
            QTest::addRow("clean, turning") << t;
            t.rpm = 0;
            QTest::addRow("clean, at rest") << t;
        }
        {
            Truth t;
            t.swinging = true;
            QTest::addRow("clean, speed swinging") << t;
            // The swing's peak (at 2.5 s) and trough (7.5 s) each hold the speed within ±2 %
            // for a second or so while it drifts: the drift is the drive's, and the encoder,
            // perfect but for its noise, shows no angle error of it. Whether the rules cut a
            // segment of a second there depends on where the blocks fall, so the swing's peak
            // is also given as a window, which is analysed whatever the rules find.
            t.samples = 9 * RATE;
            t.noise = 2;
            QTest::addRow("noise, speed swinging") << t;
            t.samples = 9 * RATE / 2;
            t.peak_window = true;
            QTest::addRow("noise, the swing's peak as a window") << t;
            t.angle_error = {{2, 30}};
            QTest::addRow("angle error, the swing's peak as a window") << t;
        }
        {
            // The angle jitters across zero, the turns going -1 and back: no turns glitch.
            Truth t;
            t.rpm = 0;
            t.noise = 3;
            QTest::addRow("noise at rest, across zero") << t;
        }
        {
            Truth t;
            t.noise = 2;
            QTest::addRow("noise turning") << t;
        }
        {
            Truth t;
            t.angle_error = {{1, 60}, {3, 20}, {16, 5}};
            QTest::addRow("angle error") << t;
        }
        {
            Truth t;
            t.speed_ripple = {{1, 3}, {4, 1.5}};
            QTest::addRow("speed ripple") << t;
        }
        {
            Truth t;
            t.noise = 2;
            t.glitches = {{"turns", 1000}, {"position", 1500}, {"speed", 2000}};
            QTest::addRow("glitches turning") << t;
        }
        {
            Truth t;
            t.rpm = 0;
            t.noise = 3;
            t.glitches = {{"position", 1000}, {"speed", 1500}, {"turns", 2000}};
            QTest::addRow("glitches at rest") << t;
        }
        {
            Truth t;
            t.drops = {{40, 1500}};
            QTest::addRow("gap") << t;
        }
        {
            Truth t;
            t.restart_ms = 1500;
            QTest::addRow("restart") << t;
        }
        {
            Truth t;
            t.rpm = -600;
            t.noise = 2;
            t.angle_error = {{2, 40}};
            t.speed_ripple = {{3, 2}};
            t.glitches = {{"turns", 1200}, {"position", 1800}};
            QTest::addRow("reverse rotation") << t;
        }
        {
            // Lines 3 or 4 ms apart: such a step is no gap, one of three lines is.
            Truth t;
            t.rate = 300;
            t.samples = 900;
            t.rpm = 300;
            t.angle_error = {{2, 30}};
            t.drops = {{20, 1500}};
            QTest::addRow("slow lines") << t;
        }
        {
            // The device's own rate, 35 lines a millisecond: a sample's time is its index.
            Truth t;
            t.rate = 35000;
            t.samples = 3 * 35000;
            t.noise = 2;
            t.angle_error = {{1, 30}, {2, 10}};
            t.speed_ripple = {{2, 1}};
            t.glitches = {{"position", 1100}, {"speed", 2000}};
            t.drops = {{5, 1500}};
            QTest::addRow("full rate") << t;
        }
    }

    void recovers_the_truth()
    {
        QFETCH(Truth, truth);
        const QString csv = dir.filePath(
            QStringLiteral("%1.csv").arg(QTest::currentDataTag()).replace(' ', '_').remove(','));
        SimProcess sim;
        QVERIFY(sim.start(truth.options()));
        QProcess cap;
        cap.start(QStringLiteral(ENCODER_CAPTURE_PATH),
                  {sim.path(), "--samples", QString::number(truth.samples), "-o", csv});
        QVERIFY(cap.waitForFinished(WAIT_MS));
        QVERIFY2(cap.exitCode() == 0, cap.readAllStandardError().constData());
        const Csv got = read_csv(csv);
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        const auto &rows = got.rows;
        QCOMPARE(int(rows.size()), truth.samples);
        QVERIFY2(rows.front().t_ms < FIRST_EVENT_MS - 50,
                 qPrintable(QStringLiteral("the capture began at %1 ms of device time")
                                .arg(rows.front().t_ms)));

        const QString out =
            dir.filePath(QStringLiteral("%1.report").arg(QFileInfo(csv).baseName()));
        QStringList args{csv, "-o", out};
        if (truth.peak_window) {
            const double peak_s = (2500 - double(rows.front().t_ms)) / 1000;
            args << "--from" << QString::number(peak_s - 0.8) << "--to"
                 << QString::number(peak_s + 0.8);
        }
        QProcess rep;
        rep.start(QStringLiteral(ENCODER_REPORT_PATH), args);
        QVERIFY(rep.waitForFinished(WAIT_MS));
        QVERIFY2(rep.exitStatus() == QProcess::NormalExit && rep.exitCode() == 0,
                 rep.readAllStandardError().constData());
        QFile file(QDir(out).filePath(QStringLiteral("report.json")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonParseError parse{};
        const QJsonObject json = QJsonDocument::fromJson(file.readAll(), &parse).object();
        QVERIFY2(parse.error == QJsonParseError::NoError, qPrintable(parse.errorString()));
        const QString listing =
            QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));

        QCOMPARE(integer(json[QLatin1String("rows")]), qint64(rows.size()));
        QVERIFY2(near(json[QLatin1String("rate_hz")].toDouble(), truth.rate, 0.01, 0),
                 qPrintable(listing));
        QCOMPARE(json[QLatin1String("malformed")].toArray().size(), 0);

        // Restarts and gaps, each where it was made and nowhere else.
        const QJsonArray restarts = json[QLatin1String("restarts")].toArray();
        QList<qint64> breaks;
        if (truth.restart_ms >= 0) {
            qint64 row = -1;
            for (size_t i = 1; i < rows.size() && row < 0; ++i)
                if (rows[i].t_ms < rows[i - 1].t_ms)
                    row = qint64(i);
            QVERIFY(row > 0);
            QCOMPARE(restarts.size(), 1);
            QVERIFY2(std::llabs(integer(restarts[0][QLatin1String("row")]) - row) <= 1,
                     qPrintable(listing));
            breaks << row;
        } else {
            QVERIFY2(restarts.isEmpty(), qPrintable(listing));
        }
        const QJsonArray gaps = json[QLatin1String("gaps")].toArray();
        QCOMPARE(gaps.size(), truth.drops.size());
        for (int i = 0; i < truth.drops.size(); ++i) {
            const auto [lost, from] = truth.drops[i];
            const qint64 row = row_at(rows, from + lost);
            const QJsonValue gap = gaps[i];
            QVERIFY2(std::llabs(integer(gap[QLatin1String("row")]) - row) <= 1,
                     qPrintable(listing));
            QVERIFY2(std::abs(gap[QLatin1String("missing_ms")].toDouble() - lost) <= 2,
                     qPrintable(listing));
            breaks << row;
        }

        // Glitches: each made one found at its row with its kind, at most twice, and none other.
        const QJsonArray glitches = json[QLatin1String("glitches")].toArray();
        std::vector<int> found(size_t(truth.glitches.size()), 0);
        for (const QJsonValue &g : glitches) {
            const qint64 row = integer(g[QLatin1String("row")]);
            const QString kind = g[QLatin1String("kind")].toString();
            int made = -1;
            for (int i = 0; i < truth.glitches.size() && made < 0; ++i) {
                const qint64 at = row_at(rows, truth.glitches[i].second);
                // The return to the stream is the row after the glitch.
                if (kind == truth.glitches[i].first && row >= at - 1 && row <= at + 2)
                    made = i;
            }
            QVERIFY2(made >= 0, qPrintable(QStringLiteral("%1 glitch at row %2 was not made: %3")
                                               .arg(kind)
                                               .arg(row)
                                               .arg(listing)));
            ++found[size_t(made)];
        }
        for (int i = 0; i < truth.glitches.size(); ++i)
            QVERIFY2(found[size_t(i)] >= 1 && found[size_t(i)] <= 2,
                     qPrintable(QStringLiteral("%1 glitch at %2 ms listed %3 times: %4")
                                    .arg(truth.glitches[i].first)
                                    .arg(truth.glitches[i].second)
                                    .arg(found[size_t(i)])
                                    .arg(listing)));

        // Segments: no segment across a gap or a restart; at rest standstill only, at a
        // constant speed constant speed only.
        const QJsonArray standstill = json[QLatin1String("standstill")].toArray();
        const QJsonArray constant = json[QLatin1String("constant_speed")].toArray();
        for (const QJsonArray &segments : {standstill, constant})
            for (const QJsonValue &s : segments)
                for (qint64 row : breaks)
                    QVERIFY2(!(integer(s[QLatin1String("from_row")]) < row &&
                               row <= integer(s[QLatin1String("to_row")])),
                             qPrintable(listing));
        if (truth.swinging) {
            if (truth.peak_window)
                QVERIFY2(constant.size() == 1 && standstill.isEmpty(), qPrintable(listing));
        } else if (truth.rpm == 0) {
            QVERIFY2(!standstill.isEmpty() && constant.isEmpty(), qPrintable(listing));
        } else {
            QVERIFY2(standstill.isEmpty() && !constant.isEmpty(), qPrintable(listing));
        }

        const double sigma =
            std::sqrt(truth.noise * truth.noise + (truth.noise > 0 ? 1.0 / 12 : 0));
        for (const QJsonValue &s : standstill) {
            const double counts = s[QLatin1String("sigma_counts")].toDouble();
            const double arcsec = s[QLatin1String("sigma_arcsec")].toDouble();
            QVERIFY2(near(counts, sigma, 0.10, 0.05), qPrintable(listing));
            QVERIFY2(near(arcsec, sigma * ARCSEC_PER_COUNT, 0.10, 0.05), qPrintable(listing));
            if (sigma > 0)
                QVERIFY2(std::abs(s[QLatin1String("effective_bits")].toDouble() -
                                  std::log2(1048576.0 / (6 * sigma))) <= 0.15,
                         qPrintable(listing));
        }

        double ripple_sigma = 0;
        for (double peak : std::as_const(truth.speed_ripple))
            ripple_sigma += peak * peak / 2;
        ripple_sigma = std::sqrt(ripple_sigma);
        for (const QJsonValue &s : constant) {
            if (!truth.swinging) {
                QVERIFY2(near(s[QLatin1String("rpm_mean")].toDouble(), truth.rpm, 0.005, 0),
                         qPrintable(listing));
                QVERIFY2(
                    near(s[QLatin1String("rpm_sigma")].toDouble(), ripple_sigma, 0.10, RPM_COUNT),
                    qPrintable(listing));
            }
            const QJsonArray speed = s[QLatin1String("speed_orders")].toArray();
            const QJsonArray angle = s[QLatin1String("angle_error_orders")].toArray();
            // Orders 1 to 256, or as many as the rows a turn resolve (more than two a period).
            const double per_turn =
                truth.rate * 60 / std::abs(s[QLatin1String("rpm_mean")].toDouble());
            QVERIFY2(speed.size() >= std::min(256, int(per_turn / 2) - 2), qPrintable(listing));
            QCOMPARE(angle.size(), speed.size());
            for (int k = 1; k <= int(speed.size()); ++k) {
                const QJsonValue sv = speed[k - 1], av = angle[k - 1];
                QCOMPARE(sv[QLatin1String("order")].toInt(), k);
                QCOMPARE(av[QLatin1String("order")].toInt(), k);
                QVERIFY2(near(sv[QLatin1String("rpm")].toDouble(), truth.speed_ripple.value(k),
                              0.10, RPM_COUNT),
                         qPrintable(QStringLiteral("speed order %1: %2")
                                        .arg(k)
                                        .arg(orders_text(speed, "rpm"))));
                QVERIFY2(near(av[QLatin1String("arcsec")].toDouble(), truth.angle_error.value(k),
                              0.10, 1.0),
                         qPrintable(QStringLiteral("angle order %1: %2")
                                        .arg(k)
                                        .arg(orders_text(angle, "arcsec"))));
            }
            // Without noise the error's peak-to-peak is the harmonics', give or take a count
            // each way.
            const double pp = s[QLatin1String("angle_error_pp_arcsec")].toDouble();
            if (truth.noise == 0)
                QVERIFY2(near(pp, harmonic_pp(truth.angle_error), 0.10, 2.5 * ARCSEC_PER_COUNT),
                         qPrintable(listing));
            // With noise, at most the harmonics' and the noise's extremes: a normal noise over
            // the thousands of rows analysed stays within ±5 σ, and what a drift of the speed
            // leaves is a few arcseconds.
            else
                QVERIFY2(pp >= harmonic_pp(truth.angle_error) - 2 * ARCSEC_PER_COUNT &&
                             pp <= harmonic_pp(truth.angle_error) + 12 * sigma * ARCSEC_PER_COUNT,
                         qPrintable(listing));
        }
    }

private:
    QTemporaryDir dir;
};

QTEST_GUILESS_MAIN(TestReportTruth)
#include "tst_report_truth.moc"
