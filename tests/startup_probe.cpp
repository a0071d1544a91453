// Loaded into the real program (LD_PRELOAD) by the start-up test: once the event loop
// runs, it writes what start-up produced to the file named by TARNEL_STARTUP_REPORT and
// closes the main window, as an operator would.

#include "large_block.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMetaEnum>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

namespace {

QMainWindow *main_window()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *m = qobject_cast<QMainWindow *>(w))
            return m;
    return nullptr;
}

QByteArray icon_text(const QIcon &icon)
{
    if (icon.isNull())
        return "none";
    const QList<QSize> sizes = icon.availableSizes();
    if (sizes.isEmpty())
        return "no image"; // made from a file that did not decode
    return QByteArray::number(sizes.first().width()) + 'x' + QByteArray::number(sizes.first().height());
}

void report_and_close()
{
    QMainWindow *w = main_window();
    QByteArray out;
    const auto line = [&out](const char *key, const QByteArray &value) {
        out += QByteArray(key) + '=' + value + '\n';
    };
    line("name", QCoreApplication::applicationName().toUtf8());
    line("version", QCoreApplication::applicationVersion().toUtf8());
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    line("high_dpi_scaling", QByteArray::number(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling)));
    line("high_dpi_pixmaps", QByteArray::number(QCoreApplication::testAttribute(Qt::AA_UseHighDpiPixmaps)));
#endif
    line("rounding", QMetaEnum::fromType<Qt::HighDpiScaleFactorRoundingPolicy>().valueToKey(
                         int(QGuiApplication::highDpiScaleFactorRoundingPolicy())));
    line("env_scaling", qgetenv("QT_ENABLE_HIGHDPI_SCALING"));
    line("env_factor", qgetenv("QT_AUTO_SCREEN_SCALE_FACTOR"));
    // What the program's allocator keeps of a large block once freed.
    line("large_block_kept_mib", QByteArray::number(large_block_kept_mib(), 'f', 1));
    line("app_icon", icon_text(QApplication::windowIcon()));
    // A pixmap of the screen's ratio, not of one device pixel per pixel, when high-DPI pixmaps
    // are on.
    line("icon_pixmap_dpr",
         QByteArray::number(QApplication::windowIcon().pixmap(QSize(16, 16)).devicePixelRatio()));
    if (w) {
        line("window", w->metaObject()->className());
        line("title", w->windowTitle().toUtf8());
        line("visible", QByteArray::number(w->isVisible()));
        line("window_icon", icon_text(w->windowIcon()));
        line("dpr", QByteArray::number(w->devicePixelRatioF()));
        line("window_icon_own", QByteArray::number(w->testAttribute(Qt::WA_SetWindowIcon)));
        const auto *logo = w->findChild<QLabel *>(QStringLiteral("logo_left"));
        line("logo_left", !logo ? "missing" : logo->pixmap(Qt::ReturnByValue).isNull() ? "text" : "image");
    }
    QFile f(qEnvironmentVariable("TARNEL_STARTUP_REPORT"));
    if (f.open(QIODevice::WriteOnly))
        f.write(out);
    f.close();
    if (w)
        w->close();
}

void on_application_created()
{
    // Called from the application object's constructor: wait for the event loop.
    QTimer::singleShot(0, QCoreApplication::instance(), [] {
        // The window is shown before the loop starts; give it a few turns in case.
        auto *poll = new QTimer(QCoreApplication::instance());
        int tries = 0;
        QObject::connect(poll, &QTimer::timeout, poll, [poll, tries]() mutable {
            QMainWindow *w = main_window();
            if ((w && w->isVisible()) || ++tries > 100) {
                poll->stop();
                report_and_close();
            }
        });
        poll->start(20);
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(on_application_created)
