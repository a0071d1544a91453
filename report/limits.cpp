/*
 * Turns the text of a limits file into checked Limit entries. read_limits loads the file and
 * passes its text to parse_limits, which strips comments, looks each name up with limit_named and
 * checks the value. The first mistake ends the parse, and read_limits then returns false and
 * leaves the caller's list as it was.
 */
#include "report/limits.h"

#include "report/report_model.h"

#include <QFile>
#include <QHash>
#include <QStringList>

#include <cmath>

namespace report
{

namespace
{

struct Named {
    const char *name;
    LimitKind kind;
};

constexpr Named NAMES[] = {
    {"systematic_pp_arcsec", LimitKind::SystematicPp},
    {"noise_sigma_counts", LimitKind::NoiseSigma},
    {"effective_bits_min", LimitKind::EffectiveBits},
    {"speed_ripple_rpm", LimitKind::SpeedRipple},
    {"glitches_per_hour", LimitKind::GlitchesPerHour},
    {"gaps", LimitKind::Gaps},
    {"restarts", LimitKind::Restarts},
    {"longest_gap_ms", LimitKind::LongestGap},
};

const QString ORDER_PREFIX = QStringLiteral("order.");

} // namespace

bool limit_is_minimum(LimitKind kind)
{
    return kind == LimitKind::EffectiveBits;
}

QString limit_names()
{
    QStringList names;
    for (const Named &n : NAMES)
        names << QString::fromLatin1(n.name);
    // Index 1 puts the orders after the first table entry, as in LimitKind, so the table must keep
    // at least one entry.
    names.insert(1, QStringLiteral("order.N (N 1 to %1)").arg(MAX_ORDER));
    return names.join(QStringLiteral(", "));
}

std::optional<Limit> limit_named(const QString &name)
{
    Limit lim;
    lim.name = name;
    for (const Named &n : NAMES)
        if (name == QLatin1String(n.name)) {
            lim.kind = n.kind;
            return lim;
        }
    if (!name.startsWith(ORDER_PREFIX))
        return std::nullopt;
    bool ok = false;
    const QString digits = name.mid(ORDER_PREFIX.size());
    const int order = digits.toInt(&ok);
    // Writing the number back and comparing refuses spellings that toInt accepts, such as order.03
    // or order.+3. One order thus has one name, which the duplicate check in parse_limits relies
    // on, as it goes by name.
    if (!ok || order < 1 || order > MAX_ORDER || digits != QString::number(order))
        return std::nullopt;
    lim.kind = LimitKind::Order;
    lim.order = order;
    return lim;
}

LimitsParse parse_limits(const QString &text)
{
    LimitsParse out;
    QHash<QString, int> seen; // name → line
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Drops the limits gathered so far, so a failed parse hands back no partial list.
    auto fail = [&](int line, const QString &why) {
        out.limits.clear();
        out.error_line = line;
        out.error = why;
        return out;
    };
    for (int i = 0; i < lines.size(); ++i) {
        const int line = i + 1;
        QString l = lines[i];
        const int hash = l.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            l.truncate(hash);
        // Trimming also takes the carriage return that CRLF line ends leave behind after the
        // split.
        l = l.trimmed();
        if (l.isEmpty())
            continue;
        const int eq = l.indexOf(QLatin1Char('='));
        if (eq < 0)
            return fail(line, QStringLiteral("'%1' is no 'name = value'").arg(l));
        const QString name = l.left(eq).trimmed();
        const std::optional<Limit> named = limit_named(name);
        if (!named && name.startsWith(ORDER_PREFIX))
            return fail(line, QStringLiteral("'%1': an order is a whole number from 1 to %2")
                                  .arg(name)
                                  .arg(MAX_ORDER));
        if (!named)
            return fail(line,
                        QStringLiteral("unknown limit '%1' (known: %2)").arg(name, limit_names()));
        Limit lim = *named;
        lim.line = line;
        const QString value = l.mid(eq + 1).trimmed();
        bool ok = false;
        lim.value = value.toDouble(&ok);
        if (!ok || !std::isfinite(lim.value))
            return fail(line, QStringLiteral("%1: '%2' is not a number").arg(lim.name, value));
        if (lim.value < 0)
            return fail(line, QStringLiteral("%1: %2 is below 0").arg(lim.name, value));
        // Looked up by name and not by kind, because order.1 and order.2 share LimitKind::Order
        // and may both be given.
        const auto before = seen.constFind(lim.name);
        if (before != seen.constEnd())
            return fail(
                line,
                QStringLiteral("%1 again (first on line %2)").arg(lim.name).arg(before.value()));
        seen.insert(lim.name, line);
        out.limits.push_back(lim);
    }
    if (out.limits.empty())
        return fail(0, QStringLiteral("no limit in the file"));
    return out;
}

bool read_limits(const QString &path, std::vector<Limit> *limits, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return false;
    }
    const LimitsParse p = parse_limits(QString::fromUtf8(f.readAll()));
    if (!p.ok()) {
        *error = p.error_line > 0
                     ? QStringLiteral("%1:%2: %3").arg(path).arg(p.error_line).arg(p.error)
                     : QStringLiteral("%1: %2").arg(path, p.error);
        return false;
    }
    *limits = p.limits;
    return true;
}

} // namespace report
