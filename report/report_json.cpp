#include "report/report_json.h"

#include "report/allan.h"
#include "report/exports.h"
#include "report/verdict.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>

namespace report
{

namespace
{

// JSON holds no infinity or NaN: such a figure is written as null.
QJsonValue number(double v)
{
    return std::isfinite(v) ? QJsonValue(v) : QJsonValue();
}

QJsonArray orders(const std::vector<OrderAmplitude> &list, const QString &unit)
{
    QJsonArray a;
    for (const OrderAmplitude &o : list)
        a.append(QJsonObject{{QStringLiteral("order"), o.order}, {unit, number(o.amplitude)}});
    return a;
}

} // namespace

QJsonDocument report_json(const Report &r)
{
    QJsonArray malformed;
    for (const Malformed &m : r.malformed)
        malformed.append(
            QJsonObject{{QStringLiteral("line"), double(m.line)}, {QStringLiteral("why"), m.why}});
    QJsonArray restarts;
    for (const Restart &x : r.restarts)
        restarts.append(QJsonObject{{QStringLiteral("row"), double(x.row)},
                                    {QStringLiteral("t_ms"), double(x.t_ms)}});
    QJsonArray gaps;
    for (const Gap &g : r.gaps)
        gaps.append(QJsonObject{{QStringLiteral("row"), double(g.row)},
                                {QStringLiteral("t_ms"), double(g.t_ms)},
                                {QStringLiteral("missing_ms"), number(g.missing_ms)}});
    QJsonArray glitches;
    for (const Glitch &g : r.glitches)
        glitches.append(QJsonObject{{QStringLiteral("row"), double(g.row)},
                                    {QStringLiteral("t_ms"), double(g.t_ms)},
                                    {QStringLiteral("kind"), glitch_kind_name(g.kind)}});
    QJsonArray standstill;
    for (const Standstill &s : r.standstill)
        standstill.append(
            QJsonObject{{QStringLiteral("from_row"), double(s.from_row)},
                        {QStringLiteral("to_row"), double(s.to_row)},
                        {QStringLiteral("sigma_counts"), number(s.sigma_counts)},
                        {QStringLiteral("pp_counts"), number(s.pp_counts)},
                        {QStringLiteral("sigma_arcsec"), number(s.sigma_arcsec)},
                        {QStringLiteral("effective_bits"), number(s.effective_bits)}});
    QJsonArray constant;
    for (const ConstantSpeed &c : r.constant_speed)
        constant.append(QJsonObject{
            {QStringLiteral("from_row"), double(c.from_row)},
            {QStringLiteral("to_row"), double(c.to_row)},
            {QStringLiteral("rpm_mean"), number(c.rpm_mean)},
            {QStringLiteral("rpm_sigma"), number(c.rpm_sigma)},
            {QStringLiteral("speed_orders"), orders(c.speed_orders, QStringLiteral("rpm"))},
            {QStringLiteral("angle_error_pp_arcsec"), number(c.angle_error_pp_arcsec)},
            {QStringLiteral("angle_error_orders"),
             orders(c.angle_error_orders, QStringLiteral("arcsec"))}});
    QJsonObject top{{QStringLiteral("rows"), double(r.rows)},
                    {QStringLiteral("rate_hz"), number(r.rate_hz)},
                    {QStringLiteral("duration_s"), number(r.duration_s)},
                    {QStringLiteral("malformed"), malformed},
                    {QStringLiteral("restarts"), restarts},
                    {QStringLiteral("gaps"), gaps},
                    {QStringLiteral("glitches"), glitches},
                    {QStringLiteral("standstill"), standstill},
                    {QStringLiteral("constant_speed"), constant}};
    top.insert(QStringLiteral("exports"), exports_json(r));
    top.insert(QStringLiteral("allan"), allan_json(r));
    if (r.verdict)
        top.insert(QStringLiteral("verdict"), verdict_json(*r.verdict));
    return QJsonDocument(top);
}

bool write_report_json(const Report &r, const QString &dir, QString *error)
{
    const QString path = QDir(dir).filePath(QString::fromLatin1(REPORT_JSON_NAME));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    file.write(report_json(r).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace report
