// Noise against averaging: the Allan deviation of a standstill's angle, exact on a ramp, falling
// as 1/√τ on white noise of known σ, from one sample to a tenth of the standstill, with the
// noise-free bits under both conventions, and as the analysis, report.json and the page give it.

#include "capture/capture_format.h"
#include "report/allan.h"
#include "report/analysis.h"
#include "report/noise.h"
#include "report/report_json.h"
#include "report/report_page.h"
#include "report_fixture.h"
#include "test_support.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <random>

using namespace report;

class TestReportAllan : public QObject
{
    Q_OBJECT

private slots:
    // A ramp of one count a sample: successive means of m samples differ by m exactly, so the
    // deviation is m/√2; the octaves stop at a tenth of the samples.
    void ramp_is_exact_data()
    {
        QTest::addColumn<int>("samples");
        QTest::addColumn<int>("longest");
        QTest::addRow("1,000") << 1000 << 64;
        QTest::addRow("1,280: a tenth is an octave") << 1280 << 128;
        QTest::addRow("10 samples") << 10 << 1;
        QTest::addRow("25 samples") << 25 << 2;
    }

    void ramp_is_exact()
    {
        QFETCH(int, samples);
        QFETCH(int, longest);
        std::vector<qint64> ramp;
        for (int i = 0; i < samples; ++i)
            ramp.push_back(5000000 + i);
        const std::vector<AllanPoint> a = allan_deviation(ramp);
        QVERIFY(!a.empty());
        QCOMPARE(a.front().averaged, qint64(1));
        QCOMPARE(a.back().averaged, qint64(longest));
        for (size_t j = 0; j < a.size(); ++j) {
            const double m = double(qint64(1) << j);
            QCOMPARE(a[j].averaged, qint64(1) << j);
            QCOMPARE(a[j].pairs, qint64(samples) / qint64(m) - 1);
            QVERIFY2(std::abs(a[j].adev_counts - m / std::sqrt(2.0)) < 1e-9,
                     qPrintable(QStringLiteral("%1 samples: %2").arg(m).arg(a[j].adev_counts)));
            QCOMPARE(a[j].adev_arcsec, a[j].adev_counts * ARCSEC_PER_COUNT);
        }
    }

    // A standstill's accumulator, used again for the next standstill, starts the deviation
    // afresh: a still angle after a ramp shows no noise.
    void a_standstill_after_another()
    {
        StandstillAccumulator acc;
        std::vector<qint64> index, ramp, still;
        for (int i = 0; i < 1000; ++i) {
            index.push_back(i);
            ramp.push_back(300000 + i * 50);
            still.push_back(900000);
        }
        acc.add_block(index, ramp, block_motion(index, ramp));
        acc.reset();
        acc.add_block(index, still, block_motion(index, still));
        Standstill s;
        acc.result(s, 1000);
        QCOMPARE(s.allan.size(), size_t(7));
        for (const AllanPoint &p : s.allan) {
            QCOMPARE(p.adev_counts, 0.0);
            QCOMPARE(p.pairs, 1000 / p.averaged - 1);
        }
    }

    void white_noise_falls_as_root_tau_data()
    {
        QTest::addColumn<double>("sigma");
        QTest::addRow("2 counts") << 2.0;
        QTest::addRow("8 counts") << 8.0;
        QTest::addRow("30 counts") << 30.0;
    }

    // Each point within four of its own standard errors (1/√(2·pairs) of the figure) of
    // σ/√m, σ with the rounding to counts (1/12 count²); the log-log slope −1/2.
    void white_noise_falls_as_root_tau()
    {
        QFETCH(double, sigma);
        std::mt19937 gen(3);
        std::normal_distribution<double> noise(0, sigma);
        AllanAccumulator acc;
        const qint64 n = qint64(1) << 20;
        for (qint64 i = 0; i < n; ++i)
            acc.add(700000 + std::llround(noise(gen)));
        const std::vector<AllanPoint> a = acc.result();
        QCOMPARE(int(a.size()), 17); // 1 to 65,536: the octaves up to a tenth of 2^20
        const double white = std::sqrt(sigma * sigma + 1.0 / 12);
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const AllanPoint &p : a) {
            const double expected = white / std::sqrt(double(p.averaged));
            const double tolerance = 4 / std::sqrt(2.0 * double(p.pairs));
            QVERIFY2(std::abs(p.adev_counts / expected - 1) < tolerance,
                     qPrintable(QStringLiteral("%1 samples: %2 for %3")
                                    .arg(p.averaged)
                                    .arg(p.adev_counts)
                                    .arg(expected)));
            const double x = std::log(double(p.averaged)), y = std::log(p.adev_counts);
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const double k = double(a.size());
        const double slope = (k * sxy - sx * sy) / (k * sxx - sx * sx);
        QVERIFY2(std::abs(slope + 0.5) < 0.03, qPrintable(QString::number(slope)));
        // One sample: the noise's own σ.
        QVERIFY(std::abs(a[0].adev_counts / white - 1) < 0.01);

        // The picture's reference line: white noise through the first point, which the
        // points follow within their errors; drawn on log-log axes at the picture's size.
        const std::vector<double> line = allan_white_line(a);
        QCOMPARE(line.size(), a.size());
        QCOMPARE(line[0], a[0].adev_arcsec);
        for (size_t i = 0; i < a.size(); ++i) {
            const double tolerance = 4 / std::sqrt(2.0 * double(a[i].pairs)) + 0.01;
            QVERIFY2(std::abs(a[i].adev_arcsec / line[i] - 1) < tolerance,
                     qPrintable(QStringLiteral("%1 samples: %2″ against the line's %3″")
                                    .arg(a[i].averaged)
                                    .arg(a[i].adev_arcsec)
                                    .arg(line[i])));
        }
        QVERIFY(std::abs(line.back() / line.front() - 1 / std::sqrt(65536.0)) < 1e-12);
        Standstill s;
        s.allan = a;
        QVERIFY(allan_image(s, 1).isNull()); // no rate: no time axis
        set_allan_rate(s.allan, 1000);
        QCOMPARE(allan_image(s, 1).size(), picture_pixels(PICTURE_HEIGHT));
    }

    void noise_free_bits_data()
    {
        QTest::addColumn<double>("sigma");
        QTest::addColumn<double>("k");
        QTest::addColumn<double>("bits");
        QTest::addRow("2 counts, 6σ") << 2.0 << 6.0 << std::log2(1048576.0 / 12);
        QTest::addRow("2 counts, 6.6σ") << 2.0 << 6.6 << std::log2(1048576.0 / 13.2);
        QTest::addRow("a count's sixth, 6σ") << 1.0 / 6 << 6.0 << 20.0;
        QTest::addRow("below a count, 6.6σ") << 0.1 << 6.6 << 20.0;
        QTest::addRow("a turn's 6.6th") << 1048576.0 / 6.6 << 6.6 << 0.0;
    }

    void noise_free_bits()
    {
        QFETCH(double, sigma);
        QFETCH(double, k);
        QFETCH(double, bits);
        QVERIFY(std::abs(report::noise_free_bits(sigma, k) - bits) < 1e-9);
    }

    // A standstill of the analysis carries its Allan deviation in seconds of averaging, in
    // report.json and on the page, under both conventions.
    void in_the_report()
    {
        constexpr int RATE = 4000;
        fixture::Rows rows;
        std::mt19937 gen(5);
        std::normal_distribution<double> noise(0, 3);
        for (int i = 0; i < 5 * RATE; ++i)
            rows.add(i / 4, 400000 + std::llround(noise(gen)), 0);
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
        QCOMPARE(int(r.standstill.size()), 1);
        const std::vector<AllanPoint> &a = r.standstill[0].allan;
        QVERIFY(a.size() >= 10);
        QVERIFY2(std::abs(a.front().tau_s * RATE - 1) < 0.01,
                 qPrintable(QString::number(a.front().tau_s)));
        const double duration = r.standstill[0].to_s - r.standstill[0].from_s;
        QVERIFY2(a.back().tau_s <= duration / 10 && a.back().tau_s > duration / 20,
                 qPrintable(QString::number(a.back().tau_s)));
        QVERIFY(std::abs(a.front().adev_counts - r.standstill[0].sigma_counts) <
                0.02 * r.standstill[0].sigma_counts);

        const QJsonArray json = report_json(r).object().value(QStringLiteral("allan")).toArray();
        QCOMPARE(json.size(), 1);
        const QJsonArray points = json[0].toObject().value(QStringLiteral("points")).toArray();
        QCOMPARE(points.size(), int(a.size()));
        const QJsonObject p3 = points[3].toObject();
        QCOMPARE(p3.value(QStringLiteral("samples_averaged")).toInt(), 8);
        QCOMPARE(p3.value(QStringLiteral("adev_counts")).toDouble(), a[3].adev_counts);
        QCOMPARE(p3.value(QStringLiteral("noise_free_bits_6_6sigma")).toDouble(),
                 report::noise_free_bits(a[3].adev_counts, 6.6));
        QCOMPARE(p3.value(QStringLiteral("noise_free_bits_6sigma")).toDouble(),
                 report::noise_free_bits(a[3].adev_counts, 6));

        QTemporaryDir dir;
        QString error;
        QVERIFY2(write_report_page(r, dir.path(), &error), qPrintable(error));
        QFile f(QDir(dir.path()).filePath(QStringLiteral("index.html")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(f.readAll());
        const int at = html.indexOf(QStringLiteral("<table id=\"allan-1\">"));
        QVERIFY(at > 0);
        const QString table = html.mid(at, html.indexOf(QStringLiteral("</table>"), at) - at);
        QCOMPARE(table.count(QStringLiteral("<tr><td")), int(a.size()));
        QVERIFY(table.contains(format_number(a[3].noise_free_bits_6_6sigma, 2)));
        QVERIFY(table.contains(format_number(a[3].noise_free_bits_6sigma, 2)));
        QVERIFY(table.contains(QStringLiteral("0.250 ms"))); // one sample at 4 kHz
    }
};

int main(int argc, char **argv)
{
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestReportAllan test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_report_allan.moc"
