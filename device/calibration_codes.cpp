/*
 * Looks up status texts in a table built on first use; final codes are listed separately, so a new
 * code concerns both.
 */
#include "device/calibration_codes.h"

#include <QHash>

namespace
{
const QHash<int, const char *> &calib_texts()
{
    static const QHash<int, const char *> texts = {
        {0, "Failed"},
        {1, "Time out (No rotor movement detected)"},
        {2, "Calibration not started (1\u20139 cmds)"},
        {3, "Starting Calibration (10th cmd)"},
        {4, "Invalid"},
        {5, "Completed"},
    };
    return texts;
}
} // namespace

QString calib_status_text(int code)
{
    const auto it = calib_texts().constFind(code);
    if (it != calib_texts().constEnd())
        return QString::fromUtf8(*it);
    // Pads to two digits: 10 gives 0x0A, while -1 turns unsigned and gives 0xFFFFFFFF.
    return QStringLiteral("Unknown (0x%1)").arg(QString::asprintf("%02X", unsigned(code)));
}

bool is_final_calib_code(int code)
{
    // Unknown codes count as not final, like 2 and 3.
    return code == 0 || code == 1 || code == 4 || code == 5;
}
