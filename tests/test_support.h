#pragma once

// Shared bits of the test executables: headless by default.

#include <QByteArray>
#include <QtGlobal>

namespace test_support {

inline void use_offscreen_platform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace test_support
