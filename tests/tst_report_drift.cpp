// Orders over a whole segment, block by block: a run whose order 1 grows over a minute and
// whose order 48 shrinks, its speed swinging by 1 %, shows both, block after block, where the
// segment's spectra see its first revolutions only; a segment of many blocks keeps a bounded number
// of them, merged, covering every revolution.

#include "capture/capture_format.h"
#include "report/analysis.h"
#include "report/order_drift.h"
#include "report/report_json.h"
#include "report/report_page.h"
#include "report_fixture.h"
#include "test_support.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

using namespace report;

namespace
{

constexpr double PI = 3.14159265358979323846;
constexpr double RATE = 4000;
constexpr double SECONDS = 60;
// Order 1 grows from 20″ to 40″ over the run; order 2 stays at 10″; order 48 shrinks from 12″
// to 4″.
double order1_at(double t_s)
{
    return 20 + 20 * t_s / SECONDS;
}
double order48_at(double t_s)
{
    return 12 - 8 * t_s / SECONDS;
}
constexpr double P48 = 0.7;

} // namespace

class TestReportDrift : public QObject
{
    Q_OBJECT

private slots:
    void order_one_grows()
    {
        fixture::Rows rows;
        const qint64 n = qint64(RATE * SECONDS);
        // The drive's speed swings by 1 % over the minute: each block's drift is not a line.
        const double per_row = 600.0 * double(fixture::TURN) / 60.0 / RATE;
        const double swing = 0.01 * per_row * RATE * SECONDS / (2 * PI);
        for (qint64 i = 0; i < n; ++i) {
            const double t_run = double(i) / RATE;
            const double travel =
                50000 + per_row * double(i) + swing * (1 - std::cos(2 * PI * t_run / SECONDS));
            const double th =
                2 * PI * std::fmod(travel, double(fixture::TURN)) / double(fixture::TURN);
            const double t = double(i) / RATE;
            const double e = (order1_at(t) * std::sin(th + 0.3) + 10 * std::sin(2 * th - 1.2) +
                              order48_at(t) * std::sin(48 * th + P48)) /
                             ARCSEC_PER_COUNT;
            const double rpm = 600 * (1 + 0.01 * std::sin(2 * PI * t_run / SECONDS));
            rows.add(qint64(std::floor(double(i) * 1000.0 / RATE)), qint64(std::floor(travel + e)),
                     std::llround(rpm / fixture::RPM_COUNT));
        }
        QByteArray text(CAPTURE_CSV_HEADER);
        for (size_t i = 0; i < rows.size(); ++i) {
            SampleFields f;
            f.t_ms = rows.t[i];
            f.angle_raw = rows.angle[i];
            f.turns = rows.turns[i];
            f.speed_raw = rows.speed[i];
            append_capture_row(text, f, 0);
        }
        QBuffer buf;
        buf.setData(text);
        buf.open(QIODevice::ReadOnly);
        Report r;
        QCOMPARE(analyse_device(buf, text.size(), {}, r).outcome, AnalyseOutcome::Done);
        QCOMPARE(int(r.constant_speed.size()), 1);
        const std::vector<OrderBlock> &blocks = r.constant_speed[0].order_blocks;
        // 600 revolutions, 20 a block; the last block may fall short of a turn of its 20.
        QVERIFY2(blocks.size() >= 29 && blocks.size() <= 30,
                 qPrintable(QString::number(blocks.size())));
        // Followed: orders 1 and 2, and 48, the one other the segment holds.
        QCOMPARE(int(blocks.front().orders.size()), 3);
        QCOMPARE(blocks.front().orders[2].order, 48);
        for (size_t j = 0; j < blocks.size(); ++j) {
            const OrderBlock &b = blocks[j];
            const double mid = double(b.from_index + b.to_index) / 2 / RATE;
            const QString what = QStringLiteral("block %1 at %2 s: %3″ at %4°, order 2 %5″")
                                     .arg(j + 1)
                                     .arg(mid)
                                     .arg(b.orders[0].amplitude)
                                     .arg(b.orders[0].phase_deg)
                                     .arg(b.orders[1].amplitude);
            QVERIFY2(std::abs(b.orders[0].amplitude - order1_at(mid)) < 0.01 * order1_at(mid) + 0.1,
                     qPrintable(what));
            QVERIFY2(std::abs(b.orders[0].phase_deg - 0.3 * 180 / PI) < 1, qPrintable(what));
            QVERIFY2(std::abs(b.orders[1].amplitude - 10) < 0.2, qPrintable(what));
            QVERIFY2(std::abs(b.orders[1].phase_deg + 1.2 * 180 / PI) < 1.5, qPrintable(what));
            const OrderAmplitude &o48 = b.orders[2];
            const QString what48 = QStringLiteral("block %1: order 48 %2″ at %3°, made %4″")
                                       .arg(j + 1)
                                       .arg(o48.amplitude)
                                       .arg(o48.phase_deg)
                                       .arg(order48_at(mid));
            QVERIFY2(std::abs(o48.amplitude - order48_at(mid)) < 0.03 * order48_at(mid) + 0.2,
                     qPrintable(what48));
            QVERIFY2(std::abs(o48.phase_deg - P48 * 180 / PI) < 3, qPrintable(what48));
        }
        QVERIFY(blocks.back().orders[0].amplitude > 1.8 * blocks.front().orders[0].amplitude);

        const QJsonArray json =
            report_json(r).object().value(QStringLiteral("order_drift")).toArray();
        QCOMPARE(json.size(), 1);
        QCOMPARE(json[0].toObject()["blocks"].toArray().size(), int(blocks.size()));
        QCOMPARE(json[0].toObject()["orders"].toArray(), (QJsonArray{1, 2, 48}));
        // The export: a line a block and order, order 48's as the block's.
        const QList<QByteArray> csv = order_drift_csv(r).split('\n');
        QCOMPARE(
            csv.front(),
            QByteArray("segment,block,from_index,to_index,revolutions,order,arcsec,phase_deg"));
        QCOMPARE(csv.size() - 2, 3 * int(blocks.size()));
        const QList<QByteArray> last = csv[csv.size() - 2].split(',');
        QCOMPARE(last[5].toInt(), 48);
        QVERIFY(std::abs(last[6].toDouble() - blocks.back().orders[2].amplitude) < 1e-3);
        QTemporaryDir dir;
        QString error;
        QVERIFY2(write_report_page(r, dir.path(), &error), qPrintable(error));
        QFile f(QDir(dir.path()).filePath(QStringLiteral("index.html")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(f.readAll());
        const int at = html.indexOf(QStringLiteral("<table id=\"order-drift-1\">"));
        QVERIFY(at > 0);
        QCOMPARE(html.mid(at, html.indexOf(QStringLiteral("</table>"), at) - at)
                     .count(QStringLiteral("<tr><td>")),
                 int(blocks.size()));
    }

    void curve_order_data()
    {
        QTest::addColumn<int>("order");
        QTest::addColumn<int>("every"); // one bin in this many holds rows
        QTest::addRow("order 1") << 1 << 1;
        QTest::addRow("order 48") << 48 << 1;
        QTest::addRow("order 200, every other bin") << 200 << 2;
        QTest::addRow("order 256") << 256 << 1;
        QTest::addRow("order 256, every third bin") << 256 << 3;
    }

    // A sine spread evenly across each bin, its bins' means as a block keeps them: the order's
    // amplitude and phase back, the bins' averaging divided out, with others and an offset
    // beside it.
    void curve_order()
    {
        QFETCH(int, order);
        QFETCH(int, every);
        constexpr double A = 7, PHI = 0.9;
        std::vector<float> mean(BLOCK_BINS, 0.0f);
        std::vector<quint32> rows(BLOCK_BINS, 0);
        const double width = 2 * PI / BLOCK_BINS;
        const auto bin_mean = [&](int k, double a, double phi, int b) {
            // The mean of a·sin(kθ + φ) over the bin.
            const double lo = b * width, hi = lo + width;
            return a * (std::cos(k * lo + phi) - std::cos(k * hi + phi)) / (k * width);
        };
        for (int b = 0; b < BLOCK_BINS; b += every) {
            mean[size_t(b)] = float(3 + bin_mean(order, A, PHI, b) + bin_mean(5, 4, 0.2, b));
            rows[size_t(b)] = quint32(10 + b % 7);
        }
        const OrderAmplitude o = report::curve_order(mean, rows, order);
        const QString what = QStringLiteral("%1″ at %2°").arg(o.amplitude).arg(o.phase_deg);
        QVERIFY2(std::abs(o.amplitude - A) < 1e-3 * A, qPrintable(what));
        QVERIFY2(std::abs(o.phase_deg - PHI * 180 / PI) < 0.1, qPrintable(what));
        // Nothing at an order not made, where every bin holds rows (on a sparse grid orders
        // are no longer apart from their neighbours).
        if (every == 1)
            QVERIFY(report::curve_order(mean, rows, order + 1).amplitude < 0.01);
    }

    // Orders 1 and 2, then the largest six others: of those the spectrum detects, and one
    // it did not that the whole segment's curve holds (grown after the first revolutions);
    // none below a twentieth of the largest.
    void followed_orders_rank()
    {
        const std::vector<std::pair<int, double>> made{
            {1, 30}, {3, 5}, {4, 4}, {5, 3}, {6, 2.5}, {7, 2}, {8, 1.6}, {9, 1.2}, {11, 6}};
        BlockCurve whole;
        whole.mean.assign(BLOCK_BINS, 0.0f);
        whole.rows.assign(BLOCK_BINS, 12);
        for (int b = 0; b < BLOCK_BINS; ++b) {
            const double th = (b + 0.5) * 2 * PI / BLOCK_BINS;
            double v = 0;
            for (const auto &[k, a] : made)
                v += a * std::sin(k * th);
            whole.mean[size_t(b)] = float(v);
        }
        std::vector<OrderAmplitude> spectrum;
        for (int k = 1; k <= 20; ++k) {
            OrderAmplitude o;
            o.order = k;
            o.threshold = 0.1;
            for (const auto &[m, a] : made)
                if (m == k && m != 11)
                    o.amplitude = a;
            o.detected = o.amplitude > o.threshold;
            spectrum.push_back(o);
        }
        QCOMPARE(followed_orders(spectrum, whole), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 11}));
        // With no spectrum, orders 1 and 2.
        QCOMPARE(followed_orders({}, whole), (std::vector<int>{1, 2}));
    }

    // 4,000 revolutions in blocks of 20: at most ORDER_BLOCKS_MAX kept, every revolution in one,
    // the figures those of the run.
    void bounded_by_merging()
    {
        OrderBlocks acc;
        constexpr qint64 PER_TURN = 1000;
        const qint64 n = 4000 * PER_TURN + 1;
        for (qint64 i = 0; i < n; ++i) {
            const double travel = double(i) * double(fixture::TURN) / PER_TURN;
            const double th = 2 * PI * double(i % PER_TURN) / PER_TURN;
            const qint64 p = qint64(std::llround(travel + 12 / ARCSEC_PER_COUNT * std::sin(th)));
            acc.add(i, p, ((p % fixture::TURN) + fixture::TURN) % fixture::TURN);
        }
        const std::vector<OrderBlock> blocks = acc.result();
        QVERIFY2(blocks.size() <= ORDER_BLOCKS_MAX && blocks.size() > ORDER_BLOCKS_MAX / 2,
                 qPrintable(QString::number(blocks.size())));
        double revolutions = 0;
        for (size_t j = 0; j < blocks.size(); ++j) {
            revolutions += blocks[j].revolutions;
            if (j > 0)
                QVERIFY(blocks[j].from_index > blocks[j - 1].to_index);
            // Every turn the same, rounded to counts the same way: each block as the first, and
            // 12″ within the rounding's own share of order 1.
            QVERIFY(std::abs(blocks[j].orders[0].amplitude - blocks[0].orders[0].amplitude) < 1e-3);
            QVERIFY2(std::abs(blocks[j].orders[0].amplitude - 12) < 0.5,
                     qPrintable(QString::number(blocks[j].orders[0].amplitude)));
        }
        QVERIFY2(std::abs(revolutions - 4000) < 0.1 * double(blocks.size()),
                 qPrintable(QString::number(revolutions)));
        acc.reset();
        QVERIFY(acc.result().empty());
    }
};

int main(int argc, char **argv)
{
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestReportDrift test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_report_drift.moc"
