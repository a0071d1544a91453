#pragma once

// encoder_report's command line, its exit codes and the texts it prints, free of files.

#include "report/analysis.h"
#include "report/limits.h"
#include "report/report_model.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

inline constexpr int REPORT_EXIT_DONE = 0;
inline constexpr int REPORT_EXIT_WRITE_FAILED = 1; // the report's directory or files
inline constexpr int REPORT_EXIT_BAD_START = 2;    // arguments, or a capture that cannot be read
inline constexpr int REPORT_EXIT_NO_ROWS = 3;      // a header, and not one valid row
inline constexpr int REPORT_EXIT_LIMIT_FAILED = 4; // written, and a limit of --limits not met

struct ReportArgs {
    enum Outcome { Run, Help, Bad };
    Outcome outcome = Bad;
    QString input;
    QString output_dir; // the default already filled in
    report::ReportOptions options;
    QString limits_path; // --limits: empty for none
    QString after;       // a second capture: the two compared, `input` before and this after
    bool lot = false;    // --lot: `units` are report folders or report.json files of a lot
    QStringList units;
    QStringList given; // the options as given, without the captures' names: report.json's
    QString error;     // Bad: what is wrong, naming the argument
};

// `args` without the program name.
ReportArgs parse_report_args(const QStringList &args);
QString report_usage();

// FILE.report beside FILE.csv (any other name: the name and .report).
QString default_report_dir(const QString &capture);
// BEFORE-vs-AFTER.report beside BEFORE.csv.
QString default_comparison_dir(const QString &before, const QString &after);

QString report_progress_text(qint64 done, qint64 total);
// What the terminal shows at the end: the headline figures first (noise, accuracy, ripple),
// then the stream's integrity and the warnings, then the counts and where the report is.
QString report_summary_text(const report::Report &r, const QString &dir);
// What the terminal says of a verdict: pass, or each limit not met with its line in the file.
QString report_verdict_text(const report::Verdict &v, const std::vector<report::Limit> &limits);

// The report's source block less the capture's own (path, bytes, hash): this tool's version,
// the options given and the time written, in UTC.
void fill_source_info(report::SourceInfo &info, const QStringList &given, const QDateTime &now);

// Qt's start-up looks for a sandbox's marker in the user's runtime directory, and where a
// login gave none ($XDG_RUNTIME_DIR unset: ssh into a container, cron, su, a CI job) it warns
// on every run that it falls back to TMP/runtime-USER. That fallback is named here before Qt
// starts, made as the XDG rules ask (the user's own, mode 0700), so the terminal shows only
// the tool's own words. One that is not the user's own is left for Qt to warn about.
void name_runtime_dir();
