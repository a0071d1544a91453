// The pages an engineer prints and files, as a browser shows them: a capture's page with its
// verdict and the page comparing two captures, each opened from disk in headless Chromium,
// offline, with every picture decoded, and printed on A4. Skipped where Chromium is absent.

#include "capture/capture_format.h"
#include "headless_chromium.h"
#include "report/report_cli.h"
#include "report_fixture.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <cmath>
#include <random>

#include <unistd.h>

namespace
{

// Rows a second, so four rows share each millisecond stamp and a turn at 600 rpm spans 400 rows.
constexpr double RATE = 4000;

// A second at rest with noise, then 600 rpm for three seconds with an order 1 of `order1`″.
QByteArray capture(double order1, unsigned seed)
{
    // The two captures get different seeds, so their noise differs and a comparison never sees
    // identical rows.
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0, 1.5);
    fixture::Rows rows;
    fixture::rotate(rows, RATE, 0, 1.0, 0, 400000, [&](double) { return noise(gen); });
    // Stamps start at 1000 ms and the position again at 400000, so the rotation follows on from
    // the second at rest without a gap in time or a jump in angle.
    fixture::rotate(rows, RATE, 600, 3.0, 1000, 400000, [&](double th) {
        // The error is in counts, so the arcseconds are divided by the size of a count before the
        // noise, already in counts, is added.
        return order1 / report::ARCSEC_PER_COUNT * std::sin(th + 0.4) + noise(gen);
    });
    QByteArray csv(CAPTURE_CSV_HEADER);
    for (size_t i = 0; i < rows.size(); ++i) {
        SampleFields f;
        f.t_ms = rows.t[i];
        f.angle_raw = rows.angle[i];
        f.turns = rows.turns[i];
        f.speed_raw = rows.speed[i];
        append_capture_row(csv, f, 0);
    }
    return csv;
}

int run_report(const QStringList &args, QString *err)
{
    QProcess p;
    p.start(QStringLiteral(ENCODER_REPORT_PATH), args);
    // False after four minutes, and also when the program could not start; both give -1 and leave
    // `err` untouched.
    if (!p.waitForFinished(240000))
        return -1;
    *err = QString::fromLocal8Bit(p.readAllStandardError());
    return p.exitCode();
}

} // namespace

class TestReportRender : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so the inputs written once serve every data row; each row
    // keeps its page folder and PDF apart by its own `out` name.
    QTemporaryDir dir;

    QString path(const QString &name) const { return QDir(dir.path()).filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // An order 1 of 30″ lies above the limit of 25 written below and 15″ under it, while the
        // noise of 1.5 counts stays within the limit of 3.
        for (const auto &[name, order1, seed] :
             {std::tuple{"before.csv", 30.0, 1u}, std::tuple{"after.csv", 15.0, 2u}}) {
            QFile f(path(QLatin1String(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(capture(order1, seed));
        }
        QFile limits(path(QStringLiteral("unit.limits")));
        QVERIFY(limits.open(QIODevice::WriteOnly));
        limits.write("# before fails its order 1, after meets it\norder.1 = 25\n"
                     "noise_sigma_counts = 3\n");
    }

    void renders_and_prints_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("out");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("must_show");
        QTest::addRow("a capture with its verdict")
            << QStringList{QStringLiteral("before.csv"), QStringLiteral("--limits"),
                           QStringLiteral("unit.limits")}
            << QStringLiteral("verdict") << REPORT_EXIT_LIMIT_FAILED
            << QStringLiteral("id=\"verdict-limits\"");
        // The failed-limit exit is expected here too, although after.csv alone is within its order
        // 1 limit.
        QTest::addRow("before and after")
            << QStringList{QStringLiteral("before.csv"), QStringLiteral("after.csv"),
                           QStringLiteral("--limits"), QStringLiteral("unit.limits")}
            << QStringLiteral("compare") << REPORT_EXIT_LIMIT_FAILED
            << QStringLiteral("id=\"orders\"");
    }

    // Every <img> of the page decodes in the browser (the page counts them itself) and each
    // picture written beside it decodes here; printed, every sheet is A4.
    void renders_and_prints()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, out);
        QFETCH(int, code);
        QFETCH(QString, must_show);
        if (chromium().isEmpty())
            QSKIP("chromium is not on PATH (scripts/deps.sh installs it)");
        QStringList full;
        // Only file names are made absolute in the temporary folder; options such as --limits pass
        // through as they are.
        for (const QString &a : args)
            full << (a.endsWith(QLatin1String(".csv")) || a.endsWith(QLatin1String(".limits"))
                         ? path(a)
                         : a);
        QString err;
        QCOMPARE(run_report(full << QStringLiteral("-o") << path(out), &err), code);
        const QDir page_dir(path(out));
        const QString index = page_dir.filePath(QStringLiteral("index.html"));
        QFile page(index);
        QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(err));
        const QString html = QString::fromUtf8(page.readAll());
        // Counted in the file as written, to be held against the count the page makes of itself in
        // the browser.
        const int images = html.count(QStringLiteral("<img "));
        QVERIFY2(images > 0, "no picture on the page");
        const QStringList pngs = page_dir.entryList({QStringLiteral("*.png")}, QDir::Files);
        QVERIFY(!pngs.isEmpty());
        for (const QString &name : pngs)
            QVERIFY2(!QImage(page_dir.filePath(name)).isNull(), qPrintable(name));

        const QString url = QUrl::fromLocalFile(index).toString();
        // Each browser run gets a fresh profile, so nothing carries over from the dump to the
        // print.
        QTemporaryDir profile;
        QString why;
        // The dumped DOM is the page after its scripts ran, so it can hold the picture count that
        // the page fills in.
        const QByteArray dom = run_chromium(
            chromium_flags(profile.path()) << QStringLiteral("--dump-dom") << url, &why);
        QVERIFY2(!dom.isEmpty(), qPrintable(why));
        const auto loaded =
            QRegularExpression(QStringLiteral("data-pictures-loaded=\"(\\d+) of (\\d+)\""))
                .match(QString::fromUtf8(dom));
        QVERIFY2(loaded.hasMatch(), dom.left(400).constData());
        // The total is checked first: with 4 images, "3 of 4" passes here and fails on the next
        // line, which points to a picture that did not load.
        QCOMPARE(loaded.captured(2).toInt(), images);
        QCOMPARE(loaded.captured(1).toInt(), images);
        QVERIFY(dom.contains(must_show.toUtf8()));

        const QString pdf = path(out + QStringLiteral(".pdf"));
        QTemporaryDir profile2;
        // The result goes to a file, so the returned output is ignored and opening the PDF below
        // is the check.
        run_chromium(chromium_flags(profile2.path())
                         << QStringLiteral("--no-pdf-header-footer")
                         << QStringLiteral("--print-to-pdf=") + pdf << url,
                     &why);
        QFile printed(pdf);
        QVERIFY2(printed.open(QIODevice::ReadOnly), qPrintable(why));
        const QByteArray bytes = printed.readAll();
        int sheets = 0;
        for (int at = bytes.indexOf("/MediaBox [0 0 "); at >= 0;
             at = bytes.indexOf("/MediaBox [0 0 ", at + 1)) {
            // 15 is the length of the searched text, so the slice starts at the width: "595
            // 842]..." is cut at the bracket and split into 595 and 842.
            const QList<QByteArray> size = bytes.mid(at + 15, 40).split(']').value(0).split(' ');
            QCOMPARE(size.size(), 2);
            // A4 is 210 by 297 mm, or about 595.3 by 841.9 points; the 1.5 points allow for
            // rounding, while US Letter at 612 by 792 fails.
            QVERIFY2(std::abs(size[0].toDouble() - 595.3) < 1.5 &&
                         std::abs(size[1].toDouble() - 841.9) < 1.5,
                     qPrintable(QStringLiteral("a sheet not A4: ") +
                                QString::fromLatin1(size.join(' '))));
            ++sheets;
        }
        // Without this, a PDF in which no page box was found would pass, as the loop would have
        // checked nothing.
        QVERIFY2(sheets > 0, "no page size in the PDF");
    }
};

QTEST_GUILESS_MAIN(TestReportRender)
#include "tst_report_render.moc"
