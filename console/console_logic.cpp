/*
 * Works out the texts, styles, sizes and choices the console window uses, from plain values and
 * without touching a widget. Most functions depend on their arguments alone. The exception in
 * style is the lost-port pair: lost_port() makes a record when a device vanishes, and
 * lost_port_back() is asked again at each look at the ports, noting in that record what it has
 * seen.
 */
#include "console/console_logic.h"

#include "device/line_protocol.h"

#include <QHash>
#include <QLocale>

#include <cmath>

namespace {
const QString kDash = QStringLiteral(" \u2013 ");

const QHash<int, const char *> &calib_styles()
{
    static const QHash<int, const char *> styles = {
        {0, "background:#d32f2f; color:white;"}, {1, "background:#f57c00; color:white;"},
        {2, "background:#607d8b; color:white;"}, {3, "background:#1976d2; color:white;"},
        {4, "background:#616161; color:white;"}, {5, "background:#2e7d32; color:white;"},
    };
    return styles;
}

QString format_integer_part(double v)
{
    if (!std::isfinite(v))
        return QStringLiteral("0");
    const double t = std::trunc(v);
    // Beyond the exact integer range of a double there is nothing sensible to show.
    if (std::fabs(t) >= 9.0e15)
        return QString::number(t, 'f', 0);
    // Going through an integer also drops the sign of a negative zero: -0.4 truncates to -0.0 and
    // shows as "0".
    return QString::number(qint64(t));
}
} // namespace

// The name stays first because connecting falls back on the label's first word when an entry
// carries no data. Ids are padded to four hex digits: 0x12 and 0xABC give "0012:0ABC".
QString port_label(const QString &name, const QString &description, bool has_vid, quint16 vid,
                   bool has_pid, quint16 pid)
{
    const bool ids = has_vid && has_pid;
    if (description.isEmpty() && !ids)
        return name;
    QString id_text;
    if (ids)
        id_text = QString::asprintf("%04X:%04X", unsigned(vid), unsigned(pid));
    return name + kDash + description + kDash + id_text;
}

// Sorts its own copies, so order does not matter but duplicates do: {A, A} differs from {A}.
bool same_ports(QStringList a, QStringList b)
{
    a.sort();
    b.sort();
    return a == b;
}

// Tries the operator's choice, then the entry now selected, then the first. With COM3 and COM7
// listed, COM9 chosen and COM7 selected, the result is 1; an empty list gives -1, which a combo
// box takes as no selection.
int select_port(const QStringList &names, const QString &chosen, const QString &selected)
{
    const auto listed = [&names](const QString &name) {
        return name.isEmpty() ? -1 : int(names.indexOf(name));
    };
    int index = listed(chosen);
    if (index < 0)
        index = listed(selected);
    if (index < 0 && !names.isEmpty())
        index = 0;
    return index;
}

LostPort lost_port(const QString &name, const std::optional<PortNode> &node,
                   const std::optional<PortNode> &node_now)
{
    LostPort lost{name, node, false};
    // The node went with the device: as good as seen missing from the list.
    lost.seen_missing = node && !node_now;
    return lost;
}

// A port still listed just after the loss proves nothing, so its return needs evidence: it was
// missing at some look, or its node has changed.
bool lost_port_back(LostPort &lost, bool listed, const std::optional<PortNode> &node_now)
{
    if (lost.name.isEmpty())
        return false;
    if (!listed || (lost.node && !node_now)) {
        // Remembered in the caller's record, so a later call that finds the port present can
        // report it back.
        lost.seen_missing = true;
        return false;
    }
    if (lost.seen_missing)
        return true;
    // Catches a device pulled and replugged between two looks, which was never seen missing.
    return lost.node && node_now && *node_now != *lost.node;
}

QString link_health_text(qint64 lines_per_second, quint64 rejected)
{
    // Grouped the same way whatever the system's locale, as the console's other texts.
    const QLocale grouped(QLocale::English, QLocale::UnitedStates);
    return grouped.toString(lines_per_second) + QStringLiteral(" lines/s \u00b7 ") +
           grouped.toString(qulonglong(rejected)) + QStringLiteral(" rejected");
}

// No value means leave the controls as they are, which differs from a value that turns them off.
std::optional<ControlEnabling> mode_enabling(bool connected, bool sampling, bool calibrating,
                                             const QString &start_stop_text)
{
    if (!connected)
        return std::nullopt;
    ControlEnabling e;
    const bool busy = sampling || calibrating;
    e.commands = !busy;
    e.send_calib = !sampling && !calibrating;
    // During calibration the button works only while its caption offers a stop; a start has to
    // wait.
    e.start_stop = calibrating ? start_stop_text.startsWith(QLatin1String("STOP")) : true;
    return e;
}

QString calib_status_style(int code)
{
    const auto it = calib_styles().constFind(code);
    if (it != calib_styles().constEnd())
        return QString::fromLatin1(*it);
    return QStringLiteral("background:#eee; color:#333;");
}

QString read_register_entry(const QString &field_text)
{
    return field_text.trimmed().toUpper();
}

// Tests length and underscores only: with two digits, "1F" passes while "1_" and "1" fail.
bool is_valid_register_entry(const QString &entry, int digits)
{
    return entry.size() == digits && !entry.contains(QLatin1Char('_'));
}

QString format_rpm_readout(double rpm)
{
    return QString::asprintf("%.2f", rpm);
}

QString format_turns_readout(double trn)
{
    return format_integer_part(trn);
}

// Whole steps, cut toward zero and not rounded: an angle of 2.9 steps shows as "2".
QString format_raw_pos_readout(double ang)
{
    return format_integer_part(ang / ANGLE_STEP_DEG);
}

// Leaves 60 pixels free each way within fixed bounds: 1200x800 gives 1140x740, and 1920x1080 gives
// the full 1366x768. The lower bounds win on a small screen.
QSize initial_window_size(const std::optional<QSize> &available)
{
    if (!available)
        return QSize(1366, 768);
    const int w = qMin(1366, qMax(1024, available->width() - 60));
    const int h = qMin(768, qMax(700, available->height() - 60));
    return QSize(w, h);
}

// Only ever asks for a change when a side exceeds the screen: 1366x768 on 1280x1024 becomes
// 1280x768, while a window that fits gets no value and is left alone.
std::optional<QSize> screen_change_size(const QSize &current, const QSize &available)
{
    const int nw = qMin(current.width(), available.width());
    const int nh = qMin(current.height(), available.height());
    if (nw == current.width() && nh == current.height())
        return std::nullopt;
    return QSize(qMax(900, nw), qMax(650, nh));
}

// Gives -1 when no blank is left.
int first_unfilled_position(const QString &display_text, QChar blank)
{
    return display_text.indexOf(blank);
}
