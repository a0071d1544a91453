// Table tests of the console's pure rules: port labels, baud text, the enabling
// rule, calibration codes, register entries, readout formats and window sizes.

#include "console/console_logic.h"
#include "device/calibration_codes.h"
#include "device/serial_settings.h"

#include <QLocale>
#include <QTest>

// Runs fixed inputs through the console's free functions under Qt Test and compares each result
// with a literal expectation. Slots whose names end in _data fill a table, and Qt Test then runs
// the slot of the same name once per row, with QFETCH pulling that row's values out by column
// name. The class has no fields, so cases share nothing except the process-wide default locale,
// which one test changes and puts back. The macro below registers the optional size with Qt's
// meta-type system so that the window size table can use it as a column type.
Q_DECLARE_METATYPE(std::optional<QSize>)

class TestConsoleLogic : public QObject
{
    Q_OBJECT

private slots:
    void port_labels_data()
    {
        // Columns must be added before the first row. The name and type given here have to match
        // the QFETCH in port_labels() exactly, so renaming or retyping one side means changing the
        // other.
        QTest::addColumn<QString>("desc");
        QTest::addColumn<bool>("has_vid");
        QTest::addColumn<int>("vid");
        QTest::addColumn<bool>("has_pid");
        QTest::addColumn<int>("pid");
        QTest::addColumn<QString>("label");
        QTest::addRow("full") << "USB Serial Port" << true << 0x0403 << true << 0x6001
                              << QString::fromUtf8("COM3 – USB Serial Port – 0403:6001");
        QTest::addRow("no identifiers") << "USB Serial Port" << false << 0 << false << 0
                                        << QString::fromUtf8("COM3 – USB Serial Port – ");
        // An empty description still keeps its place when identifiers follow, which is why two
        // separators stand side by side here. With neither part, as in the next row, the
        // separators go too and the bare port name remains.
        QTest::addRow("identifiers only") << "" << true << 0x0403 << true << 0x6001
                                          << QString::fromUtf8("COM3 –  – 0403:6001");
        QTest::addRow("neither") << "" << false << 0 << false << 0 << "COM3";
        // Identifiers count only as a pair: a vendor with no product gives the same label as no
        // identifiers at all.
        QTest::addRow("vendor without product") << "" << true << 0x0403 << false << 0 << "COM3";
        QTest::addRow("upper-case hex") << "CH340" << true << 0x1a86 << true << 0x7523
                                        << QString::fromUtf8("COM3 – CH340 – 1A86:7523");
    }
    void port_labels()
    {
        QFETCH(QString, desc);
        QFETCH(bool, has_vid);
        QFETCH(int, vid);
        QFETCH(bool, has_pid);
        QFETCH(int, pid);
        QFETCH(QString, label);
        // The table holds the identifiers as plain int, so they are narrowed here to the 16-bit
        // type being passed. The port name is COM3 in each case, and the expected labels rely on
        // that.
        QCOMPARE(port_label(QStringLiteral("COM3"), desc, has_vid, quint16(vid), has_pid,
                            quint16(pid)),
                 label);
    }

    void link_health_texts_data()
    {
        QTest::addColumn<qint64>("rate");
        QTest::addColumn<quint64>("rejected");
        QTest::addColumn<QString>("text");
        // The casts are needed because a streamed value must have exactly its column's type; a
        // bare 0 is an int and would trip Qt Test's type check.
        QTest::addRow("quiet") << qint64(0) << quint64(0)
                               << QString::fromUtf8("0 lines/s · 0 rejected");
        QTest::addRow("full rate")
            << qint64(34998) << quint64(0) << QString::fromUtf8("34,998 lines/s · 0 rejected");
        QTest::addRow("noisy") << qint64(1000) << quint64(1234567)
                               << QString::fromUtf8("1,000 lines/s · 1,234,567 rejected");
    }
    // Grouped by thousands with commas whatever the system's locale.
    void link_health_texts()
    {
        QFETCH(qint64, rate);
        QFETCH(quint64, rejected);
        QFETCH(QString, text);
        // A default-constructed QLocale captures the current default, so it has to be taken before
        // setDefault() replaces it.
        const QLocale before;
        // German groups thousands with dots, so text built from the default locale would read
        // 34.998 instead of the expected 34,998 and fail the row.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QString got = link_health_text(rate, rejected);
        // The old default is restored before the comparison because QCOMPARE returns from the
        // function on a mismatch, which would leave the German locale set for the tests that
        // follow.
        QLocale::setDefault(before);
        QCOMPARE(got, text);
    }

    void same_ports_in_any_order()
    {
        const QStringList ab{QStringLiteral("a"), QStringLiteral("b")};
        QVERIFY(same_ports(ab, {QStringLiteral("b"), QStringLiteral("a")}));
        QVERIFY(!same_ports(ab, {QStringLiteral("a")}));
        // The lists have equal length and share one entry, so comparing sizes alone is not enough
        // to pass.
        QVERIFY(!same_ports(ab, {QStringLiteral("a"), QStringLiteral("c")}));
        QVERIFY(same_ports({}, {}));
    }

    void port_selection_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<int>("index");
        const QString c1 = QStringLiteral("COM1");
        const QString c2 = QStringLiteral("COM2");
        const QString c3 = QStringLiteral("COM3");
        const QString c7 = QStringLiteral("COM7");
        const QString none;
        const QStringList abc{c1, c2, c3};
        // The rows fix an order of preference: the chosen name if listed, else the name now
        // selected if listed, else index 0. An empty string stands for no choice or no selection.
        QTest::addRow("nothing chosen: the first") << abc << none << none << 0;
        QTest::addRow("the choice, wherever it is now") << QStringList{c3, c1, c2} << c2 << c2 << 2;
        // The choice outranks the current selection: COM1 is selected and still listed, yet the
        // result is 1, the index of COM2.
        QTest::addRow("the choice is back after the list fell to another") << abc << c2 << c1 << 1;
        QTest::addRow("the choice gone: the port selected stays") << abc << c7 << c3 << 2;
        QTest::addRow("both gone: the first") << abc << c7 << QStringLiteral("COM8") << 0;
        QTest::addRow("nothing chosen: the port selected stays") << abc << none << c3 << 2;
        // An empty list gives -1 even though both names are set, so callers must be ready for an
        // index that points at nothing.
        QTest::addRow("empty list") << QStringList() << c2 << c2 << -1;
        QTest::addRow("a label is no name")
            << QStringList{c2} << QString::fromUtf8("COM2 – USB Serial Port – 0403:6001") << none
            << 0;
    }
    // What a fresh port list selects, by port name.
    void port_selection()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, chosen);
        QFETCH(QString, selected);
        QFETCH(int, index);
        QCOMPARE(select_port(names, chosen, selected), index);
    }

    void lost_port_return_data()
    {
        // Nodes by letter, "-" for a name that leads nowhere. Each look at the lost port is
        // "listed X" or "missing" (not in the list).
        QTest::addColumn<QString>("at_connect");
        QTest::addColumn<QString>("at_loss");
        QTest::addColumn<QStringList>("looks");
        QTest::addColumn<int>("back_at"); // the look that says "back", -1 for none
        const QString L_ = QStringLiteral("listed -");
        const QString LA = QStringLiteral("listed A");
        const QString LB = QStringLiteral("listed B");
        const QString M = QStringLiteral("missing");
        const QString A = QStringLiteral("A");
        const QString B = QStringLiteral("B");
        const QString none = QStringLiteral("-");
        QTest::addRow("a name with no node, listed all along (COM7): never back")
            << none << none << QStringList{L_, L_, L_} << -1;
        // With no node to compare, only absence is evidence. Look 0 finds the name listed, looks 1
        // and 2 miss it, and its return at look 3 counts as back.
        QTest::addRow("a name with no node, missing once: back when listed again")
            << none << none << QStringList{L_, M, M, L_} << 3;
        QTest::addRow("the same node listed all along (far end off): never back")
            << A << A << QStringList{LA, LA, LA} << -1;
        QTest::addRow("a new node under the listed name: back")
            << A << A << QStringList{LA, LB, LB} << 1;
        // The node seen is B at the loss and B at the first look, so comparing those two would
        // show no change. The answer at look 0 comes from comparing with A, the node at
        // connection.
        QTest::addRow("a new node there before the loss was seen: back at the first look")
            << A << B << QStringList{LB} << 0;
        // The identity equals the one at connection, but the node was already absent at the loss,
        // so that absence counts as the gap and look 0 says back.
        QTest::addRow("the node gone at the loss, then the same identity again: back")
            << A << none << QStringList{LA} << 0;
        QTest::addRow("listed but its node gone counts as missing")
            << A << A << QStringList{LA, L_, LA} << 2;
        // Because the connection had a node, being listed by name is not enough after a gap. Looks
        // 1 and 2 have no node and are refused; look 3 has one and is accepted.
        QTest::addRow("listed again without its node: not yet back")
            << A << A << QStringList{M, L_, L_, LA} << 3;
        QTest::addRow("missing, then the same node: back") << A << A << QStringList{M, LA} << 1;
        QTest::addRow("a node where the connection had none is no evidence")
            << none << none << QStringList{LA, LB} << -1;
    }
    // Whether a port lost under its connection has come back, look after look.
    void lost_port_return()
    {
        QFETCH(QString, at_connect);
        QFETCH(QString, at_loss);
        QFETCH(QStringList, looks);
        QFETCH(int, back_at);
        // Turns a letter into a node identity. Device and rdev are the same for all letters, so
        // only the inode tells them apart: A gives 100 + 65 = 165 and B gives 166.
        const auto node = [](const QString &letter) -> std::optional<PortNode> {
            if (letter == QLatin1String("-"))
                return std::nullopt;
            PortNode n;
            n.device = 23;
            n.inode = 100 + quint64(letter.at(0).unicode());
            n.rdev = 0x8800;
            return n;
        };
        // One object serves all the looks of a row, since the answer depends on what earlier looks
        // saw: "listed -" is no return in the first row, but it is one after "missing" in the
        // second.
        LostPort lost = lost_port(QStringLiteral("COM7"), node(at_connect), node(at_loss));
        int said = -1;
        // Stops at the first look that says back, so the row checks exactly when the return is
        // noticed and nothing after it.
        for (int i = 0; i < looks.size() && said < 0; ++i) {
            const QString &look = looks.at(i);
            const bool listed = look.startsWith(QLatin1String("listed"));
            // The last character of a "listed" look is its node letter or the dash. A missing port
            // has no node to offer, so it passes an empty optional.
            if (lost_port_back(lost, listed, listed ? node(look.right(1)) : std::nullopt))
                said = i;
        }
        QCOMPARE(said, back_at);
        // Nothing lost, nothing back.
        LostPort nothing;
        QVERIFY(!lost_port_back(nothing, true, node(QStringLiteral("B"))));
    }

    void baud_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("baud"); // -1: rejected
        // The default is not built into the parser: 2500000 is the fallback that baud_text()
        // passes in, and the two must stay equal.
        QTest::addRow("empty gives the default") << "" << 2500000;
        QTest::addRow("blank gives the default") << "   " << 2500000;
        QTest::addRow("plain") << "115200" << 115200;
        QTest::addRow("leading zeros") << "0115200" << 115200;
        QTest::addRow("surrounding spaces") << " 9600 " << 9600;
        QTest::addRow("group separator") << "115,200" << -1;
        QTest::addRow("sign") << "+9600" << -1;
        QTest::addRow("letters") << "abc" << -1;
        // The text is all digits but exceeds 2147483647, the largest 32-bit int, and must be
        // rejected rather than wrapped or clamped.
        QTest::addRow("beyond int") << "99999999999" << -1;
    }
    void baud_text()
    {
        QFETCH(QString, text);
        QFETCH(int, baud);
        QString error;
        const auto parsed = parse_baud_text(text, 2500000, &error);
        // A rejected text must both return no value and leave a message in error; either one
        // missing fails the row.
        if (baud < 0) {
            QVERIFY(!parsed);
            QVERIFY(!error.isEmpty());
        } else {
            QVERIFY(parsed);
            QCOMPARE(*parsed, baud);
        }
    }

    void enabling_rule_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("sampling");
        QTest::addColumn<bool>("calibrating");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("applies");
        QTest::addColumn<bool>("commands");
        QTest::addColumn<bool>("calib");
        QTest::addColumn<bool>("start_stop");
        // Without a connection no rule applies and the result is an empty optional. The last three
        // columns are then not compared, so their values in this row carry no meaning.
        QTest::addRow("not connected") << false << true << true << "STOP SAMPLING" << false
                                       << false << false << false;
        QTest::addRow("idle") << true << false << false << "START SAMPLING" << true << true << true
                              << true;
        QTest::addRow("sampling") << true << true << false << "STOP SAMPLING" << true << false
                                  << false << true;
        // Calibration blocks the start/stop button while its text offers a start, but the next row
        // keeps it enabled when the text begins with STOP, so sampling can still be stopped.
        QTest::addRow("calibrating") << true << false << true << "START SAMPLING" << true << false
                                     << false << false;
        QTest::addRow("calibrating while sampling") << true << true << true << "STOP SAMPLING"
                                                    << true << false << false << true;
        // Same flags as the row above, with only the case of the text changed: lower-case "stop"
        // does not match and the button is disabled.
        QTest::addRow("prefix is case-sensitive") << true << true << true << "stop sampling"
                                                  << true << false << false << false;
    }
    void enabling_rule()
    {
        QFETCH(bool, connected);
        QFETCH(bool, sampling);
        QFETCH(bool, calibrating);
        QFETCH(QString, text);
        QFETCH(bool, applies);
        QFETCH(bool, commands);
        QFETCH(bool, calib);
        QFETCH(bool, start_stop);
        const auto e = mode_enabling(connected, sampling, calibrating, text);
        // Whether a rule applies is compared first; the fields are read only when the optional
        // holds a value.
        QCOMPARE(bool(e), applies);
        if (e) {
            QCOMPARE(e->commands, commands);
            QCOMPARE(e->send_calib, calib);
            QCOMPARE(e->start_stop, start_stop);
        }
    }

    void calibration_codes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("style");
        QTest::addColumn<bool>("final");
        QTest::addRow("0") << 0 << "Failed" << "background:#d32f2f; color:white;" << true;
        QTest::addRow("1") << 1 << "Time out (No rotor movement detected)"
                           << "background:#f57c00; color:white;" << true;
        // Codes 2 and 3 report progress and are not final, whereas 0, 1, 4 and 5 are.
        QTest::addRow("2") << 2 << QString::fromUtf8("Calibration not started (1–9 cmds)")
                           << "background:#607d8b; color:white;" << false;
        QTest::addRow("3") << 3 << "Starting Calibration (10th cmd)"
                           << "background:#1976d2; color:white;" << false;
        QTest::addRow("4") << 4 << "Invalid" << "background:#616161; color:white;" << true;
        QTest::addRow("5") << 5 << "Completed" << "background:#2e7d32; color:white;" << true;
        // An unlisted code is shown in hexadecimal with at least two digits, so 7 becomes 0x07
        // while 419 (256 + 160 + 3) takes three as 0x1A3. Unknown codes are not final.
        QTest::addRow("7") << 7 << "Unknown (0x07)" << "background:#eee; color:#333;" << false;
        QTest::addRow("419") << 419 << "Unknown (0x1A3)" << "background:#eee; color:#333;"
                             << false;
    }
    void calibration_codes()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(QString, style);
        QFETCH(bool, final);
        QCOMPARE(calib_status_text(code), text);
        QCOMPARE(calib_status_style(code), style);
        QCOMPARE(is_final_calib_code(code), final);
    }

    void register_entries_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("digits");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("valid");
        QTest::addRow("address") << "1F" << 2 << "1F" << true;
        QTest::addRow("lower case") << "1f" << 2 << "1F" << true;
        QTest::addRow("empty") << "" << 2 << "" << false;
        QTest::addRow("one digit") << "A" << 2 << "A" << false;
        // Reading keeps the underscore as it is; it is the validity check that refuses it,
        // although the length is right.
        QTest::addRow("blank left in") << "A_" << 2 << "A_" << false;
        QTest::addRow("value") << "00ab" << 4 << "00AB" << true;
        // The digit count is exact, not a maximum: AB passes as a two-digit entry but fails where
        // four are required.
        QTest::addRow("short value") << "AB" << 4 << "AB" << false;
        QTest::addRow("spaces trimmed") << " 0A " << 2 << "0A" << true;
    }
    void register_entries()
    {
        QFETCH(QString, field);
        QFETCH(int, digits);
        QFETCH(QString, entry);
        QFETCH(bool, valid);
        QCOMPARE(read_register_entry(field), entry);
        // Checks the expected entry rather than the raw field. The comparison above has already
        // shown the two steps agree, so this is the text that reading the field produces.
        QCOMPARE(is_valid_register_entry(entry, digits), valid);
    }

    void readouts()
    {
        QCOMPARE(format_rpm_readout(-11.175870895385742), QStringLiteral("-11.18"));
        QCOMPARE(format_rpm_readout(0.0), QStringLiteral("0.00"));
        QCOMPARE(format_turns_readout(-3.0), QStringLiteral("-3"));
        // Large counts must print in full; a general format with six significant digits would turn
        // this into -8.38861e+06.
        QCOMPARE(format_turns_readout(-8388608.0), QStringLiteral("-8388608"));
        // The readout turns degrees back into counts of 1048576 (2 to the 20th) per turn: 180 /
        // 360 * 1048576 = 524288.
        QCOMPARE(format_raw_pos_readout(180.0), QStringLiteral("524288"));
        // One count short of a full turn, the highest position below 360 degrees.
        QCOMPARE(format_raw_pos_readout(359.9996566772461), QStringLiteral("1048575"));
        // This is 360 / 1048576 degrees, exactly one count, below zero. The sign is kept instead
        // of wrapping round to 1048575.
        QCOMPARE(format_raw_pos_readout(-0.00034332275390625), QStringLiteral("-1"));
    }

    void window_sizes_data()
    {
        QTest::addColumn<std::optional<QSize>>("available");
        QTest::addColumn<QSize>("size");
        QTest::addRow("large screen") << std::optional<QSize>(QSize(1920, 1040)) << QSize(1366, 768);
        // The width comes out 60 below what is available (1366 - 60 = 1306), while the height is
        // 700.
        QTest::addRow("laptop") << std::optional<QSize>(QSize(1366, 728)) << QSize(1306, 700);
        // Taking 60 off here would give 964, but the expected width stays at 1024, so the margin
        // is not applied when space is this tight.
        QTest::addRow("small") << std::optional<QSize>(QSize(1024, 728)) << QSize(1024, 700);
        // With no screen to measure, the result is the same 1366 x 768 as on a large screen.
        QTest::addRow("no screen") << std::optional<QSize>() << QSize(1366, 768);
    }
    void window_sizes()
    {
        QFETCH(std::optional<QSize>, available);
        QFETCH(QSize, size);
        QCOMPARE(initial_window_size(available), size);
    }

    void screen_change()
    {
        // The first argument is the window's size and the second is the space on the new screen. A
        // window too big for it is cut to exactly that space, without the margin used for the
        // initial size.
        QCOMPARE(screen_change_size(QSize(1366, 768), QSize(1280, 680)),
                 std::optional<QSize>(QSize(1280, 680)));
        // Back on a larger screen: nothing to shrink.
        QCOMPARE(screen_change_size(QSize(1280, 700), QSize(1920, 1040)), std::optional<QSize>());
        // A window that exactly fills the space already fits, so the empty result tells the caller
        // to leave it alone.
        QCOMPARE(screen_change_size(QSize(1366, 768), QSize(1366, 768)), std::optional<QSize>());
        // The floor of 900 x 650 below the screen's size.
        QCOMPARE(screen_change_size(QSize(1366, 768), QSize(800, 600)),
                 std::optional<QSize>(QSize(900, 650)));
    }
};

// Generates a main() that creates no application object, so the functions tested here must not
// depend on one or on an event loop. The .moc include after it is needed because the Q_OBJECT
// class is defined in this source file rather than in a header.
QTEST_APPLESS_MAIN(TestConsoleLogic)
#include "tst_console_logic.moc"
