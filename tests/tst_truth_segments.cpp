// Segments against the truth: synthetic captures of a rotor whose motion is known (a slow
// rotation, a creep, a drive's ripple locked to the turn, a step of the speed), written as the
// recorder writes them and read back through encoder_report's analysis. Each must give its
// segments where they are, the noise about a creep's trend, and say why when there is none.
//
// Tolerances: a segment's end within one block (0.1 s of rows) of the change that ends it; the
// noise σ within 10 % of the σ made (rounding to counts adds 1/12 count²); a creep's trend
// within 2 %. The slow cases are also recorded from the simulator through encoder_capture and
// reported by encoder_report, its device time running faster than real time.

#include "capture/capture_format.h"
#include "report/analysis.h"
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
#include <QtTest>

#include <cmath>
#include <functional>
#include <random>

using namespace report;
using fixture::PI;
using fixture::Rows;
using fixture::TURN;

namespace
{

constexpr double RATE = 5000;

// A rotor driven at a speed that may depend on its angle (a drive's ripple locked to the turn),
// its angle read with a normal noise, its speed reading with a ripple of its own.
class Rotor
{
public:
    explicit Rotor(double noise = 0, unsigned seed = 1)
        : m_noise(0, noise), m_sigma(noise), m_rng(seed)
    {
    }
    // `seconds` at `rpm(angle_rad)`; the reading adds `reading_ripple` rpm at order 1.
    void run(Rows &r, double seconds, const std::function<double(double)> &rpm,
             double reading_ripple = 0)
    {
        const qint64 n = qint64(std::llround(RATE * seconds));
        for (qint64 i = 0; i < n; ++i, ++m_row) {
            const double th = 2 * PI * std::fmod(m_travel, double(TURN)) / double(TURN);
            const double v = rpm(th);
            const double noise = m_sigma > 0 ? m_noise(m_rng) : 0;
            r.add(qint64(std::floor(double(m_row) * 1000.0 / RATE)),
                  qint64(std::floor(m_travel + noise)),
                  std::llround((v + reading_ripple * std::sin(th)) / fixture::RPM_COUNT));
            m_travel += v * double(TURN) / 60.0 / RATE;
        }
    }
    void run(Rows &r, double seconds, double rpm)
    {
        run(r, seconds, [rpm](double) { return rpm; });
    }

private:
    double m_travel = 3.0 * double(TURN) + 4321;
    qint64 m_row = 0;
    std::normal_distribution<double> m_noise;
    double m_sigma;
    std::mt19937 m_rng;
};

Report analyse(const Rows &r, const ReportOptions &opt = {})
{
    QByteArray text(CAPTURE_CSV_HEADER);
    for (size_t i = 0; i < r.size(); ++i) {
        SampleFields f;
        f.t_ms = r.t[i];
        f.angle_raw = r.angle[i];
        f.turns = r.turns[i];
        f.speed_raw = r.speed[i];
        append_capture_row(text, f, r.t[0]);
    }
    QBuffer buf;
    buf.setData(text);
    buf.open(QIODevice::ReadOnly);
    Report out;
    out.source = QStringLiteral("capture.csv");
    analyse_device(buf, text.size(), opt, out);
    return out;
}

struct Seg {
    char kind = 'S';
    qint64 from = 0, to = 0;
    double rpm = 0; // a constant speed's mean: its figures are gathered
};

QString listing(const Report &r)
{
    QStringList out;
    for (const Standstill &s : r.standstill)
        out << QStringLiteral("S%1-%2 σ %3 pp %4 trend %5/s")
                   .arg(s.from_row)
                   .arg(s.to_row)
                   .arg(s.sigma_counts)
                   .arg(s.pp_counts)
                   .arg(s.trend_counts_per_s);
    for (const ConstantSpeed &c : r.constant_speed)
        out << QStringLiteral("C%1-%2 %3 rpm").arg(c.from_row).arg(c.to_row).arg(c.rpm_mean);
    if (!r.no_segment_reason.isEmpty())
        out << r.no_segment_reason;
    return out.join(QStringLiteral("; "));
}

std::vector<Seg> segments_of(const Report &r)
{
    std::vector<Seg> out;
    for (const Standstill &s : r.standstill)
        out.push_back({'S', s.from_row, s.to_row});
    for (const ConstantSpeed &c : r.constant_speed)
        out.push_back({'C', c.from_row, c.to_row, c.rpm_mean});
    std::sort(out.begin(), out.end(), [](const Seg &a, const Seg &b) { return a.from < b.from; });
    return out;
}

struct Case {
    std::function<Rows()> make;
    std::vector<Seg> want; // rows of each segment, within a block at a change of motion
    double sigma = -1;     // a standstill's noise, counts; -1: not checked
    double trend = 0;      // a standstill's trend, counts/s
    QString reason;        // a word of no_segment_reason; empty: there are segments
    ReportOptions options;
};

const qint64 BLOCK_ROWS = qint64(RATE) / 10;

qint64 rows_of(double seconds)
{
    return qint64(std::llround(RATE * seconds));
}

double counts_per_s(double rpm)
{
    return rpm * double(TURN) / 60;
}

} // namespace

Q_DECLARE_METATYPE(Case)

class TestTruthSegments : public QObject
{
    Q_OBJECT

private slots:
    void segments_data()
    {
        QTest::addColumn<Case>("c");
        const double noise = std::sqrt(4 + 1.0 / 12);
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor(2).run(r, 130, 1);
                return r;
            };
            c.want = {{'C', 0, rows_of(130) - 1, 1}};
            QTest::addRow("1 rpm for 130 s: 2.2 revolutions, a constant speed") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor(2).run(r, 20, 0.002);
                return r;
            };
            c.want = {{'S', 0, rows_of(20) - 1}};
            c.sigma = noise;
            c.trend = counts_per_s(0.002);
            QTest::addRow("a creep of 0.002 rpm, reading 0: a standstill with its trend") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor(2).run(r, 20, -0.006);
                return r;
            };
            c.want = {{'S', 0, rows_of(20) - 1}};
            c.sigma = noise;
            c.trend = counts_per_s(-0.006);
            QTest::addRow("a creep of -0.006 rpm") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor(3).run(r, 5, 0.0);
                return r;
            };
            c.want = {{'S', 0, rows_of(5) - 1}};
            c.sigma = std::sqrt(9 + 1.0 / 12);
            c.trend = 0;
            QTest::addRow("at rest, noise σ 3") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor(2).run(r, 30, [](double th) { return 5 + 0.2 * std::sin(th); });
                return r;
            };
            c.want = {{'C', 0, rows_of(30) - 1, 5}};
            QTest::addRow("5 rpm, a drive ripple of 0.2 rpm at order 1") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor(2).run(
                    r, 30, [](double) { return 5.0; }, 0.2);
                return r;
            };
            c.want = {{'C', 0, rows_of(30) - 1, 5}};
            QTest::addRow("5 rpm, a reading ripple of 0.2 rpm") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor(2).run(r, 12, [](double th) { return 20 + 2 * std::sin(3 * th); });
                return r;
            };
            c.want = {{'C', 0, rows_of(12) - 1, 20}};
            QTest::addRow("20 rpm, a drive ripple of ±10 %% at order 3") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor rotor(2);
                rotor.run(r, 30, [](double th) { return 5 + 0.2 * std::sin(th); });
                rotor.run(r, 25, [](double th) { return 5.5 + 0.2 * std::sin(th); });
                return r;
            };
            c.want = {{'C', 0, rows_of(30) - 1, 5}, {'C', rows_of(30), rows_of(55) - 1, 5.5}};
            QTest::addRow("rippled 5 rpm, a step to 5.5 rpm: two segments") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor rotor(2);
                rotor.run(r, 3, 600);
                rotor.run(r, 3, 618);
                return r;
            };
            c.want = {{'C', 0, rows_of(3) - 1, 600}, {'C', rows_of(3), rows_of(6) - 1, 618}};
            QTest::addRow("600 rpm, a 3 %% step") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor rotor(2);
                rotor.run(r, 2, 3000);
                rotor.run(r, 2, 3090);
                return r;
            };
            c.want = {{'C', 0, rows_of(2) - 1, 3000}, {'C', rows_of(2), rows_of(4) - 1, 3090}};
            QTest::addRow("3000 rpm, five turns a block, a 3 %% step") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor rotor(2);
                rotor.run(r, 3, 600);
                rotor.run(r, 3, 606);
                return r;
            };
            c.want = {{'C', 0, rows_of(6) - 1, 603}};
            QTest::addRow("600 rpm, a 1 %% step: within the tolerance") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor rotor(2);
                rotor.run(r, 2, 0.0);
                rotor.run(r, 3, 3000);
                rotor.run(r, 2, 0.0);
                return r;
            };
            c.want = {{'S', 0, rows_of(2) - 1},
                      {'C', rows_of(2), rows_of(5) - 1, 3000},
                      {'S', rows_of(5), rows_of(7) - 1}};
            c.sigma = noise;
            QTest::addRow("rest, 3000 rpm, rest") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor(2).run(r, 3, 5);
                return r;
            };
            c.reason = QStringLiteral("revolutions");
            QTest::addRow("3 s at 5 rpm: says why there is no segment") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor(2).run(r, 0.6, 0.0);
                return r;
            };
            c.reason = QStringLiteral("1 s");
            QTest::addRow("0.6 s at rest: says why there is no segment") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor(2).run(r, 20, 1);
                return r;
            };
            c.options.from_s = 2;
            c.options.to_s = 18;
            c.want = {{'C', rows_of(2), rows_of(18), 1}};
            QTest::addRow("a window on 1 rpm is a constant speed") << c;
        }
        {
            Case c;
            c.make = [] {
                Rows r;
                Rotor(2).run(r, 20, 0.002);
                return r;
            };
            c.options.from_s = 2;
            c.options.to_s = 18;
            c.want = {{'S', rows_of(2), rows_of(18)}};
            c.sigma = noise;
            c.trend = counts_per_s(0.002);
            QTest::addRow("a window on a creep is a standstill about its trend") << c;
        }
    }

    void segments()
    {
        QFETCH(Case, c);
        const Report r = analyse(c.make(), c.options);
        const QString got = listing(r);
        const std::vector<Seg> segs = segments_of(r);
        QVERIFY2(segs.size() == c.want.size(), qPrintable(got));
        for (size_t i = 0; i < segs.size(); ++i) {
            QVERIFY2(segs[i].kind == c.want[i].kind, qPrintable(got));
            QVERIFY2(std::llabs(segs[i].from - c.want[i].from) <= BLOCK_ROWS, qPrintable(got));
            QVERIFY2(std::llabs(segs[i].to - c.want[i].to) <= BLOCK_ROWS, qPrintable(got));
            // The reading's mean over the segment's rows: to a count, or 0.5 %.
            if (c.want[i].kind == 'C')
                QVERIFY2(std::abs(segs[i].rpm - c.want[i].rpm) <=
                             std::max(0.005 * c.want[i].rpm, fixture::RPM_COUNT),
                         qPrintable(got));
        }
        for (const Standstill &s : r.standstill) {
            if (c.sigma >= 0)
                QVERIFY2(std::abs(s.sigma_counts - c.sigma) <= 0.1 * c.sigma, qPrintable(got));
            // The peak-to-peak of a normal noise over thousands of rows: some 7 to 11 σ.
            if (c.sigma > 0)
                QVERIFY2(s.pp_counts <= 12 * c.sigma, qPrintable(got));
            QVERIFY2(std::abs(s.trend_counts_per_s - c.trend) <=
                         std::max(0.02 * std::abs(c.trend), 0.5),
                     qPrintable(got));
        }
        if (c.reason.isEmpty())
            QVERIFY2(r.no_segment_reason.isEmpty(), qPrintable(got));
        else
            QVERIFY2(r.no_segment_reason.contains(c.reason), qPrintable(got));
    }

    void through_the_recorder_data()
    {
        QTest::addColumn<QStringList>("sim");
        QTest::addColumn<int>("samples");
        QTest::addColumn<QString>("kinds"); // of the segments, in order
        QTest::addColumn<double>("sigma");  // a standstill's, counts; -1: none
        // At --time-scale X the simulator sends its 5,000 lines a second of real time over X
        // seconds of device time.
        QTest::addRow("1 rpm for 130 s")
            << QStringList{"--rpm", "1", "--angle-noise", "2", "--time-scale", "20"} << 32500
            << QStringLiteral("C") << -1.0;
        QTest::addRow("a creep of 0.002 rpm for 20 s")
            << QStringList{"--rpm", "0.002", "--angle-noise", "2", "--time-scale", "10"} << 10000
            << QStringLiteral("S") << std::sqrt(4 + 1.0 / 12);
        QTest::addRow("5 rpm for 30 s, a drive ripple of 0.2 rpm")
            << QStringList{"--rpm",         "5", "--drive-ripple", "1:0.2",
                           "--angle-noise", "2", "--time-scale",   "10"}
            << 15000 << QStringLiteral("C") << -1.0;
    }

    void through_the_recorder()
    {
        QFETCH(QStringList, sim);
        QFETCH(int, samples);
        QFETCH(QString, kinds);
        QFETCH(double, sigma);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString csv = dir.filePath(QStringLiteral("run.csv"));
        SimProcess device;
        QVERIFY(device.start(QStringList{"--rate", "5000"} + sim));
        QProcess cap;
        cap.start(QStringLiteral(ENCODER_CAPTURE_PATH),
                  {device.path(), "--samples", QString::number(samples), "-o", csv});
        QVERIFY(cap.waitForFinished(120000));
        QVERIFY2(cap.exitCode() == 0, cap.readAllStandardError().constData());
        const QString out = dir.filePath(QStringLiteral("run.report"));
        QProcess rep;
        rep.start(QStringLiteral(ENCODER_REPORT_PATH), {csv, "-o", out});
        QVERIFY(rep.waitForFinished(120000));
        QVERIFY2(rep.exitCode() == 0, rep.readAllStandardError().constData());
        QFile file(QDir(out).filePath(QStringLiteral("report.json")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
        const QString listing =
            QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
        QVERIFY2(json[QLatin1String("rows")].toDouble() == samples, qPrintable(listing));

        QString got;
        QList<QPair<qint64, qint64>> spans;
        const auto take = [&](const char *key, QChar kind) {
            for (const QJsonValue &v : json[QLatin1String(key)].toArray()) {
                got += kind;
                spans << qMakePair(qint64(v[QLatin1String("from_row")].toDouble()),
                                   qint64(v[QLatin1String("to_row")].toDouble()));
            }
        };
        take("standstill", QLatin1Char('S'));
        take("constant_speed", QLatin1Char('C'));
        QVERIFY2(got == kinds, qPrintable(listing));
        // One segment over the whole run: at most a block (0.1 s of device time) short of each
        // end.
        const qint64 block = samples / 100;
        QVERIFY2(spans.size() == 1 && spans[0].first <= block &&
                     spans[0].second >= samples - 1 - block,
                 qPrintable(listing));
        for (const QJsonValue &v : json[QLatin1String("standstill")].toArray())
            QVERIFY2(std::abs(v[QLatin1String("sigma_counts")].toDouble() - sigma) <= 0.1 * sigma,
                     qPrintable(listing));
    }

    void a_drift_ends_a_segment()
    {
        // 600 to 660 rpm over 10 s: no turn differs from the one before by 2 %, but a segment
        // ends once its last turn's mean speed is 2 % from its own, so none spans more than
        // 4 % of the speed, 4 s of this ramp.
        Rows r;
        double rpm = 600;
        Rotor rotor(2);
        for (int i = 0; i < 100; ++i, rpm += 0.6)
            rotor.run(r, 0.1, rpm);
        const Report rep = analyse(r);
        QVERIFY2(rep.constant_speed.size() >= 2, qPrintable(listing(rep)));
        for (const ConstantSpeed &c : rep.constant_speed)
            QVERIFY2(c.to_row - c.from_row < rows_of(4.5), qPrintable(listing(rep)));
    }
};

QTEST_GUILESS_MAIN(TestTruthSegments)
#include "tst_truth_segments.moc"
