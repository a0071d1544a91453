// Start-up's pure pieces: environment defaults, the icon choice and resource_path.

#include "app/startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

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
        QTest::addRow("both absent") << QByteArray("<unset>") << QByteArray("<unset>")
                                     << QByteArray("1") << QByteArray("1");
        QTest::addRow("present values stay") << QByteArray("0") << QByteArray("")
                                             << QByteArray("0") << QByteArray("");
        QTest::addRow("one present") << QByteArray("<unset>") << QByteArray("2")
                                     << QByteArray("1") << QByteArray("2");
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
        apply_environment_defaults();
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
