// Operator steps for the smoke test of the Windows build, run inside the console's own process.
// Loaded through QT_QPA_GENERIC_PLUGINS=tarnelsmoke, so the shipped executable runs unchanged:
// the driver finds the window and its widgets by object name, as an operator finds them by
// sight, and writes one line per step to the file named by TARNEL_SMOKE_LOG.
//
//   TARNEL_SMOKE_PORT     the port to pick in the port list (e.g. COM5)
//   TARNEL_SMOKE_PROCEED  a file the test creates when the driver may go on from "sampling"
//                         to Disconnect (it takes its screenshot in between)
//
// Steps: window shown (in the font it asked for) -> port listed -> port selected -> Connect
// -> connected -> START SAMPLING -> sampling -> (wait for the proceed file) -> Disconnect
// -> disconnected. Closing the window is left to the test, from outside, as a user would close
// it. Each step writes what the window shows at that point (the selected port, the Start/Stop
// button's text, the status texts), and a step whose outcome does not show writes "FAIL: ..."
// instead; the test compares the lines.

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGenericPlugin>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

namespace {

class SmokeDriver : public QObject
{
    Q_OBJECT
public:
    explicit SmokeDriver(QObject *parent = nullptr) : QObject(parent)
    {
        log_.setFileName(qEnvironmentVariable("TARNEL_SMOKE_LOG"));
        log_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
        port_ = qEnvironmentVariable("TARNEL_SMOKE_PORT");
        proceed_ = qEnvironmentVariable("TARNEL_SMOKE_PROCEED");
        write(QStringLiteral("driver loaded, port %1").arg(port_));
        connect(&tick_, &QTimer::timeout, this, &SmokeDriver::step);
        tick_.start(200);
        // A click that opens a box returns only once the box is closed, and a timer never
        // fires again while its own handler runs: the boxes get a timer of their own.
        connect(&boxes_, &QTimer::timeout, this, &SmokeDriver::accept_box);
        boxes_.start(100);
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
            tick_.stop();
            boxes_.stop();
            write(QStringLiteral("event loop ends"));
            log_.close();
        });
        since_.start();
    }

private:
    enum class Step {
        Window,
        Port,
        Connect,
        Connected,
        Start,
        Sampling,
        Disconnect,
        Disconnected,
        Done
    };

    void write(const QString &line)
    {
        if (!log_.isOpen())
            return;
        log_.write(QStringLiteral("%1 %2\n")
                       .arg(QString::number(QDateTime::currentMSecsSinceEpoch() % 1000000), line)
                       .toUtf8());
        log_.flush();
    }

    void next(Step s)
    {
        step_ = s;
        since_.restart();
    }

    QString text_of(const char *name) const
    {
        if (const auto *label = window_->findChild<QLabel *>(QLatin1String(name)))
            return label->text();
        if (const auto *edit = window_->findChild<QLineEdit *>(QLatin1String(name)))
            return edit->text();
        return QStringLiteral("(no %1)").arg(QLatin1String(name));
    }

    // What the operator sees of the link: the status texts and the readouts samples fill.
    QString status() const
    {
        return QStringLiteral("status bar \"%1\", status label \"%2\", speed \"%3\", raw angle \"%4\"")
            .arg(window_->statusBar()->currentMessage(), text_of("lbl_status"),
                 text_of("edt_rpm_value"), text_of("edt_raw_pos"));
    }

    QPushButton *button(const char *name) const
    {
        return window_->findChild<QPushButton *>(QLatin1String(name));
    }

    // The window's captions are laid out for the system's dialog font. A system without it
    // hands Qt whatever family comes first (under wine a math font about four lines high),
    // and the window then shows clipped captions and oversized entries.
    void check_font()
    {
        const QFont asked = window_->font();
        const QFontInfo got(asked);
        const QString line = QStringLiteral("font: asked \"%1\", got \"%2\", line spacing %3 px")
                                 .arg(asked.family(), got.family(),
                                      QString::number(QFontMetrics(asked).lineSpacing()));
        write(got.family() == asked.family() ? line : QStringLiteral("FAIL: ") + line);
    }

    // Confirmation boxes wait for a click; the operator reads and accepts them.
    void accept_box()
    {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            write(QStringLiteral("box \"%1\": %2").arg(box->windowTitle(), box->text()));
            box->accept();
        }
    }

    void step()
    {
        if (since_.elapsed() > 60000 && step_ != Step::Done && step_ != Step::Sampling) {
            write(QStringLiteral("FAIL: step %1 did not complete in 60 s").arg(int(step_)));
            next(Step::Done);
            return;
        }
        switch (step_) {
        case Step::Window:
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (w->inherits("SerialPlotter") && w->isVisible()) {
                    window_ = qobject_cast<QMainWindow *>(w);
                    write(QStringLiteral("window \"%1\" shown, %2 x %3")
                              .arg(w->windowTitle(), QString::number(w->width()),
                                   QString::number(w->height())));
                    check_font();
                    next(Step::Port);
                    break;
                }
            }
            break;
        case Step::Port: {
            auto *ports = window_->findChild<QComboBox *>(QStringLiteral("cmb_ports"));
            if (!ports)
                break;
            QStringList items;
            for (int i = 0; i < ports->count(); ++i)
                items << QStringLiteral("%1 [%2]").arg(ports->itemText(i), ports->itemData(i).toString());
            const int at = ports->findData(port_);
            if (at < 0) {
                // The list is filled at start; ask again now and then in case the port came late.
                if (since_.elapsed() - last_refresh_ms_ >= 5000) {
                    last_refresh_ms_ = since_.elapsed();
                    write(QStringLiteral("port list: %1; pressing Refresh").arg(items.join(QStringLiteral(", "))));
                    if (QPushButton *refresh = button("btn_refresh"))
                        refresh->click();
                }
                break;
            }
            write(QStringLiteral("port list: %1").arg(items.join(QStringLiteral(", "))));
            write(QStringLiteral("listed %1 as \"%2\"").arg(port_, ports->itemText(at)));
            ports->setCurrentIndex(at);
            // What the window now shows as chosen, read back from the list.
            write(QStringLiteral("selected [%1] \"%2\"")
                      .arg(ports->currentData().toString(), ports->currentText()));
            next(Step::Connect);
            break;
        }
        case Step::Connect:
            button("btn_connect")->click();
            write(QStringLiteral("pressed Connect"));
            next(Step::Connected);
            break;
        case Step::Connected:
            // The device controls come alive only once the port is open.
            if (button("btn_start_sampling")->isEnabled()) {
                write(QStringLiteral("connected: %1").arg(status()));
                next(Step::Start);
            }
            break;
        case Step::Start:
            button("btn_start_sampling")->click();
            write(QStringLiteral("pressed START SAMPLING"));
            next(Step::Sampling);
            break;
        case Step::Sampling:
            // Long enough for a stream of samples to show in the readouts, were any read.
            if (since_.elapsed() < 3000)
                break;
            if (!wrote_sampling_) {
                const QString text = button("btn_start_sampling")->text();
                if (text != QLatin1String("STOP SAMPLING")) {
                    if (since_.elapsed() > 60000) {
                        write(QStringLiteral("FAIL: the Start/Stop button still reads \"%1\"")
                                  .arg(text));
                        next(Step::Done);
                    }
                    break;
                }
                write(QStringLiteral("sampling: button \"%1\", %2").arg(text, status()));
                wrote_sampling_ = true;
            }
            if (proceed_.isEmpty() || QFileInfo::exists(proceed_) || since_.elapsed() > 120000)
                next(Step::Disconnect);
            break;
        case Step::Disconnect:
            button("btn_disconnect")->click();
            write(QStringLiteral("pressed Disconnect"));
            next(Step::Disconnected);
            break;
        case Step::Disconnected:
            // Connect comes back and the status label turns to "Disconnected".
            if (button("btn_connect")->isEnabled() &&
                text_of("lbl_status") == QLatin1String("Disconnected")) {
                write(QStringLiteral("disconnected: button \"%1\", %2")
                          .arg(button("btn_start_sampling")->text(), status()));
                next(Step::Done);
            }
            break;
        case Step::Done:
            tick_.stop();
            break;
        }
    }

    QFile log_;
    QString port_;
    QString proceed_;
    QTimer tick_;
    QTimer boxes_;
    QElapsedTimer since_;
    Step step_ = Step::Window;
    QMainWindow *window_ = nullptr;
    bool wrote_sampling_ = false;
    qint64 last_refresh_ms_ = 0;
};

} // namespace

class SmokeDriverPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "smoke_driver.json")
public:
    QObject *create(const QString &key, const QString &) override
    {
        if (key.compare(QLatin1String("tarnelsmoke"), Qt::CaseInsensitive) != 0)
            return nullptr;
        // Qt deletes the objects of generic plugins itself, after the application object:
        // an owner of its own would delete it a second time.
        return new SmokeDriver();
    }
};

#include "smoke_driver.moc"
