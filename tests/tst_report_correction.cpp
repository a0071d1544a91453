// The angle error over a turn as exported: its bins by the angle, the correction table from the
// orders, what that table predicts, and on a capture with a known error the correction added
// row by row leaving no more than it predicted.

#include "capture/capture_format.h"
#include "report/analysis.h"
#include "report/correction.h"
#include "report/exports.h"
#include "report/precision.h"
#include "report/repeatability.h"
#include "report/report_cli.h"
#include "report/report_page.h"
#include "report/summary.h"
#include "report_fixture.h"
#include "test_support.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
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

constexpr double PI = 3.14159265358979323846;
constexpr double RATE = 4000;

struct Harmonic {
    int order;
    double counts;
    double phase_deg;
};

// The error the capture below is made with: orders 1, 2 and 4 at phases of their own.
const std::vector<Harmonic> TRUTH{{1, 24, 0}, {2, 10, 40}, {4, 4, -70}};

double truth_at(double th)
{
    double v = 0;
    for (const Harmonic &h : TRUTH)
        v += h.counts * std::sin(h.order * th + h.phase_deg * PI / 180);
    return v;
}

QByteArray csv_of(const fixture::Rows &r)
{
    QByteArray out(CAPTURE_CSV_HEADER);
    for (size_t i = 0; i < r.size(); ++i) {
        SampleFields f;
        f.t_ms = r.t[i];
        f.angle_raw = r.angle[i];
        f.turns = r.turns[i];
        f.speed_raw = r.speed[i];
        append_capture_row(out, f, r.t.empty() ? 0 : r.t[0]);
    }
    return out;
}

Report analyse(const fixture::Rows &rows)
{
    const QByteArray text = csv_of(rows);
    QBuffer buf;
    buf.setData(text);
    buf.open(QIODevice::ReadOnly);
    Report r;
    analyse_device(buf, text.size(), {}, r);
    return r;
}

// 4 s at 600 rpm with the error above and a count of noise.
fixture::Rows capture()
{
    fixture::Rows r;
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0, 1);
    fixture::rotate(r, RATE, 600, 4, 0, 300000,
                    [&](double th) { return truth_at(th) + noise(gen); });
    return r;
}

OrderAmplitude order(int k, double amplitude, double phase_deg, bool detected)
{
    OrderAmplitude o;
    o.order = k;
    o.amplitude = amplitude;
    o.phase_deg = phase_deg;
    o.detected = detected;
    return o;
}

} // namespace

class TestReportCorrection : public QObject
{
    Q_OBJECT

private slots:
    void turn_bins_data()
    {
        QTest::addColumn<qint64>("angle");
        QTest::addColumn<int>("bin");
        QTest::addRow("zero") << qint64(0) << 0;
        QTest::addRow("last of the first") << qint64(1023) << 0;
        QTest::addRow("first of the second") << qint64(1024) << 1;
        QTest::addRow("half a turn") << qint64(1 << 19) << 512;
        QTest::addRow("last count") << COUNTS_PER_TURN - 1 << TURN_BINS - 1;
        QTest::addRow("a turn on") << COUNTS_PER_TURN + 2048 << 2;
        QTest::addRow("below zero") << qint64(-1) << TURN_BINS - 1;
    }

    void turn_bins()
    {
        QFETCH(qint64, angle);
        QFETCH(int, bin);
        QCOMPARE(turn_bin(angle), bin);
        TurnBins b;
        for (double v : {1.0, 2.0, 6.0})
            b.add(angle, v);
        b.add(angle + COUNTS_PER_TURN / 2, 100);
        const TurnCurve c = b.result();
        QCOMPARE(int(c.samples.size()), TURN_BINS);
        QCOMPARE(c.samples[size_t(bin)], qint64(3));
        QCOMPARE(c.mean[size_t(bin)], 3.0);
        QCOMPARE(c.sigma[size_t(bin)], std::sqrt(7.0)); // (4 + 1 + 9) / 2
        const size_t other = size_t((bin + TURN_BINS / 2) % TURN_BINS);
        QCOMPARE(c.samples[other], qint64(1));
        QVERIFY(std::isnan(c.sigma[other]));
        QVERIFY(std::isnan(c.mean[(other + 1) % size_t(TURN_BINS)]));
    }

    // The table at each bin's centre is less the detected orders' sum; an order below its
    // threshold is neither corrected nor counted; each corrected order's uncertainty is
    // predicted to remain.
    void correction_of_known_orders()
    {
        ConstantSpeed c;
        c.angle_error_orders = {order(1, 30, 20, true), order(3, 6, -45, true),
                                order(5, 0.8, 10, false)};
        c.angle_error_orders[0].uncertainty = 0.3;
        c.angle_error_orders[1].uncertainty = 0.1;
        const Correction t = correction_table(c, 2);
        QCOMPARE(t.segment, size_t(2));
        QCOMPARE(t.orders, (std::vector<int>{1, 3}));
        QCOMPARE(int(t.arcsec.size()), TURN_BINS);
        for (int b : {0, 1, 100, 511, 777, TURN_BINS - 1}) {
            const double th = (b + 0.5) * 2 * PI / TURN_BINS;
            const double expected =
                -(30 * std::sin(th + 20 * PI / 180) + 6 * std::sin(3 * th - 45 * PI / 180));
            QVERIFY2(std::abs(t.arcsec[size_t(b)] - expected) < 1e-9,
                     qPrintable(QStringLiteral("bin %1: %2 for %3")
                                    .arg(b)
                                    .arg(t.arcsec[size_t(b)])
                                    .arg(expected)));
        }
        std::vector<OrderAmplitude> detected(c.angle_error_orders.begin(),
                                             c.angle_error_orders.begin() + 2);
        QVERIFY(std::abs(t.systematic_pp_arcsec - orders_pp(detected)) < 1e-3);
        // What remains: twice the uncertainties (0.8″) and a bin's step of the steepest
        // orders, at most 30″ · 2π/1024 / 2 + 6″ · 3 · 2π/1024 / 2 either side.
        const double step = (30 + 18) * PI / TURN_BINS;
        QVERIFY2(t.predicted_pp_arcsec > 0.8 && t.predicted_pp_arcsec < 0.8 + 2 * step,
                 qPrintable(QString::number(t.predicted_pp_arcsec)));
        // Nothing detected: nothing to correct, and no figure.
        const Correction none = correction_table(ConstantSpeed{}, 0);
        QVERIFY(none.orders.empty());
        QCOMPARE(none.predicted_pp_arcsec, 0.0);
        // A lone sine's peak-to-peak is twice its amplitude, whatever its phase.
        QVERIFY(std::abs(orders_pp({order(7, 2.5, 33, true)}) - 5.0) < 1e-3);
    }

    // A capture whose angle error is known: its orders come back with their phase, the
    // correction added to every row (rounded to counts with a dither, as a device would take
    // it) leaves a systematic accuracy within what the table predicted, from 78″ before.
    void correction_applied_to_the_capture()
    {
        const fixture::Rows rows = capture();
        const Report before = analyse(rows);
        QCOMPARE(int(before.constant_speed.size()), 1);
        const ConstantSpeed &c = before.constant_speed[0];
        for (const Harmonic &h : TRUTH) {
            const OrderAmplitude &o = c.angle_error_orders[size_t(h.order - 1)];
            const double arcsec = h.counts * ARCSEC_PER_COUNT;
            QVERIFY2(std::abs(o.amplitude - arcsec) < 0.02 * arcsec,
                     qPrintable(QStringLiteral("order %1: %2″").arg(h.order).arg(o.amplitude)));
            QVERIFY2(std::abs(std::remainder(o.phase_deg - h.phase_deg, 360.0)) < 1,
                     qPrintable(QStringLiteral("order %1: %2°").arg(h.order).arg(o.phase_deg)));
        }
        const std::vector<Correction> tables = correction_tables(before);
        QCOMPARE(int(tables.size()), 1);
        const Correction &t = tables[0];
        double lo = 0, hi = 0;
        for (int i = 0; i < 36000; ++i) {
            lo = std::min(lo, truth_at(2 * PI * i / 36000));
            hi = std::max(hi, truth_at(2 * PI * i / 36000));
        }
        const double truth_pp = (hi - lo) * ARCSEC_PER_COUNT;
        QVERIFY2(
            std::abs(t.systematic_pp_arcsec - truth_pp) < 0.01 * truth_pp,
            qPrintable(QStringLiteral("%1″ for %2″").arg(t.systematic_pp_arcsec).arg(truth_pp)));

        fixture::Rows corrected;
        std::mt19937 gen(11);
        std::uniform_real_distribution<double> dither(0, 1);
        for (size_t i = 0; i < rows.size(); ++i) {
            const double add = t.arcsec[size_t(turn_bin(rows.angle[i]))] / ARCSEC_PER_COUNT;
            corrected.add(rows.t[i], rows.position(i) + qint64(std::floor(add + dither(gen))),
                          rows.speed[i]);
        }
        const Report after = analyse(corrected);
        QCOMPARE(int(after.constant_speed.size()), 1);
        const double left = systematic_pp(after.constant_speed[0]);
        // The orders of a capture with a count of noise hold some 0.01″ each of it.
        QVERIFY2(
            left <= t.predicted_pp_arcsec + 0.3,
            qPrintable(
                QStringLiteral("%1″ left, %2″ predicted").arg(left).arg(t.predicted_pp_arcsec)));
        QVERIFY2(t.predicted_pp_arcsec < 2, qPrintable(QString::number(t.predicted_pp_arcsec)));
    }

    // Repeatability from the bins' spread: the RMS and the largest of 2σ, bins of too few
    // samples left out; on the capture with a count of noise, twice that count (with the
    // rounding's 1/12 count²) in every bin.
    void repeatability_of_the_curve()
    {
        TurnCurve c;
        c.samples.assign(TURN_BINS, 0);
        c.sigma.assign(TURN_BINS, std::nan(""));
        c.mean.assign(TURN_BINS, 0);
        c.samples[3] = 10;
        c.sigma[3] = 1;
        c.samples[700] = 10;
        c.sigma[700] = 2;
        c.samples[900] = 2; // too few: left out
        c.sigma[900] = 50;
        const Repeatability q = repeatability(c);
        QCOMPARE(q.bins, 2);
        QVERIFY(std::abs(q.rms_2sigma_arcsec - std::sqrt((4.0 + 16.0) / 2)) < 1e-12);
        QCOMPARE(q.max_2sigma_arcsec, 4.0);
        QCOMPARE(q.worst_bin, 700);
        QCOMPARE(repeatability(TurnCurve{}).bins, 0);
        // The picture's band: the same bins, 2σ each side of their means.
        c.mean[3] = 5;
        c.mean[700] = -7;
        const RepeatabilityBand band = repeatability_band(c);
        QCOMPARE(band.deg, (std::vector<double>{3.5 * 360 / TURN_BINS, 700.5 * 360 / TURN_BINS}));
        QCOMPARE(band.mean, (std::vector<double>{5, -7}));
        QCOMPARE(band.lower, (std::vector<double>{3, -11}));
        QCOMPARE(band.upper, (std::vector<double>{7, -3}));

        const Report r = analyse(capture());
        QCOMPARE(int(r.constant_speed.size()), 1);
        const Repeatability got = repeatability(r.constant_speed[0].error_curve);
        // 600 rpm at 4,000 rows/s: 400 rows a turn, at the same 400 angles every turn.
        QCOMPARE(got.bins, 400);
        const double expected = 2 * std::sqrt(1 + 1.0 / 12) * ARCSEC_PER_COUNT;
        QVERIFY2(
            std::abs(got.rms_2sigma_arcsec - expected) < 0.03 * expected,
            qPrintable(QStringLiteral("%1″ for %2″").arg(got.rms_2sigma_arcsec).arg(expected)));
        QVERIFY(got.max_2sigma_arcsec > got.rms_2sigma_arcsec);
        // Its band as wide as the figure says, and drawn.
        const RepeatabilityBand b = repeatability_band(r.constant_speed[0].error_curve);
        QCOMPARE(int(b.deg.size()), got.bins);
        double sum2 = 0;
        for (size_t i = 0; i < b.deg.size(); ++i)
            sum2 += std::pow((b.upper[i] - b.lower[i]) / 2, 2);
        QVERIFY(std::abs(std::sqrt(sum2 / double(b.deg.size())) - got.rms_2sigma_arcsec) < 1e-9);
        QCOMPARE(repeatability_image(r.constant_speed[0], 1).size(),
                 picture_pixels(PICTURE_HEIGHT));
        QVERIFY(repeatability_image(ConstantSpeed{}, 1).isNull());
    }

    // encoder_report writes each export with its header, names it on the page and in
    // report.json, and the correction it writes is the one computed here.
    void program_writes_the_exports()
    {
        QTemporaryDir dir;
        const QDir d(dir.path());
        fixture::Rows rows;
        const std::vector<int> jitter{0, 2, -1, 1, -2, 0, 1, -1, 2, -2, 1, 0, -1};
        for (int i = 0; i < int(2 * RATE); ++i)
            rows.add(i / 4, 300000 + jitter[size_t(i) % jitter.size()], 0);
        fixture::rotate(rows, RATE, 600, 4, 2000, 300000, truth_at);
        const QString csv = d.filePath(QStringLiteral("unit.csv"));
        {
            QFile f(csv);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(csv_of(rows));
        }
        const Report in_process = analyse(rows);
        QProcess p;
        p.start(QStringLiteral(ENCODER_REPORT_PATH),
                {csv, QStringLiteral("-o"), d.filePath("out")});
        QVERIFY(p.waitForFinished(240000));
        QVERIFY2(p.exitCode() == REPORT_EXIT_DONE, p.readAllStandardError().constData());
        const QDir out(d.filePath(QStringLiteral("out")));

        const QStringList headers{
            "segment,bin,from_deg,to_deg,mean_arcsec,sigma_arcsec,samples",
            "segment,series,order,amplitude,unit,phase_deg,uncertainty,threshold,detected",
            "segment,block,from_index,to_index,revolutions,order,arcsec,phase_deg",
            "standstill,from_counts,to_counts,samples",
            "standstill,samples_averaged,tau_s,pairs,adev_counts,adev_arcsec,bits_6sigma,"
            "bits_6_6sigma",
            "segment,bin,from_deg,to_deg,correction_arcsec,correction_counts"};
        const QStringList names{"error-curve.csv",          "orders.csv", "order-drift.csv",
                                "standstill-histogram.csv", "allan.csv",  "correction.csv"};
        QFile page(out.filePath(QStringLiteral("index.html")));
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(page.readAll());
        QFile json_file(out.filePath(QStringLiteral("report.json")));
        QVERIFY(json_file.open(QIODevice::ReadOnly));
        const QJsonObject exports =
            QJsonDocument::fromJson(json_file.readAll()).object().value("exports").toObject();
        QStringList listed;
        for (const QJsonValue &v : exports.value(QStringLiteral("files")).toArray())
            listed << v.toString();
        QCOMPARE(listed, names);
        QHash<QString, QList<QByteArray>> lines;
        for (int i = 0; i < names.size(); ++i) {
            QFile f(out.filePath(names[i]));
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(names[i]));
            lines[names[i]] = f.readAll().split('\n');
            QCOMPARE(QString::fromLatin1(lines[names[i]].first()), headers[i]);
            QVERIFY2(html.contains(QStringLiteral("<span class=\"file\">%1</span>").arg(names[i])),
                     qPrintable(names[i]));
        }
        // A bin a segment: 1,024 rows of the curve and of the correction, then the last line's
        // end; the curve's samples add up to the rows it was taken over.
        QCOMPARE(lines["error-curve.csv"].size(), TURN_BINS + 2);
        QCOMPARE(lines["correction.csv"].size(), TURN_BINS + 2);
        qint64 samples = 0;
        for (int b = 1; b <= TURN_BINS; ++b)
            samples += lines["error-curve.csv"][b].split(',').last().toLongLong();
        QVERIFY2(samples > 20 * RATE / 10 * 0.99, qPrintable(QString::number(samples)));
        const Correction t = correction_table(in_process.constant_speed[0], 0);
        for (int b : {0, 300, TURN_BINS - 1}) {
            const QList<QByteArray> f = lines["correction.csv"][b + 1].split(',');
            QCOMPARE(f[0].toInt(), 1);
            QCOMPARE(f[1].toInt(), b);
            QVERIFY(std::abs(f[4].toDouble() - t.arcsec[size_t(b)]) < 1e-3);
            QVERIFY(std::abs(f[5].toDouble() * ARCSEC_PER_COUNT - t.arcsec[size_t(b)]) < 1e-3);
        }
        const QJsonObject first = exports.value("corrections").toArray().at(0).toObject();
        // To the digits the segment's orders leave its systematic figure, on both.
        const int digits = decimals_for(systematic_pp_uncertainty(in_process.constant_speed[0]), 2);
        QCOMPARE(first.value("predicted_pp_arcsec").toDouble(),
                 rounded(t.predicted_pp_arcsec, digits));
        QVERIFY(
            html.contains(format_number(t.predicted_pp_arcsec, digits) + QStringLiteral("\u2033")));
    }
};

int main(int argc, char **argv)
{
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestReportCorrection test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_report_correction.moc"
