// Renders the console window to a PNG, optionally while it streams from a
// simulator: screenshot_console OUT.png [PORT_PATH] [SECONDS]
// With a port it presses Connect and START SAMPLING as an operator would,
// lets the stream run for SECONDS (default 12), then grabs the window.

#include "app/startup.h"
#include "console/serial_plotter.h"
#include "display/display_constants.h"
#include "display/plot_widget.h"

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png [PORT_PATH] [SECONDS]\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString port = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 12;
    if (!port.isEmpty())
        qputenv("TARNEL_EXTRA_PORTS", port.toLocal8Bit());

    apply_environment_defaults();
    set_plot_defaults(Qt::white, Qt::black, ANTI_ALIAS);
    apply_high_dpi_attributes();
    QApplication app(argc, argv);

    SerialPlotter w;
    w.showNormal();

    // Confirmation boxes would wait for a click; accept them as they appear.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, &closer, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->accept();
    });
    closer.start(100);

    int wait_ms = 1500;
    if (!port.isEmpty()) {
        QTimer::singleShot(500, &w, [&w, port] {
            auto *ports = w.findChild<QComboBox *>(QStringLiteral("cmb_ports"));
            ports->setCurrentIndex(ports->findData(port));
            w.findChild<QPushButton *>(QStringLiteral("btn_connect"))->click();
            QTimer::singleShot(300, &w, [&w] {
                w.findChild<QPushButton *>(QStringLiteral("btn_start_sampling"))->click();
            });
        });
        wait_ms += seconds * 1000;
    }
    QTimer::singleShot(wait_ms, &w, [&] {
        const bool ok = w.grab().save(out);
        std::printf("%s %s\n", ok ? "saved" : "could not save", qPrintable(out));
        w.close();
        app.exit(ok ? 0 : 1);
    });
    return app.exec();
}
