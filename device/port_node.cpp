/*
 * Turns a port name into a path and takes the identity of what lies there: stat() follows links to
 * the node, lstat() looks at the link itself.
 */
#include "device/port_node.h"

#ifdef Q_OS_UNIX
#include <QFile>

#include <sys/stat.h>
#endif

std::optional<PortNode> port_node(const QString &port_name)
{
#ifdef Q_OS_UNIX
    // An empty name would otherwise become "/dev/" and yield that directory's identity.
    if (port_name.isEmpty())
        return std::nullopt;
    const bool is_path = port_name.startsWith(QLatin1Char('/')) ||
                         port_name.startsWith(QLatin1String("./")) ||
                         port_name.startsWith(QLatin1String("../"));
    // "ttyUSB0" becomes "/dev/ttyUSB0", while "./tty" stays relative to the working directory.
    const QByteArray path =
        QFile::encodeName(is_path ? port_name : QStringLiteral("/dev/") + port_name);
    struct stat node {
    };
    if (::stat(path.constData(), &node) != 0)
        return std::nullopt;
    PortNode n;
    n.device = quint64(node.st_dev);
    n.inode = quint64(node.st_ino);
    n.rdev = quint64(node.st_rdev);
    struct stat link {
    };
    // For a path that is no link, both link fields stay 0.
    if (::lstat(path.constData(), &link) == 0 && S_ISLNK(link.st_mode)) {
        n.link_device = quint64(link.st_dev);
        n.link_inode = quint64(link.st_ino);
    }
    return n;
#else
    Q_UNUSED(port_name);
    return std::nullopt;
#endif
}
