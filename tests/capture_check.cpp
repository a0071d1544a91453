// Checks a capture file as the recorder's own suite checks one (capture_csv.h): every row read
// back by the replay's reader and written again exactly as the recorder writes it for its
// counts, the file ending in a whole row, the timestamps in order. For the recorder of the
// Windows build, whose CSV is checked under wine (scripts/wine-capture.sh):
//   capture_check FILE.csv
// Prints "rows N, t_ms FIRST to LAST" and exits 0, or names the first fault and exits 1.

#include "capture_csv.h"

#include <QString>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: capture_check FILE.csv\n", stderr);
        return 2;
    }
    const Csv csv = read_csv(QString::fromLocal8Bit(argv[1]));
    QString fault = csv.error;
    if (fault.isEmpty() && !csv.whole)
        fault = QStringLiteral("the file ends inside a row");
    for (size_t i = 1; fault.isEmpty() && i < csv.rows.size(); ++i) {
        if (csv.rows[i].t_ms < csv.rows[i - 1].t_ms)
            fault = QStringLiteral("row %1 goes back in time: t_ms %2 after %3")
                        .arg(QString::number(i + 2), QString::number(csv.rows[i].t_ms),
                             QString::number(csv.rows[i - 1].t_ms));
    }
    if (!fault.isEmpty()) {
        std::fprintf(stderr, "capture_check: %s: %s\n", argv[1], fault.toLocal8Bit().constData());
        return 1;
    }
    if (csv.rows.empty())
        std::printf("rows 0\n");
    else
        std::printf("rows %zu, t_ms %lld to %lld\n", csv.rows.size(),
                    static_cast<long long>(csv.rows.front().t_ms),
                    static_cast<long long>(csv.rows.back().t_ms));
    return 0;
}
