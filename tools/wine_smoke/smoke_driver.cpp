// Operator steps for the smoke test of the Windows build, run inside the console's own process.
// Loaded through QT_QPA_GENERIC_PLUGINS=tarnelsmoke, so the shipped executable runs unchanged:
// the driver finds the window and its widgets by object name, as an operator finds them by
// sight, and writes one line per step to the file named by TARNEL_SMOKE_LOG.
//
//   TARNEL_SMOKE_PORT     the port to pick in the port list (e.g. COM5)
//   TARNEL_SMOKE_PROCEED  a file the test creates when the driver may go on from "sampling"
//                         to Disconnect (it takes its screenshot in between)
//   TARNEL_SMOKE_REGISTER AA=VVVV: read register AA, which the device holds at VVVV (hex)
//
// Steps: window shown (in the font it asked for) -> port listed -> port selected -> Connect
// -> connected -> Read Reg -> register read -> START SAMPLING -> sampling -> (wait for the
// proceed file) -> Disconnect -> disconnected. Closing the window is left to the test, from
// outside, as a user would close it. Each step writes what the window shows at that point (the
// selected port, the Start/Stop button's text, the status texts, the readouts, how much of the
// speed curve is drawn), and a step whose outcome does not show writes "FAIL: ..." instead; the
// test compares the lines. The samples the console receives are counted from its reader's
// notifications, and the total is written once the port is closed.
//
// Under wine the driver first makes the serial wait complete as on Windows
// (serial_wait_completion.h), unless TARNEL_SMOKE_WAIT_AS_IS is set.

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
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "device/serial_qt_reader.h"
#ifdef Q_OS_WIN
#include "serial_wait_completion.h"
#endif

namespace {

// Pixels of the speed curve's colour in a picture of the speed plot.
int curve_pixels(const QImage &image)
{
    const QColor curve(QStringLiteral("#0077cc"));
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int off = qAbs(c.red() - curve.red()) + qAbs(c.green() - curve.green()) +
                            qAbs(c.blue() - curve.blue());
            if (off < 60)
                ++n;
        }
    }
    return n;
}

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
        const QStringList reg =
            qEnvironmentVariable("TARNEL_SMOKE_REGISTER").split(QLatin1Char('='));
        if (reg.size() == 2) {
            reg_addr_ = reg[0].toUpper();
            reg_value_ = reg[1].toUpper().rightJustified(4, QLatin1Char('0'));
        }
#ifdef Q_OS_WIN
        if (qEnvironmentVariableIsEmpty("TARNEL_SMOKE_WAIT_AS_IS"))
            write(QStringLiteral("serial wait completion: %1")
                      .arg(QString::fromLatin1(install_serial_wait_completion())));
#endif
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
        ReadReg,
        RegRead,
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

    QString step_name() const
    {
        static const char *const names[] = {"window",     "port",         "connect", "connected",
                                            "read reg",   "reg read",     "start",   "sampling",
                                            "disconnect", "disconnected", "done"};
        return QString::fromLatin1(names[int(step_)]);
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

    int speed_curve_pixels() const
    {
        QWidget *plot = window_->findChild<QWidget *>(QStringLiteral("p_rpm"));
        return plot ? curve_pixels(plot->grab().toImage()) : -1;
    }

    // The reader is made on Connect, a child of the window; its class is the console's own, so
    // it is found by class name and its notification joined by signature.
    bool count_samples()
    {
        for (QObject *o : window_->findChildren<QObject *>()) {
            if (qstrcmp(o->metaObject()->className(), "SerialQtReader") == 0)
                return connect(o, SIGNAL(batchReady(SampleBatch)), this,
                               SLOT(on_batch(SampleBatch)));
        }
        return false;
    }

private slots:
    void on_batch(const SampleBatch &batch) { received_ += batch.size(); }

private:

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
            write(QStringLiteral("FAIL: step \"%1\" did not complete in 60 s").arg(step_name()));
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
                idle_rpm_ = text_of("edt_rpm_value");
                idle_angle_ = text_of("edt_raw_pos");
                idle_curve_ = speed_curve_pixels();
                if (!count_samples()) {
                    write(QStringLiteral("FAIL: no reader found to count samples"));
                    next(Step::Done);
                    break;
                }
                next(reg_addr_.isEmpty() ? Step::Start : Step::ReadReg);
            }
            break;
        case Step::ReadReg:
            window_->findChild<QLineEdit *>(QStringLiteral("edt_reg_addr"))->setText(reg_addr_);
            button("btn_read_reg")->click();
            write(QStringLiteral("pressed Read Reg at %1").arg(reg_addr_));
            next(Step::RegRead);
            break;
        case Step::RegRead:
            if (text_of("edt_reg_read") == reg_value_) {
                write(QStringLiteral("register read: Read Value \"%1\", status bar \"%2\"")
                          .arg(text_of("edt_reg_read"), window_->statusBar()->currentMessage()));
                next(Step::Start);
            } else if (since_.elapsed() > 10000) {
                write(QStringLiteral("FAIL: Read Value shows \"%1\", not \"%2\", 10 s after "
                                     "Read Reg")
                          .arg(text_of("edt_reg_read"), reg_value_));
                next(Step::Done);
            }
            break;
        case Step::Start:
            button("btn_start_sampling")->click();
            write(QStringLiteral("pressed START SAMPLING"));
            next(Step::Sampling);
            break;
        case Step::Sampling:
            // Five seconds and more of the device's stream, for the readouts and the curve.
            if (since_.elapsed() < 6000)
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
                const int curve = speed_curve_pixels();
                const QString seen =
                    QStringLiteral("received %1 samples; speed curve %2 px (%3 before sampling)")
                        .arg(QString::number(received_), QString::number(curve),
                             QString::number(idle_curve_));
                QStringList faults;
                if (received_ == 0)
                    faults << QStringLiteral("no sample received");
                if (text_of("edt_rpm_value") == idle_rpm_ || text_of("edt_raw_pos") == idle_angle_)
                    faults << QStringLiteral("readouts unchanged");
                if (curve < idle_curve_ + 50)
                    faults << QStringLiteral("no speed curve drawn");
                if (!faults.isEmpty()) {
                    write(QStringLiteral("FAIL: %1: %2")
                              .arg(faults.join(QStringLiteral(", ")), seen));
                    next(Step::Done);
                    break;
                }
                write(QStringLiteral("samples shown: ") + seen);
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
                write(QStringLiteral("received %1 samples in all").arg(received_));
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
    QString reg_addr_;
    QString reg_value_;
    QString idle_rpm_;
    QString idle_angle_;
    int idle_curve_ = 0;
    qint64 received_ = 0;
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
