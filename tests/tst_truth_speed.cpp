// Speed by speed and block by block against the simulator's truth, recorded by encoder_capture
// over a pseudo-terminal: a speed profile at 60, 600 and 6,000 rpm both ways through the
// simulator's first-order lag of the angle, whose orders the speed table must give as the lag
// predicts; and a run whose order 1 grows linearly with device time, which the blocks of
// revolutions must follow.

#include "capture_csv.h"
#include "report/analysis.h"
#include "report/speed_table.h"
#include "sim_process.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>

using namespace report;

namespace
{

constexpr int WAIT_MS = 60000;
constexpr double PI = 3.14159265358979323846;

// The profile's encoder: its own orders 1 and 16 behind a lag of TAU_MS.
constexpr int RATE = 10000;
constexpr double TAU_MS = 0.2;
constexpr double A1 = 30, DEG1 = 30; // arcseconds, degrees
constexpr double A16 = 6, DEG16 = -60;

// Order k of the encoder's error behind the lag at a signed speed, against the angle the lines
// carry: a first-order lag passes k·ω at 1/√(1 + (kωτ)²) and atan(kωτ) late, and the angle
// itself trails the shaft by ωτ, so against it the order stands kωτ − atan(kωτ) ahead.
struct Expected {
    double arcsec, phase_deg;
};
Expected through_lag(double peak, double deg, int k, double rpm)
{
    const double wt = k * 2 * PI * rpm / 60 * TAU_MS / 1000;
    return {peak / std::sqrt(1 + wt * wt), deg + (wt - std::atan(wt)) * 180 / PI};
}

} // namespace

class TstTruthSpeed : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

    // Records `samples` lines of the simulator run with `sim_options` into `csv` and analyses
    // them.
    bool record(const QStringList &sim_options, int samples, const QString &csv, Csv &got,
                Report &r)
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
        if (!got.error.isEmpty() || int(got.rows.size()) != samples)
            return false;
        return analyse_capture(csv, {}, r).outcome == AnalyseOutcome::Done;
    }

private slots:
    void lag_by_speed()
    {
        const QString csv = dir.filePath(QStringLiteral("profile.csv"));
        Csv got;
        Report r;
        // The first step outlasts the capture's start; each speed holds long enough for
        // whole revolutions past the rules' settling.
        QVERIFY(record({"--rate", QString::number(RATE), "--profile",
                        "60:4,600:1.6,6000:1.6,-60:3.4,-600:1.6,-6000:2", "--angle-lowpass",
                        QString::number(TAU_MS), "--angle-noise", "0.5", "--angle-error",
                        QStringLiteral("1:%1:%2,16:%3:%4").arg(A1).arg(DEG1).arg(A16).arg(DEG16)},
                       int(13.4 * RATE), csv, got, r));
        QCOMPARE(int(got.rows.size()), int(13.4 * RATE));
        const SpeedTable t = speed_table(r);
        const auto index_of = [&](int k) {
            return size_t(std::find(t.orders.begin(), t.orders.end(), k) - t.orders.begin());
        };
        const size_t o1 = index_of(1), o16 = index_of(16);
        QVERIFY(o1 < t.orders.size() && o16 < t.orders.size());
        QString listing;
        for (const SpeedRow &row : t.rows)
            listing += QStringLiteral("%1 rpm: %2″ at %3°, %4″ at %5°; ")
                           .arg(row.rpm)
                           .arg(row.orders[o1].amplitude)
                           .arg(row.orders[o1].phase_deg)
                           .arg(row.orders[o16].amplitude)
                           .arg(row.orders[o16].phase_deg);
        QVERIFY2(t.rows.size() == 6, qPrintable(listing));
        const double speeds[] = {-6000, -600, -60, 60, 600, 6000};
        for (size_t i = 0; i < 6; ++i) {
            const SpeedRow &row = t.rows[i];
            QVERIFY2(std::abs(row.rpm - speeds[i]) < 0.01 * std::abs(speeds[i]),
                     qPrintable(listing));
            for (const size_t j : {o1, o16}) {
                const int k = t.orders[j];
                const Expected e = k == 1 ? through_lag(A1, DEG1, 1, speeds[i])
                                          : through_lag(A16, DEG16, 16, speeds[i]);
                const OrderAmplitude &o = row.orders[j];
                const QString what = QStringLiteral("%1 rpm, order %2: %3″ at %4° for %5″ at %6°")
                                         .arg(speeds[i])
                                         .arg(k)
                                         .arg(o.amplitude)
                                         .arg(o.phase_deg)
                                         .arg(e.arcsec)
                                         .arg(e.phase_deg);
                QVERIFY2(std::abs(o.amplitude - e.arcsec) < 0.03 * e.arcsec + 0.15,
                         qPrintable(what));
                QVERIFY2(std::abs(std::remainder(o.phase_deg - e.phase_deg, 360.0)) < 3,
                         qPrintable(what));
            }
        }
        // The lag's mark at 6,000 rpm: order 16 below half of itself and turned some 50°, the
        // other way in reverse.
        QVERIFY2(t.rows[5].orders[o16].amplitude < 0.5 * t.rows[3].orders[o16].amplitude,
                 qPrintable(listing));
        const double turned = std::remainder(
            t.rows[5].orders[o16].phase_deg - t.rows[3].orders[o16].phase_deg, 360.0);
        const double back = std::remainder(
            t.rows[0].orders[o16].phase_deg - t.rows[2].orders[o16].phase_deg, 360.0);
        QVERIFY2(turned > 40 && back < -40, qPrintable(listing));
    }

    void order_one_drifts()
    {
        const QString csv = dir.filePath(QStringLiteral("drift.csv"));
        Csv got;
        Report r;
        constexpr int rate = 5000;
        constexpr double from = 20, per_s = 1.5; // order 1: 20″, growing by 1.5″ a second
        QVERIFY(record({"--rate", QString::number(rate), "--rpm", "600", "--angle-noise", "1",
                        "--angle-error", QStringLiteral("1:%1:40,2:8:-20").arg(from),
                        "--angle-error-drift", QStringLiteral("1:%1").arg(per_s)},
                       12 * rate, csv, got, r));
        QCOMPARE(int(r.constant_speed.size()), 1);
        const std::vector<OrderBlock> &blocks = r.constant_speed[0].order_blocks;
        // 120 revolutions, 20 a block, less the rules' settling at the start.
        QVERIFY2(blocks.size() >= 4, qPrintable(QString::number(blocks.size())));
        // The stretch's sample index is the row's here (no line lost), and its stamp the
        // device's time.
        QCOMPARE(r.gap_count, 0);
        const double t0 = double(got.rows.front().t_ms) / 1000;
        for (size_t j = 0; j < blocks.size(); ++j) {
            const OrderBlock &b = blocks[j];
            QVERIFY(!b.orders.empty() && b.orders[0].order == 1);
            const double mid = t0 + double(b.from_index + b.to_index) / 2 / rate;
            const double made = from + per_s * mid;
            const QString what = QStringLiteral("block %1 at %2 s: %3″ at %4° for %5″ at 40°")
                                     .arg(j + 1)
                                     .arg(mid)
                                     .arg(b.orders[0].amplitude)
                                     .arg(b.orders[0].phase_deg)
                                     .arg(made);
            QVERIFY2(std::abs(b.orders[0].amplitude - made) < 0.02 * made + 0.3, qPrintable(what));
            QVERIFY2(std::abs(b.orders[0].phase_deg - 40) < 2, qPrintable(what));
            QVERIFY2(std::abs(b.orders[1].amplitude - 8) < 0.3, qPrintable(what));
        }
        // What the segment's own spectrum, over its first revolutions, cannot tell.
        const double span = blocks.back().orders[0].amplitude - blocks.front().orders[0].amplitude;
        const double expected = per_s *
                                double(blocks.back().from_index + blocks.back().to_index -
                                       blocks.front().from_index - blocks.front().to_index) /
                                2 / rate;
        QVERIFY2(std::abs(span - expected) < 0.1 * expected,
                 qPrintable(QStringLiteral("%1″ for %2″").arg(span).arg(expected)));
    }
};

QTEST_GUILESS_MAIN(TstTruthSpeed)
#include "tst_truth_speed.moc"
