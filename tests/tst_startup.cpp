// Start-up's pure pieces (environment defaults, the icon choice, resource_path) and the
// program itself started as an operator would, from another working directory.

#include "app/startup.h"
#include "large_block.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#ifdef STARTUP_PROBE_PATH
namespace {

// "key=value" lines of the probe's report.
QMap<QString, QString> read_report(const QString &path)
{
    QMap<QString, QString> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            out.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    return out;
}

// Adds one option to AddressSanitizer's, which only a sanitizer build reads.
void add_asan_option(QProcessEnvironment &env, const QString &option)
{
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               asan.isEmpty() ? option : asan + QLatin1Char(':') + option);
}

// Runs the program with the probe preloaded; returns the probe's report, or nothing when the
// program did not end cleanly or Qt complained that a setting came too late (*problem says).
QMap<QString, QString> run_program(const QString &program, const QString &cwd,
                                   QProcessEnvironment env, QString *problem)
{
    const QString report = QDir(cwd).filePath(QStringLiteral("report.txt"));
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(STARTUP_PROBE_PATH));
    env.insert(QStringLiteral("TARNEL_STARTUP_REPORT"), report);
    // Under AddressSanitizer the probe comes before its runtime in the library list.
    add_asan_option(env, QStringLiteral("verify_asan_link_order=0"));
    for (const char *name : {"QT_ENABLE_HIGHDPI_SCALING", "QT_AUTO_SCREEN_SCALE_FACTOR",
                             "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI",
                             "QT_SCALE_FACTOR_ROUNDING_POLICY"})
        env.remove(QString::fromLatin1(name));
    QProcess app;
    app.setProcessEnvironment(env);
    app.setWorkingDirectory(cwd);
    app.start(program, QStringList());
    if (!app.waitForStarted(10000)) {
        *problem = QStringLiteral("the program did not start");
        return {};
    }
    if (!app.waitForFinished(60000)) {
        app.kill();
        app.waitForFinished();
        *problem = QStringLiteral("the program did not end when its window closed");
        return {};
    }
    const QString err = QString::fromLocal8Bit(app.readAllStandardError());
    if (app.exitStatus() != QProcess::NormalExit || app.exitCode() != 0) {
        *problem = QStringLiteral("exit code %1: %2").arg(QString::number(app.exitCode()), err);
        return {};
    }
    for (const char *late : {"must be set before", "must be called before", "before creating",
                             "before QCoreApplication"}) {
        if (err.contains(QLatin1String(late), Qt::CaseInsensitive)) {
            *problem = err;
            return {};
        }
    }
    return read_report(report);
}

bool write_image(const QString &path, const QSize &size, const char *format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    return image.save(path, format);
}

bool write_junk(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("no icon in here\n") > 0;
}

} // namespace
#endif

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void environment_defaults_data()
    {
        QTest::addColumn<QByteArray>("scaling_before"); // "<unset>" for absent
        QTest::addColumn<QByteArray>("factor_before");
        QTest::addColumn<QByteArray>("scaling_after");
        QTest::addColumn<QByteArray>("factor_after");
        // The window draws without OpenGL: the X11 platform loads no GL driver for it.
        QTest::addColumn<QByteArray>("gl_before");
        QTest::addColumn<QByteArray>("gl_after");
        QTest::addRow("all absent")
            << QByteArray("<unset>") << QByteArray("<unset>") << QByteArray("1") << QByteArray("1")
            << QByteArray("<unset>") << QByteArray("none");
        QTest::addRow("present values stay")
            << QByteArray("0") << QByteArray("") << QByteArray("0") << QByteArray("")
            << QByteArray("xcb_glx") << QByteArray("xcb_glx");
        QTest::addRow("one present") << QByteArray("<unset>") << QByteArray("2") << QByteArray("1")
                                     << QByteArray("2") << QByteArray("") << QByteArray("");
    }
    void environment_defaults()
    {
        QFETCH(QByteArray, scaling_before);
        QFETCH(QByteArray, factor_before);
        QFETCH(QByteArray, scaling_after);
        QFETCH(QByteArray, factor_after);
        const auto set = [](const char *name, const QByteArray &v) {
            if (v == "<unset>")
                qunsetenv(name);
            else
                qputenv(name, v);
        };
        set("QT_ENABLE_HIGHDPI_SCALING", scaling_before);
        set("QT_AUTO_SCREEN_SCALE_FACTOR", factor_before);
        QFETCH(QByteArray, gl_before);
        QFETCH(QByteArray, gl_after);
        set("QT_XCB_GL_INTEGRATION", gl_before);
        apply_environment_defaults();
        QVERIFY(qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"));
        QCOMPARE(qgetenv("QT_XCB_GL_INTEGRATION"), gl_after);
        QVERIFY(qEnvironmentVariableIsSet("QT_ENABLE_HIGHDPI_SCALING"));
        QVERIFY(qEnvironmentVariableIsSet("QT_AUTO_SCREEN_SCALE_FACTOR"));
        QCOMPARE(qgetenv("QT_ENABLE_HIGHDPI_SCALING"), scaling_after);
        QCOMPARE(qgetenv("QT_AUTO_SCREEN_SCALE_FACTOR"), factor_after);
    }

    void icon_choice_data()
    {
        QTest::addColumn<bool>("ico");
        QTest::addColumn<bool>("jpg");
        QTest::addColumn<QString>("chosen");
        QTest::addRow("both") << true << true << "Images/iconMorvane.ico";
        QTest::addRow("jpg only") << false << true << "Images/iconMorvane.jpg";
        QTest::addRow("ico only") << true << false << "Images/iconMorvane.ico";
        QTest::addRow("neither") << false << false << "";
    }
    void icon_choice()
    {
        QFETCH(bool, ico);
        QFETCH(bool, jpg);
        QFETCH(QString, chosen);
        QTemporaryDir base;
        QVERIFY(base.isValid());
        QVERIFY(QDir(base.path()).mkdir(QStringLiteral("Images")));
        // The files hold no image at all: only their existence decides.
        const auto touch = [&](const char *rel) {
            QFile f(base.filePath(QString::fromLatin1(rel)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("not an image");
        };
        if (ico)
            touch(APP_ICON_ICO);
        if (jpg)
            touch(APP_ICON_JPG);
        const QString got = choose_icon_path(base.path());
        QCOMPARE(got, chosen.isEmpty() ? QString() : base.filePath(chosen));
    }

    void resource_path_uses_the_executable_directory()
    {
        const QString app_dir = QCoreApplication::applicationDirPath();
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(QDir::tempPath()));
        QCOMPARE(resource_path(QStringLiteral("Images/Ardeny_logo_2021.png")),
                 app_dir + QStringLiteral("/Images/Ardeny_logo_2021.png"));
        QDir::setCurrent(before);
    }

#ifdef STARTUP_PROBE_PATH
    void the_program_starts_data()
    {
        QTest::addColumn<QString>("images"); // what Images/ beside the program holds
        QTest::addColumn<QString>("icon");   // the window's icon: "none", "no image" or its size
        QTest::addColumn<QString>("logo");   // the first logo: "image" or "text"
        QTest::addRow("an icon that does not decode beside a good one")
            << "bad ico, jpg, logo" << "no image" << "image";
        QTest::addRow("only the jpg") << "jpg" << "48x32" << "text";
        QTest::addRow("no Images folder") << "" << "none" << "text";
    }

    // The real program, offscreen, from another working directory that holds images of its
    // own: it shows its window with the icon and logo found beside it, exits cleanly when the
    // window is closed, and Qt never complains that a setting came too late.
    void the_program_starts()
    {
        QFETCH(QString, images);
        QFETCH(QString, icon);
        QFETCH(QString, logo);
        QTemporaryDir install;
        QTemporaryDir elsewhere;
        QVERIFY(install.isValid() && elsewhere.isValid());
        // Under another file name, so that the application's name cannot come from it.
        const QString program = install.filePath(QStringLiteral("console-copy"));
        QVERIFY(QFile::copy(QStringLiteral(TARNEL_APP_PATH), program));
        if (!images.isEmpty()) {
            QVERIFY(QDir(install.path()).mkdir(QStringLiteral("Images")));
            if (images.contains(QLatin1String("bad ico")))
                QVERIFY(write_junk(install.filePath(QString::fromLatin1(APP_ICON_ICO))));
            if (images.contains(QLatin1String("jpg")))
                QVERIFY(write_image(install.filePath(QString::fromLatin1(APP_ICON_JPG)), QSize(48, 32), "JPG"));
            if (images.contains(QLatin1String("logo")))
                QVERIFY(write_image(install.filePath(QStringLiteral("Images/Morvane_Quessel_logo.png")),
                                    QSize(120, 40), "PNG"));
        }
        // Decoys in the working directory: found only if paths went through it.
        QVERIFY(QDir(elsewhere.path()).mkdir(QStringLiteral("Images")));
        QVERIFY(write_image(elsewhere.filePath(QString::fromLatin1(APP_ICON_ICO)), QSize(16, 16), "ICO"));
        QVERIFY(write_image(elsewhere.filePath(QString::fromLatin1(APP_ICON_JPG)), QSize(20, 20), "JPG"));
        QVERIFY(write_image(elsewhere.filePath(QStringLiteral("Images/Morvane_Quessel_logo.png")),
                            QSize(60, 20), "PNG"));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QString problem;
        const QMap<QString, QString> got = run_program(program, elsewhere.path(), env, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(got.value(QStringLiteral("window")), QStringLiteral("SerialPlotter"));
        QCOMPARE(got.value(QStringLiteral("visible")), QStringLiteral("1"));
#ifdef GLIBC_HEAP_FIGURES
        // A page filled by a restarted clock goes back to the system once the page is cleared.
        QVERIFY2(got.value(QStringLiteral("large_block_kept_mib")).toDouble() < 4,
                 qPrintable(got.value(QStringLiteral("large_block_kept_mib"))));
#endif
        QCOMPARE(got.value(QStringLiteral("title")), QStringLiteral("tarnel_dovova v1.0.1"));
        QCOMPARE(got.value(QStringLiteral("name")), QStringLiteral("tarnel_dovova"));
        QCOMPARE(got.value(QStringLiteral("version")), QStringLiteral("1.0.1"));
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        // Qt 6 has neither attribute and always does both; their effect is checked on a
        // scaled screen in fractional_screen_scale_is_kept.
        QCOMPARE(got.value(QStringLiteral("high_dpi_scaling")), QStringLiteral("1"));
        QCOMPARE(got.value(QStringLiteral("high_dpi_pixmaps")), QStringLiteral("1"));
#endif
        QCOMPARE(got.value(QStringLiteral("rounding")), QStringLiteral("PassThrough"));
        QCOMPARE(got.value(QStringLiteral("env_scaling")), QStringLiteral("1"));
        QCOMPARE(got.value(QStringLiteral("env_factor")), QStringLiteral("1"));
        QCOMPARE(got.value(QStringLiteral("app_icon")), icon);
        QCOMPARE(got.value(QStringLiteral("window_icon")), icon);
        QCOMPARE(got.value(QStringLiteral("window_icon_own")), icon == QLatin1String("none") ? "0" : "1");
        QCOMPARE(got.value(QStringLiteral("logo_left")), logo);
    }

    // On a screen of 120 DPI the window is scaled by 1.25, not rounded to 1: the rounding
    // policy took effect, which it does only when requested before the application object.
    // The icon's pixmaps follow the same ratio.
    void fractional_screen_scale_is_kept()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A display number no other X server here uses.
        int display = 140 + int(QCoreApplication::applicationPid() % 50);
        while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)) ||
               QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(display)))
            ++display;
        QProcess xvfb;
        xvfb.start(QStringLiteral("Xvfb"),
                   {QStringLiteral(":%1").arg(display), QStringLiteral("-screen"),
                    QStringLiteral("0"), QStringLiteral("1800x1200x24"), QStringLiteral("-dpi"),
                    QStringLiteral("120"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                    // the root window's resources outlive the clients that set them
                    QStringLiteral("-noreset")});
        if (!xvfb.waitForStarted(10000))
            QSKIP("Xvfb is not installed");
        const bool up = QTest::qWaitFor(
            [&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)); }, 10000);
        QVERIFY2(up, "Xvfb did not come up");
        // 120 DPI as a desktop sets it, in the Xft.dpi resource: Qt 5 scales by the screen's
        // physical DPI as well, Qt 6 by this resource alone.
        const int set = QProcess::execute(
            QStringLiteral("xprop"),
            {QStringLiteral("-display"), QStringLiteral(":%1").arg(display),
             QStringLiteral("-root"), QStringLiteral("-f"), QStringLiteral("RESOURCE_MANAGER"),
             QStringLiteral("8s"), QStringLiteral("-set"), QStringLiteral("RESOURCE_MANAGER"),
             QStringLiteral("Xft.dpi:\t120\n")});
        QCOMPARE(set, 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));
        // Under the sanitizers, the xcb platform's libraries now and then leave a block of ICU's
        // that the leak check finds at exit when the machine is busy (128 bytes, realloc'd
        // inside libicuuc, at times from a module no longer known by then). The program's own
        // leaks are checked by the start-ups above, on the offscreen platform.
        add_asan_option(env, QStringLiteral("detect_leaks=0"));
        QString problem;
        const QMap<QString, QString> got =
            run_program(QStringLiteral(TARNEL_APP_PATH), dir.path(), env, &problem);
        xvfb.terminate();
        xvfb.waitForFinished(10000);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(got.value(QStringLiteral("visible")), QStringLiteral("1"));
        QCOMPARE(got.value(QStringLiteral("rounding")), QStringLiteral("PassThrough"));
        QCOMPARE(got.value(QStringLiteral("dpr")), QStringLiteral("1.25"));
        QCOMPARE(got.value(QStringLiteral("icon_pixmap_dpr")), QStringLiteral("1.25"));
    }
#endif

    void large_blocks_go_back_to_the_system()
    {
#ifdef GLIBC_HEAP_FIGURES
        QVERIFY(return_large_blocks_to_system());
        const double kept = large_block_kept_mib();
        QVERIFY2(
            kept < 4,
            qPrintable(QStringLiteral("%1 MiB freed but kept in the heap").arg(kept, 0, 'f', 1)));
#else
        QSKIP("only glibc's own allocator says what it keeps");
#endif
    }

    void no_shell_identity_call_off_windows()
    {
#ifdef Q_OS_WIN
        QVERIFY(set_shell_app_identity());
#else
        QVERIFY(!set_shell_app_identity());
#endif
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
