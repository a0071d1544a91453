// encoder_report: evaluates a capture of encoder_capture and writes its report.

#include "report/analysis.h"
#include "report/compare.h"
#include "report/correction.h"
#include "report/exports.h"
#include "report/lot.h"
#include "report/report_cli.h"
#include "report/report_output.h"
#include "report/verdict.h"

#include <QApplication>
#include <QDateTime>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace
{

// Evaluates encoder captures and writes the result, as one of three jobs picked from the parsed
// arguments: a report on one capture, a comparison of two, or a lot built from finished unit
// reports. main reads the limits first, then hands over to lot_of or compare_captures, or carries
// on itself with the single capture. Each job gathers its input, judges it, writes its output and
// only then prints a summary on stdout, while errors and progress go to stderr. The verdict is
// looked at last, so a missed limit changes the exit code but still leaves the written output in
// place.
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
    // The converted bytes sit in a temporary that lives until the end of this statement, so the
    // pointer must not be kept beyond it.
    std::fputs(text.toLocal8Bit().constData(), to);
    // Flushed at once, so that stdout and stderr text appear in the order printed when both go to
    // the same place.
    std::fflush(to);
}

// Reads one capture of a comparison; an exit code and its message when it cannot be had.
struct Failed {
    int code = 0;
    QString message;
};
// Returns nullopt on success, with the result left in r. It prints nothing itself, because one of
// the two calls runs on the second thread; the caller prints the message after the join.
std::optional<Failed> analyse_one(const QString &path, report::Report &r,
                                  const report::ProgressFn &progress)
{
    const report::AnalyseResult res = report::analyse_capture(path, {}, r, progress);
    if (res.outcome == report::AnalyseOutcome::Unreadable)
        return Failed{REPORT_EXIT_BAD_START, QStringLiteral("encoder_report: %1\n").arg(res.error)};
    if (res.outcome == report::AnalyseOutcome::NoRows)
        return Failed{REPORT_EXIT_NO_ROWS,
                      QStringLiteral("encoder_report: %1: no valid row (%2 malformed)\n")
                          .arg(path, QString::number(r.malformed_count))};
    return std::nullopt;
}

// Two captures side by side: one page and comparison.json; 4 when either misses a limit.
int compare_captures(const ReportArgs &args, const std::vector<report::Limit> &limits,
                     bool terminal)
{
    // The two captures share nothing until compared: the second is read and analysed on a
    // thread of its own while the first is, so that the comparison takes about as long as the
    // longer of them rather than both.
    report::Report before, after;
    // Guards progress_of and the progress line on stderr, since both threads report through them.
    std::mutex shown;
    QString progress_of[2];
    // Without a terminal the function returned is empty. Otherwise it holds its own copies of
    // which and path, but refers to shown and progress_of, which must therefore outlive both
    // analyses.
    auto progress = [&](int which, const QString &path) -> report::ProgressFn {
        if (!terminal)
            return {};
        return [&, which, path](qint64 done, qint64 total) {
            const std::lock_guard<std::mutex> lock(shown);
            progress_of[which] =
                QStringLiteral("%1: %2").arg(path, report_progress_text(done, total));
            // Either thread redraws both halves, because the carriage return starts the one shared
            // line again.
            print(stderr, QStringLiteral("\r%1; %2").arg(progress_of[0], progress_of[1]));
        };
    };
    // Written by the second thread, so it may be read only after the join, as is the case for the
    // report it fills.
    std::optional<Failed> after_failed;
    std::thread second(
        [&] { after_failed = analyse_one(args.after, after, progress(1, args.after)); });
    const std::optional<Failed> before_failed =
        analyse_one(args.input, before, progress(0, args.input));
    second.join();
    if (terminal)
        print(stderr, QStringLiteral("\n"));
    // When both captures fail, only the first one's message is printed and its code returned.
    for (const std::optional<Failed> &f : {before_failed, after_failed})
        if (f) {
            print(stderr, f->message);
            return f->code;
        }
    // Both captures are held to the same limits, and before compare_reports, which is handed the
    // reports with their verdicts in place.
    if (!args.limits_path.isEmpty()) {
        before.verdict = report::evaluate_limits(before, limits, args.limits_path);
        after.verdict = report::evaluate_limits(after, limits, args.limits_path);
    }
    const report::Comparison c = report::compare_reports(before, after);
    QString error;
    // The callback writes into the folder it is handed, not straight into args.output_dir.
    if (!report::write_folder(
            args.output_dir,
            [&](const QString &folder, QString *written) {
                return report::write_comparison(before, after, c, folder, written);
            },
            &error)) {
        print(stderr, QStringLiteral("encoder_report: %1\n").arg(error));
        return REPORT_EXIT_WRITE_FAILED;
    }
    print(stdout, QStringLiteral("comparison of %1 and %2 in %3\n")
                      .arg(args.input, args.after, args.output_dir));
    // Stays true when neither report has a verdict, so a comparison without limits exits with
    // REPORT_EXIT_DONE. If the first passes and the second fails, true && false gives
    // REPORT_EXIT_LIMIT_FAILED, after both verdicts have been printed.
    bool pass = true;
    for (const auto &[name, r] :
         {std::pair<const char *, const report::Report *>{"before", &before}, {"after", &after}}) {
        if (!r->verdict)
            continue;
        print(stdout, QStringLiteral("%1: %2").arg(QLatin1String(name),
                                                   report_verdict_text(*r->verdict, limits)));
        pass = pass && r->verdict->pass;
    }
    return pass ? REPORT_EXIT_DONE : REPORT_EXIT_LIMIT_FAILED;
}

// A lot from its units' reports: one page and lot.json; 4 when a unit misses a limit.
int lot_of(const ReportArgs &args, const std::vector<report::Limit> &limits)
{
    std::vector<std::pair<QString, report::Report>> units;
    for (const QString &u : args.units) {
        report::Report r;
        QString path, error;
        // The first report that cannot be read ends the whole lot before anything is written.
        if (!report::read_report_json(u, &r, &path, &error)) {
            print(stderr, QStringLiteral("encoder_report: %1\n").arg(error));
            return REPORT_EXIT_BAD_START;
        }
        units.emplace_back(path, std::move(r));
    }
    // Empty means that no limits file was given, which make_lot can tell apart from a file that
    // yields an empty list.
    std::optional<std::vector<report::Limit>> fresh;
    if (!args.limits_path.isEmpty())
        fresh = limits;
    const report::Lot lot = report::make_lot(units, fresh, args.limits_path);
    QString error;
    if (!report::write_folder(
            args.output_dir,
            [&](const QString &folder, QString *written) {
                return report::write_lot(lot, folder, written);
            },
            &error)) {
        print(stderr, QStringLiteral("encoder_report: %1\n").arg(error));
        return REPORT_EXIT_WRITE_FAILED;
    }
    print(stdout, QStringLiteral("lot of %1 units in %2; %3 of %4 with a verdict pass\n")
                      .arg(lot.units.size())
                      .arg(args.output_dir)
                      .arg(lot.passed)
                      .arg(lot.with_verdict));
    // Units without a verdict do not count against the lot: 4 passes of 4 verdicts among 5 units
    // is a success, 3 of 4 is not, and 0 of 0 is a success too.
    return lot.passed == lot.with_verdict ? REPORT_EXIT_DONE : REPORT_EXIT_LIMIT_FAILED;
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
    // Qt picks its platform plugin while this object is constructed, so the environment variable
    // above has to be set before it.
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

    if (args.lot)
        return lot_of(args, limits);
    // Progress redraws one line with carriage returns, which would only clutter a log or a pipe.
    const bool terminal = stderr_is_terminal();
    if (!args.after.isEmpty())
        return compare_captures(args, limits, terminal);
    report::ProgressFn progress;
    if (terminal)
        progress = [](qint64 done, qint64 total) {
            print(stderr, QStringLiteral("\r%1").arg(report_progress_text(done, total)));
        };
    report::Report r;
    const report::AnalyseResult res =
        report::analyse_capture(args.input, args.options, r, progress);
    // Ends the progress line, so that the next message starts on a line of its own.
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

    // Stored in the report before the limits are evaluated and the report is written, as both
    // steps take r as a whole.
    r.corrections = report::correction_tables(r);
    if (!args.limits_path.isEmpty())
        r.verdict = report::evaluate_limits(r, limits, args.limits_path);
    fill_source_info(r.source_info, args.given, QDateTime::currentDateTimeUtc());
    QString error;
    // Comes before the verdict is acted on, so a capture that misses a limit still gets its
    // report.
    if (!report::write_report(r, args.output_dir, &error)) {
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
