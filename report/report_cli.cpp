/*
 * Holds the command line's side of the report tool: it parses the arguments, picks output
 * directories and words the progress, summary and verdict. parse_report_args() turns the arguments
 * into a ReportArgs whose outcome says whether to run, show help or refuse with an error. The
 * options it collects in given are in the form fill_source_info() records in the report. The text
 * functions return strings and print nothing, which leaves the choice of stream to the caller.
 * name_runtime_dir() stands apart, as it changes the process's environment.
 */
#include "report/report_cli.h"

#include "app/tarnel_app_info.h"
#include "report/noise.h"
#include "report/precision.h"
#include "report/segments.h"
#include "report/summary.h"
#include "report/timebase.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <optional>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

// The defaults described here are set by default_report_dir(), default_comparison_dir() and the
// "lot.report" in parse_report_args(), so a change to those needs one here.
QString report_usage()
{
    return QStringLiteral(
        "usage: encoder_report FILE.csv [-o DIR] [--from S --to S] [--limits FILE]\n"
        "       encoder_report [--compare] BEFORE.csv AFTER.csv [-o DIR] [--limits FILE]\n"
        "       encoder_report --lot REPORT... [-o DIR] [--limits FILE]\n"
        "Evaluates a capture of encoder_capture: the angle's noise at standstill, the speed's\n"
        "ripple and the angle's error at constant speed, and every restart, gap and glitch.\n"
        "Writes DIR/index.html (one page, pictures embedded), DIR/report.json and a PNG for\n"
        "each picture.\n"
        "  -o DIR           the report's directory (default FILE.report beside the capture)\n"
        "  --from S --to S  analyse the rows with t_s from S to S seconds as one segment,\n"
        "                   in place of the segment rules\n"
        "  --limits FILE    hold the figures against a limits file (name = value a line,\n"
        "                   # comments): the page opens with the verdict\n"
        "  --compare        two captures side by side, before and after (a second capture\n"
        "                   alone says as much): DIR/index.html and DIR/comparison.json,\n"
        "                   DIR by default BEFORE-vs-AFTER.report\n"
        "  --lot REPORT...  a lot of units from their reports (folders or report.json):\n"
        "                   DIR/index.html and DIR/lot.json, DIR by default lot.report;\n"
        "                   with --limits each unit's verdict is made again\n"
        "The header names the columns, in any order; the raw counts angle_raw, turns and\n"
        "speed_raw are measured (angle_deg and rpm where a raw column is absent). A malformed\n"
        "row is counted, listed with its line and skipped.\n"
        "Exit codes: 0 done (every limit met), 1 the report could not be written, 2 bad\n"
        "arguments, a file that cannot be read or a bad limits file, 3 no valid row in the\n"
        "file, 4 written, and a limit not met.\n");
}

namespace
{

QString capture_base(const QString &capture)
{
    QString base = QFileInfo(capture).fileName();
    // Only a .csv ending is dropped, in either case: "run.CSV" gives "run", while "run.txt" stays
    // whole.
    if (base.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
        base.chop(4);
    return base;
}

} // namespace

QString default_comparison_dir(const QString &before, const QString &after)
{
    // The directory comes from the first capture alone: a/x.csv against b/y.csv gives
    // a/x-vs-y.report.
    const QFileInfo fi(before);
    const QString name = capture_base(before) + QStringLiteral("-vs-") + capture_base(after) +
                         QStringLiteral(".report");
    return fi.path() == QLatin1String(".") && !before.startsWith(QLatin1String("./"))
               ? name
               : QDir(fi.path()).filePath(name);
}

QString default_report_dir(const QString &capture)
{
    const QFileInfo fi(capture);
    const QString name = capture_base(capture) + QLatin1String(".report");
    // QFileInfo reports "." both for a bare name and for one written with "./", so the text itself
    // is checked to keep the user's form: run.csv gives run.report, ./run.csv gives ./run.report,
    // and data/run.csv gives data/run.report.
    return fi.path() == QLatin1String(".") && !capture.startsWith(QLatin1String("./"))
               ? name
               : QDir(fi.path()).filePath(name);
}

// Walks the arguments once, then checks how they combine. The first problem found ends the parse
// with outcome Bad and a message; the other fields then hold whatever had been read so far and are
// not to be used.
ReportArgs parse_report_args(const QStringList &args)
{
    ReportArgs out;
    bool have_input = false, compare = false;
    // Looked up ahead of the loop because it changes what a plain name means: in "a --lot b" the a
    // has to be taken as a unit, not as a capture.
    out.lot = args.contains(QStringLiteral("--lot"));
    std::optional<QString> output;
    auto bad = [&](const QString &error) {
        out.outcome = ReportArgs::Bad;
        out.error = error;
        return out;
    };

    for (int i = 0; i < args.size(); ++i) {
        const int first = i; // an option and the value it took
        QString name = args[i];
        std::optional<QString> inline_value;
        // Splits "--from=12.5" into name and value at the first "=", so a value may contain
        // further ones. Plain file names with "=" in them and short options such as -o are left
        // whole.
        if (name.startsWith(QLatin1String("--")) && name.contains(QLatin1Char('='))) {
            const int eq = name.indexOf(QLatin1Char('='));
            inline_value = name.mid(eq + 1);
            name = name.left(eq);
        }
        // An inline value wins; otherwise the next argument is consumed by advancing the loop's
        // own i. It is taken even when it begins with a dash, which is what lets "--from -1" work.
        auto value = [&]() -> std::optional<QString> {
            if (inline_value)
                return inline_value;
            if (i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };
        auto seconds = [&](std::optional<double> &into) -> bool {
            const auto v = value();
            if (!v) {
                out.error = QStringLiteral("%1 needs a value in seconds").arg(name);
                return false;
            }
            bool ok = false;
            const double s = v->trimmed().toDouble(&ok);
            if (!ok || !std::isfinite(s)) {
                out.error = QStringLiteral("%1: '%2' is not a number").arg(name, *v);
                return false;
            }
            into = s;
            return true;
        };

        // Help ends the parse at once, ahead of the checks after the loop, so it works without a
        // capture. An error in an earlier argument still comes first.
        if (name == QLatin1String("-h") || name == QLatin1String("--help")) {
            out.outcome = ReportArgs::Help;
            return out;
        }
        if (name == QLatin1String("--from")) {
            if (!seconds(out.options.from_s))
                return bad(out.error);
        } else if (name == QLatin1String("--to")) {
            if (!seconds(out.options.to_s))
                return bad(out.error);
        } else if (name == QLatin1String("--compare")) {
            compare = true;
        } else if (name == QLatin1String("--lot")) {
            // taken before the loop
        } else if (out.lot && !name.startsWith(QLatin1Char('-'))) {
            if (name.isEmpty())
                return bad(QStringLiteral("a unit's name is empty"));
            out.units << name;
            continue;
        } else if (name == QLatin1String("--limits")) {
            const auto v = value();
            // An empty value, as in "--limits=", is refused like a missing one.
            if (!v || v->isEmpty())
                return bad(QStringLiteral("--limits needs a file"));
            out.limits_path = *v;
        } else if (name == QLatin1String("-o") || name == QLatin1String("--output")) {
            const auto v = value();
            if (!v || v->isEmpty())
                return bad(QStringLiteral("%1 needs a directory").arg(name));
            output = *v;
        } else if (name.startsWith(QLatin1Char('-')) && name.size() > 1) {
            return bad(QStringLiteral("unknown option %1").arg(name));
        } else if (name.isEmpty()) {
            return bad(QStringLiteral("the capture's file name is empty"));
        } else if (!have_input) {
            out.input = name;
            have_input = true;
            continue;
        } else if (out.after.isEmpty()) {
            out.after = name;
            continue;
        } else {
            return bad(QStringLiteral("two captures at most, before and after: %1, %2 and %3")
                           .arg(out.input, out.after, name));
        }
        // Reached by options only, as file names continue past it. The slice from first to i holds
        // the option and any value it consumed: "--from 1" adds two entries, "--from=1" adds one.
        out.given << args.mid(first, i - first + 1);
    }
    // A lot returns from this block, so the checks on captures below do not apply to it.
    if (out.lot) {
        if (out.units.isEmpty())
            return bad(QStringLiteral("--lot needs the units' reports (folders or report.json)"));
        if (compare || out.options.from_s)
            return bad(QStringLiteral("--lot takes reports, not captures to compare or window"));
        out.output_dir = output ? *output : QStringLiteral("lot.report");
        out.outcome = ReportArgs::Run;
        return out;
    }
    if (!have_input)
        return bad(QStringLiteral("no capture file given"));
    // The flag only demands a second capture. Two captures are a comparison without it too.
    if (compare && out.after.isEmpty())
        return bad(QStringLiteral("--compare needs two captures, before and after"));
    if (!out.after.isEmpty() && out.options.from_s)
        return bad(QStringLiteral("--from/--to take one capture, not a comparison"));
    if (out.options.from_s.has_value() != out.options.to_s.has_value())
        return bad(QStringLiteral("--from and --to go together"));
    // The check above has made sure that both ends are set or neither is, so to_s can be read once
    // from_s is known to be there. Equal ends are refused as well: --from 5 --to 5 is an error.
    if (out.options.from_s && *out.options.from_s >= *out.options.to_s)
        return bad(
            QStringLiteral("--from %1 is not below --to %2")
                .arg(QString::number(*out.options.from_s), QString::number(*out.options.to_s)));
    // An explicit -o wins; otherwise a second capture decides between the comparison's default
    // name and the single report's.
    out.output_dir = output                ? *output
                     : out.after.isEmpty() ? default_report_dir(out.input)
                                           : default_comparison_dir(out.input, out.after);
    out.outcome = ReportArgs::Run;
    return out;
}

QString report_progress_text(qint64 done, qint64 total)
{
    const double mb = 1024.0 * 1024.0;
    // Without a known size there is no share to give, and the division below would be by zero.
    // With one, 52428800 of 209715200 bytes reads "25 % read, 50 of 200 MiB".
    if (total <= 0)
        return QStringLiteral("%1 MiB read").arg(double(done) / mb, 0, 'f', 0);
    return QStringLiteral("%1 % read, %2 of %3 MiB")
        .arg(100.0 * double(done) / double(total), 0, 'f', 0)
        .arg(double(done) / mb, 0, 'f', 0)
        .arg(double(total) / mb, 0, 'f', 0);
}

// Builds the console summary from headline_of(), whose noise and speed may each be absent; an
// absent one gets a line saying so. Figures with an uncertainty at hand are cut to the decimals it
// supports.
QString report_summary_text(const report::Report &r, const QString &dir)
{
    using namespace report;
    const Headline h = headline_of(r);
    QString out;
    if (h.noise) {
        const Standstill &st = *h.noise;
        const double u = sigma_uncertainty(st.sigma_counts, st.samples);
        // Carries the uncertainty of σ over to a base-2 logarithm of σ, whose slope is 1 / (σ ln
        // 2). For σ = 2 over 201 samples, u = 2 · 2 / √400 = 0.2 and u_bits = 0.2 / 1.386 = 0.144,
        // so both print with two decimals. A σ of 0 gives 0 here, and decimals_for() then uses its
        // fallback.
        const double u_bits = st.sigma_counts > 0 ? u / (st.sigma_counts * std::log(2.0)) : 0;
        out +=
            QStringLiteral("noise at rest: sigma %1 counts (%2 arcsec), %3 effective bits "
                           "(%4)\n")
                .arg(QString::number(st.sigma_counts, 'f', decimals_for(u, 3)),
                     QString::number(st.sigma_arcsec, 'f', decimals_for(u * ARCSEC_PER_COUNT, 3)),
                     noise_below_resolution(st)
                         ? QStringLiteral("at least %1").arg(bits_at_least(), 0, 'f', 1)
                         : QString::number(st.effective_bits, 'f', decimals_for(u_bits, 2)),
                     standstill_name(h.noise_number));
    } else
        out += QStringLiteral("noise at rest: no standstill in the capture\n");
    if (h.speed) {
        const QString largest = h.error_order
                                    ? QStringLiteral("largest order %1 at %2 arcsec")
                                          .arg(h.error_order->order)
                                          .arg(h.error_order->amplitude, 0, 'f',
                                               decimals_for(h.error_order->uncertainty, 2))
                                    : QStringLiteral("no order above its threshold");
        // Tested first because NaN marks a figure that could not be computed, and the last branch
        // would print it as a number. Next come reasons to distrust the figure, which are named in
        // its place.
        if (std::isnan(h.speed->systematic_pp_arcsec))
            out += QStringLiteral("accuracy: not known, fewer than %1 whole revolutions "
                                  "analysed (%2)\n")
                       .arg(CONSTANT_MIN_REVOLUTIONS)
                       .arg(constant_speed_name(h.speed_number));
        else if (!h.accuracy_untrusted.isEmpty())
            out += QStringLiteral("accuracy: not given, see the warning (%1) (%2)\n")
                       .arg(h.accuracy_untrusted.join(QStringLiteral(", ")),
                            constant_speed_name(h.speed_number));
        else
            out +=
                QStringLiteral("accuracy: %1, %2; %3 arcsec measured (%4)\n")
                    .arg(h.error_order ? QString::number(
                                             h.speed->systematic_pp_arcsec, 'f',
                                             decimals_for(systematic_pp_uncertainty(*h.speed), 2)) +
                                             QStringLiteral(" arcsec systematic peak-to-peak")
                                       : QStringLiteral("no systematic figure"),
                         largest,
                         QString::number(h.speed->angle_error_pp_arcsec, 'f',
                                         decimals_for(measured_pp_uncertainty(*h.speed), 2)),
                         constant_speed_name(h.speed_number));
        const QString ripple = h.speed_order ? QStringLiteral("largest order %1 at %2 rpm")
                                                   .arg(h.speed_order->order)
                                                   .arg(h.speed_order->amplitude, 0, 'f',
                                                        decimals_for(h.speed_order->uncertainty, 3))
                                             : QStringLiteral("no order above its threshold");
        // Ripple has its own list of reasons, independent of the accuracy's: it can be printed
        // when the accuracy is withheld, and also when too few whole revolutions were analysed.
        if (!h.ripple_untrusted.isEmpty())
            out += QStringLiteral("speed ripple: not given, see the warning (%1)\n")
                       .arg(h.ripple_untrusted.join(QStringLiteral(", ")));
        else
            out += QStringLiteral("speed ripple: sigma %1 rpm, %2, at %3 rpm\n")
                       .arg(QString::number(
                                h.speed->rpm_sigma, 'f',
                                decimals_for(
                                    sigma_uncertainty(h.speed->rpm_sigma, h.speed->samples), 3)),
                            ripple, QString::number(h.speed->angle_rpm, 'f', 1));
    } else {
        out += QStringLiteral("accuracy and speed ripple: no constant-speed segment\n");
    }
    out += h.intact()
               ? QStringLiteral("integrity: clean, no glitch, restart, gap or malformed row\n")
               : QStringLiteral("integrity: %1 glitches, %2 restarts, %3 gaps, %4 malformed rows\n")
                     .arg(h.glitches)
                     .arg(h.restarts)
                     .arg(h.gaps)
                     .arg(h.malformed);
    out += h.warnings == 0
               ? QStringLiteral("warnings: none\n")
               : QStringLiteral("warnings: %1, on the page and in report.json\n").arg(h.warnings);
    // Lists the warnings' codes, each preceded by its place when it has one; the loop adds nothing
    // when the report holds none.
    for (const Warning &w : r.warnings)
        out += QStringLiteral("  %1%2\n")
                   .arg(w.where.isEmpty() ? QString() : w.where + QStringLiteral(": "), w.code);
    out += QStringLiteral("%1 rows %2 over %3 s; %4 standstill and %5 constant-speed "
                          "segments\n")
               .arg(QString::number(r.rows),
                    r.rate_samples >= RATE_MIN_SAMPLES
                        ? QStringLiteral("at %1 lines/s").arg(r.rate_hz, 0, 'f', 0)
                        : QStringLiteral("(too few to count their rate)"),
                    QString::number(r.duration_s, 'f', 1), QString::number(r.standstill.size()),
                    QString::number(r.constant_speed.size()));
    return out + QStringLiteral("report in %1\n").arg(dir);
}

// The time is passed in rather than read here, so the caller decides which moment is recorded. It
// is converted to UTC first, which makes the ISO text end in Z whatever zone now was in.
void fill_source_info(report::SourceInfo &info, const QStringList &given, const QDateTime &now)
{
    info.tool_version = QStringLiteral("encoder_report %1").arg(QLatin1String(APP_VERSION));
    info.options = given;
    info.written_utc = now.toUTC().toString(Qt::ISODateWithMs);
}

// Gives the process a private XDG_RUNTIME_DIR under the temporary directory when none is set. On
// failure it returns silently and leaves the variable as it was. It has to run before whatever
// reads the variable; outside Unix it does nothing.
void name_runtime_dir()
{
#ifdef Q_OS_UNIX
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    const uid_t uid = ::geteuid();
    // getpwuid() returns null for a user without an entry, and the numeric id then stands in for
    // the name. Its record can be overwritten by a later call, so the name is copied at once.
    const struct passwd *pw = ::getpwuid(uid);
    const QString user =
        pw && pw->pw_name ? QString::fromLocal8Bit(pw->pw_name) : QString::number(uint(uid));
    const QByteArray path =
        QFile::encodeName(QDir::tempPath() + QStringLiteral("/runtime-") + user);
    // An existing directory is no failure, since an earlier run may have made it; the checks below
    // decide whether it can be used.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return;
    struct stat st;
    // lstat() does not follow links, so a symbolic link under this name fails the directory test
    // even if it points to a directory. The owner must be the effective user and the permissions
    // exactly 0700: an existing directory with 0755 is passed over, not changed.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & 0777) != 0700)
        return;
    qputenv("XDG_RUNTIME_DIR", path);
#endif
}

// Relies on both lists having the same order: the check v.limits[i] belongs to limits[i], which
// supplies only the line number in the limits file. Reordering or filtering one alone would point
// the messages at wrong lines.
QString report_verdict_text(const report::Verdict &v, const std::vector<report::Limit> &limits)
{
    if (v.pass)
        return QStringLiteral("verdict: pass, %1 limits met\n").arg(v.limits.size());
    QString out = QStringLiteral("verdict: fail\n");
    // Bounded by both sizes, so lists of different length are not read past the shorter one.
    for (size_t i = 0; i < v.limits.size() && i < limits.size(); ++i) {
        const report::LimitCheck &c = v.limits[i];
        if (c.pass)
            continue;
        out +=
            QStringLiteral("  %1:%2: %3 = %4 not met: %5\n")
                .arg(v.limits_file)
                .arg(limits[i].line)
                .arg(c.name, QString::number(c.limit),
                     c.measured ? QStringLiteral("measured %1%2")
                                      .arg(QString::number(*c.measured, 'g', 6),
                                           c.note.isEmpty() ? QString()
                                                            : QStringLiteral(" (%1)").arg(c.note))
                                : c.note);
    }
    return out;
}
