#pragma once

// Pure rules of the operator console: labels, formats, the enabling rule,
// entry checks and window sizing. No widgets here, so tests call them directly.

#include "device/calibration_codes.h"
#include "device/port_node.h"
#include "device/serial_settings.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

// "{name} – {description} – {VID}:{PID}", or the bare name when the port has
// neither a description nor both USB identifiers.
QString port_label(const QString &name, const QString &description, bool has_vid, quint16 vid,
                   bool has_pid, quint16 pid);

// How often the port list is rescanned while disconnected, and the link health updated
// while connected.
inline constexpr int PORT_WATCH_MS = 2000;
inline constexpr int LINK_HEALTH_MS = 1000;

// Whether two port lists hold the same ports, in whatever order.
bool same_ports(QStringList a, QStringList b);

// What a fresh port list selects, all by port name (a label changes when a port's description
// or USB identifiers come a moment after its node): the port the operator chose when it is
// listed, else the port selected before when it still is, else the first port; -1 for none.
int select_port(const QStringList &names, const QString &chosen, const QString &selected);

// A port whose device vanished under its connection, watched for its return. Only evidence
// counts: the port went missing (from the list, or its node from the system), or it leads to a
// new node. A port that stays listed on the same node, or on none that can be looked at (a bare
// COM7, a Bluetooth port whose far end is off), keeps the news of the loss.
struct LostPort {
    QString name;                 // empty: nothing lost
    std::optional<PortNode> node; // what the connection had open, where the platform tells
    bool seen_missing = false;
};
// The lost port as the loss leaves it; `node_now` is where its name leads at that moment.
LostPort lost_port(const QString &name, const std::optional<PortNode> &node,
                   const std::optional<PortNode> &node_now);
// One look at the lost port in a fresh list: whether the port is listed and where its name
// leads now. True once it has come back.
bool lost_port_back(LostPort &lost, bool listed, const std::optional<PortNode> &node_now);

// The link health field: "34,998 lines/s · 0 rejected".
QString link_health_text(qint64 lines_per_second, quint64 rejected);

// Which device controls the operator may use. nullopt when not connected: the
// rule then leaves every control as it is.
struct ControlEnabling
{
    bool commands = false;   // reset position/errors, clear data, register controls
    bool send_calib = false; // "SEND CALIBRATION"
    bool start_stop = false; // the Start/Stop button
    bool operator==(const ControlEnabling &o) const
    {
        return commands == o.commands && send_calib == o.send_calib && start_stop == o.start_stop;
    }
};
std::optional<ControlEnabling> mode_enabling(bool connected, bool sampling, bool calibrating,
                                             const QString &start_stop_text);

// The calibration label's colours for a status code, without the base style.
QString calib_status_style(int code);
inline constexpr char CALIB_BASE_STYLE[] = "padding:2px 6px; border-radius:6px;";
inline constexpr char CALIB_IDLE_STYLE[] = "padding:2px 6px; border-radius:6px; background:#eee; color:#333;";

// A register entry as read from its masked field: trimmed, upper case. Valid
// when exactly `digits` long with no blank "_" left in it.
QString read_register_entry(const QString &field_text);
bool is_valid_register_entry(const QString &entry, int digits);

// Where typing lands in a masked entry: the first position still showing the
// blank character, or -1 when every position is filled.
int first_unfilled_position(const QString &display_text, QChar blank = QLatin1Char('_'));

// Readout texts of one sample.
QString format_rpm_readout(double rpm);      // "%.2f"
QString format_turns_readout(double trn);    // truncated toward zero
QString format_raw_pos_readout(double ang);  // angle back to its raw count

// First size of the window from the primary screen's available area (none: no screen).
QSize initial_window_size(const std::optional<QSize> &available);
// New size after a move to a screen with this available area; nullopt to keep it.
std::optional<QSize> screen_change_size(const QSize &current, const QSize &available);
