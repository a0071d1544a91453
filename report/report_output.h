#pragma once

// The report on disk is whole or absent: it is written into a new folder beside its place and
// renamed into place once every file is written, so that a failed or interrupted run leaves
// the report that was there (or none), never a new report.json beside an old page, and a
// reused folder keeps nothing of the last capture.

#include "report/report_model.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>

namespace report
{

// The system's own words for an error number (errno; on Windows also GetLastError's codes as
// Qt reads them): "No space left on device", never a toolkit's "Unknown error".
QString system_error_text(int code);

// A file written piece by piece as it is made, so that a long report is never held whole, and
// flushed to the disk when finished. After the first failure every call is false, with
// "cannot write PATH: REASON" in *error.
class FileWriter
{
public:
    explicit FileWriter(const QString &path);
    bool open(QString *error);
    bool write(const char *data, qint64 size, QString *error);
    bool write(const QByteArray &bytes, QString *error)
    {
        return write(bytes.constData(), bytes.size(), error);
    }
    bool finish(QString *error);

private:
    bool fail(const QString &why, QString *error);

    QFile m_file;
    QString m_failed; // the first failure's sentence
};

// Writes `bytes` to `path` (made or truncated) and flushes them to the disk; on failure false,
// with "cannot write PATH: REASON" in *error.
bool write_whole_file(const QString &path, const QByteArray &bytes, QString *error);

// Whether an existing folder may be replaced by a report: it holds nothing but what a report
// writes (index.html, report.json or comparison.json, PNG pictures, CSV exports). Anything else is
// somebody's own and is not thrown away: false, naming it in *why.
bool is_report_folder(const QString &dir, QString *why);

// Writes a folder's files into the folder it is given (a new one beside `dir`); false with a
// sentence in *error when one cannot be written.
using FolderWriter = std::function<bool(const QString &folder, QString *error)>;

// Runs `write` on a new folder beside `dir`, then puts that in the place of `dir` (replacing an
// earlier report there as a whole). False with a sentence in *error when anything failed;
// `dir` is then as it was.
bool write_folder(const QString &dir, const FolderWriter &write, QString *error);

// Writes report.json, index.html, the pictures and the exports into a new folder beside `dir`, then
// puts it in the place of `dir` (replacing an earlier report there as a whole). False with a
// sentence in *error when anything failed; `dir` is then as it was.
bool write_report(const Report &r, const QString &dir, QString *error);

} // namespace report
