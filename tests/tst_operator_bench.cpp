// The console on a real bench, against the encoder simulator over a pseudo-terminal: the stop
// command that must leave before the port closes, news from a connection that is gone, a
// device that restarts mid-stream, the port list an operator finds first and how it follows a
// link that comes and goes, port names shown as they are, typing into the masked entries where
// people click, the link health in the status bar, and a window never so small that its
// captions are cut.

#include "console/serial_plotter.h"
#include "display/plot_widget.h"
#include "pty_pair.h"
#include "sim_process.h"
#include "test_support.h"
#include "tst_reliability_support.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

using namespace reliability;

namespace {

// The platform's list separator, written out: the documentation tells operators to use it.
#ifdef Q_OS_WIN
const QString kSep = QStringLiteral(";");
#else
const QString kSep = QStringLiteral(":");
#endif

} // namespace

class TestOperatorBench : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<SerialPlotter> w;
    std::unique_ptr<BoxCloser> boxes;
    QStringList messages;

    // A new window listing `ports` (the first one selected by the window itself).
    void open_window(const QString &ports)
    {
        boxes.reset();
        w.reset();
        qputenv("TARNEL_EXTRA_PORTS", ports.toLocal8Bit());
        w = std::make_unique<SerialPlotter>();
        w->show();
        messages.clear();
        connect(w->statusBar(), &QStatusBar::messageChanged, w.get(), [this](const QString &m) {
            if (!m.isEmpty())
                messages << m;
        });
        boxes = std::make_unique<BoxCloser>();
    }

    bool start_sim(const QStringList &args)
    {
        sim = std::make_unique<SimProcess>();
        return sim->start(args);
    }

    void click(QPushButton *b) { QTest::mouseClick(b, Qt::LeftButton); }

    // Whether an entry shows its whole text: from its first to its last character the cursor
    // moves by the text's full width, which it does not when the text scrolls in the entry.
    static bool shows_whole(QLineEdit *edit)
    {
        const auto cursor_x = [edit](int pos) {
            edit->setCursorPosition(pos);
            edit->grab(); // the scroll offset is settled when the entry paints
            return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().left();
        };
        const int moved = cursor_x(edit->displayText().size()) - cursor_x(0);
        return moved == edit->fontMetrics().horizontalAdvance(edit->displayText());
    }

    bool connect_to(const QString &port)
    {
        const int idx = child<QComboBox>(*w, "cmb_ports")->findData(port);
        if (idx < 0)
            return false;
        child<QComboBox>(*w, "cmb_ports")->setCurrentIndex(idx);
        click(child<QPushButton>(*w, "btn_connect"));
        return shows_connected(*w);
    }

    int stops_seen() { return sim->commands().count(QStringLiteral("T")); }

private slots:
    void initTestCase() { set_plot_defaults(Qt::white, Qt::black, false); }

    void cleanup()
    {
        boxes.reset();
        w.reset();
        if (sim)
            sim->stop();
        sim.reset();
    }

    // Ports the operator named come first, in the order given, and a fresh start selects the
    // first of them; a refresh keeps the chosen one.
    void named_ports_come_first()
    {
        // Named ports are listed while their paths exist.
        PtyPair first;
        PtyPair second;
        QVERIFY(first.ok() && second.ok());
        // Named in an order other than the system's.
        const QString a = std::max(first.slave_path(), second.slave_path());
        const QString b = std::min(first.slave_path(), second.slave_path());
        open_window(a + kSep + b);
        QVERIFY(child<QComboBox>(*w, "cmb_ports")->count() >= 2);
        QCOMPARE(child<QComboBox>(*w, "cmb_ports")->itemData(0).toString(), a);
        QCOMPARE(child<QComboBox>(*w, "cmb_ports")->itemData(1).toString(), b);
        QCOMPARE(child<QComboBox>(*w, "cmb_ports")->currentIndex(), 0);
        for (int i = 2; i < child<QComboBox>(*w, "cmb_ports")->count(); ++i)
            QVERIFY(child<QComboBox>(*w, "cmb_ports")->itemData(i).toString() != a);

        child<QComboBox>(*w, "cmb_ports")->setCurrentIndex(1);
        click(child<QPushButton>(*w, "btn_refresh"));
        QCOMPARE(child<QComboBox>(*w, "cmb_ports")->currentData().toString(), b);
    }

    // The port list follows a link that comes and goes while disconnected, each change seen at
    // the first rescan after it (rescans at most every 2 s, so within 3 s), and the operator's
    // choice stays; an unchanged list says nothing.
    void port_list_follows_the_link()
    {
        PtyPair chosen;
        QVERIFY(chosen.ok());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString link = dir.filePath(QStringLiteral("encoder"));
        open_window(link + kSep + chosen.slave_path());
        QCOMPARE(child<QComboBox>(*w, "cmb_ports")->findData(link), -1); // named, but not there yet
        QCOMPARE(child<QComboBox>(*w, "cmb_ports")->currentData().toString(), chosen.slave_path());
        auto *watch = w->findChild<QTimer *>(QStringLiteral("_port_watch"));
        QVERIFY(watch);
        QVERIFY(watch->isActive());
        QVERIFY(watch->interval() >= 1000 && watch->interval() <= 2000);
        QSignalSpy rescans(watch, &QTimer::timeout);

        // While connected the list is left alone; after Disconnect it follows again.
        QVERIFY(connect_to(chosen.slave_path()));
        QVERIFY(!watch->isActive());
        click(child<QPushButton>(*w, "btn_disconnect"));
        QVERIFY(watch->isActive());
        QTest::qWait(200); // the reader's own queued news of the connection
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Disconnected"));
        messages.clear();

        QElapsedTimer since;
        QVERIFY(start_sim({QStringLiteral("--link"), link}));
        since.start();
        QVERIFY(QFileInfo::exists(link));
        rescans.clear();
        QVERIFY(rescans.wait(5000));
        QVERIFY(child<QComboBox>(*w, "cmb_ports")->findData(link) >= 0);
        qInfo("link listed %lld ms after it appeared", since.elapsed());
        QCOMPARE(child<QComboBox>(*w, "cmb_ports")->currentData().toString(), chosen.slave_path());
        QCOMPARE(messages, QStringList{QStringLiteral("Ports list refreshed")});

        // Nothing changed: the rescans say nothing, and what the operator was told stays.
        child<QLineEdit>(*w, "edt_baud")->setText(QStringLiteral("12"));
        click(child<QPushButton>(*w, "btn_connect"));
        child<QLineEdit>(*w, "edt_baud")->setText(QStringLiteral("2500000"));
        const QString told = w->statusBar()->currentMessage();
        QVERIFY2(told.startsWith(QStringLiteral("Could not open serial: ")), qPrintable(told));
        messages.clear();
        QVERIFY(rescans.wait(5000));
        QVERIFY(rescans.wait(5000));
        QCOMPARE(messages, QStringList());
        QCOMPARE(w->statusBar()->currentMessage(), told);

        sim->stop();
        since.restart();
        QVERIFY(!QFileInfo::exists(link));
        rescans.clear();
        QVERIFY(rescans.wait(5000));
        QCOMPARE(child<QComboBox>(*w, "cmb_ports")->findData(link), -1);
        qInfo("link unlisted %lld ms after it went", since.elapsed());
        QCOMPARE(child<QComboBox>(*w, "cmb_ports")->currentData().toString(), chosen.slave_path());
    }

    void link_health_data()
    {
        QTest::addColumn<bool>("noise");
        QTest::addRow("clean line") << false;
        QTest::addRow("noisy line") << true;
    }

    // While connected a field left of the calibration bar shows the sample rate and the lines
    // of no known kind since Connect, once a second; Disconnect clears it.
    void link_health()
    {
        QFETCH(bool, noise);
        QStringList args{QStringLiteral("--autostart"), QStringLiteral("--persist"),
                         QStringLiteral("--rate"), QStringLiteral("1000")};
        if (noise)
            args << QStringLiteral("--noise");
        QVERIFY(start_sim(args));
        open_window(sim->path());
        auto *health = w->findChild<QLabel *>(QStringLiteral("lbl_link_health"));
        QVERIFY(health);
        QVERIFY(!health->isVisible());
        QVERIFY(connect_to(sim->path()));
        QVERIFY(health->isVisible());
        // Left of the calibration bar, in the status bar.
        QCOMPARE(health->parentWidget(), child<QProgressBar>(*w, "_calib_prog")->parentWidget());
        QVERIFY(health->geometry().right() <
                child<QProgressBar>(*w, "_calib_prog")->geometry().left());

        const QRegularExpression format(
            QStringLiteral("^([0-9,]+) lines/s \u00b7 ([0-9,]+) rejected$"));
        QList<QPair<qint64, qint64>> seen; // (lines/s, rejected) of each update
        QElapsedTimer t;
        t.start();
        QString last = health->text();
        while (seen.size() < 5 && t.elapsed() < 25000) {
            QTest::qWait(50);
            if (health->text() == last)
                continue;
            last = health->text();
            const auto m = format.match(last);
            QVERIFY2(m.hasMatch(), qPrintable(last));
            seen << qMakePair(m.captured(1).remove(QLatin1Char(',')).toLongLong(),
                              m.captured(2).remove(QLatin1Char(',')).toLongLong());
        }
        QCOMPARE(seen.size(), 5);
        // The median second: a loaded machine delays the simulator, which then catches up in a
        // burst, so a single second may show far more or less than the rate it keeps.
        QList<qint64> rates;
        for (const auto &s : seen)
            rates << s.first;
        std::sort(rates.begin(), rates.end());
        QVERIFY2(rates.at(2) > 250 && rates.at(2) < 2500, qPrintable(QString::number(rates.at(2))));
        if (noise) {
            QVERIFY(seen.last().second > seen.first().second);
        } else {
            QCOMPARE(seen.last().second, qint64(0));
        }

        click(child<QPushButton>(*w, "btn_disconnect"));
        QCOMPARE(health->text(), QString());
        QVERIFY(!health->isVisible());
    }

    // A port name holding "%1" is shown as it is in every text that carries it.
    void port_names_shown_exactly()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString port = dir.filePath(QStringLiteral("port%1-%2"));
        QVERIFY(start_sim({QStringLiteral("--link"), port}));
        open_window(port);
        QVERIFY(connect_to(port));
        const QString text = port + QStringLiteral(" @ 2500000");
        QCOMPARE(child<QLabel>(*w, "lbl_status")->text(), QStringLiteral("Connected: ") + text);
        QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("Connected: ") + text);
        QCOMPARE(messages.value(messages.size() - 2), QStringLiteral("Connected to ") + text);
    }

    void stop_leaves_before_the_port_closes_data()
    {
        QTest::addColumn<bool>("close_window");
        QTest::addRow("Disconnect") << false;
        QTest::addRow("closing the window") << true;
    }

    // "T" reaches a device streaming at the full line rate on every Disconnect and close.
    void stop_leaves_before_the_port_closes()
    {
        QFETCH(bool, close_window);
        constexpr int CYCLES = 5;
        QVERIFY(start_sim({QStringLiteral("--autostart"), QStringLiteral("--persist"),
                           QStringLiteral("--rate"), QStringLiteral("35000")}));
        for (int cycle = 1; cycle <= CYCLES; ++cycle) {
            if (cycle == 1 || close_window)
                open_window(sim->path());
            const qint64 before = w ? w->history().total() : 0;
            QVERIFY(connect_to(sim->path()));
            QTRY_VERIFY_WITH_TIMEOUT(w->history().total() > before + 1000, 10000);
            if (close_window)
                w->close();
            else
                click(child<QPushButton>(*w, "btn_disconnect"));
            QVERIFY(!shows_connected(*w));
            const bool arrived = QTest::qWaitFor([&] { return stops_seen() == cycle; }, 10000);
            QVERIFY2(arrived, qPrintable(QStringLiteral("cycle %1: %2 stop commands seen")
                                             .arg(cycle)
                                             .arg(stops_seen())));
        }
    }

    void read_failures_reach_the_operator_data()
    {
        QTest::addColumn<int>("port_error");
        QTest::addColumn<bool>("link_lost");
        QTest::addColumn<QString>("shown"); // the port itself gives no reason here
        QTest::addRow("a failed read")
            << int(QSerialPort::ReadError) << false << "Error: Read error: the port gave no reason";
        // What an unplugged adapter raises on Windows.
        QTest::addRow("the device is gone")
            << int(QSerialPort::ResourceError) << true
            << "Error: Read error: the device is no longer connected";
    }

    // A read failure is shown as "Error: Read error: …", in plain words where the port gives no
    // reason; a lost device also ends the connection, without a word written to the dead port.
    void read_failures_reach_the_operator()
    {
        QFETCH(int, port_error);
        QFETCH(bool, link_lost);
        QFETCH(QString, shown);
        QVERIFY(start_sim({QStringLiteral("--persist")}));
        open_window(sim->path());
        QVERIFY(connect_to(sim->path()));
        QTRY_VERIFY(w->statusBar()->currentMessage().startsWith(QStringLiteral("Connected: ")));
        QPointer<SerialQtReader> reader = reader_of(*w);
        QSignalSpy reported(reader.data(), &SerialQtReader::error);
        emit reader->ser->errorOccurred(QSerialPort::SerialPortError(port_error));
        emit reader->ser->errorOccurred(QSerialPort::SerialPortError(port_error));
        QTRY_COMPARE(w->statusBar()->currentMessage(), shown);
        QTest::qWait(100);
        if (link_lost) {
            // Reported once, and the window went through the Disconnect steps.
            QCOMPARE(reported.count(), 1);
            QVERIFY(!shows_connected(*w));
            QVERIFY(!reader_of(*w));
            QCOMPARE(child<QLabel>(*w, "lbl_status")->text(), QStringLiteral("Disconnected"));
            QVERIFY(child<QPushButton>(*w, "btn_connect")->isEnabled());
            QVERIFY(!child<QPushButton>(*w, "btn_disconnect")->isEnabled());
            QCOMPARE(w->statusBar()->currentMessage(), shown);
            QTest::qWait(200);
            QCOMPARE(stops_seen(), 0);
            // The device is still there: Connect works as on a first connection.
            QVERIFY(connect_to(sim->path()));
            QTRY_VERIFY(w->statusBar()->currentMessage().startsWith(QStringLiteral("Connected: ")));
        } else {
            QCOMPARE(reported.count(), 2);
            QVERIFY(shows_connected(*w));
            QCOMPARE(reader_of(*w), reader.data());
            QVERIFY(reader->is_open());
        }
    }

    // Calibration news drained just before Disconnect arrives after it: it describes a
    // connection that is gone and must not lock the next one.
    void calibration_news_after_disconnect()
    {
        QVERIFY(start_sim({QStringLiteral("--persist")}));
        open_window(sim->path());
        QVERIFY(connect_to(sim->path()));
        QPointer<SerialQtReader> old_reader = reader_of(*w);
        emit old_reader->calibProgress(4);
        emit old_reader->calibResult(3, 0);
        click(child<QPushButton>(*w, "btn_disconnect"));
        QTest::qWait(100); // the queued notifications are delivered now
        QCOMPARE(child<QProgressBar>(*w, "_calib_prog")->value(), 0);
        QCOMPARE(child<QLabel>(*w, "_calib_label")->text(), QString::fromUtf8("CAL: —"));
        QCOMPARE(controls_off_table(*w, Mode::Disconnected), QStringList());

        QVERIFY(connect_to(sim->path()));
        QCOMPARE(controls_off_table(*w, Mode::Idle), QStringList());
        // News of the live connection is still followed.
        emit reader_of(*w)->calibProgress(4);
        QTRY_COMPARE(child<QProgressBar>(*w, "_calib_prog")->value(), 4);
        QCOMPARE(controls_off_table(*w, Mode::Calibrating), QStringList());
    }

    // A device whose clock starts again at 0 while the console samples: the new samples join
    // the current page left of the view, and the curves hold the page, in key order.
    void device_restarts_mid_stream()
    {
        // Device time runs ten times faster: the restart comes about 3 s after the device
        // started, on page 1 or later of the console's view.
        QVERIFY(start_sim({QStringLiteral("--rate"), QStringLiteral("2000"),
                           QStringLiteral("--time-scale"), QStringLiteral("10"),
                           QStringLiteral("--restart-at"), QStringLiteral("30")}));
        open_window(sim->path());
        QVERIFY(connect_to(sim->path()));
        click(child<QPushButton>(*w, "btn_start_sampling"));
        // Past page 0, samples before 5 s can only come from the restarted clock.
        const auto restarted = [this] {
            return std::count_if(w->pages().current_x().cbegin(), w->pages().current_x().cend(),
                                 [](double t) { return t < 5.0; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(w->pages().page_index() >= 1 && restarted() > 200, 20000);
        const qint64 page = w->pages().page_index();
        QCOMPARE(child<PlotWidget>(*w, "p_rpm")->x_range().lower, 10.0 * double(page));
        QCOMPARE(child<PlotWidget>(*w, "p_rpm")->x_range().upper, 10.0 * double(page) + 10.0);
        click(child<QPushButton>(*w, "btn_start_sampling")); // stop: the page stops growing
        QTest::qWait(300);
        QTRY_COMPARE(child<PlotWidget>(*w, "p_rpm")->curve(0)->data_count(),
                     int(w->pages().current_x().size()));

        QVector<double> keys = w->pages().current_x();
        std::sort(keys.begin(), keys.end());
        for (PlotWidget *plot : {child<PlotWidget>(*w, "p_rpm"), child<PlotWidget>(*w, "p_raw")})
            QCOMPARE(plot->curve(0)->keys(), keys);
    }

    void typing_lands_where_people_click_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("by_mouse");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("after");
        QTest::addRow("address, empty, clicked right of the mask")
            << "edt_reg_addr" << "" << true << "1a" << "1A";
        QTest::addRow("address, half filled, clicked right of the mask")
            << "edt_reg_addr" << "1" << true << "b" << "1B";
        QTest::addRow("value, empty, clicked right of the mask")
            << "edt_reg_write" << "" << true << "00ab" << "00AB";
        QTest::addRow("value, half filled, reached by Tab")
            << "edt_reg_write" << "12" << false << "cd" << "12CD";
    }

    void typing_lands_where_people_click()
    {
        QFETCH(QString, field);
        QFETCH(QString, before);
        QFETCH(bool, by_mouse);
        QFETCH(QString, typed);
        QFETCH(QString, after);
        QVERIFY(start_sim({}));
        open_window(sim->path());
        QVERIFY(connect_to(sim->path()));
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        auto *edit = w->findChild<QLineEdit *>(field);
        QVERIFY(edit);
        edit->setText(before);
        edit->setCursorPosition(edit->displayText().size()); // where the last visit left it
        child<QPushButton>(*w, "btn_connect")->setFocus();
        if (by_mouse) {
            QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(edit->width() - 3, edit->height() / 2));
        } else {
            edit->setFocus(Qt::TabFocusReason);
            QTest::qWait(10);
        }
        QVERIFY(edit->hasFocus());
        QTest::keyClicks(edit, typed);
        QCOMPARE(edit->text(), after);
    }

    // At its minimum size the window cuts no caption: every button, label and field gets at
    // least the width it needs (their heights are fixed by the layout's own sizes).
    void nothing_cut_at_the_minimum_size()
    {
        open_window(QString());
        qInfo("minimum size %dx%d", w->minimumWidth(), w->minimumHeight());
        if (w->logicalDpiX() <= 100) {
            // On an ordinary screen (96 to 100 dpi): small enough for a 1024-pixel-wide one.
            QCOMPARE(w->minimumSize(), QSize(1024, 700));
        } else {
            QVERIFY(w->minimumWidth() >= 1024);
            QVERIFY(w->minimumHeight() >= 700);
        }
        w->resize(w->minimumSize());
        QTest::qWait(50);
        QCOMPARE(w->size(), w->minimumSize());
        QStringList cut;
        const auto widgets = w->findChildren<QWidget *>();
        for (QWidget *c : widgets) {
            if (!c->isVisibleTo(w.get()))
                continue;
            QString caption;
            if (auto *b = qobject_cast<QPushButton *>(c))
                caption = b->text();
            else if (auto *l = qobject_cast<QLabel *>(c))
                caption = l->text();
            else if (qobject_cast<QLineEdit *>(c))
                caption = c->objectName();
            if (caption.isEmpty())
                continue;
            const QSize need = c->minimumSizeHint();
            if (c->width() < need.width())
                cut << QStringLiteral("%1 (%2 < %3 px)")
                           .arg(caption, QString::number(c->width()), QString::number(need.width()));
        }
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral(", "))));

        // The entries show their widest values whole: the text does not scroll.
        const QString hex = QStringLiteral("0123456789ABCDEF");
        QList<QPair<const char *, QStringList>> values = {
            {"edt_rpm_value", {QStringLiteral("-58593.75")}},
            {"edt_turns_val", {QStringLiteral("-8388608")}},
            {"edt_raw_pos", {QStringLiteral("1048575")}},
            {"edt_reg_addr", {}},
            {"edt_reg_write", {}},
            {"edt_reg_read", {}},
        };
        for (auto &v : values) {
            const int digits = QByteArray(v.first) == "edt_reg_addr" ? 2 : 4;
            if (v.second.isEmpty()) {
                for (const QChar c : hex)
                    v.second << QString(digits, c);
            }
        }
        QStringList scrolled;
        for (const auto &v : values) {
            auto *edit = w->findChild<QLineEdit *>(QLatin1String(v.first));
            QVERIFY2(edit, v.first);
            for (const QString &text : v.second) {
                edit->setText(text);
                QCOMPARE(edit->displayText(), text);
                if (!shows_whole(edit))
                    scrolled << QStringLiteral("%1 \"%2\" in %3 px")
                                    .arg(QLatin1String(v.first), text,
                                         QString::number(edit->width()));
            }
        }
        QVERIFY2(scrolled.isEmpty(), qPrintable(scrolled.join(QStringLiteral(", "))));
    }

    // The same on a denser screen, where the captions need more than 1024 pixels and the
    // window's minimum must grow with them. The screen's density is fixed when the process
    // starts, so the check runs in a process of its own.
    void nothing_cut_on_a_denser_screen()
    {
        if (qEnvironmentVariableIsSet("QT_FONT_DPI"))
            QSKIP("runs inside the denser process");
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_FONT_DPI"), QStringLiteral("144"));
        // Unscaled, so that the text is larger in the window's own pixels: Qt 6 would scale the
        // window by 1.5 instead.
        env.insert(QStringLiteral("QT_ENABLE_HIGHDPI_SCALING"), QStringLiteral("0"));
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("nothing_cut_at_the_minimum_size")});
        QVERIFY(run.waitForFinished(60000));
        const QByteArray out = run.readAll();
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, out.constData());
        QVERIFY2(out.contains("PASS   : TestOperatorBench::nothing_cut_at_the_minimum_size()"),
                 out.constData());
        const auto size = QRegularExpression(QStringLiteral("minimum size (\\d+)x(\\d+)"))
                              .match(QString::fromLocal8Bit(out));
        QVERIFY2(size.hasMatch(), out.constData());
        qInfo("minimum size at 144 dpi: %sx%s", qPrintable(size.captured(1)),
              qPrintable(size.captured(2)));
        QVERIFY(size.captured(1).toInt() > 1024);
    }
};

int main(int argc, char **argv)
{
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestOperatorBench t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_operator_bench.moc"
