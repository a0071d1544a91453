// The report's page and pictures, written from a Report built here: every picture drawn, written
// and embedded, the page well-formed and self-contained, hostile text escaped, the tables showing
// the figures they name, and the page loading its pictures in a real browser.

#include "capture/capture_format.h"
#include "headless_chromium.h"
#include "report/page_parts.h"
#include "report/report_cli.h"
#include "report/report_page.h"
#include "report/speed_table.h"
#include "report_fixture.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <qcustomplot.h>

#include <cmath>
#include <random>
#include <unistd.h>

using namespace report;

namespace
{

// Builds one planted glitch. The times come from the row at a nominal 35 rows per ms, with the
// millisecond clock starting at 1000: row 102000 gets t_ms 1000 + 2914 = 3914, by integer
// division, and t_s 2.914286. Without a picture the neighbourhood stays empty, and the tests
// expect no picture for such a glitch.
Glitch glitch(qint64 row, GlitchKind kind, const QString &detail, bool with_picture)
{
    Glitch g;
    g.row = row;
    g.t_ms = 1000 + row / 35;
    g.t_s = double(row) / 35000.0;
    g.kind = kind;
    g.detail = detail;
    if (with_picture) {
        // ±20 ms at 35 samples per ms: a ramp with a slow ripple, one step out of line at the
        // centre.
        for (int i = 0; i <= 1400; ++i) {
            // Sample 700 falls on the glitch's own row; the 1401 samples run from 700 rows before
            // it to 700 after.
            g.around.t_s.push_back(double(row - 700 + i) / 35000.0);
            g.around.angle_cnt.push_back(i * 300.0 + 40 * std::sin(i * 0.01) +
                                         (i == 700 ? 5000.0 : 0.0));
            // The speed steps out for the Speed kind alone, but each kind gets a speed curve,
            // since hues_of() asks for blue pixels in each glitch picture.
            g.around.rpm.push_back(1000.0 + 2 * std::sin(i * 0.01) +
                                   (i == 700 && kind == GlitchKind::Speed ? 80.0 : 0.0));
        }
        // An index into the neighbourhood's vectors, not a row of the capture. It has to stay on
        // the sample that carries the step above.
        g.around.centre = 700;
    }
    return g;
}

// A report with one of everything the page shows, and values each table is checked against.
Report full_report(int glitches = 4)
{
    Report r;
    r.source = QStringLiteral("/captures/bench run.csv");
    r.rows = 1234567;
    r.rate_hz = 35001.25;
    // The number of samples the rate was counted over. Set to 0, as a later test does, it makes
    // the page withhold the rate although rate_hz is still filled in.
    r.rate_samples = 1200000;
    // 3600 + 120 + 3.5 seconds, which the page is expected to round to "1 h 2 min 4 s".
    r.duration_s = 3723.5;
    // The total is kept apart from the list, here and for restarts, gaps and glitches, because a
    // list may hold just the first of many. A test that changes one has to change the other with
    // it.
    r.malformed_count = 2;
    r.malformed = {{17, QStringLiteral("7 fields, 9 expected")},
                   {90, QStringLiteral("angle_raw is not a number")}};
    // The fields are in the order row, 12, time, while the page's table puts the time second. The
    // time is the row over 35000: 400000 / 35000 = 11.428571.
    r.restarts = {{400000, 12, 11.428571}};
    r.restart_count = 1;
    r.gaps = {{800000, 23456, 4.5, 22.857143, 157}};
    r.gap_count = 1;
    r.glitch_count = glitches;
    // The kinds cycle through the values 0, 1 and 2, so the third glitch, at row 102000, is the
    // one the table test expects to read "speed". Pictures are numbered by place in this list, so
    // the second glitch leaves a hole at glitch-02.png.
    for (int i = 0; i < glitches; ++i)
        r.glitches.push_back(glitch(100000 + 1000 * i, GlitchKind(i % 3),
                                    QStringLiteral("turns 5 \u2192 7 without a wrap"),
                                    i != 1)); // the second has no neighbourhood
    Standstill s;
    s.from_row = 0;
    s.to_row = 70000;
    s.from_s = 0;
    s.to_s = 2;
    // Ten fewer than the rows spanned, so a table that showed the span in place of the samples
    // would be caught. The histogram's bins below add up to this same 69990.
    s.samples = 69990;
    s.sigma_counts = 0.85;
    s.pp_counts = 6;
    s.sigma_arcsec = 1.0506;
    s.pp_arcsec = 7.42;
    s.effective_bits = 17.68;
    s.trend_counts_per_s = 0.4;
    // With a first edge of -3.5 and a width of 1, each bin is centred on a whole count: the
    // fourth, from -0.5 to 0.5, holds the 30000 samples nearest the trend.
    s.histogram.first_edge = -3.5;
    s.histogram.bin_width = 1;
    s.histogram.bins = {40, 900, 9000, 30000, 20000, 9000, 1000, 50};
    // The second standstill differs from the first in its rows and its σ, which is how the table
    // test tells that each table row reads its own segment.
    r.standstill = {s, s};
    r.standstill[1].from_row = 900000;
    r.standstill[1].to_row = 980000;
    r.standstill[1].sigma_counts = 1.25;

    // Rows 100000 to 300000 at 35000 a second give the times below, and about 5.7 s at 1000 rpm
    // gives the 95 revolutions. Mean speed and angle-derived speed differ from the fourth
    // significant decimal on, so that swapped columns would show.
    ConstantSpeed c;
    c.from_row = 100000;
    c.to_row = 300000;
    c.from_s = 2.857;
    c.to_s = 8.571;
    c.samples = 199000;
    c.revolutions = 95;
    c.rpm_mean = 1000.25;
    c.rpm_sigma = 0.412;
    c.angle_rpm = 1000.2512345;
    // Derived instead of typed in, so it agrees with the other fields: turns per second times
    // counts per turn, over rows per second. Here about 16.67 / 35001.25, or 0.000476 of a turn a
    // row.
    c.angle_counts_per_row = c.angle_rpm / 60 * double(COUNTS_PER_TURN) / r.rate_hz;
    c.noise_arcsec = 1.85;
    c.angle_error_pp_arcsec = 24.6;
    c.systematic_pp_arcsec = 20.5;
    // Speed orders 1 and 3 and the angle error's order 2 stand above their thresholds; the
    // speed's largest, order 16, does not. Sixteen orders, as a segment of few rows a turn
    // resolves.
    for (int k = 1; k <= 16; ++k) {
        const bool speed_found = k == 1 || k == 3;
        // The fields are order, amplitude, phase in degrees, uncertainty, threshold and whether
        // the order was found. The table test goes by the last one: order 3, with amplitude 0.03
        // and the flag set, is expected as "0.030", and order 2, without it, as "< 0.200".
        c.speed_orders.push_back(
            {k, k == 1 ? 0.5 : 0.01 * k, 30.0 * k, speed_found ? 0.0042 : 0.02, 0.2, speed_found});
        // Order 2 has the amplitude of the fitted curve below; the others sit at 0.1, under the
        // threshold of 0.31, and are expected in the table as "< 0.31".
        c.angle_error_orders.push_back(
            {k, k == 2 ? 10.25 : 0.1, k == 2 ? 45.04 : 0.0, k == 2 ? 0.043 : 0.05, 0.31, k == 2});
    }
    // One turn in half-degree steps, 0 to 359.5. The fit swings ±10.25, which is the 20.5 peak to
    // peak given above as the systematic part.
    for (int i = 0; i < 720; ++i) {
        const double deg = i * 0.5;
        const double fit = 10.25 * std::sin(2 * deg * M_PI / 180.0);
        c.error_angle_deg.push_back(deg);
        c.error_fit_arcsec.push_back(fit);
        // A repeatable scatter in place of random noise: the remainder runs from 0 to 12, so the
        // offset is a whole number from -6 to 6 times 0.3, at most 1.8. For i = 1 the remainder is
        // 2 and the offset -1.2.
        c.error_arcsec.push_back(fit + ((i * 7919) % 13 - 6) * 0.3);
    }
    r.constant_speed = {c};
    r.rules =
        QStringList{QStringLiteral("standstill: at least 1 s with the speed within \u00b12 rpm"),
                    QStringLiteral("constant speed: at least 1 s and 2 revolutions")};
    // The speed band is near rest for the first 100 points, up to about 737 s, and round 1000 rpm
    // after that. The last point is at 499 × 7.447 = 3716 s, which sets the time axis the restart
    // test relies on.
    for (int i = 0; i < 500; ++i) {
        r.overview.t_s.push_back(i * 7.447);
        r.overview.rpm_min.push_back(i < 100 ? -1 : 995);
        r.overview.rpm_max.push_back(i < 100 ? 1 : 1005);
    }
    return r;
}

// The report with `n` segments of each kind, copies of its first.
Report with_segments(Report r, int n)
{
    // Segments already there are kept and the copies are appended after them, so the second
    // standstill keeps its own figures. The report must hold at least one segment of each kind, as
    // front() needs an element.
    r.standstill.resize(size_t(n), r.standstill.front());
    r.constant_speed.resize(size_t(n), r.constant_speed.front());
    return r;
}

// What a written report leaves in its folder, held in memory so it can be checked after the folder
// is gone.
struct Written {
    QString html;
    QMap<QString, QByteArray> pngs; // file name → bytes
};

// Writes the report and reads the result back from disk, so the tests see the files a user would.
// A failure ends the whole program through qFatal, because QVERIFY returns without a value and
// cannot be used in a function that returns one. Nothing returned refers to the folder, so a
// temporary one may be removed straight after.
Written write(const Report &r, const QString &dir)
{
    QString error;
    if (!write_report_page(r, dir, &error))
        qFatal("write_report_page: %s", qPrintable(error));
    Written w;
    QFile page(QDir(dir).filePath(QStringLiteral("index.html")));
    if (!page.open(QIODevice::ReadOnly))
        qFatal("no index.html");
    w.html = QString::fromUtf8(page.readAll());
    for (const QString &name : QDir(dir).entryList({QStringLiteral("*.png")}, QDir::Files)) {
        QFile f(QDir(dir).filePath(name));
        f.open(QIODevice::ReadOnly);
        w.pngs.insert(name, f.readAll());
    }
    return w;
}

// Pixels of the picture in a hue of the page's palette (what the data is drawn in; axes, grid
// and text are black and grey): blue the speed, green the angle, red a fit or a marked row.
constexpr int BLUE = 212, GREEN = 123, RED = 0;

// Counts the pixels within 12 degrees of a hue on the colour circle. It tells whether data of that
// colour was drawn at all, not whether it was drawn in the right place.
int pixels_of_hue(const QImage &image, int hue)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c(image.pixel(x, y));
            const int d = std::abs(c.hsvHue() - hue);
            // Hue wraps at 360, so the shorter way round counts: a hue of 355 is 5 from RED, not
            // 355. The saturation limit drops greys and pale blended edges, and the test for a hue
            // of at least 0 drops Qt's -1 for a colour without hue, which would otherwise lie 1
            // away from RED.
            if (c.hsvSaturation() > 90 && c.hsvHue() >= 0 && std::min(d, 360 - d) <= 12)
                ++n;
        }
    return n;
}

// The hues each picture's data is drawn in, each with the fewest pixels it takes: more than a
// legend's sample of a line, for the curves; the fixture's small bars, a glitch's hairlines
// and the circle marking its row take fewer.
QList<QPair<int, int>> hues_of(const QString &file)
{
    if (file.startsWith(QLatin1String("glitch")))
        return {{GREEN, 400}, {BLUE, 400}, {RED, 100}};
    // This has to be tested before "angle-error", which is a beginning of the same names and would
    // ask for a red fit and more green pixels.
    if (file.startsWith(QLatin1String("angle-error-orders")))
        return {{GREEN, 500}};
    if (file.startsWith(QLatin1String("angle-error")))
        return {{GREEN, 1500}, {RED, 1500}};
    if (file.startsWith(QLatin1String("speed-spectrum")))
        return {{BLUE, 500}};
    // Names that match no case above, such as overview.png and standstill-1.png, are expected in
    // blue.
    return {{BLUE, 1500}};
}

// The page read as XML: every element, attribute and text, or the parser's complaint.
struct Parsed {
    // Empty when the page was read to its end as well-formed XML. Otherwise the other members hold
    // what came before the error.
    QString error;
    QStringList elements;
    QList<QPair<QString, QString>> attributes; // name, value
    QStringList ids;
    QString text;
    // Gives the value from the first element in the page that carries the attribute, whichever
    // element that is, and an empty string if there is none.
    QString html_attribute(const QString &name) const
    {
        for (const auto &a : attributes)
            if (a.first == name)
                return a.second;
        return {};
    }
};

// Walks the page once and gathers the parts the tests ask about. The reader reports its end on an
// error too, so the loop stops at the first one. Text is collected unescaped, with &lt; back as <,
// which lets a test look for the report's text just as it was given. Neighbouring pieces are
// joined without a separator, and the contents of script and style elements are included.
Parsed parse(const QString &html)
{
    Parsed p;
    QXmlStreamReader xml(html);
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            p.elements << xml.name().toString();
            for (const QXmlStreamAttribute &a : xml.attributes()) {
                p.attributes.append({a.name().toString(), a.value().toString()});
                if (a.name() == QLatin1String("id"))
                    p.ids << a.value().toString();
            }
        } else if (xml.isCharacters()) {
            p.text += xml.text();
        }
    }
    if (xml.hasError())
        p.error = QStringLiteral("line %1: %2").arg(xml.lineNumber()).arg(xml.errorString());
    return p;
}

// The text of each cell of each body row of the table with this id.
QList<QStringList> table_rows(const QString &html, const QString &id)
{
    QList<QStringList> rows;
    QXmlStreamReader xml(html);
    // Two flags follow the position: inside is set by the start tag of the wanted table and
    // in_body by its tbody, so header rows in a thead are passed over. Both fall at the table's
    // end. An id that is not on the page gives an empty list.
    bool inside = false, in_body = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("table"))
            inside = xml.attributes().value(QLatin1String("id")) == id;
        if (!inside)
            continue;
        // A cell is read through to its end tag in one call, taking in the text of child elements
        // such as a link; without that option a child element would be an error. Both td and th
        // count, so a row headed by a th keeps its first column.
        if (xml.isStartElement() && xml.name() == QLatin1String("tbody"))
            in_body = true;
        else if (xml.isEndElement() && xml.name() == QLatin1String("table"))
            inside = in_body = false;
        else if (in_body && xml.isStartElement() && xml.name() == QLatin1String("tr"))
            rows.append(QStringList());
        else if (in_body && xml.isStartElement() &&
                 (xml.name() == QLatin1String("td") || xml.name() == QLatin1String("th")))
            rows.last() << xml.readElementText(QXmlStreamReader::IncludeChildElements);
    }
    return rows;
}

// A capture as encoder_capture writes it: 2 s at rest with a few counts of noise, then 5 s at
// 600 rpm with an angle error of order 2, one row's angle 3000 counts out of line.
QByteArray bench_capture(qint64 *rows, qint64 *glitch_row)
{
    // Four rows a millisecond, which is why the rows at rest below take i / 4 as their time.
    constexpr double RATE = 4000;
    fixture::Rows r;
    // Thirteen offsets that add up to zero, so the noise at rest has no bias and is the same on
    // each run.
    const std::vector<int> jitter{0, 2, -1, 1, -2, 0, 1, -1, 2, -2, 1, 0, -1};
    for (int i = 0; i < int(2 * RATE); ++i)
        r.add(i / 4, 500000 + jitter[size_t(i) % jitter.size()], 0);
    // The turning part carries on from the position and time where the rest ended. The error term
    // goes through two periods in a turn, which makes it order 2. The glitch is placed at row 8000
    // + 10000 = 18000, in the middle of the turning, with 2.5 s of rotation on either side.
    fixture::rotate(r, RATE, 600, 5, 2000, 500000,
                    [](double th) { return 16.0 * std::sin(2 * th); });
    *glitch_row = qint64(2 * RATE + 2.5 * RATE);
    QByteArray csv(CAPTURE_CSV_HEADER);
    for (size_t i = 0; i < r.size(); ++i) {
        SampleFields f;
        f.t_ms = r.t[i];
        // The shift is added to the whole position before it is split, so turns and angle still
        // agree if those 3000 counts cross a turn. One row alone moves: the angle steps out and
        // straight back.
        const qint64 position = r.position(i) + (qint64(i) == *glitch_row ? 3000 : 0);
        f.turns = fixture::floor_div(position, fixture::TURN);
        // Taken from the turns just stored, so that turns × TURN + angle_raw gives back the
        // position exactly.
        f.angle_raw = position - f.turns * fixture::TURN;
        f.speed_raw = r.speed[i];
        append_capture_row(csv, f, r.t[0]);
    }
    *rows = qint64(r.size());
    return csv;
}

// The outcome of one run of the program. The code stays -1 if it did not start, ran out of time or
// crashed, so a test that expects a real exit code fails in each of those cases.
struct Run {
    int code = -1;
    QByteArray out, err;
};

// Runs the built program and waits up to four minutes. Output is read once it has finished; after
// a timeout both streams are returned empty.
Run run_report(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral(ENCODER_REPORT_PATH), args);
    Run run;
    if (!p.waitForFinished(240000)) {
        // The second wait lets the killed process go before the QProcess is destroyed, which would
        // otherwise happen with the process still running.
        p.kill();
        p.waitForFinished();
        return run;
    }
    // An exit code means something just after a normal exit, so a crash is turned into -1.
    run.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

} // namespace

// QtTest runs each private slot as a test and pairs a slot with the one of the same name ending in
// _data, which supplies its rows. Helpers therefore stay outside the class, and each QFETCH has to
// match its column in name and type. Tests that write a page use a temporary folder of their own
// and share no state.
class TestReportPage : public QObject
{
    Q_OBJECT

private slots:
    // The page's number format: thousands apart by a narrow no-break space (U+202F), a real minus
    // sign (U+2212) in place of the hyphen, and an en dash for a figure that is not a number. The
    // other tests' expected strings are built on it.
    void format_number_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("text");
        QTest::addRow("small") << 0.85 << 3 << QStringLiteral("0.850");
        QTest::addRow("three digits stay together") << 999.0 << 0 << QStringLiteral("999");
        QTest::addRow("thousands apart") << 1000.0 << 0 << QStringLiteral("1\u202f000");
        QTest::addRow("millions, decimals not grouped")
            << 1234567.891 << 2 << QStringLiteral("1\u202f234\u202f567.89");
        QTest::addRow("a true minus") << -12.5 << 1 << QStringLiteral("\u221212.5");
        QTest::addRow("negative thousands") << -35000.0 << 0 << QStringLiteral("\u221235\u202f000");
        // Plain formatting would give "-0.00" here; the sign must go once the rounded value is
        // zero.
        QTest::addRow("rounds to zero without a sign") << -0.004 << 2 << QStringLiteral("0.00");
        QTest::addRow("not a number") << std::nan("") << 2 << QStringLiteral("\u2013");
    }
    void format_number()
    {
        QFETCH(double, value);
        QFETCH(int, decimals);
        QFETCH(QString, text);
        // The namespace is needed: inside the class the bare name means this test slot.
        QCOMPARE(report::format_number(value, decimals), text);
    }

    // A glitch's picture shows its step on a flat line, whichever way and however fast the
    // encoder turns.
    void angle_less_trend_data()
    {
        QTest::addColumn<double>("counts_per_sample");
        QTest::addColumn<double>("step");
        QTest::addRow("forward at speed") << 500.0 << 2000.0;
        QTest::addRow("backward at speed") << -500.0 << -3000.0;
        QTest::addRow("at rest") << 0.0 << 7.0;
    }
    // Nine samples on a straight ramp with the middle one out of line. For 500 counts a sample and
    // a step of 2000, sample 4 stands at 1,004,000 and must come out as 2000, with 0 for the other
    // eight.
    void angle_less_trend()
    {
        QFETCH(double, counts_per_sample);
        QFETCH(double, step);
        Neighbourhood n;
        for (int i = 0; i < 9; ++i) {
            n.t_s.push_back(10.0 + i / 35000.0);
            n.angle_cnt.push_back(1e6 + i * counts_per_sample + (i == 4 ? step : 0.0));
        }
        n.centre = 4;
        const std::vector<double> shown = report::angle_less_trend(n);
        QCOMPARE(int(shown.size()), 9);
        // The near-zero tolerance rules out a trend that the step itself pulls along. A
        // least-squares line through all nine would rise by 2000 / 9, about 222, and show the flat
        // samples at -222.
        for (int i = 0; i < 9; ++i)
            QVERIFY2(std::abs(shown[size_t(i)] - (i == 4 ? step : 0.0)) < 1e-6,
                     qPrintable(QStringLiteral("sample %1: %2").arg(i).arg(shown[size_t(i)])));

        // A single sample has no slope to take off, and its angle is expected back unchanged.
        Neighbourhood one;
        one.t_s = {1.0};
        one.angle_cnt = {42.0};
        QCOMPARE(report::angle_less_trend(one), std::vector<double>{42.0});
    }

    // Each picture the report calls for is written as a PNG of its size, shows data, and is
    // embedded in the page byte for byte; the page embeds nothing else.
    void pictures_data()
    {
        QTest::addColumn<int>("glitches");
        QTest::addColumn<bool>("empty");
        QTest::addColumn<int>("segments"); // of each kind; 0: the fixture's own
        QTest::addColumn<QStringList>("files");
        // The fixture's own pictures: the overview, one histogram for each of its two standstills,
        // and three pictures for its one constant-speed segment.
        const QStringList segments{
            QStringLiteral("overview.png"),      QStringLiteral("standstill-1.png"),
            QStringLiteral("standstill-2.png"),  QStringLiteral("speed-spectrum-1.png"),
            QStringLiteral("angle-error-1.png"), QStringLiteral("angle-error-orders-1.png")};
        // The second glitch has no neighbourhood, so 02 is skipped and the later ones keep their
        // numbers.
        const QStringList glitch_files{QStringLiteral("glitch-01.png"),
                                       QStringLiteral("glitch-03.png"),
                                       QStringLiteral("glitch-04.png")};
        QTest::addRow("every kind, a glitch without its neighbourhood")
            << 4 << false << 0 << segments + glitch_files;
        // The expected names follow PICTURED_SEGMENTS, while the row asks for 12 segments of each
        // kind, so the constant has to stay below 12 for this row to test the limit.
        QStringList first10{QStringLiteral("overview.png")};
        for (int i = 1; i <= int(PICTURED_SEGMENTS); ++i)
            first10 << QStringLiteral("standstill-%1.png").arg(i)
                    << QStringLiteral("speed-spectrum-%1.png").arg(i)
                    << QStringLiteral("angle-error-%1.png").arg(i)
                    << QStringLiteral("angle-error-orders-%1.png").arg(i);
        // Twelve segments with orders make the speed-by-speed table and its picture too.
        QTest::addRow("the first segments pictured of 12 of each kind")
            << 4 << false << 12
            << first10 + glitch_files + QStringList{QLatin1String(SPEED_PICTURE)};
        // The limit counts pictures, not glitches: number 2 has none, so number 21 is drawn and
        // there are still 20 files. Numbers are padded to two digits.
        QStringList first20 = segments;
        for (int i = 1; i <= 21; ++i)
            if (i != 2)
                first20 << QStringLiteral("glitch-%1.png").arg(i, 2, 10, QLatin1Char('0'));
        QTest::addRow("the first 20 pictured of 30") << 30 << false << 0 << first20;
        // A report left at its defaults still gets a page, but not a single picture, not even the
        // overview.
        QTest::addRow("a capture with no valid row") << 0 << true << 0 << QStringList();
    }
    void pictures()
    {
        QFETCH(int, glitches);
        QFETCH(bool, empty);
        QFETCH(int, segments);
        QFETCH(QStringList, files);
        QTemporaryDir dir;
        Report r = empty ? Report() : full_report(glitches);
        if (segments > 0)
            r = with_segments(r, segments);
        const Written w = write(r, dir.path());

        QStringList written = w.pngs.keys();
        // The expected list is put together by kind, not by name, so both sides are sorted before
        // they are compared.
        std::sort(written.begin(), written.end());
        std::sort(files.begin(), files.end());
        QCOMPARE(written, files);
        for (auto it = w.pngs.begin(); it != w.pngs.end(); ++it) {
            const QString &name = it.key();
            QVERIFY2(!it.value().isEmpty(), qPrintable(name));
            const QImage image = QImage::fromData(it.value(), "PNG");
            // The expected height follows from the file name, with "glitch" tested first and then
            // the spectra and order charts; any other name has the common height.
            const int height =
                name.startsWith(QLatin1String("glitch")) ? GLITCH_PICTURE_HEIGHT
                : name.contains(QLatin1String("spectrum")) || name.contains(QLatin1String("orders"))
                    ? ORDERS_PICTURE_HEIGHT
                    : PICTURE_HEIGHT;
            QCOMPARE(image.size(), picture_pixels(height));
            for (const auto &hue : hues_of(name)) {
                const int drawn = pixels_of_hue(image, hue.first);
                QVERIFY2(drawn > hue.second, qPrintable(QStringLiteral("%1: %2 pixels of hue %3")
                                                            .arg(name)
                                                            .arg(drawn)
                                                            .arg(hue.first)));
            }
            const QString uri = QStringLiteral("data:image/png;base64,") +
                                QString::fromLatin1(it.value().toBase64());
            // Encoding the file again and finding it exactly once shows that the file and the
            // embedded copy are the same bytes. The count of embedded images below then rules out
            // extra ones.
            QVERIFY2(w.html.count(uri) == 1, qPrintable(name + QStringLiteral(" not embedded")));
        }
        QCOMPARE(w.html.count(QStringLiteral("data:image/png;base64,")), files.size());
        // The page states its number of pictures in this attribute, also when it is 0: a missing
        // attribute would read as an empty string and fail against "0".
        QCOMPARE(parse(w.html).html_attribute(QStringLiteral("data-pictures")),
                 QString::number(files.size()));
    }

    // A picture's colours each become the palette's nearest exactly as Qt's own conversion
    // picks it, which is far slower: runs of a colour, every colour at random, translucent
    // pixels, and an image of another format.
    void palette_as_qt_picks_it_data()
    {
        QTest::addColumn<QImage>("image");
        // A fixed seed, so that a pixel reported as wrong can be met again on the next run.
        std::mt19937 gen(11);
        std::uniform_int_distribution<uint> any(0, 0xffffffu), alpha(0, 255);
        QImage random(301, 203, QImage::Format_RGB32);
        for (int y = 0; y < random.height(); ++y)
            for (int x = 0; x < random.width(); ++x)
                random.setPixel(x, y, 0xff000000u | any(gen));
        QTest::addRow("every pixel a colour at random") << random;
        QImage runs(640, 120, QImage::Format_RGB32);
        runs.fill(Qt::white);
        {
            QPainter p(&runs);
            p.setRenderHint(QPainter::Antialiasing);
            // Antialiasing blends each pen colour with the white and with lines already drawn,
            // giving many shades between long runs of plain white. The inner block ends the
            // painter before the image is copied into its row.
            for (int i = 0; i < 40; ++i) {
                p.setPen(QPen(QColor::fromRgb(any(gen)), 1 + i % 4));
                p.drawLine(QPointF(i * 16.3, 0), QPointF(640 - i * 9.7, 120));
            }
        }
        QTest::addRow("lines drawn on white") << runs;
        QImage translucent(97, 61, QImage::Format_ARGB32);
        for (int y = 0; y < translucent.height(); ++y)
            for (int x = 0; x < translucent.width(); ++x)
                translucent.setPixel(x, y, (alpha(gen) << 24) | any(gen));
        QTest::addRow("translucent pixels") << translucent;
        QTest::addRow("another format") << random.convertToFormat(QImage::Format_RGB16);
        QTest::addRow("a line of one pixel") << random.copy(5, 5, 1, 1);
    }

    // Qt is handed the colour table our picture came with, so this checks which entry each pixel
    // gets, not how well the table was chosen. Indices are compared rather than colours, so where
    // two entries are equally near, ours has to pick the same one as Qt.
    void palette_as_qt_picks_it()
    {
        QFETCH(QImage, image);
        const QImage ours = report::page::indexed_picture(image);
        QCOMPARE(ours.format(), QImage::Format_Indexed8);
        QCOMPARE(ours.size(), image.size());
        QCOMPARE(ours.colorCount(), 256);
        // The flags ask for no error diffusion. With it a pixel's index would depend on its
        // neighbours and not on its own colour.
        const QImage qt = image.convertToFormat(QImage::Format_Indexed8, ours.colorTable(),
                                                Qt::ThresholdDither | Qt::AvoidDither);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (ours.pixelIndex(x, y) != qt.pixelIndex(x, y))
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 of colour %3: index %4, Qt's %5")
                                         .arg(x)
                                         .arg(y)
                                         .arg(image.pixel(x, y), 8, 16, QLatin1Char('0'))
                                         .arg(ours.pixelIndex(x, y))
                                         .arg(qt.pixelIndex(x, y))));
    }

    // Well-formed as XML (so as HTML too), one page with no outside resource: images are data,
    // links lead to parts of the page itself.
    void page_is_well_formed_and_self_contained()
    {
        QTemporaryDir dir;
        const Written w = write(full_report(), dir.path());
        QVERIFY(w.html.startsWith(QLatin1String("<!DOCTYPE html>")));
        const Parsed p = parse(w.html);
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        QCOMPARE(p.elements.value(0), QStringLiteral("html"));
        QCOMPARE(p.elements.count(QStringLiteral("body")), 1);
        QVERIFY(!p.elements.contains(QStringLiteral("link")));
        QVERIFY(!p.elements.contains(QStringLiteral("iframe")));
        int links = 0;
        // Any src has to be an embedded PNG, which rules out a script or frame loaded from
        // elsewhere. Any href has to be a fragment whose id was found on the page, so a renamed
        // heading or table breaks this test when its link is not renamed too.
        for (const auto &a : p.attributes) {
            if (a.first == QLatin1String("src"))
                QVERIFY2(a.second.startsWith(QLatin1String("data:image/png;base64,")),
                         qPrintable(a.second.left(80)));
            if (a.first == QLatin1String("href")) {
                ++links;
                QVERIFY2(a.second.startsWith(QLatin1Char('#')) && p.ids.contains(a.second.mid(1)),
                         qPrintable(a.second + QStringLiteral(" leads nowhere on the page")));
            }
        }
        // Without this the loop above would pass on a page that had no links at all.
        QVERIFY(links > 0);
        QVERIFY(!w.html.contains(QLatin1String("url(")));
    }

    // Text from the capture (its name, a malformed line's complaint) and from the analysis
    // arrives as text, never as markup.
    void escapes_hostile_text_data()
    {
        QTest::addColumn<int>("where");
        QTest::addColumn<QString>("text");
        // The string closes tags, uses both kinds of quote and an ampersand, and ends in something
        // shaped like a template placeholder, which must come through as written and not be filled
        // in.
        const QString markup = QStringLiteral("<script>alert(\"x\")</script><img src=x "
                                              "onerror='y'> & {{SOURCE}}");
        QTest::addRow("source name") << 0 << markup;
        QTest::addRow("malformed line") << 1 << markup;
        QTest::addRow("glitch detail") << 2 << markup;
        QTest::addRow("rule") << 3 << markup;
        QTest::addRow("control characters in the name")
            << 0 << QStringLiteral("bad\x01name\x1b[2J.csv");
    }
    void escapes_hostile_text()
    {
        QFETCH(int, where);
        QFETCH(QString, text);
        Report r = full_report();
        // The numbers match the "where" column: the source name, a malformed line's complaint, a
        // glitch's detail and, for 3, an added rule.
        switch (where) {
        case 0:
            r.source = text;
            break;
        case 1:
            r.malformed[0].why = text;
            break;
        case 2:
            r.glitches[0].detail = text;
            break;
        default:
            r.rules << text;
        }
        QTemporaryDir dir;
        const Written w = write(r, dir.path());
        const Parsed p = parse(w.html);
        QVERIFY2(p.error.isEmpty(), qPrintable(p.error));
        QString shown = text;
        // XML 1.0 does not allow these control characters even as references, so the page is
        // expected to show the replacement character U+FFFD in their place.
        shown.replace(QChar(0x01), QChar(0xfffd)).replace(QChar(0x1b), QChar(0xfffd));
        QVERIFY2(p.text.contains(shown), qPrintable(shown));
        // The one script is the page's own. With the count of img elements below, equal to the
        // number of pictures, it shows that the hostile text added no element.
        QCOMPARE(p.elements.count(QStringLiteral("script")), 1);
        for (const auto &a : p.attributes)
            QVERIFY2(a.first != QLatin1String("onerror"), "markup from the report's text");
        QCOMPARE(p.elements.count(QStringLiteral("img")), w.pngs.size());
    }

    // Each table shows the figure its column names, in the page's number format, to the
    // decimals its uncertainty leaves (σ of 0.85 over 69,990 samples: ±0.005, three decimals).
    void tables_show_their_figures()
    {
        QTemporaryDir dir;
        const Written w = write(full_report(), dir.path());
        const QList<QStringList> still = table_rows(w.html, QStringLiteral("standstill-table"));
        QCOMPARE(still.size(), 2);
        // Row numbers are expected plain, as in 0–70000, while the sample count is grouped. The
        // decimals differ by column: 1.0506 is shown as 1.051 but 7.42 as 7.4.
        QCOMPARE(still[0],
                 (QStringList{QStringLiteral("1"), QStringLiteral("0\u201370000"),
                              QStringLiteral("0.000\u20132.000 s"), QStringLiteral("69\u202f990"),
                              QStringLiteral("0.850"), QStringLiteral("1.051"),
                              QStringLiteral("6.0"), QStringLiteral("7.4"),
                              QStringLiteral("17.680"), QStringLiteral("0.400")}));
        QCOMPARE(still[1].value(4), QStringLiteral("1.250"));

        const QList<QStringList> speed = table_rows(w.html, QStringLiteral("constant-speed-table"));
        QCOMPARE(speed.size(), 1);
        // The speed from the angle, 1000.2512, stands before the mean of the speed column,
        // 1000.2500. The systematic 20.50 likewise comes before the full angle error of 24.6.
        QCOMPARE(speed[0],
                 (QStringList{QStringLiteral("1"), QStringLiteral("100000\u2013300000"),
                              QStringLiteral("2.857\u20138.571 s"), QStringLiteral("199\u202f000"),
                              QStringLiteral("95.0"), QStringLiteral("1\u202f000.2512"),
                              QStringLiteral("1\u202f000.2500"), QStringLiteral("0.4120"),
                              QStringLiteral("20.50"), QStringLiteral("24.6")}));
        // The orders detected in either spectrum, each with its uncertainty and phase; an order
        // below its threshold as "< threshold".
        const QList<QStringList> orders = table_rows(w.html, QStringLiteral("orders-1"));
        // Orders 1 and 3 come from the speed and 2 from the angle error; 4 to 16 were found in
        // neither and have no row. Phases lose decimals as the uncertainty grows against the
        // amplitude: 0.043 of 10.25 leaves 45.04, 0.0042 of 0.5 leaves 30.0, and 0.0042 of 0.03
        // leaves 90.
        QCOMPARE(
            orders,
            (QList<QStringList>{
                {QStringLiteral("1"), QStringLiteral("< 0.31"), QString(), QString(),
                 QStringLiteral("0.500"), QStringLiteral("\u00b1 0.004"), QStringLiteral("30.0")},
                {QStringLiteral("2"), QStringLiteral("10.25"), QStringLiteral("\u00b1 0.04"),
                 QStringLiteral("45.04"), QStringLiteral("< 0.200"), QString(), QString()},
                {QStringLiteral("3"), QStringLiteral("< 0.31"), QString(), QString(),
                 QStringLiteral("0.030"), QStringLiteral("\u00b1 0.004"), QStringLiteral("90")}}));

        const QList<QStringList> glitches = table_rows(w.html, QStringLiteral("glitch-table"));
        QCOMPARE(glitches.size(), 4);
        // The third glitch, planted at 100000 + 2 × 1000. Its millisecond time is worked out with
        // the same integer division as in glitch(), giving 3914, ungrouped.
        QCOMPARE(
            glitches[2].mid(0, 6),
            (QStringList{QStringLiteral("3"), QStringLiteral("102000"), QStringLiteral("2.914286"),
                         QString::number(1000 + 102000 / 35), QStringLiteral("speed"),
                         QStringLiteral("turns 5 \u2192 7 without a wrap")}));
        QCOMPARE(glitches[1].value(6), QString()); // no neighbourhood, no picture
        QCOMPARE(glitches[0].value(6), QStringLiteral("picture"));

        QCOMPARE(table_rows(w.html, QStringLiteral("gap-table")),
                 (QList<QStringList>{{QStringLiteral("800000"), QStringLiteral("22.857143"),
                                      QStringLiteral("23456"), QStringLiteral("4.5"),
                                      QStringLiteral("157")}}));
        QCOMPARE(table_rows(w.html, QStringLiteral("restart-table")),
                 (QList<QStringList>{{QStringLiteral("400000"), QStringLiteral("11.428571"),
                                      QStringLiteral("12")}}));
        QCOMPARE(table_rows(w.html, QStringLiteral("malformed-table")).value(1),
                 (QStringList{QStringLiteral("90"), QStringLiteral("angle_raw is not a number")}));
        const Parsed p = parse(w.html);
        QVERIFY(p.text.contains(QStringLiteral("Found: 4 glitches, 1 restart, 1 gap, 2 malformed "
                                               "rows.")));
        QVERIFY(p.text.contains(QStringLiteral("1 h 2 min 4 s")));
        QVERIFY(p.text.contains(full_report().rules.first()));
    }

    // The line above the headline figures: clean only when nothing at all was found.
    void verdict_data()
    {
        QTest::addColumn<int>("glitches");
        QTest::addColumn<bool>("gap");
        QTest::addColumn<int>("malformed");
        QTest::addColumn<QString>("verdict");
        QTest::addRow("clean") << 0 << false << 0
                               << QStringLiteral(
                                      "Clean: no glitch, restart, gap or malformed row.");
        QTest::addRow("a gap only") << 0 << true << 0 << QStringLiteral("Found: 1 gap.");
        QTest::addRow("malformed rows only")
            << 0 << false << 2 << QStringLiteral("Found: 2 malformed rows.");
        QTest::addRow("one glitch") << 1 << false << 0 << QStringLiteral("Found: 1 glitch.");
    }
    void verdict()
    {
        QFETCH(int, glitches);
        QFETCH(bool, gap);
        QFETCH(int, malformed);
        QFETCH(QString, verdict);
        Report r = full_report(glitches);
        // Lists and their counts are changed together, since the page takes the two as separate
        // facts. The fixture's restart is dropped for each row, so none of the expected verdicts
        // mentions one.
        r.restarts.clear();
        r.restart_count = 0;
        if (!gap) {
            r.gaps.clear();
            r.gap_count = 0;
        }
        // The fixture holds two malformed rows, so this keeps both or drops both.
        r.malformed.resize(size_t(malformed));
        r.malformed_count = malformed;
        QTemporaryDir dir;
        const Parsed p = parse(write(r, dir.path()).html);
        QVERIFY2(p.text.contains(verdict), qPrintable(p.text.left(300)));
        // The page must give one verdict, so neither word with its colon may turn up anywhere else
        // in its text.
        QCOMPARE(p.text.count(QStringLiteral("Found:")) + p.text.count(QStringLiteral("Clean:")),
                 1);
    }

    // A restart is a line on the overview where it falls: red, as the overview draws nothing
    // else, and moving with the restart's time.
    void overview_marks_restarts()
    {
        // Draws the overview with one restart, or none for a negative time, and returns the number
        // of red pixels and their mean column, -1 if there are none. Glitches and gaps are left
        // out so that the restart is the one event that could be marked. If the picture were
        // missing the count would be 0, and the check for more than 200 below would fail.
        auto red_columns = [](double restart_s) {
            Report r = full_report(0);
            r.gaps.clear();
            r.restarts.clear();
            if (restart_s >= 0)
                r.restarts.push_back({250000, 0, restart_s});
            QTemporaryDir dir;
            const QImage image =
                QImage::fromData(write(r, dir.path()).pngs.value(QStringLiteral("overview.png")));
            double sum = 0;
            int n = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c(image.pixel(x, y));
                    const int d = std::abs(c.hsvHue() - RED);
                    if (c.hsvSaturation() > 90 && c.hsvHue() >= 0 && std::min(d, 360 - d) <= 12) {
                        sum += x;
                        ++n;
                    }
                }
            return std::make_pair(n, n > 0 ? sum / n : -1.0);
        };
        const auto none = red_columns(-1);
        QCOMPARE(none.first, 0);
        // The fixture's overview runs from 0 to 3,716 s.
        const auto early = red_columns(900);
        const auto late = red_columns(2800);
        QVERIFY2(early.first > 200 && late.first > 200,
                 qPrintable(QStringLiteral("%1, %2").arg(early.first).arg(late.first)));
        // The restarts lie at 900 / 3716, about 24 %, and 2800 / 3716, about 75 %, of the time
        // axis, half an axis apart. Asking for 0.3 of the full picture leaves room for the margins
        // beside the plot.
        const int width = picture_pixels(PICTURE_HEIGHT).width();
        QVERIFY2(late.second - early.second > 0.3 * width,
                 qPrintable(QStringLiteral("%1 → %2").arg(early.second).arg(late.second)));
    }

    // A standstill's histogram is of the angle about its trend, as its figures are.
    void histogram_is_about_the_trend()
    {
        // The plot is built directly, without writing a page, so its axis labels can be read as
        // text. Both the bottom and the top axis must name the trend.
        QCustomPlot plot;
        page::histogram_plot(plot, full_report().standstill[0], 1);
        for (const QCPAxis *axis : {plot.xAxis, plot.xAxis2}) {
            QVERIFY2(axis->label().contains(QStringLiteral("less its trend")),
                     qPrintable(axis->label()));
            QVERIFY2(!axis->label().contains(QStringLiteral("mean")), qPrintable(axis->label()));
        }
    }

    // Past the pictured segments each is still in the tables, its orders with it, and the page
    // says which are pictured and where every segment's figures are.
    void segments_past_the_pictured_are_listed()
    {
        // Two past the limit. The sentences checked below spell out 10 and 12, so a change to
        // PICTURED_SEGMENTS needs new text here too.
        const int n = int(PICTURED_SEGMENTS) + 2;
        QTemporaryDir dir;
        const Written w = write(with_segments(full_report(), n), dir.path());
        QCOMPARE(table_rows(w.html, QStringLiteral("standstill-table")).size(), n);
        QCOMPARE(table_rows(w.html, QStringLiteral("constant-speed-table")).size(), n);
        // The last segment, which has no pictures, still has its own orders table with the three
        // orders found in the fixture.
        QCOMPARE(table_rows(w.html, QStringLiteral("orders-%1").arg(n)).size(), 3);
        const Parsed p = parse(w.html);
        QVERIFY(p.text.contains(QStringLiteral(
            "Only the first 10 of 12 constant-speed segments are pictured here; the rest are in "
            "the tables, and report.json, orders.csv and error-curve.csv hold every segment's "
            "orders and angle error.")));
        QVERIFY(p.text.contains(QStringLiteral("Only the first 10 of 12 standstills are pictured "
                                               "here")));
        // Exactly at the limit nothing is left out, so the notice must not appear.
        QTemporaryDir all;
        const Written pictured = write(with_segments(full_report(), 10), all.path());
        QVERIFY(!pictured.html.contains(QStringLiteral("Only the first")));
    }

    // A figure the capture cannot hold is marked or withheld, not printed as if measured: bits
    // from a σ below a count's rounding, a rate counted over too few samples.
    void marked_where_the_capture_cannot_hold_a_figure()
    {
        // Matches the raw markup, not the parsed text, so a change to the elements round this
        // figure has to be followed here.
        const QRegularExpression rate(QStringLiteral("Sample rate</dt><dd>([^<]*)</dd>"));
        QTemporaryDir plain_dir;
        const Written plain = write(full_report(), plain_dir.path());
        QCOMPARE(rate.match(plain.html).captured(1), QStringLiteral("35\u202f001.25"
                                                                    " Hz"));
        QCOMPARE(table_rows(plain.html, QStringLiteral("standstill-table"))[0].value(8),
                 QStringLiteral("17.680"));

        Report r = full_report();
        // The rate itself stays at 35001.25; the sample count of 0 is what makes the page put a
        // dash in its place.
        r.rate_samples = 0;
        // The 20 bits set here must not be printed; the page gives a lower bound. It agrees with a
        // σ of 1/√12, about 0.289 count, the spread that rounding to whole counts leaves: scaled
        // from the fixture's 17.68 bits at 0.85 counts, 17.68 + log2(0.85 / 0.289) is about 19.2.
        r.standstill[0].sigma_counts = 0.1;
        r.standstill[0].effective_bits = 20;
        QTemporaryDir dir;
        const Written w = write(r, dir.path());
        QCOMPARE(rate.match(w.html).captured(1), QStringLiteral("\u2013"));
        QVERIFY(parse(w.html).text.contains(QStringLiteral("too few rows to count it")));
        QCOMPARE(table_rows(w.html, QStringLiteral("standstill-table"))[0].value(8),
                 QStringLiteral("\u2265 19.2"));
        QVERIFY(parse(w.html).text.contains(QStringLiteral("\u2265 19.2 effective bits")));
    }

    // Three numbers may differ for one kind of finding: how many there were, how many the report
    // holds and how many the page lists. Malformed rows have 100,000, 1,000 and 500 here; glitches
    // have 12,000, 4 and 4. The verdict must use the first, and the notice under a table must give
    // the listed and held numbers against it.
    void a_listing_is_bounded_and_says_so()
    {
        Report r = full_report(0);
        r.malformed_count = 100000;
        r.malformed.clear();
        for (int i = 0; i < 1000; ++i)
            r.malformed.push_back({qint64(i + 2), QStringLiteral("empty line")});
        r.glitches = full_report(4).glitches;
        r.glitch_count = 12000;
        QTemporaryDir dir;
        const Written w = write(r, dir.path());
        QCOMPARE(table_rows(w.html, QStringLiteral("malformed-table")).size(), MAX_LISTED_ROWS);
        QCOMPARE(table_rows(w.html, QStringLiteral("glitch-table")).size(), 4);
        const Parsed p = parse(w.html);
        QVERIFY(p.text.contains(QStringLiteral("Found: 12\u202f000 glitches, 1 restart")));
        QVERIFY(p.text.contains(QStringLiteral("The first 4 of 12\u202f000 glitches are listed "
                                               "here; report.json lists the first 4.")));
        // A tally by kind could be taken just from the glitches held, 4 of 12,000 here, so it must
        // be left out when the list is incomplete.
        QVERIFY2(!p.text.contains(QStringLiteral("(turns ")), "a tally of the listed part");
        QVERIFY(p.text.contains(
            QStringLiteral("The first 500 of 100\u202f000 malformed rows are listed here; "
                           "report.json lists the first 1\u202f000.")));
    }

    // A window given with --from/--to is said so beside the rules, which still list the glitch
    // rules applied within it.
    void a_window_is_named_with_the_rules()
    {
        // The fixture leaves both bounds at their defaults, which the second half of the test
        // expects to be read as no window at all.
        Report r = full_report();
        r.window_from_s = 12;
        r.window_to_s = 20.5;
        QTemporaryDir dir;
        const Parsed p = parse(write(r, dir.path()).html);
        QVERIFY(p.text.contains(QStringLiteral("One window analysed, given with --from/--to: "
                                               "12.000\u201320.500 s of capture time.")));
        QVERIFY(p.text.contains(r.rules.first()));
        QTemporaryDir plain;
        QVERIFY(!parse(write(full_report(), plain.path()).html)
                     .text.contains(QStringLiteral("One window analysed")));
    }

    // The folder asked for is the path of an existing file. That fails for any user, whereas a
    // folder without write permission would not stop root. The error has to name the path.
    void an_unwritable_folder_is_an_error()
    {
        QTemporaryDir dir;
        const QString file = QDir(dir.path()).filePath(QStringLiteral("taken"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QString error;
        QVERIFY(!write_report_page(full_report(), file, &error));
        QVERIFY2(error.contains(file), qPrintable(error));
    }

    // A real browser opens the page from disk, offline, and every picture in it decodes.
    void chromium_shows_every_picture()
    {
        if (chromium().isEmpty())
            QSKIP("chromium is not on PATH (scripts/deps.sh installs it)");
        QTemporaryDir dir;
        const Written w = write(full_report(), dir.path());
        // The browser gets a profile folder of its own, so it neither reads nor changes the
        // user's.
        QTemporaryDir profile;
        const QString url =
            QUrl::fromLocalFile(QDir(dir.path()).filePath(QStringLiteral("index.html"))).toString();
        QString why;
        // The DOM is printed after the page's script has run, so it holds the attribute in which
        // the script reports how many pictures loaded out of how many.
        const QByteArray dom = run_chromium(
            chromium_flags(profile.path()) << QStringLiteral("--dump-dom") << url, &why);
        QVERIFY2(!dom.isEmpty(), qPrintable(why));
        const QRegularExpression loaded(
            QStringLiteral("data-pictures-loaded=\"(\\d+) of (\\d+)\""));
        const auto m = loaded.match(QString::fromUtf8(dom));
        QVERIFY2(m.hasMatch(), dom.left(400).constData());
        QCOMPARE(m.captured(2).toInt(), w.pngs.size());
        QCOMPARE(m.captured(1).toInt(), w.pngs.size());

        // Printed, the page is A4 (595 × 842 points) and more than one sheet.
        const QString pdf = QDir(dir.path()).filePath(QStringLiteral("page.pdf"));
        QTemporaryDir profile2;
        // The returned output is not looked at here; whether printing worked is judged by the PDF
        // being there to open.
        run_chromium(chromium_flags(profile2.path())
                         << QStringLiteral("--no-pdf-header-footer")
                         << (QStringLiteral("--print-to-pdf=") + pdf) << url,
                     &why);
        QFile printed(pdf);
        QVERIFY2(printed.open(QIODevice::ReadOnly), qPrintable(why));
        const QByteArray bytes = printed.readAll();
        // The page size is looked for in the PDF's raw bytes. The text searched for is 15
        // characters long, so the slice starts at the width and is cut at the closing bracket,
        // leaving width and height.
        const int box = bytes.indexOf("/MediaBox [0 0 ");
        QVERIFY2(box >= 0, "no page size in the PDF");
        const QList<QByteArray> size = bytes.mid(box + 15, 40).split(']').value(0).split(' ');
        QCOMPARE(size.size(), 2);
        // A4 is 210 × 297 mm, which at 72 points to 25.4 mm is 595.3 × 841.9. The tolerance allows
        // for the browser's rounding, yet US Letter, 612 × 792, would fail.
        QVERIFY2(std::abs(size[0].toDouble() - 595.3) < 1.5 &&
                     std::abs(size[1].toDouble() - 841.9) < 1.5,
                 qPrintable(QStringLiteral("not printed on A4: ") +
                            QString::fromLatin1(size.join(' '))));
        // The plural matters: a single sheet is "/Type /Page" and does not match. The number of
        // sheets is read from the /Count that must come straight after these 12 characters.
        const int pages = bytes.indexOf("/Type /Pages");
        QVERIFY(pages >= 0);
        const QRegularExpression count(QStringLiteral("^\\s*/Count (\\d+)"));
        const auto counted = count.match(QString::fromLatin1(bytes.mid(pages + 12, 20)));
        QVERIFY(counted.hasMatch());
        QVERIFY(counted.captured(1).toInt() > 1);
    }

    // The program on a capture: report.json, the page and one picture for each figure the
    // JSON holds, every one embedded; no page for a file without a valid row.
    void program_writes_json_page_and_pictures()
    {
        QTemporaryDir dir;
        qint64 rows = 0, glitch_row = 0;
        const QString csv = QDir(dir.path()).filePath(QStringLiteral("bench.csv"));
        {
            // The block closes the file, and so flushes it, before the program is started on it.
            QFile f(csv);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bench_capture(&rows, &glitch_row));
        }
        // With no output folder given, the report is expected beside the capture, in a folder with
        // the capture's base name.
        const Run run = run_report({csv});
        QVERIFY2(run.code == REPORT_EXIT_DONE, run.err.constData());
        const QDir out(QDir(dir.path()).filePath(QStringLiteral("bench.report")));
        QFile json_file(out.filePath(QStringLiteral("report.json")));
        QVERIFY(json_file.open(QIODevice::ReadOnly));
        const QJsonObject json = QJsonDocument::fromJson(json_file.readAll()).object();
        QCOMPARE(qint64(json.value(QStringLiteral("rows")).toDouble()), rows);
        const int still = json.value(QStringLiteral("standstill")).toArray().size();
        const int constant = json.value(QStringLiteral("constant_speed")).toArray().size();
        const QJsonArray glitches = json.value(QStringLiteral("glitches")).toArray();
        QVERIFY(still >= 1 && constant >= 1);
        QVERIFY2(!glitches.isEmpty(), "the planted glitch was not found");

        // The expected files are worked out from the counts in report.json, so the test does not
        // fix how many segments or glitches the analysis finds. Each is taken to be pictured,
        // which holds while the segments stay within the limit. The allan and repeatability
        // pictures are expected here though the hand-built report gives none.
        QStringList expected{QStringLiteral("overview.png")};
        for (int i = 1; i <= still; ++i)
            expected << QStringLiteral("standstill-%1.png").arg(i)
                     << QStringLiteral("allan-%1.png").arg(i);
        for (int i = 1; i <= constant; ++i)
            expected << QStringLiteral("speed-spectrum-%1.png").arg(i)
                     << QStringLiteral("angle-error-%1.png").arg(i)
                     << QStringLiteral("angle-error-orders-%1.png").arg(i)
                     << QStringLiteral("repeatability-%1.png").arg(i);
        for (int i = 1; i <= std::min(int(glitches.size()), MAX_GLITCH_PICTURES); ++i)
            expected << QStringLiteral("glitch-%1.png").arg(i, 2, 10, QLatin1Char('0'));
        QStringList pngs = out.entryList({QStringLiteral("*.png")}, QDir::Files);
        std::sort(pngs.begin(), pngs.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(pngs, expected);

        QFile page(out.filePath(QStringLiteral("index.html")));
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(page.readAll());
        QVERIFY2(parse(html).error.isEmpty(), qPrintable(parse(html).error));
        for (const QString &name : pngs) {
            QFile f(out.filePath(name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray png = f.readAll();
            QVERIFY2(html.contains(QString::fromLatin1(png.toBase64())),
                     qPrintable(name + QStringLiteral(" not embedded")));
            QVERIFY2(!QImage::fromData(png, "PNG").isNull(), qPrintable(name));
        }
        QVERIFY(parse(html).text.contains(QStringLiteral("bench.csv")));

        // A header and no valid row: its own exit code, and no page.
        const QString empty = QDir(dir.path()).filePath(QStringLiteral("empty.csv"));
        {
            QFile f(empty);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The third field is not a number, so the file's one data row is malformed and no
            // valid row remains.
            f.write(QByteArray(CAPTURE_CSV_HEADER) + "1,0.000,x,0,4,5,6\n");
        }
        const QString empty_out = QDir(dir.path()).filePath(QStringLiteral("empty-out"));
        QCOMPARE(run_report({empty, QStringLiteral("-o"), empty_out}).code, REPORT_EXIT_NO_ROWS);
        QVERIFY(!QFile::exists(QDir(empty_out).filePath(QStringLiteral("index.html"))));
    }
};

int main(int argc, char **argv)
{
    // This has to come before the application object, whose constructor picks the platform plugin.
    // A full QApplication is needed because QCustomPlot is a widget.
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestReportPage test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_report_page.moc"
