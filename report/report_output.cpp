#include "report/report_output.h"

#include "report/compare.h"
#include "report/exports.h"
#include "report/lot.h"
#include "report/report_json.h"
#include "report/report_page.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <thread>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace report
{

namespace
{

bool make_dir(const QString &path, QString *why)
{
#ifdef Q_OS_UNIX
    if (::mkdir(QFile::encodeName(path).constData(), 0777) == 0)
        return true;
    *why = system_error_text(errno);
    return false;
#else
    if (QDir().mkdir(path))
        return true;
    *why = system_error_text(-1); // the last Windows error, as Qt reads it
    return false;
#endif
}

bool rename_path(const QString &from, const QString &to, QString *why)
{
#ifdef Q_OS_UNIX
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *why = system_error_text(errno);
    return false;
#else
    if (QDir().rename(from, to))
        return true;
    *why = system_error_text(-1); // the last Windows error, as Qt reads it
    return false;
#endif
}

// The parent folders of a report's place, made as far as they are missing.
bool make_parents(const QString &dir, QString *error)
{
    const QString parent = QFileInfo(dir).absolutePath();
    if (QFileInfo(parent).isDir())
        return true;
    if (QDir().mkpath(parent))
        return true;
    // mkpath says no more; the last folder it could not make says why.
    QString path = parent;
    while (!QFileInfo(QFileInfo(path).absolutePath()).isDir())
        path = QFileInfo(path).absolutePath();
    QString why;
    if (make_dir(path, &why) || why.isEmpty())
        why = QStringLiteral("cannot be made");
    *error = QStringLiteral("cannot create %1: %2").arg(QDir::toNativeSeparators(path), why);
    return false;
}

// A new folder beside `dir` under a name of its own ("." + its name + `tag` + a random part),
// so that two runs never share one.
QString new_folder_beside(const QString &dir, const char *tag, QString *why)
{
    const QFileInfo fi(dir);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString name =
            QStringLiteral(".%1%2%3")
                .arg(fi.fileName(), QLatin1String(tag))
                .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        QString path = QDir(fi.absolutePath()).filePath(name);
        if (make_dir(path, why))
            return path;
        if (QFileInfo::exists(path))
            continue;
        return {};
    }
    return {};
}

// A name beside `dir` that nothing has.
QString free_name_beside(const QString &dir, const char *tag)
{
    const QFileInfo fi(dir);
    for (;;) {
        QString path = QDir(fi.absolutePath())
                           .filePath(QStringLiteral(".%1%2%3")
                                         .arg(fi.fileName(), QLatin1String(tag))
                                         .arg(QRandomGenerator::global()->generate(), 8, 16,
                                              QLatin1Char('0')));
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            return path;
    }
}

} // namespace

QString system_error_text(int code)
{
    if (code == 0)
        return QStringLiteral("no error given by the system");
#ifdef Q_OS_UNIX
    return QString::fromLocal8Bit(std::strerror(code));
#else
    return qt_error_string(code);
#endif
}

FileWriter::FileWriter(const QString &path) : m_file(path) {}

bool FileWriter::fail(const QString &why, QString *error)
{
    if (m_failed.isEmpty())
        m_failed = QStringLiteral("cannot write %1: %2")
                       .arg(QDir::toNativeSeparators(m_file.fileName()), why);
    if (error)
        *error = m_failed;
    return false;
}

bool FileWriter::open(QString *error)
{
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return fail(m_file.errorString(), error);
    return true;
}

bool FileWriter::write(const char *data, qint64 size, QString *error)
{
    if (!m_failed.isEmpty() || !m_file.isOpen())
        return fail(m_file.errorString(), error);
    qint64 done = 0;
    while (done < size) {
        const qint64 n = m_file.write(data + done, size - done);
        if (n <= 0)
            return fail(m_file.errorString(), error);
        done += n;
    }
    return true;
}

bool FileWriter::finish(QString *error)
{
    if (!m_failed.isEmpty() || !m_file.isOpen())
        return fail(m_file.errorString(), error);
#ifdef Q_OS_UNIX
    // On the disk before the folder is renamed into place: a report that is there is whole.
    // (A device that cannot sync, such as a pipe or /dev/full, has said what it holds.)
    if (::fsync(m_file.handle()) != 0 && errno != EINVAL && errno != EROFS)
        return fail(system_error_text(errno), error);
#endif
    m_file.close();
    if (m_file.error() != QFileDevice::NoError)
        return fail(m_file.errorString(), error);
    return true;
}

bool write_whole_file(const QString &path, const QByteArray &bytes, QString *error)
{
    FileWriter f(path);
    return f.open(error) && f.write(bytes, error) && f.finish(error);
}

bool is_report_folder(const QString &dir, QString *why)
{
    static const QRegularExpression picture(QStringLiteral("^[A-Za-z0-9_.-]+\\.(png|csv)$"));
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                          QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &e : entries) {
        const QString name = e.fileName();
        const bool ours =
            e.isFile() && !e.isSymLink() &&
            (name == QLatin1String("index.html") || name == QLatin1String(REPORT_JSON_NAME) ||
             name == QLatin1String(COMPARISON_JSON_NAME) || name == QLatin1String(LOT_JSON_NAME) ||
             picture.match(name).hasMatch());
        if (!ours) {
            if (why)
                *why = QStringLiteral("%1 holds %2, which no report writes; it is left as it is "
                                      "(give -o a folder of its own)")
                           .arg(QDir::toNativeSeparators(dir), name);
            return false;
        }
    }
    return true;
}

bool write_folder(const QString &dir, const FolderWriter &write, QString *error)
{
    QString why;
    auto fail = [&](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    // "out/" is the folder out. A link to a folder stays a link: its folder is the one
    // replaced.
    QString place = QDir::cleanPath(dir);
    const QFileInfo given(place);
    if (given.isSymLink() && given.exists())
        place = given.canonicalFilePath();
    const QFileInfo target(place);
    const bool replacing = target.exists();
    if (replacing && !target.isDir())
        return fail(
            QStringLiteral("%1 exists and is not a folder").arg(QDir::toNativeSeparators(dir)));
    if (replacing && !is_report_folder(place, &why))
        return fail(why);
    if (!make_parents(place, error))
        return false;

    const QString staging = new_folder_beside(place, ".partial-", &why);
    if (staging.isEmpty())
        return fail(QStringLiteral("cannot create a folder beside %1: %2")
                        .arg(QDir::toNativeSeparators(dir), why));
    QString written;
    if (!write(staging, &written)) {
        QDir(staging).removeRecursively();
        return fail(written);
    }

    if (!replacing) {
        if (!rename_path(staging, place, &why)) {
            QDir(staging).removeRecursively();
            return fail(QStringLiteral("cannot move the report to %1: %2")
                            .arg(QDir::toNativeSeparators(dir), why));
        }
        return true;
    }
    // The earlier report steps aside, the new one takes its place, and the earlier one goes.
    const QString old = free_name_beside(place, ".old-");
    if (!rename_path(place, old, &why)) {
        QDir(staging).removeRecursively();
        return fail(
            QStringLiteral("cannot replace %1: %2").arg(QDir::toNativeSeparators(dir), why));
    }
    if (!rename_path(staging, place, &why)) {
        QString back;
        rename_path(old, place, &back);
        QDir(staging).removeRecursively();
        return fail(QStringLiteral("cannot move the report to %1: %2")
                        .arg(QDir::toNativeSeparators(dir), why));
    }
    QDir(old).removeRecursively();
    return true;
}

bool write_report(const Report &r, const QString &dir, QString *error)
{
    return write_folder(
        dir,
        [&r](const QString &staging, QString *written) {
            // The exports are written beside the page while its pictures are drawn: each waits
            // on the disk, the other on the processor.
            QString exports_error;
            bool exports_ok = false;
            std::thread exports([&] { exports_ok = write_exports(r, staging, &exports_error); });
            const bool ok =
                write_report_json(r, staging, written) && write_report_page(r, staging, written);
            exports.join();
            if (ok && !exports_ok && written)
                *written = exports_error;
            return ok && exports_ok;
        },
        error);
}

} // namespace report
