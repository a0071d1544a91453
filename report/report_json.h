#pragma once

// report.json: the figures of a Report under fixed keys, for scripts.

#include "report/report_model.h"

#include <QJsonDocument>
#include <QString>

namespace report
{

inline constexpr char REPORT_JSON_NAME[] = "report.json";

QJsonDocument report_json(const Report &r);

// Writes DIR/report.json (DIR must exist); false with *error set otherwise.
bool write_report_json(const Report &r, const QString &dir, QString *error);

} // namespace report
