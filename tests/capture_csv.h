#pragma once

// A capture file read back as the recorder's own tests read it: every row through the replay's
// row reader, and written again as the recorder writes a row for its counts, which must give the
// very same text. Shared by the recorder's suite and capture_check (the Windows build's CSV).

#include "capture/capture_format.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <optional>
#include <string>
#include <vector>

struct Csv {
    bool whole = false; // empty, or ending in a line feed
    QByteArray header;
    std::vector<SampleFields> rows;
    QString error;
};

// Reads a capture back with the replay's own row reader, checking each row's derived columns.
inline Csv read_csv(const QString &path)
{
    Csv csv;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        csv.error = QStringLiteral("cannot open %1").arg(path);
        return csv;
    }
    const QByteArray all = f.readAll();
    csv.whole = all.isEmpty() || all.endsWith('\n');
    QList<QByteArray> lines = all.split('\n');
    if (lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty()) {
        csv.error = QStringLiteral("no header");
        return csv;
    }
    csv.header = lines.takeFirst();
    std::string error;
    const auto cols = parse_replay_header(csv.header.toStdString(), &error);
    if (!cols) {
        csv.error = QString::fromStdString(error);
        return csv;
    }
    std::optional<qint64> first;
    for (const QByteArray &line : lines) {
        SampleFields s;
        if (!parse_replay_row(line.toStdString(), *cols, s, &error)) {
            csv.error = QStringLiteral("row %1 '%2': %3")
                            .arg(QString::number(csv.rows.size() + 2), QString::fromLatin1(line),
                                 QString::fromStdString(error));
            return csv;
        }
        if (!first)
            first = s.t_ms;
        QByteArray expected;
        append_capture_row(expected, s, *first);
        if (expected != line + '\n') {
            csv.error =
                QStringLiteral("row '%1' is not as written for its counts: '%2'")
                    .arg(QString::fromLatin1(line), QString::fromLatin1(expected.trimmed()));
            return csv;
        }
        csv.rows.push_back(s);
    }
    return csv;
}
