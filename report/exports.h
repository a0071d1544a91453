#pragma once

// Beside report.json, for the next tool: the angle error over a turn in bins, the orders, the
// standstill histograms and the correction tables, each a CSV with a header.

#include "report/report_model.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace report
{

struct ExportFile {
    QString name; // in the report's directory
    QString what; // for a person
    QByteArray (*csv)(const Report &);
};

// The files a report has: each only when the capture holds what it lists.
std::vector<ExportFile> export_files(const Report &r);

// segment,bin,from_deg,to_deg,mean_arcsec,sigma_arcsec,samples (segments counted from 1).
QByteArray error_curve_csv(const Report &r);
// segment,series,order,amplitude,unit,phase_deg,uncertainty,threshold,detected.
QByteArray orders_csv(const Report &r);
// standstill,from_counts,to_counts,samples.
QByteArray histogram_csv(const Report &r);
// segment,bin,from_deg,to_deg,correction_arcsec,correction_counts.
QByteArray correction_csv(const Report &r);

// Writes every file of export_files into dir; false with *error set on the first that fails.
bool write_exports(const Report &r, const QString &dir, QString *error);

// report.json's `exports`: {files [names], corrections [{segment, orders, systematic_pp_arcsec,
// predicted_pp_arcsec}]}.
QJsonObject exports_json(const Report &r);

// report.json's `repeatability`: [{segment, bins, rms_2sigma_arcsec, max_2sigma_arcsec,
// worst_bin}] for each constant-speed segment with a curve over the turn.
QJsonArray repeatability_json(const Report &r);
// The page's section of the same: report/repeatability.h.

// The page's section naming the files, with what each correction predicts.
QString exports_section_html(const Report &r);

} // namespace report
