#pragma once

// The rules of encoder_capture and of the simulator's replay, free of ports and files: the
// capture's arguments, the CSV rows it writes, the reading of those rows back into sample
// fields, and the texts it prints.

#include "device/line_protocol.h"
#include "device/serial_settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <string_view>

// What encoder_capture was asked to do.
struct CaptureOptions {
    QString port;
    int baud = DEFAULT_BAUD;
    std::optional<double> seconds;
    std::optional<qint64> samples;
    bool send_start = true;
    QString output = QStringLiteral("-"); // "-": standard output
};

struct CaptureArgs {
    enum Outcome { Run, Help, Bad };
    Outcome outcome = Bad;
    CaptureOptions options;
    QString error; // Bad: what is wrong, naming the argument
};

// `args` without the program name.
CaptureArgs parse_capture_args(const QStringList &args);
QString capture_usage();

// A timer of int milliseconds must be able to hold the run.
inline constexpr double CAPTURE_MAX_SECONDS = 2000000.0;

// Exit codes of encoder_capture.
inline constexpr int CAPTURE_EXIT_DONE = 0;
inline constexpr int CAPTURE_EXIT_WRITE_FAILED = 1;
inline constexpr int CAPTURE_EXIT_BAD_START = 2; // arguments, port or output file
inline constexpr int CAPTURE_EXIT_DEVICE_GONE = 3;
inline constexpr int CAPTURE_EXIT_NO_SAMPLES = 4; // ended as asked, without a single sample line

inline constexpr char CAPTURE_CSV_HEADER[] = "t_ms,t_s,angle_raw,angle_deg,turns,speed_raw,rpm\n";

// One CSV row, LF ended: t_s counts from `first_t_ms` with three decimals (exact for whole
// milliseconds); angle_deg and rpm are the shortest decimals that read back as the same double.
void append_capture_row(QByteArray &out, const SampleFields &f, qint64 first_t_ms);

// Texts printed to standard error while capturing.
QString register_reply_text(const RegisterReply &r);
QString calib_line_text(const CalibLine &c); // Progress or Result
struct CaptureProgress {
    double elapsed_s = 0;
    std::optional<double> left_s; // with --seconds
    qint64 samples = 0;
    double lines_per_s = 0;
    qint64 bytes = 0;
    qint64 unknown = 0;
    qint64 gaps = 0;      // in the device's stamps
    qint64 gap_lines = 0; // the lines those gaps held, by the device's rate
};
QString capture_progress_text(const CaptureProgress &p);
// "0 gaps in the stamps", "1 gap in the stamps (about 17 lines lost)", ...
QString capture_gaps_text(qint64 gaps, qint64 lines);

// Where the fields of a replayed row are: column indexes in the header, -1 when absent.
// The raw counts win over the scaled columns when a file has both.
struct ReplayColumns {
    int count = 0;
    int t_ms = -1;
    int angle_raw = -1;
    int angle_deg = -1;
    int turns = -1;
    int speed_raw = -1;
    int rpm = -1;
};

// The header row of a capture (or of any CSV with t_ms, turns, angle_raw or angle_deg, and
// speed_raw or rpm, in any order). nullopt with *error set when a column is missing.
std::optional<ReplayColumns> parse_replay_header(std::string_view line, std::string *error);

// One row as sample fields; false with *error set (naming the column) when it does not fit.
bool parse_replay_row(std::string_view line, const ReplayColumns &cols, SampleFields &out,
                      std::string *error);
