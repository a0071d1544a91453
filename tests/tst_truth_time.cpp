// The report's time base against the simulator's truth, recorded by encoder_capture over a
// pseudo-terminal: lines lost inside a stretch, the 24-bit turn counter crossing its wrap on
// the wire, and a device restart with --from/--to choosing rows by capture time.

#include "capture_csv.h"
#include "sim_process.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace
{

constexpr int WAIT_MS = 60000;

qint64 integer(const QJsonValue &v)
{
    return qint64(std::llround(v.toDouble(-1)));
}

} // namespace

class TstTruthTime : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

    // Records `samples` lines of the simulator run with `sim_options` into `csv`.
    bool record(const QStringList &sim_options, int samples, const QString &csv, Csv &got)
    {
        SimProcess sim;
        if (!sim.start(sim_options))
            return false;
        QProcess cap;
        cap.start(QStringLiteral(ENCODER_CAPTURE_PATH),
                  {sim.path(), "--samples", QString::number(samples), "-o", csv});
        if (!cap.waitForFinished(WAIT_MS) || cap.exitCode() != 0) {
            qWarning() << cap.readAllStandardError();
            return false;
        }
        got = read_csv(csv);
        return got.error.isEmpty() && int(got.rows.size()) == samples;
    }

    // encoder_report's report.json of `csv`, with the options given.
    QJsonObject report(const QString &csv, const QStringList &options)
    {
        const QString out = csv + QStringLiteral(".report");
        QProcess rep;
        rep.start(QStringLiteral(ENCODER_REPORT_PATH), QStringList{csv, "-o", out} + options);
        if (!rep.waitForFinished(WAIT_MS) || rep.exitCode() != 0) {
            qWarning() << rep.readAllStandardError();
            return {};
        }
        QFile file(QDir(out).filePath(QStringLiteral("report.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }
    void lines_lost_and_the_wrap_data();
    void lines_lost_and_the_wrap();
    void restart_and_window();
};

void TstTruthTime::lines_lost_and_the_wrap_data()
{
    QTest::addColumn<QStringList>("sim");
    QTest::addColumn<int>("samples");
    QTest::addColumn<int>("rows_missing"); // of the one gap; 0: no gap
    QTest::addColumn<double>("order1");    // the angle error's order 1; 0: at rest
    QTest::addColumn<double>("sigma");     // at rest: the noise σ
    // 2 ms of device time lost at 1,000 lines/s is a stamp step of 3 ms: fewer than the gap
    // rule needs, two rows lost.
    QTest::addRow("2 ms lost at 1 kHz")
        << QStringList{"--rate", "1000", "--rpm", "60", "--angle-error", "1:30", "--drop", "2@2.0"}
        << 4000 << 2 << 30.0 << 0.0;
    QTest::addRow("1 ms lost at 5 kHz")
        << QStringList{"--rate",        "5000",      "--rpm",  "600",
                       "--angle-error", "1:30,2:12", "--drop", "1@1.7"}
        << 15000 << 5 << 30.0 << 0.0;
    // From 8,388,590 turns at 600 rpm the counter reaches its wrap 1.7 s in.
    QTest::addRow("the turn counter's wrap, turning")
        << QStringList{"--rate",        "5000", "--rpm",         "600",
                       "--angle-error", "1:30", "--turns-start", "8388590"}
        << 15000 << 0 << 30.0 << 0.0;
    // At rest on −8,388,608 turns the angle jitters across zero, the counter across its wrap.
    QTest::addRow("the turn counter's wrap, at rest")
        << QStringList{"--rate",        "5000", "--rpm",         "0",
                       "--angle-noise", "3",    "--turns-start", "-8388608"}
        << 10000 << 0 << 0.0 << 3.0;
}

void TstTruthTime::lines_lost_and_the_wrap()
{
    QFETCH(QStringList, sim);
    QFETCH(int, samples);
    QFETCH(int, rows_missing);
    QFETCH(double, order1);
    QFETCH(double, sigma);
    const QString csv = dir.filePath(
        QStringLiteral("%1.csv").arg(QTest::currentDataTag()).replace(' ', '_').remove('\''));
    Csv got;
    QVERIFY(record(sim, samples, csv, got));
    const QJsonObject json = report(csv, {});
    QVERIFY(!json.isEmpty());
    const QString listing = QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));

    QVERIFY2(json[QLatin1String("glitches")].toArray().isEmpty(), qPrintable(listing));
    const QJsonArray gaps = json[QLatin1String("gaps")].toArray();
    QCOMPARE(gaps.size(), rows_missing > 0 ? 1 : 0);
    if (rows_missing > 0)
        QCOMPARE(integer(gaps[0][QLatin1String("rows_missing")]), qint64(rows_missing));
    if (order1 > 0) {
        const QJsonArray cs = json[QLatin1String("constant_speed")].toArray();
        QVERIFY2(cs.size() == 1, qPrintable(listing));
        const double a =
            cs[0][QLatin1String("angle_error_orders")][0][QLatin1String("arcsec")].toDouble();
        QVERIFY2(std::abs(a - order1) <= 1, qPrintable(listing));
        // The revolutions analysed are those the capture holds, up to 20.
        const double turned =
            std::abs(double(got.rows.back().turns - got.rows.front().turns +
                            (got.rows.back().turns < got.rows.front().turns ? (1 << 24) : 0)));
        QVERIFY2(cs[0][QLatin1String("revolutions")].toDouble() <= std::min(20.0, turned),
                 qPrintable(listing));
    } else {
        const QJsonArray st = json[QLatin1String("standstill")].toArray();
        QVERIFY2(st.size() == 1, qPrintable(listing));
        const double s = st[0][QLatin1String("sigma_counts")].toDouble();
        QVERIFY2(std::abs(s - sigma) <= 0.1 * sigma, qPrintable(listing));
    }
}

// The device restarts 2 s into its run: capture time goes on through it, and --from/--to take
// only the rows of capture time in the window, as the overview shows them.
void TstTruthTime::restart_and_window()
{
    const QString csv = dir.filePath(QStringLiteral("restart.csv"));
    Csv got;
    QVERIFY(record({"--rate", "5000", "--rpm", "600", "--restart-at", "2"}, 20000, csv, got));
    qint64 restart = -1;
    for (size_t i = 1; i < got.rows.size() && restart < 0; ++i)
        if (got.rows[i].t_ms < got.rows[i - 1].t_ms)
            restart = qint64(i);
    QVERIFY(restart > 0);

    const QJsonObject whole = report(csv, {});
    const QString listing = QString::fromUtf8(QJsonDocument(whole).toJson(QJsonDocument::Compact));
    const QJsonArray restarts = whole[QLatin1String("restarts")].toArray();
    QVERIFY2(restarts.size() == 1, qPrintable(listing));
    QCOMPARE(integer(restarts[0][QLatin1String("row")]), restart);
    // The first run's stamps, and a stamp's worth more.
    const double at = restarts[0][QLatin1String("t_s")].toDouble();
    const double first_run = double(got.rows[size_t(restart) - 1].t_ms - got.rows[0].t_ms) / 1000;
    QVERIFY2(at >= first_run && at <= first_run + 0.0015, qPrintable(listing));
    double last_to = -1;
    for (const QJsonValue &c : whole[QLatin1String("constant_speed")].toArray()) {
        QVERIFY2(c[QLatin1String("from_s")].toDouble() > last_to, qPrintable(listing));
        last_to = c[QLatin1String("to_s")].toDouble();
    }
    QVERIFY2(last_to > at, qPrintable(listing));

    const QJsonObject window =
        report(csv, {"--from", QString::number(at + 0.5), "--to", QString::number(at + 1.5)});
    const QString wlisting =
        QString::fromUtf8(QJsonDocument(window).toJson(QJsonDocument::Compact));
    const QJsonArray cs = window[QLatin1String("constant_speed")].toArray();
    QVERIFY2(cs.size() == 1, qPrintable(wlisting));
    QVERIFY2(integer(cs[0][QLatin1String("from_row")]) > restart, qPrintable(wlisting));
    QVERIFY2(std::abs(cs[0][QLatin1String("from_s")].toDouble() - (at + 0.5)) < 0.002,
             qPrintable(wlisting));
    QVERIFY2(std::abs(cs[0][QLatin1String("to_s")].toDouble() - (at + 1.5)) < 0.002,
             qPrintable(wlisting));
}

QTEST_GUILESS_MAIN(TstTruthTime)
#include "tst_truth_time.moc"
