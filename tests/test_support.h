#pragma once

// Shared bits of the test executables: headless by default, and the window's parts found
// as the operator finds them, by their names.

#include <QBackingStore>
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPaintDevice>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <QWidget>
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

// What the screen holds of a shown widget, in device pixels: only what its paint events drew
// into its window's backing store, so a pixel a partial repaint left out keeps its old colour.
// Null where the backing store is not an image.
inline QImage on_screen(const QWidget &widget)
{
    QBackingStore *store = widget.window()->backingStore();
    QPaintDevice *device = store ? store->paintDevice() : nullptr;
    if (!device || device->devType() != QInternal::Image)
        return {};
    const QImage &image = *static_cast<QImage *>(device);
    const qreal ratio = image.devicePixelRatio();
    const QRect logical(widget.mapTo(widget.window(), QPoint(0, 0)), widget.size());
    const QRect device_rect(
        QPoint(qRound(logical.x() * ratio), qRound(logical.y() * ratio)),
        QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
    return image.copy(device_rect).convertToFormat(QImage::Format_RGB32);
}

} // namespace test_support
