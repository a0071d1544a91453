#include "console/serial_plotter.h"

#include "console/console_logic.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QStatusBar>
#include <QTimer>

#include <exception>

namespace {
constexpr char STATUS_CONNECTED_CSS[] = "color:#006400; font-weight:800;";
constexpr char STATUS_DISCONNECTED_CSS[] = "color:#aa0000; font-weight:800;";

// Ports that the system does not list (pseudo-terminals, e.g. the simulator),
// named in TARNEL_EXTRA_PORTS with the platform's list separator. A path is listed only
// while it exists, so a link that comes and goes behaves like an adapter; a bare name
// (COM7) names nothing that can be looked at and is always listed.
QStringList extra_ports()
{
    const QString value = qEnvironmentVariable("TARNEL_EXTRA_PORTS");
    const QStringList names = value.split(QDir::listSeparator(), Qt::SkipEmptyParts);
    QStringList present;
    for (const QString &name : names) {
        const bool is_path = name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'));
        if (!is_path || QFileInfo::exists(name))
            present << name;
    }
    return present;
}

QString exception_text(const std::exception &e)
{
    return QString::fromLocal8Bit(e.what());
}
} // namespace

void SerialPlotter::_refresh_ports()
{
    _update_port_list(true);
}

void SerialPlotter::_watch_ports()
{
    // Not under the operator's hand: an open list is not changed while it is read.
    if (connected || cmb_ports->view()->isVisible())
        return;
    _update_port_list(false);
}

// Fills the port list. Asked by the operator it always reports; by itself it changes the list
// only when the set of ports changed and then says so, but leaves the news of a vanished
// device standing until that device's port is back.
void SerialPlotter::_update_port_list(bool asked)
{
    try {
        QStringList labels;
        QStringList names;
        // Ports the user named on purpose come first, so a fresh start selects the first of them.
        const QStringList extra = extra_ports();
        for (const QString &path : extra) {
            labels << path;
            names << path;
        }
        const QList<QSerialPortInfo> available = QSerialPortInfo::availablePorts();
        for (const QSerialPortInfo &p : available) {
            labels << port_label(p.portName(), p.description(), p.hasVendorIdentifier(),
                                 p.vendorIdentifier(), p.hasProductIdentifier(),
                                 p.productIdentifier());
            names << p.portName();
        }
        bool changed = asked;
        if (!changed) {
            QStringList shown;
            for (int i = 0; i < cmb_ports->count(); ++i)
                shown << cmb_ports->itemText(i);
            changed = !same_ports(shown, labels);
        }

        const int pick = select_port(names, _chosen_port, cmb_ports->currentData().toString());
        if (changed) {
            const QSignalBlocker block(cmb_ports);
            cmb_ports->clear();
            for (int i = 0; i < labels.size(); ++i)
                cmb_ports->addItem(labels.at(i), names.at(i));
            cmb_ports->setCurrentIndex(pick);
        }

        if (!_lost_port.name.isEmpty()) {
            const QString &lost = _lost_port.name;
            if (lost_port_back(_lost_port, names.contains(lost), port_node(lost))) {
                // Said also when the operator has chosen another port since: that choice stays.
                statusBar()->showMessage(lost + QStringLiteral(" is back: press Connect"));
                _lost_port = LostPort();
                return;
            }
            if (!asked)
                return;
        }
        if (changed)
            statusBar()->showMessage(cmb_ports->count() > 0
                                         ? QStringLiteral("Ports list refreshed")
                                         : QStringLiteral("No serial ports found."));
    } catch (const std::exception &e) {
        statusBar()->showMessage(QStringLiteral("Failed to enumerate serial ports: ") +
                                 exception_text(e));
    }
}

void SerialPlotter::_on_port_chosen(int index)
{
    _chosen_port = cmb_ports->itemData(index).toString();
}

void SerialPlotter::_connect_clicked()
{
    if (connected)
        return;
    if (cmb_ports->count() == 0) {
        statusBar()->showMessage(
            QStringLiteral("No ports available. Click Refresh and select a port."));
        return;
    }
    try {
        QString port = cmb_ports->currentData().toString();
        if (port.isEmpty())
            port = cmb_ports->currentText().split(QRegularExpression(QStringLiteral("\\s+")),
                                                  Qt::SkipEmptyParts)
                       .value(0);
        QString baud_error;
        const std::optional<int> baud = parse_baud_text(edt_baud->text(), DEFAULT_BAUD, &baud_error);
        if (!baud) {
            _status_error(QStringLiteral("Could not open serial: ") + baud_error);
            return;
        }
        // The validator lets half-typed numbers such as "12" stand in the field.
        if (*baud < BAUD_MIN || *baud > BAUD_MAX) {
            _status_error(QStringLiteral("Could not open serial: baud rate %1 is outside %2 to %3")
                              .arg(QString::number(*baud), QString::number(BAUD_MIN),
                                   QString::number(BAUD_MAX)));
            return;
        }

        reader = new SerialQtReader(*baud, this);
        connect(reader, &SerialQtReader::batchReady, this, &SerialPlotter::_on_batch_ready,
                Qt::QueuedConnection);
        connect(reader, &SerialQtReader::status, this, &SerialPlotter::_on_reader_status,
                Qt::QueuedConnection);
        connect(reader, &SerialQtReader::error, this, &SerialPlotter::_on_reader_error,
                Qt::QueuedConnection);
        connect(reader, &SerialQtReader::regReadValue, this, &SerialPlotter::_on_reg_read_value,
                Qt::QueuedConnection);
        connect(reader, &SerialQtReader::calibProgress, this, &SerialPlotter::_on_calib_progress,
                Qt::QueuedConnection);
        connect(reader, &SerialQtReader::calibResult, this, &SerialPlotter::_on_calib_result,
                Qt::QueuedConnection);

        if (!reader->open(port)) {
            // The reader's queued error notification tells the operator why.
            reader->deleteLater();
            reader = nullptr;
            return;
        }

        connected = true;
        _connected_port = port;
        _connected_node = port_node(port);
        // Connecting to the port shown is choosing it.
        _chosen_port = port;
        _lost_port = LostPort();
        _port_watch->stop();
        _link_clock.start();
        _link_samples_at_update = 0;
        lbl_link_health->setText(link_health_text(0, 0));
        lbl_link_health->show();
        _link_timer->start();
        _set_device_controls_enabled(true);
        btn_connect->setEnabled(false);
        btn_disconnect->setEnabled(true);
        // Concatenated, never re-read: a port name may hold "%1".
        const QString text = port + QStringLiteral(" @ ") + QString::number(*baud);
        lbl_status->setText(QStringLiteral("Connected: ") + text);
        lbl_status->setStyleSheet(QString::fromLatin1(STATUS_CONNECTED_CSS));
        statusBar()->showMessage(QStringLiteral("Connected to ") + text);
    } catch (const std::exception &e) {
        _status_error(QStringLiteral("Could not open serial: ") + exception_text(e));
    }
}

void SerialPlotter::_disconnect_clicked()
{
    _disconnect(true);
}

void SerialPlotter::_disconnect(bool show_messages)
{
    if (reader) {
        try {
            reader->close();
        } catch (const std::exception &e) {
            if (show_messages)
                _status_error(QStringLiteral("Error while closing serial: ") + exception_text(e));
        }
        reader->deleteLater();
    }

    _is_sampling = false;
    _calibrating = false;
    btn_start_sampling->setText(QStringLiteral("START SAMPLING"));

    _calib_prog->setValue(0);
    _calib_label->setText(QStringLiteral("CAL: \u2014"));
    _calib_label->setStyleSheet(QString::fromLatin1(CALIB_IDLE_STYLE));

    reader = nullptr;
    connected = false;
    _awaiting_reg_read = false;
    _link_timer->stop();
    lbl_link_health->clear();
    lbl_link_health->hide();
    _port_watch->start();

    _set_device_controls_enabled(false);
    btn_connect->setEnabled(true);
    btn_disconnect->setEnabled(false);
    lbl_status->setText(QStringLiteral("Disconnected"));
    lbl_status->setStyleSheet(QString::fromLatin1(STATUS_DISCONNECTED_CSS));
    if (show_messages)
        statusBar()->showMessage(QStringLiteral("Disconnected"));
}

void SerialPlotter::_on_reader_status(const QString &text)
{
    statusBar()->showMessage(text);
}

void SerialPlotter::_on_reader_error(const QString &text)
{
    // The device went away (adapter pulled, device off): a dead link must not be shown as
    // connected, so the window disconnects itself. The reader has closed its port already, so
    // nothing is written to it.
    if (connected && reader && reader->lost()) {
        _disconnect(false);
        // Watched for, so the operator hears when it is back.
        _lost_port = lost_port(_connected_port, _connected_node, port_node(_connected_port));
    }
    statusBar()->showMessage(QStringLiteral("Error: ") + text);
}

void SerialPlotter::_update_link_health()
{
    if (!connected || !reader)
        return;
    const qint64 ms = _link_clock.restart();
    const quint64 samples = reader->sample_lines();
    const qint64 rate =
        ms > 0 ? qRound64(double(samples - _link_samples_at_update) * 1000.0 / double(ms)) : 0;
    _link_samples_at_update = samples;
    lbl_link_health->setText(link_health_text(rate, reader->rejected_lines()));
}

void SerialPlotter::_status_error(const QString &text)
{
    statusBar()->showMessage(text);
}

void SerialPlotter::closeEvent(QCloseEvent *event)
{
    try {
        _disconnect(false);
        statusBar()->showMessage(QStringLiteral("Program stopped."));
        _port_watch->stop();
    } catch (const std::exception &e) {
        statusBar()->showMessage(QStringLiteral("Shutdown error: ") + exception_text(e));
    }
    event->accept();
}
