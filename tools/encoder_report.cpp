// encoder_report: evaluates a capture of encoder_capture and writes its report.

#include "report/analysis.h"
#include "report/report_cli.h"
#include "report/report_output.h"

#include <QApplication>
#include <QDateTime>

#include <csignal>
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
#ifdef SIGXFSZ
    // A write beyond the file-size limit fails and is reported ("File too large"), where the
    // signal would end the tool in the middle of writing.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    name_runtime_dir();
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

    fill_source_info(r.source_info, args.given, QDateTime::currentDateTimeUtc());
    QString error;
    if (!report::write_report(r, args.output_dir, &error)) {
        print(stderr, QStringLiteral("encoder_report: %1\n").arg(error));
        return REPORT_EXIT_WRITE_FAILED;
    }
    print(stdout, report_summary_text(r, args.output_dir));
    return REPORT_EXIT_DONE;
}
