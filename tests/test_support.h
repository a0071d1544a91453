#pragma once

// Shared bits of the test executables: headless by default, and the window's parts found
// as the operator finds them, by their names.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QtGlobal>

namespace test_support {

inline void use_offscreen_platform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// The child of `parent` with this object name; a missing one ends the test run loudly.
template <typename T> T *child(const QObject &parent, const char *name)
{
    T *found = parent.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no %s named %s", T::staticMetaObject.className(), name);
    return found;
}

// The newest child of type T; an older one may still wait for the event loop to delete it.
template <typename T> T *newest_child(const QObject &parent)
{
    const QList<T *> found = parent.findChildren<T *>(QString(), Qt::FindDirectChildrenOnly);
    return found.isEmpty() ? nullptr : found.last();
}

// The window counts as connected exactly while Disconnect can be pressed.
inline bool shows_connected(const QObject &window)
{
    return child<QPushButton>(window, "btn_disconnect")->isEnabled();
}

} // namespace test_support
