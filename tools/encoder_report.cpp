// encoder_report: evaluates a capture of encoder_capture and writes its report.

#include "report/analysis.h"
#include "report/correction.h"
#include "report/exports.h"
#include "report/report_cli.h"
#include "report/report_json.h"
#include "report/report_page.h"
#include "report/verdict.h"

#include <QApplication>
#include <QDir>

#include <cstdio>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace
{

bool stderr_is_terminal()
{
#ifdef Q_OS_WIN
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

void print(FILE *to, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), to);
    std::fflush(to);
}

} // namespace

int main(int argc, char **argv)
{
#ifdef Q_OS_LINUX
    // The pictures are drawn by widgets offscreen: no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QApplication app(argc, argv);
    const ReportArgs args = parse_report_args(app.arguments().mid(1));
    if (args.outcome == ReportArgs::Help) {
        print(stdout, report_usage());
        return REPORT_EXIT_DONE;
    }
    if (args.outcome == ReportArgs::Bad) {
        print(stderr, QStringLiteral("encoder_report: %1\n%2").arg(args.error, report_usage()));
        return REPORT_EXIT_BAD_START;
    }

    // The limits before the capture: a mistake in them costs no hour of reading.
    std::vector<report::Limit> limits;
    if (!args.limits_path.isEmpty()) {
        QString error;
        if (!report::read_limits(args.limits_path, &limits, &error)) {
            print(stderr, QStringLiteral("encoder_report: %1\n").arg(error));
            return REPORT_EXIT_BAD_START;
        }
    }

    const bool terminal = stderr_is_terminal();
    report::ProgressFn progress;
    if (terminal)
        progress = [](qint64 done, qint64 total) {
            print(stderr, QStringLiteral("\r%1").arg(report_progress_text(done, total)));
        };
    report::Report r;
    const report::AnalyseResult res =
        report::analyse_capture(args.input, args.options, r, progress);
    if (terminal)
        print(stderr, QStringLiteral("\n"));
    if (res.outcome == report::AnalyseOutcome::Unreadable) {
        print(stderr, QStringLiteral("encoder_report: %1\n").arg(res.error));
        return REPORT_EXIT_BAD_START;
    }
    if (res.outcome == report::AnalyseOutcome::NoRows) {
        print(stderr, QStringLiteral("encoder_report: %1: no valid row (%2 malformed)\n")
                          .arg(args.input, QString::number(r.malformed_count)));
        return REPORT_EXIT_NO_ROWS;
    }

    r.corrections = report::correction_tables(r);
    if (!args.limits_path.isEmpty())
        r.verdict = report::evaluate_limits(r, limits, args.limits_path);

    if (!QDir().mkpath(args.output_dir)) {
        print(stderr, QStringLiteral("encoder_report: cannot create %1\n").arg(args.output_dir));
        return REPORT_EXIT_WRITE_FAILED;
    }
    QString error;
    if (!report::write_report_json(r, args.output_dir, &error) ||
        !report::write_report_page(r, args.output_dir, &error) ||
        !report::write_exports(r, args.output_dir, &error)) {
        print(stderr, QStringLiteral("encoder_report: %1\n").arg(error));
        return REPORT_EXIT_WRITE_FAILED;
    }
    print(stdout, report_summary_text(r, args.output_dir));
    if (r.verdict) {
        print(stdout, report_verdict_text(*r.verdict, limits));
        if (!r.verdict->pass)
            return REPORT_EXIT_LIMIT_FAILED;
    }
    return REPORT_EXIT_DONE;
}
