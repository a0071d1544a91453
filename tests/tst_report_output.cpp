// encoder_report's output as a person and a script meet it: a report on disk is whole or the
// one that was there (a failed write, a full disk, a repeated run), report.json counts what it
// lists and says what it was made from, the terminal's summary answers first, and a plain
// terminal shows no toolkit's warning. Every case runs the program on a capture written here.

#include "capture/capture_format.h"
#include "report_fixture.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstring>

namespace
{

constexpr double RATE = 4000;

QByteArray csv_of(const fixture::Rows &r, const std::vector<size_t> &position_glitches = {})
{
    QByteArray csv(CAPTURE_CSV_HEADER);
    for (size_t i = 0; i < r.size(); ++i) {
        SampleFields f;
        f.t_ms = r.t[i];
        const bool glitch = std::find(position_glitches.begin(), position_glitches.end(), i) !=
                            position_glitches.end();
        const qint64 position = r.position(i) + (glitch ? 3000 : 0);
        f.turns = fixture::floor_div(position, fixture::TURN);
        f.angle_raw = position - f.turns * fixture::TURN;
        f.speed_raw = r.speed[i];
        append_capture_row(csv, f, r.t[0]);
    }
    return csv;
}

void at_rest(fixture::Rows &r, double seconds, qint64 t0_ms, qint64 position)
{
    const std::vector<int> jitter{0, 2, -1, 1, -2, 0, 1, -1, 2, -2, 1, 0, -1};
    const qint64 n = qint64(seconds * RATE);
    for (qint64 i = 0; i < n; ++i)
        r.add(t0_ms + qint64(double(i) * 1000.0 / RATE), position + jitter[size_t(i) % 13], 0);
}

// At rest, then two steady speeds with an angle error of order 2, three position glitches:
// a report of a dozen pictures.
QByteArray long_capture()
{
    fixture::Rows r;
    at_rest(r, 2, 0, 500000);
    auto error = [](double th) { return 16.0 * std::sin(2 * th); };
    fixture::rotate(r, RATE, 600, 3, 2000, 500000, error);
    fixture::rotate(r, RATE, 1200, 3, 5000, r.position(r.size() - 1), error);
    return csv_of(r, {3000, 12000, 26000});
}

// A second at rest and nothing else: two pictures.
QByteArray short_capture()
{
    fixture::Rows r;
    at_rest(r, 1.5, 0, 1000);
    return csv_of(r);
}

struct Run {
    int code = -1;
    QString out, err;
};

Run run(const QString &program, const QStringList &args, const QProcessEnvironment &env = {})
{
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.start(program, args);
    Run r;
    if (!p.waitForFinished(240000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

Run run_report(const QStringList &args)
{
    return run(QStringLiteral(ENCODER_REPORT_PATH), args);
}

void write_file(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file of a folder, hidden ones too, with its bytes' hash.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    QMap<QString, QByteArray> out;
    for (const QFileInfo &e : QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot))
        out.insert(e.fileName(), e.isDir() ? QByteArray("<dir>")
                                           : QCryptographicHash::hash(read_file(e.filePath()),
                                                                      QCryptographicHash::Sha256));
    return out;
}

// The pictures a page embeds, by the file names under them.
QStringList pictures_named(const QString &page)
{
    QStringList names;
    const QRegularExpression file(QStringLiteral("<span class=\"file\">([^<]+\\.png)</span>"));
    auto it = file.globalMatch(QString::fromUtf8(read_file(page)));
    while (it.hasNext())
        names << it.next().captured(1);
    names.sort();
    return names;
}

QJsonObject json_of(const QString &dir)
{
    return QJsonDocument::fromJson(read_file(QDir(dir).filePath(QStringLiteral("report.json"))))
        .object();
}

} // namespace

class TestReportOutput : public QObject
{
    Q_OBJECT

private slots:
    // A write that fails on its way (a file-size limit; a full disk, where this machine lets
    // the test mount a small one) leaves the report that was there as it was and nothing
    // beside it, and says why in the system's own words.
    void a_failed_write_leaves_the_report_that_was_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("reason");
        QTest::addRow("file-size limit")
            << QStringLiteral("fsize") << QString::fromLocal8Bit(std::strerror(EFBIG));
        QTest::addRow("full disk")
            << QStringLiteral("tmpfs") << QString::fromLocal8Bit(std::strerror(ENOSPC));
    }
    void a_failed_write_leaves_the_report_that_was()
    {
        QFETCH(QString, how);
        QFETCH(QString, reason);
        QTemporaryDir tmp;
        const QString small = QDir(tmp.path()).filePath(QStringLiteral("small.csv"));
        const QString large = QDir(tmp.path()).filePath(QStringLiteral("large.csv"));
        write_file(small, short_capture());
        write_file(large, long_capture());
        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));

        QString place, parent;
        Run failed;
        QMap<QString, QByteArray> before, after;
        QStringList beside_before, beside_after;
        if (how == QLatin1String("fsize")) {
            if (prlimit.isEmpty())
                QSKIP("prlimit (util-linux) is not on PATH");
            parent = tmp.path();
            place = QDir(parent).filePath(QStringLiteral("bench.report"));
            const Run first = run_report({small, QStringLiteral("-o"), place});
            QVERIFY2(first.code == 0, qPrintable(first.err));
            before = snapshot(place);
            beside_before =
                QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            // The small report's largest file fits; the large one's page does not.
            failed = run(prlimit,
                         {QStringLiteral("--fsize=200000"), QStringLiteral("--"),
                          QStringLiteral(ENCODER_REPORT_PATH), large, QStringLiteral("-o"), place});
            after = snapshot(place);
            beside_after =
                QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        } else {
            // A private mount namespace holds a 400 KiB tmpfs: the small report fits in it, the
            // large one does not. The script lists the folder's files before and after.
            if (unshare.isEmpty())
                QSKIP("unshare (util-linux) is not on PATH");
            const QString mnt = QDir(tmp.path()).filePath(QStringLiteral("mnt"));
            QDir().mkpath(mnt);
            const QString script = QStringLiteral(
                "mount -t tmpfs -o size=400k tmpfs \"$MNT\" || exit 77\n"
                "\"$REPORT\" \"$SMALL\" -o \"$MNT/bench.report\" >/dev/null || exit 78\n"
                "(cd \"$MNT/bench.report\" && sha256sum * && ls -a ..) > \"$OUT/before\"\n"
                "\"$REPORT\" \"$LARGE\" -o \"$MNT/bench.report\" 2> \"$OUT/err\"\n"
                "echo $? > \"$OUT/code\"\n"
                "(cd \"$MNT/bench.report\" && sha256sum * && ls -a ..) > \"$OUT/after\"\n");
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("MNT"), mnt);
            env.insert(QStringLiteral("REPORT"), QStringLiteral(ENCODER_REPORT_PATH));
            env.insert(QStringLiteral("SMALL"), small);
            env.insert(QStringLiteral("LARGE"), large);
            env.insert(QStringLiteral("OUT"), tmp.path());
            const Run sh = run(
                unshare, {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"), script},
                env);
            if (sh.code != 0)
                QSKIP(qPrintable(QStringLiteral("no small disk to fill here (unshare -m and "
                                                "mount need root): ") +
                                 sh.err.trimmed()));
            failed.code =
                read_file(QDir(tmp.path()).filePath(QStringLiteral("code"))).trimmed().toInt();
            failed.err =
                QString::fromLocal8Bit(read_file(QDir(tmp.path()).filePath(QStringLiteral("err"))));
            before.insert(QStringLiteral("listing"),
                          read_file(QDir(tmp.path()).filePath(QStringLiteral("before"))));
            after.insert(QStringLiteral("listing"),
                         read_file(QDir(tmp.path()).filePath(QStringLiteral("after"))));
            QVERIFY(before.value(QStringLiteral("listing")).contains("index.html"));
        }
        QCOMPARE(failed.code, 1);
        QVERIFY2(failed.err.contains(reason), qPrintable(failed.err));
        QVERIFY2(!failed.err.contains(QLatin1String("Unknown error")), qPrintable(failed.err));
        QCOMPARE(after, before);
        QCOMPARE(beside_after, beside_before);
    }

    // A second report into the same folder replaces the first as a whole: no picture of the
    // last capture stays. A folder that holds anything a report does not write is left alone.
    void a_repeated_write_replaces_the_report_whole()
    {
        QTemporaryDir tmp;
        const QString small = QDir(tmp.path()).filePath(QStringLiteral("small.csv"));
        const QString large = QDir(tmp.path()).filePath(QStringLiteral("large.csv"));
        write_file(small, short_capture());
        write_file(large, long_capture());
        const QString place = QDir(tmp.path()).filePath(QStringLiteral("bench"));
        QCOMPARE(run_report({large, QStringLiteral("-o"), place}).code, 0);
        QVERIFY(QDir(place).entryList({QStringLiteral("*.png")}).size() >= 8);
        // Named with a trailing slash, as a shell's completion gives it: the same folder.
        const Run again = run_report({small, QStringLiteral("-o"), place + QLatin1Char('/')});
        QVERIFY2(again.code == 0, qPrintable(again.err));
        QStringList pngs = QDir(place).entryList({QStringLiteral("*.png")}, QDir::Files);
        pngs.sort();
        QCOMPARE(pngs, pictures_named(QDir(place).filePath(QStringLiteral("index.html"))));
        QCOMPARE(pngs,
                 (QStringList{QStringLiteral("allan-1.png"), QStringLiteral("overview.png"),
                              QStringLiteral("standstill-1.png")}));
        QCOMPARE(qint64(json_of(place).value(QStringLiteral("rows")).toDouble()),
                 qint64(1.5 * RATE));
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{QStringLiteral("bench"), QStringLiteral("large.csv"),
                              QStringLiteral("small.csv")}));

        // Somebody's own folder: not replaced, not written into.
        const QString own = QDir(tmp.path()).filePath(QStringLiteral("notes"));
        QDir().mkpath(own);
        write_file(QDir(own).filePath(QStringLiteral("notes.txt")), "mine");
        write_file(QDir(own).filePath(QStringLiteral("report.json")), "{}");
        const Run refused = run_report({small, QStringLiteral("-o"), own});
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.err.contains(QLatin1String("notes.txt")), qPrintable(refused.err));
        QCOMPARE(QDir(own).entryList(QDir::Files),
                 (QStringList{QStringLiteral("notes.txt"), QStringLiteral("report.json")}));
        QCOMPARE(read_file(QDir(own).filePath(QStringLiteral("report.json"))), QByteArray("{}"));
    }

    // report.json counts what it lists (12,000 glitches, 10,000 listed) and says what it was
    // made from: the tool, the options, when, and the file's path, bytes and SHA-256.
    void json_counts_and_names_its_source()
    {
        QTemporaryDir tmp;
        fixture::Rows r;
        at_rest(r, 62, 0, 1000);
        for (size_t k = 0; k < 12000; ++k) // a speed reading far out of line every 20th row
            r.speed[50 + 20 * k] = 4000;
        QByteArray csv = csv_of(r);
        csv += "not,a,row\n";
        const QString capture = QDir(tmp.path()).filePath(QStringLiteral("glitchy.csv"));
        write_file(capture, csv);
        const QString out = QDir(tmp.path()).filePath(QStringLiteral("out"));
        const QDateTime started = QDateTime::currentDateTimeUtc();
        const Run done = run_report({capture, QStringLiteral("-o"), out});
        QVERIFY2(done.code == 0, qPrintable(done.err));
        const QJsonObject json = json_of(out);
        QCOMPARE(json.value(QStringLiteral("glitch_count")).toDouble(), 12000.0);
        QCOMPARE(json.value(QStringLiteral("glitches")).toArray().size(), 10000);
        QCOMPARE(json.value(QStringLiteral("gap_count")).toDouble(), 0.0);
        QCOMPARE(json.value(QStringLiteral("restart_count")).toDouble(), 0.0);
        QCOMPARE(json.value(QStringLiteral("malformed_count")).toDouble(), 1.0);

        const QJsonObject source = json.value(QStringLiteral("source")).toObject();
        QCOMPARE(source.value(QStringLiteral("path")).toString(), capture);
        QCOMPARE(source.value(QStringLiteral("bytes")).toDouble(), double(csv.size()));
        QCOMPARE(
            source.value(QStringLiteral("sha256")).toString(),
            QString::fromLatin1(QCryptographicHash::hash(csv, QCryptographicHash::Sha256).toHex()));
        QCOMPARE(source.value(QStringLiteral("options")).toArray(),
                 QJsonArray({QStringLiteral("-o"), out}));
        QVERIFY(source.value(QStringLiteral("tool_version"))
                    .toString()
                    .startsWith(QLatin1String("encoder_report ")));
        const QString written = source.value(QStringLiteral("written_utc")).toString();
        QVERIFY2(written.endsWith(QLatin1Char('Z')), qPrintable(written));
        const QDateTime when = QDateTime::fromString(written, Qt::ISODateWithMs);
        QVERIFY2(when.isValid() && when >= started.addSecs(-1) &&
                     when <= QDateTime::currentDateTimeUtc().addSecs(1),
                 qPrintable(written));
    }

    // The terminal's summary opens with what an engineer came for, then integrity and the
    // warnings, then the counts.
    void the_summary_answers_first()
    {
        QTemporaryDir tmp;
        const QString capture = QDir(tmp.path()).filePath(QStringLiteral("bench.csv"));
        write_file(capture, long_capture());
        const Run done = run_report({capture});
        QVERIFY2(done.code == 0, qPrintable(done.err));
        const QStringList lines = done.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(lines.size() >= 6, qPrintable(done.out));
        QVERIFY2(lines[0].startsWith(QLatin1String("noise at rest: sigma ")), qPrintable(done.out));
        QVERIFY2(lines[0].contains(QLatin1String("effective bits")), qPrintable(lines[0]));
        QVERIFY2(lines[1].startsWith(QLatin1String("accuracy: ")), qPrintable(done.out));
        QVERIFY2(lines[1].contains(QLatin1String("largest order 2")), qPrintable(lines[1]));
        QVERIFY2(lines[2].startsWith(QLatin1String("speed ripple: sigma ")), qPrintable(done.out));
        QVERIFY2(lines[3].startsWith(QLatin1String("integrity: ")) &&
                     lines[3].contains(QLatin1String(" glitches")),
                 qPrintable(done.out));
        QVERIFY2(lines[4].startsWith(QLatin1String("warnings: ")), qPrintable(done.out));
        QVERIFY2(lines.last().startsWith(QLatin1String("report in ")), qPrintable(done.out));

        // The page says it too, and always tells the drive from the encoder.
        const QString page = QString::fromUtf8(
            read_file(QDir(tmp.path()).filePath(QStringLiteral("bench.report/index.html"))));
        const int key = page.indexOf(QLatin1String("Noise at rest"));
        const int integrity = page.indexOf(QLatin1String("Found: "));
        const int rows = page.indexOf(QLatin1String("Valid rows"));
        QVERIFY(key > 0 && integrity > key && rows > integrity);
        QVERIFY(page.indexOf(QLatin1String("Accuracy (systematic")) < integrity);
        QVERIFY(page.indexOf(QLatin1String("Speed ripple")) < integrity);
    }

    // With or without a constant speed, the page says that without a reference the drive's
    // turn-locked speed variation reads as angle error, and how to tell them apart.
    void the_page_tells_the_drive_from_the_encoder()
    {
        QTemporaryDir tmp;
        const QString capture = QDir(tmp.path()).filePath(QStringLiteral("rest.csv"));
        write_file(capture, short_capture());
        QCOMPARE(run_report({capture}).code, 0);
        const QString page = QString::fromUtf8(
            read_file(QDir(tmp.path()).filePath(QStringLiteral("rest.report/index.html"))));
        QVERIFY(page.contains(QLatin1String("Without a reference encoder")));
        QVERIFY(page.contains(QLatin1String("run-down with the drive switched off")));
        QVERIFY(page.contains(QLatin1String("flywheel")));
        QVERIFY(!page.contains(QLatin1String("reads ahead or behind")));
    }

    // Run from a plain terminal (no desktop session: no runtime directory, no display), the
    // tool prints its own words only.
    void a_plain_terminal_shows_no_toolkit_warning()
    {
        QTemporaryDir tmp;
        const QString capture = QDir(tmp.path()).filePath(QStringLiteral("rest.csv"));
        write_file(capture, short_capture());
        QProcessEnvironment env;
        const QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
        // The sanitizers' settings are the build's, not the desktop's.
        for (const char *keep : {"PATH", "HOME", "LANG", "USER", "LOGNAME", "ASAN_OPTIONS",
                                 "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (all.contains(QLatin1String(keep)))
                env.insert(QLatin1String(keep), all.value(QLatin1String(keep)));
        env.insert(QStringLiteral("TMPDIR"), tmp.path());
        const Run done = run(QStringLiteral(ENCODER_REPORT_PATH), {capture}, env);
        QCOMPARE(done.code, 0);
        QCOMPARE(done.err, QString());
        QVERIFY(done.out.contains(QLatin1String("report in ")));
    }
};

QTEST_GUILESS_MAIN(TestReportOutput)

#include "tst_report_output.moc"
