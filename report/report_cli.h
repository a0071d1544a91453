#pragma once

// encoder_report's command line, its exit codes and the texts it prints, free of files.

#include "report/analysis.h"
#include "report/report_model.h"

#include <QString>
#include <QStringList>

inline constexpr int REPORT_EXIT_DONE = 0;
inline constexpr int REPORT_EXIT_WRITE_FAILED = 1; // the report's directory or files
inline constexpr int REPORT_EXIT_BAD_START = 2;    // arguments, or a capture that cannot be read
inline constexpr int REPORT_EXIT_NO_ROWS = 3;      // a header, and not one valid row

struct ReportArgs {
    enum Outcome { Run, Help, Bad };
    Outcome outcome = Bad;
    QString input;
    QString output_dir; // the default already filled in
    report::ReportOptions options;
    QString error; // Bad: what is wrong, naming the argument
};

// `args` without the program name.
ReportArgs parse_report_args(const QStringList &args);
QString report_usage();

// FILE.report beside FILE.csv (any other name: the name and .report).
QString default_report_dir(const QString &capture);

QString report_progress_text(qint64 done, qint64 total);
QString report_summary_text(const report::Report &r, const QString &dir);
