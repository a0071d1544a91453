#pragma once

// Two captures side by side, before and after (a device's self-calibration, a new mounting, the
// other direction): each headline figure and each order of the angle error before and after,
// with the change.

#include "report/report_model.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace report
{

struct FigureChange {
    QString name; // for a person: "noise σ"
    QString key;  // for scripts: "noise_sigma_counts"
    QString unit; // "counts", "″", ...
    std::optional<double> before, after;
    // k = 2 uncertainties, to whose digits comparison.json writes each side; 0 for a count.
    double u_before = 0, u_after = 0;
};

struct OrderChange {
    int order = 0;
    OrderAmplitude before, after;
    double amplitude_change() const { return after.amplitude - before.amplitude; }
    // after's phase less before's, within (−180°, 180°].
    double phase_change_deg() const;
};

struct Comparison {
    // The segments compared: the standstill and the constant speed with the most samples in
    // each capture; -1 for none.
    int before_standstill = -1, after_standstill = -1;
    int before_constant = -1, after_constant = -1;
    std::vector<FigureChange> figures;
    // Each order detected before or after (both captures with orders), by order.
    std::vector<OrderChange> orders;
};

// The segment of a kind with the most samples (the first of equals), -1 when there is none.
int principal_standstill(const Report &r);
int principal_constant(const Report &r);

Comparison compare_reports(const Report &before, const Report &after);

// comparison.json: {before, after (sources), segments, figures [{key, unit, before, after,
// change}], orders [{order, before {arcsec, phase_deg, detected}, after {...}, change_arcsec,
// change_percent, phase_change_deg}], verdicts {before, after} when limits were given}.
QJsonObject comparison_json(const Report &before, const Report &after, const Comparison &c);

inline constexpr char COMPARISON_JSON_NAME[] = "comparison.json";

// DIR/index.html (pictures embedded, and each as a PNG beside it) and DIR/comparison.json.
bool write_comparison(const Report &before, const Report &after, const Comparison &c,
                      const QString &dir, QString *error);

} // namespace report
