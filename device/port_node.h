#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// Which device node a port's name leads to. A node made anew (an adapter that re-enumerates,
// a link made again) differs from the one it replaces, even under the same path.
struct PortNode {
    quint64 device = 0; // file system of the node
    quint64 inode = 0;
    quint64 rdev = 0;        // the device it stands for
    quint64 link_device = 0; // the link that leads there, when the path is one
    quint64 link_inode = 0;
    bool operator==(const PortNode &o) const
    {
        return device == o.device && inode == o.inode && rdev == o.rdev &&
               link_device == o.link_device && link_inode == o.link_inode;
    }
    bool operator!=(const PortNode &o) const { return !(*this == o); }
};

// The node a port name leads to, resolved as the serial port resolves it (a bare name lies
// in /dev); none where it leads nowhere, and always none where ports have no nodes to look
// at (Windows: a COM name).
std::optional<PortNode> port_node(const QString &port_name);
