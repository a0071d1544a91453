#pragma once

// Speed by speed: where a capture holds several constant-speed segments (a speed profile, both
// directions), the systematic accuracy and each large order against the signed speed. What a
// filter does (attenuate and turn a high order with speed) changes along it; the encoder's own
// error does not.

#include "report/report_model.h"

#include <QJsonObject>
#include <QString>

#include <vector>

namespace report
{

// The orders followed: the largest detected ones over all segments.
inline constexpr int SPEED_TABLE_ORDERS = 4;

struct SpeedRow {
    size_t segment = 0; // index into constant_speed
    double rpm = 0;     // signed: negative in reverse
    double systematic_pp_arcsec = 0;
    double u_rpm = 0, u_systematic_pp_arcsec = 0; // k = 2, to whose digits each is written
    std::vector<OrderAmplitude> orders; // SpeedTable::orders' order; not detected: its bound
};

struct SpeedTable {
    std::vector<int> orders;
    std::vector<SpeedRow> rows; // by signed speed
};

// Empty (no row) unless two constant-speed segments or more have orders.
SpeedTable speed_table(const Report &r);

QJsonObject speed_table_json(const SpeedTable &t);

// The page's section and its picture (each order's amplitude against the speed), empty for an
// empty table; *png is the picture's file content, named SPEED_PICTURE.
inline constexpr char SPEED_PICTURE[] = "speed-by-speed.png";
QString speed_section_html(const SpeedTable &t, QByteArray *png);

} // namespace report
