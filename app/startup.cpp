#include "app/startup.h"

#include "app/tarnel_app_info.h"
#include "console/serial_plotter.h"
#include "display/display_constants.h"
#include "display/plot_widget.h"

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef Q_OS_WIN
#include <shobjidl.h>
#include <windows.h>
#endif

namespace {

void set_default_env(const char *name, const char *value = "1")
{
    if (!qEnvironmentVariableIsSet(name))
        qputenv(name, value);
}

} // namespace

void apply_environment_defaults()
{
    set_default_env("QT_ENABLE_HIGHDPI_SCALING");
    set_default_env("QT_AUTO_SCREEN_SCALE_FACTOR");
    // Every widget draws with QPainter alone. Left to itself, Qt's X11 platform loads the GL
    // driver at start-up (Mesa's with its compiler: some 50 MB resident) for nothing.
    set_default_env("QT_XCB_GL_INTEGRATION", "none");
}

bool return_large_blocks_to_system()
{
#if defined(__GLIBC__)
    // A fixed threshold: blocks from 1 MiB on (a page of a fast stream and more) are mapped of
    // their own and unmapped when freed. Left dynamic, glibc moves the threshold up to the
    // largest block freed so far, and blocks of that size then come from a heap that keeps
    // them once freed.
    constexpr int threshold = 1 << 20;
    return mallopt(M_MMAP_THRESHOLD, threshold) == 1;
#else
    return false;
#endif
}

void apply_high_dpi_attributes()
{
    // Qt 6 always scales by the screen's ratio and always gives icons pixmaps of that ratio:
    // both attributes are gone there (deprecated, without effect), and so is
    // QT_AUTO_SCREEN_SCALE_FACTOR, which Qt 6 no longer reads; QT_ENABLE_HIGHDPI_SCALING=0
    // still turns scaling off in both.
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
#endif
}

QString resource_base_dir()
{
    // A packaged build unpacks its data files beside the executable, so the
    // executable's directory serves both cases; the working directory never does.
    return QCoreApplication::applicationDirPath();
}

QString resource_path(const QString &rel_path)
{
    const QString base = resource_base_dir();
    if (base.isEmpty())
        return rel_path;
    return QDir(base).filePath(rel_path);
}

QString choose_icon_path()
{
    return choose_icon_path(resource_base_dir());
}

QString choose_icon_path(const QString &base_dir)
{
    const QDir base(base_dir);
    QString ico = base.filePath(QString::fromLatin1(APP_ICON_ICO));
    if (QFileInfo::exists(ico))
        return ico;
    QString jpg = base.filePath(QString::fromLatin1(APP_ICON_JPG));
    if (QFileInfo::exists(jpg))
        return jpg;
    return QString();
}

bool set_shell_app_identity()
{
#ifdef Q_OS_WIN
    const QString id =
        QString::fromLatin1(APP_ID_PREFIX) + QLatin1Char('.') + QString::fromLatin1(APP_NAME);
    SetCurrentProcessExplicitAppUserModelID(reinterpret_cast<PCWSTR>(id.utf16()));
    return true;
#else
    return false;
#endif
}

int run_console(int &argc, char **argv)
{
    return_large_blocks_to_system();
    apply_environment_defaults();
    set_plot_defaults(QColor(QStringLiteral("#ffffff")), QColor(QStringLiteral("#000000")),
                      ANTI_ALIAS);
    apply_high_dpi_attributes();
#if QT_VERSION >= QT_VERSION_CHECK(5, 14, 0)
    // Read when the application object is created, so it is requested before.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setApplicationVersion(QString::fromLatin1(APP_VERSION));

    set_shell_app_identity();

    const QString icon_path = choose_icon_path();
    if (!icon_path.isEmpty())
        QApplication::setWindowIcon(QIcon(icon_path));

    SerialPlotter window;
    window.setWindowIcon(QApplication::windowIcon());
    window.showNormal();
    return app.exec();
}
