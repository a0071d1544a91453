#pragma once

// A capture's figures held against a limits file: each limit's measured figure (the worst
// the capture holds) and whether it passes; the table that opens the page and its JSON.

#include "report/limits.h"
#include "report/report_model.h"

#include <QJsonObject>
#include <QString>

#include <vector>

namespace report
{

// Each limit against the worst figure of its kind: the largest σ of any standstill, the
// fewest effective bits, the largest systematic accuracy, order or speed ripple of any
// constant-speed segment; an order below its detection threshold is taken at the threshold
// (it is no larger, and no smaller can be claimed). A limit without a figure fails, its note
// saying why.
Verdict evaluate_limits(const Report &r, const std::vector<Limit> &limits,
                        const QString &limits_file = {});

// report.json's `verdict`: {pass, limits_file, limits [{name, limit, measured, pass, note}]};
// measured is null where the capture cannot measure it.
QJsonObject verdict_json(const Verdict &v);

// The page's verdict: one line that says pass or fail, then the table of limits, a pass
// green and a fail red.
QString verdict_section_html(const Verdict &v);

} // namespace report
