/*
 * Maps a glitch's kind to a fixed lower-case word, and a value outside the enum to an empty
 * string.
 */
#include "report/report_model.h"

namespace report
{

QString glitch_kind_name(GlitchKind kind)
{
    switch (kind) {
    case GlitchKind::Turns:
        return QStringLiteral("turns");
    case GlitchKind::Position:
        return QStringLiteral("position");
    case GlitchKind::Speed:
        return QStringLiteral("speed");
    }
    return {};
}

} // namespace report
