// The port the operator chose stays chosen while the port list follows the bench: ports
// unplugged and plugged back, labels that change between rescans, a device lost under its
// connection that comes back, and rescans while the drop-down is open. The devices are
// simulators on real pseudo-terminals behind links that come and go as adapters do, and the
// proof of a choice is where Start goes after Connect.

#include "console/serial_plotter.h"
#include "sim_process.h"
#include "test_support.h"
#include "tst_reliability_support.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace reliability;

namespace
{

// TARNEL_EXTRA_PORTS is a path list; these tests run where pseudo-terminals exist.
const QString kSep = QStringLiteral(":");
const QString kGone = QStringLiteral("Error: Read error: the device is no longer connected");

QString back(const QString &port)
{
    return port + QStringLiteral(" is back: press Connect");
}

// The line's far end goes off while its node stays, as a Bluetooth or virtual port's does:
// every open of the terminal is hung up, and the node is the same one afterwards. Empty when
// done, else why not (it needs CAP_SYS_ADMIN).
QString hang_up_far_end(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return QStringLiteral("cannot open ") + path;
    const bool done = ::ioctl(fd, TIOCVHANGUP) == 0;
    const int err = errno;
    ::close(fd);
    return done ? QString()
                : QStringLiteral("TIOCVHANGUP: ") + QString::fromLocal8Bit(strerror(err));
}

} // namespace

class TestPortChoice : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    std::unique_ptr<SerialPlotter> w;
    std::unique_ptr<BoxCloser> boxes;
    std::unique_ptr<QSignalSpy> rescans;
    QStringList messages;
    QString dev_link; // made in /dev for a bare port name

    QString link(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }

    // A simulator whose port is also reachable as `path`, the way an adapter's node appears.
    static std::unique_ptr<SimProcess> plug(const QString &path, const QStringList &more = {})
    {
        auto sim = std::make_unique<SimProcess>();
        if (!sim->start(QStringList{QStringLiteral("--link"), path} + more))
            return nullptr;
        return sim;
    }

    void open_window(const QStringList &ports)
    {
        qputenv("TARNEL_EXTRA_PORTS", ports.join(kSep).toLocal8Bit());
        w = std::make_unique<SerialPlotter>();
        w->show();
        boxes = std::make_unique<BoxCloser>();
        rescans = std::make_unique<QSignalSpy>(child<QTimer>(*w, "_port_watch"), &QTimer::timeout);
        connect(w->statusBar(), &QStatusBar::messageChanged, w.get(), [this](const QString &m) {
            if (!m.isEmpty())
                messages << m;
        });
    }

    QComboBox *ports() const { return child<QComboBox>(*w, "cmb_ports"); }
    QString selected() const { return ports()->currentData().toString(); }
    bool listed(const QString &port) const { return ports()->findData(port) >= 0; }

    // The next rescan of the list has run (the window's handler runs before the spy's).
    bool next_rescan()
    {
        rescans->clear();
        return rescans->wait(5000);
    }

    // Opens the drop-down as a click on the list does.
    bool open_drop_down()
    {
        ports()->showPopup();
        return QTest::qWaitFor([this] { return ports()->view()->isVisible(); }, 2000);
    }

    // Clicks the port's entry in the open drop-down.
    bool click_entry(const QString &port)
    {
        QAbstractItemView *view = ports()->view();
        const int row = ports()->findData(port);
        if (row < 0 || !view->isVisible())
            return false;
        // The drop-down takes no release that follows its opening at once.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        const QPoint at = view->visualRect(ports()->model()->index(row, 0)).center();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        return QTest::qWaitFor([view] { return !view->isVisible(); }, 2000);
    }

    // The operator picks the port in the list.
    bool choose(const QString &port) { return open_drop_down() && click_entry(port); }

    void click(const char *button)
    {
        QTest::mouseClick(child<QPushButton>(*w, button), Qt::LeftButton);
    }

    // Connect opens `port`, and Start goes to that device and to no other.
    void check_commands_reach(const QString &port, SimProcess &device, SimProcess &other)
    {
        click("btn_connect");
        QVERIFY(shows_connected(*w));
        QCOMPARE(child<QLabel>(*w, "lbl_status")->text(),
                 QStringLiteral("Connected: %1 @ 2500000").arg(port));
        click("btn_start_sampling");
        QTRY_COMPARE(device.commands(), QStringList{QStringLiteral("S")});
        click("btn_disconnect");
        QTRY_COMPARE(device.commands(), (QStringList{QStringLiteral("S"), QStringLiteral("T")}));
        QCOMPARE(other.commands(), QStringList());
    }

    // Connected to `port`, whose device then vanishes: the window is disconnected and says so.
    void lose(const QString &port, std::unique_ptr<SimProcess> &device)
    {
        QCOMPARE(child<QLabel>(*w, "lbl_status")->text(),
                 QStringLiteral("Connected: %1 @ 2500000").arg(port));
        device->kill();
        QTRY_VERIFY_WITH_TIMEOUT(!shows_connected(*w), 10000);
        QTRY_COMPARE(w->statusBar()->currentMessage(), kGone);
        device.reset();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        set_plot_defaults(Qt::white, Qt::black, false);
    }

    void cleanup()
    {
        rescans.reset();
        boxes.reset();
        w.reset();
        messages.clear();
        // A killed simulator leaves its link, pointing where another program's terminal may
        // appear next.
        for (const char *name : {"a", "b"})
            QFile::remove(link(name));
        if (!dev_link.isEmpty())
            QFile::remove(dev_link);
        dev_link.clear();
    }

    // Chosen port B is unplugged while disconnected: the list falls to A, and when B is
    // plugged back it is selected again, so Connect and Start reach B.
    void unplugged_choice_is_chosen_again()
    {
        const QString a = link("a");
        const QString b = link("b");
        auto sim_a = plug(a);
        auto sim_b = plug(b);
        QVERIFY(sim_a && sim_b);
        open_window({a, b});
        QCOMPARE(selected(), a);
        QVERIFY(choose(b));
        QCOMPARE(selected(), b);

        sim_b->stop(); // its link goes with it
        QVERIFY(next_rescan());
        QVERIFY(!listed(b));
        QCOMPARE(selected(), a);

        sim_b = plug(b);
        QVERIFY(sim_b);
        QVERIFY(next_rescan());
        QVERIFY(listed(b));
        QCOMPARE(selected(), b);
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Ports list refreshed"));
        check_commands_reach(b, *sim_b, *sim_a);
    }

    // The chosen port's label differs between two scans (an adapter's description and
    // identifiers come or go a moment after its node): the rescan keeps it selected.
    void label_change_keeps_the_choice()
    {
        const QString a = link("a");
        const QString b = link("b");
        auto sim_a = plug(a);
        auto sim_b = plug(b);
        QVERIFY(sim_a && sim_b);
        open_window({a, b});
        QVERIFY(choose(b));
        const int count = ports()->count();
        // A pseudo-terminal has no description, so the earlier scan's label is written into
        // the list as an adapter's would have read.
        ports()->setItemText(ports()->findData(b),
                             b + QString::fromUtf8(" – USB Serial Port – 0403:6001"));

        QVERIFY(next_rescan());
        QCOMPARE(ports()->count(), count);
        QCOMPARE(selected(), b);
        QCOMPARE(ports()->currentText(), b);
        check_commands_reach(b, *sim_b, *sim_a);
    }

    void choice_after_a_loss_data()
    {
        QTest::addColumn<QString>("since"); // what the operator chose after the loss
        QTest::addRow("nothing: the port comes back selected") << "nothing";
        QTest::addRow("another port in the list") << "in the list";
        QTest::addRow("another port in the drop-down open while the port comes back")
            << "in the open drop-down";
    }

    // A, the port the window showed first, is lost under its connection. When it comes back
    // the operator hears of it; it is selected again unless the operator chose B since, and then
    // B stays selected for the next Connect. A rescan while the drop-down is open leaves the
    // list as the operator reads it.
    void choice_after_a_loss()
    {
        QFETCH(QString, since);
        const QString a = link("a");
        const QString b = link("b");
        auto sim_a = plug(a);
        auto sim_b = plug(b);
        QVERIFY(sim_a && sim_b);
        open_window({a, b});
        QCOMPARE(selected(), a);
        click("btn_connect");
        lose(a, sim_a);
        QFile::remove(a); // the node goes with the device
        QVERIFY(next_rescan());
        QVERIFY(!listed(a));
        QCOMPARE(selected(), b);
        QCOMPARE(w->statusBar()->currentMessage(), kGone);

        if (since == QLatin1String("in the open drop-down")) {
            const int count = ports()->count();
            QVERIFY(open_drop_down());
            sim_a = plug(a);
            QVERIFY(sim_a);
            QVERIFY(next_rescan());
            // Nothing moved under the operator's pointer.
            QVERIFY(ports()->view()->isVisible());
            QVERIFY(!listed(a));
            QCOMPARE(ports()->count(), count);
            QCOMPARE(w->statusBar()->currentMessage(), kGone);
            QVERIFY(click_entry(b));
        } else {
            if (since == QLatin1String("in the list"))
                QVERIFY(choose(b));
            sim_a = plug(a);
            QVERIFY(sim_a);
        }
        QTRY_COMPARE_WITH_TIMEOUT(w->statusBar()->currentMessage(), back(a), 5000);
        QVERIFY(listed(a));
        const QString kept = since == QLatin1String("nothing") ? a : b;
        QCOMPARE(selected(), kept);
        // Said once; later rescans leave the news and the selection alone.
        QVERIFY(next_rescan());
        QCOMPARE(messages.count(back(a)), 1);
        QCOMPARE(w->statusBar()->currentMessage(), back(a));
        QCOMPARE(selected(), kept);
        if (kept == a)
            check_commands_reach(a, *sim_a, *sim_b);
        else
            check_commands_reach(b, *sim_b, *sim_a);
    }

    // An adapter that re-enumerates in less than a rescan: its port is listed at every scan,
    // and still the operator hears that the device is back, with its port selected.
    void back_before_a_rescan_saw_it_missing()
    {
        const QString a = link("a");
        const QString b = link("b");
        auto sim_a = plug(a);
        auto sim_b = plug(b);
        QVERIFY(sim_a && sim_b);
        open_window({a, b});
        QCOMPARE(selected(), a);
        click("btn_connect");
        QVERIFY(shows_connected(*w));
        // The device's next node is there before the old one is gone.
        auto again = plug(a);
        QVERIFY(again);
        lose(a, sim_a);
        QVERIFY(listed(a));
        QTRY_COMPARE_WITH_TIMEOUT(w->statusBar()->currentMessage(), back(a), 5000);
        QCOMPARE(selected(), a);
        QVERIFY(next_rescan());
        QCOMPARE(messages.count(back(a)), 1);
        check_commands_reach(a, *again, *sim_b);
    }

    // The device behind a bare port name (listed whatever is there, as COM7 is) goes away:
    // the name stays listed, and the news of the loss stands until its node has been seen
    // gone and is there again.
    void bare_name_listed_while_its_device_is_away()
    {
        const QString name =
            QStringLiteral("tarnel-port-choice-%1").arg(QCoreApplication::applicationPid());
        const QString node = QStringLiteral("/dev/") + name;
        if (QFileInfo::exists(node) || !QFileInfo(QStringLiteral("/dev")).isWritable())
            QSKIP("a bare name leads into /dev, where this user cannot make a node");
        dev_link = node;
        const QString b = link("b");
        auto sim_a = plug(node);
        auto sim_b = plug(b);
        QVERIFY(sim_a && sim_b);
        open_window({name, b});
        QCOMPARE(selected(), name);
        click("btn_connect");
        // The node goes with the device; a link left behind could lead to the next program's
        // terminal of the same number.
        QVERIFY(QFile::remove(node));
        lose(name, sim_a);
        for (int i = 0; i < 2; ++i) {
            QVERIFY(next_rescan());
            QVERIFY(listed(name));
            QCOMPARE(w->statusBar()->currentMessage(), kGone);
        }
        QCOMPARE(messages.count(back(name)), 0);

        sim_a = plug(node);
        QVERIFY(sim_a);
        QTRY_COMPARE_WITH_TIMEOUT(w->statusBar()->currentMessage(), back(name), 5000);
        QCOMPARE(selected(), name);
        check_commands_reach(name, *sim_a, *sim_b);
    }

    // The far end of a listed port goes off while its node stays: no rescan calls that node
    // back. Once a new node stands under the port's path, the return is announced, and Connect
    // reaches the new device.
    void same_node_stays_until_a_new_one_replaces_it()
    {
        const QString a = link("a");
        const QString b = link("b");
        // Its port stays when the console's end is hung up.
        auto sim_a = plug(a, {QStringLiteral("--persist")});
        auto sim_b = plug(b);
        QVERIFY(sim_a && sim_b);
        open_window({a, b});
        QCOMPARE(selected(), a);
        click("btn_connect");
        QVERIFY(shows_connected(*w));
        const QString why = hang_up_far_end(a);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QTRY_VERIFY_WITH_TIMEOUT(!shows_connected(*w), 10000);
        QTRY_COMPARE(w->statusBar()->currentMessage(), kGone);
        for (int i = 0; i < 2; ++i) {
            QVERIFY(next_rescan());
            QVERIFY(listed(a));
            QCOMPARE(w->statusBar()->currentMessage(), kGone);
        }
        QCOMPARE(messages.count(back(a)), 0);

        auto again = plug(a); // the adapter enumerated anew under the same path
        QVERIFY(again);
        QTRY_COMPARE_WITH_TIMEOUT(w->statusBar()->currentMessage(), back(a), 5000);
        QCOMPARE(selected(), a);
        check_commands_reach(a, *again, *sim_b);
        QCOMPARE(sim_a->commands(), QStringList());
    }
};

int main(int argc, char **argv)
{
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestPortChoice t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_port_choice.moc"
