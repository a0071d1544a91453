#pragma once

// A production lot: many units' report.json read back, one row per unit with its verdict and
// headline figures, each figure's spread across the units and the pass rate of each limit.

#include "report/limits.h"
#include "report/report_model.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace report
{

inline constexpr char LOT_JSON_NAME[] = "lot.json";
// Bins of a figure's histogram across the units.
inline constexpr int LOT_HISTOGRAM_BINS = 10;

// The figures a report.json holds that a verdict and a lot use, read back into a Report:
// standstills (σ, bits, samples), constant speeds (revolutions, systematic accuracy, orders
// with phase and detection, speed orders), the totals, the gaps' lengths and the verdict.
Report report_from_json(const QJsonObject &json);

// A report.json, or a report's folder holding one; false with *error naming the file.
bool read_report_json(const QString &path, Report *out, QString *json_path, QString *error);

struct LotUnit {
    QString report;                             // the report.json read
    QString source;                             // the capture it was made from
    std::optional<bool> pass;                   // the verdict; none without limits
    std::vector<LimitCheck> checks;             // the limits' outcome, as the verdict gave it
    std::vector<std::optional<double>> figures; // LOT_FIGURES' order; none: not measured
};

struct FigureSpread {
    QString name;  // a limit's name: "order.1", "noise_sigma_counts"
    int units = 0; // units that measure it
    double mean = 0, sigma = 0, min = 0, max = 0;
    double worst = 0; // max, or for the effective bits min
    QString worst_unit;
    double first_edge = 0, bin_width = 0;
    std::vector<int> bins; // LOT_HISTOGRAM_BINS
};

struct LimitRate {
    QString name;
    double limit = 0;
    int passed = 0, units = 0; // units whose verdict holds this limit
};

struct Lot {
    std::vector<LotUnit> units;
    std::vector<FigureSpread> figures;
    std::vector<LimitRate> limits;
    int passed = 0, with_verdict = 0;
};

// The headline figures of a lot, by the names of the limits they are measured as.
QStringList lot_figure_names();

// Each unit's figures as a verdict measures them (the worst of its segments); with `limits`
// each unit's verdict is made afresh from its figures, else the verdict its report.json holds.
Lot make_lot(const std::vector<std::pair<QString, Report>> &units,
             const std::optional<std::vector<Limit>> &limits, const QString &limits_file = {});

QJsonObject lot_json(const Lot &lot);

// DIR/index.html (a histogram of each figure, embedded and beside it) and DIR/lot.json.
bool write_lot(const Lot &lot, const QString &dir, QString *error);

} // namespace report
