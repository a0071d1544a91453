/*
 * Puts the console window together: the style sheet, every row of widgets, their signal
 * connections, the timers and the window's size. The constructor sets a provisional size, calls
 * _build_ui to create the widgets, then corrects the size limits from the finished layout and
 * starts the display and port timers. Helpers above it measure text at the base font size, because
 * widgets are sized before the window's style reaches them. Once the event loop runs, the window
 * also follows moves between screens and adjusts its size to them.
 */
#include "console/serial_plotter.h"

#include "app/startup.h"
#include "app/tarnel_app_info.h"
#include "console/console_logic.h"
#include "console/readout_field.h"
#include "display/position_dial.h"

#include <QColor>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace {

constexpr char SMALL_BTN_CSS[] = "QPushButton { font-size: 10pt; padding: 4px 8px; }";
constexpr char COMMAND_BTN_CSS[] = "QPushButton { padding: 12px 6px; }";
constexpr char FALLBACK_LOGO_CSS[] =
    "background:#ffffff; border-radius:10px; padding:14px; font-weight:800; color:#333;";
// Feeds both the window's style sheet and the font measurements below, so the widths reserved for
// entries match the size their text is drawn in.
constexpr int BASE_POINT_SIZE = 12;
// The window's and the group boxes' backgrounds: the readouts and the dial paint them behind
// themselves, so that a new value repaints them alone.
constexpr char WINDOW_BACKGROUND[] = "#41c363";
constexpr char GROUP_BACKGROUND[] = "#fff";
// Has to equal the padding written in FALLBACK_LOGO_CSS, since fallback_logo_css decides with this
// number whether that style fits.
constexpr int FALLBACK_PADDING = 14;

// The fallback style, with the vertical padding reduced where the text's lines
// would not fit the holder's fixed height otherwise.
QString fallback_logo_css(const QString &text, int h)
{
    // The label has no parent yet and so no style from the window; the font is built by hand with
    // the size and weight the style sheets will give it.
    QFont font;
    font.setPointSize(BASE_POINT_SIZE);
    font.setWeight(QFont::ExtraBold);
    const int needed = int(text.count(QLatin1Char('\n')) + 1) * QFontMetrics(font).lineSpacing();
    // With a line spacing of 20, two lines need 40. A holder of 72 leaves 72 - 28 = 44 and keeps
    // the full padding; a holder of 52 leaves only 24, so its padding shrinks to (52 - 40) / 2 =
    // 6.
    if (h - 2 * FALLBACK_PADDING >= needed)
        return QString::fromLatin1(FALLBACK_LOGO_CSS);
    // Stops at zero when the text is taller than the holder, because a negative padding is not
    // valid in a style sheet.
    const int vertical = qMax(0, (h - needed) / 2);
    return QStringLiteral("background:#ffffff; border-radius:10px; padding:%1px %2px; "
                          "font-weight:800; color:#333;")
        .arg(vertical)
        .arg(FALLBACK_PADDING);
}
constexpr char STATUS_DISCONNECTED_CSS[] = "color:#aa0000; font-weight:800;";
constexpr char VERSION_CSS[] =
    "padding:2px 8px; border-radius:8px; background:#fff; color:#222; font-weight:700;";

// Each rule gets its own arg() call, because %1 stands for a colour in some rules and for the
// point size in others. Widgets that set their own sheet override single properties of these rules
// and inherit the rest.
QString window_style_sheet(const QString &green, int base_pt)
{
    const QString pt = QString::number(base_pt);
    return QStringLiteral("QMainWindow { background-color: %1; }\n").arg(green) +
           QStringLiteral("QLabel { color:#000; font-size:%1pt; font-weight:600; }\n").arg(pt) +
           QStringLiteral("QLineEdit { font-size:%1pt; padding:6px 10px; min-width:140px; }\n")
               .arg(pt) +
           QStringLiteral("QLineEdit[readonly=\"true\"] { background:#f7f7f7; color:#333; }\n") +
           QStringLiteral("QGroupBox { border:1px solid #dcdcdc; border-radius:10px; "
                          "background:%1; padding:12px 12px 16px 12px; margin-top:8px; "
                          "font-size:%2pt; }\n")
               .arg(QLatin1String(GROUP_BACKGROUND), pt) +
           QStringLiteral("QPushButton { background:#fff; border:1px solid #cfcfcf; "
                          "border-radius:12px; padding:12px 18px; font-size:%1pt; }\n")
               .arg(pt) +
           QStringLiteral("QPushButton:hover { background:#eef7ff; color:#003366; "
                          "border-color:#99c2ff; }\n") +
           QStringLiteral("QComboBox { background:#fff; font-size:%1pt; padding:4px 10px; "
                          "min-width:160px; }\n")
               .arg(pt);
}

// Returns the pointer with its own type, so a widget can be created, named and assigned in one
// expression. The object name is what findChild looks for, so renaming one affects whoever looks
// it up.
template <typename W>
W *named(W *w, const char *name)
{
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

QPushButton *small_button(const QString &text, const char *name)
{
    auto *b = named(new QPushButton(text), name);
    b->setStyleSheet(QString::fromLatin1(SMALL_BTN_CSS));
    b->setFixedHeight(28);
    return b;
}

QPushButton *command_button(const QString &text, const char *name)
{
    auto *b = named(new QPushButton(text), name);
    // The buttons expand with the window; the narrower side padding only lets the row of
    // five long captions shrink to a 1024-pixel window.
    b->setStyleSheet(QString::fromLatin1(COMMAND_BTN_CSS));
    b->setMinimumHeight(60);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return b;
}

// The window's min-width for line edits suits free text; the register entries and readouts
// show values of a known size and get exactly the room of their widest value, so the rows
// fit a 1024-pixel screen.
int text_width_at_base_size(const QWidget *w, const QString &text)
{
    // Only the family comes from the widget. Its size is set by hand because the widget is
    // measured before it joins the window, when the style sheet's font size does not apply to it
    // yet.
    QFont font = w->font();
    font.setPointSize(BASE_POINT_SIZE);
    // The entry's own margin of 2 on either side, and room for the text cursor.
    return QFontMetrics(font).horizontalAdvance(text) + 6;
}

void fit_to_mask(QLineEdit *edit, int digits, int max_width)
{
    // In a proportional font the digits differ in width, so each one is measured. The underscore
    // takes part because an empty entry shows nothing else. If D is the widest, a four-digit entry
    // gets the room of DDDD.
    QChar widest = QLatin1Char('0');
    const QString candidates = QStringLiteral("0123456789ABCDEF_");
    for (const QChar c : candidates) {
        if (text_width_at_base_size(edit, c) > text_width_at_base_size(edit, widest))
            widest = c;
    }
    const int width = text_width_at_base_size(edit, QString(digits, widest));
    // The entry's own rule replaces the window's min-width of 140px. In a style sheet this is the
    // width of the content, with padding and border added outside, while setMaximumWidth limits
    // the whole widget; the constructor reconciles the two.
    edit->setStyleSheet(QStringLiteral("min-width:%1px;").arg(width));
    edit->setMaximumWidth(max_width);
}

void fit_to_value(QLineEdit *edit, const QString &widest_value)
{
    // Only the minimum is set, so a readout may still grow with its row, unlike the register
    // entries with their maximum.
    edit->setStyleSheet(
        QStringLiteral("min-width:%1px;").arg(text_width_at_base_size(edit, widest_value)));
}

QLabel *small_label(const QString &text)
{
    auto *l = new QLabel(text);
    l->setStyleSheet(QStringLiteral("font-size:10pt;"));
    return l;
}

// A click past the filled part of a masked entry leaves the cursor beyond the mask, where
// typing does nothing: the cursor goes to the first unfilled position instead, on a click and
// when the entry gets the focus, so typing lands wherever the operator clicked.
class MaskCursorRule : public QObject
{
public:
    // The entry is the parent and deletes the rule with itself, which is why callers create one
    // and keep no pointer.
    explicit MaskCursorRule(QLineEdit *edit) : QObject(edit), m_edit(edit)
    {
        edit->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_edit) {
            // The press has placed the cursor by then; the release itself moves nothing.
            if (event->type() == QEvent::MouseButtonRelease)
                place(false);
            else if (event->type() == QEvent::FocusIn &&
                     static_cast<QFocusEvent *>(event)->reason() != Qt::MouseFocusReason) {
                // The entry's own focus handling moves the cursor to the mask's start on Tab:
                // it runs first, then the cursor goes to the first blank.
                m_edit->removeEventFilter(this);
                // The filter is off during this nested send; left on, it would catch the same
                // event again and recurse without end.
                QCoreApplication::sendEvent(m_edit, event);
                m_edit->installEventFilter(this);
                place(true);
                // The entry has already handled the event in the nested send, so it must not be
                // delivered a second time.
                return true;
            }
        }
        return false;
    }

private:
    // A click keeps its place when it lies on the filled part; focus from the keyboard goes
    // straight to the first blank.
    void place(bool always)
    {
        // Moving the cursor would drop a selection the operator has just dragged. Without a mask
        // there are no blanks to aim for.
        if (m_edit->inputMask().isEmpty() || m_edit->hasSelectedText())
            return;
        // With A_ on display the first blank is 1: a click that left the cursor at 2 is moved back
        // to 1, while one at 0 stays so that the A can be overtyped. A full entry gives -1 and
        // keeps its cursor.
        const int blank = first_unfilled_position(m_edit->displayText());
        if (blank >= 0 && (always || m_edit->cursorPosition() > blank))
            m_edit->setCursorPosition(blank);
    }

    QLineEdit *m_edit;
};

} // namespace

// The order of steps matters: _build_ui creates the widgets that the size corrections and the x
// ranges use, and the layout can tell its minimum only once it is filled and polished.
SerialPlotter::SerialPlotter() : QMainWindow(nullptr)
{
    setWindowTitle(QStringLiteral("%1 v%2").arg(QLatin1String(APP_NAME), QLatin1String(APP_VERSION)));
    // Set ahead of the first resize, so that a smaller starting size is raised to it. It is
    // provisional and replaced below once the layout's own needs are known.
    setMinimumSize(1024, 700);
    _fit_to_screen_initial();

    _build_ui();
    // Never so small that captions are cut: the layout's own minimum wins over 1024 x 700.
    ensurePolished();
    // On a denser screen an entry's own minimum may pass its designed maximum width.
    for (QLineEdit *e : {edt_reg_addr, edt_reg_write, edt_reg_read}) {
        // For the address entry, whose maximum is 70, a least width of 84 raises the maximum to
        // 84, while one of 60 leaves it at 70. This needs the polish above, which turns the style
        // sheet's min-width into the widget's minimum.
        const int least = qMax(e->minimumWidth(), e->minimumSizeHint().width());
        e->setMaximumWidth(qMax(e->maximumWidth(), least));
    }
    const QSize needed = minimumSizeHint();
    // Each dimension is decided by itself: a layout that needs 1100 x 650 gives a minimum of 1100
    // x 700.
    setMinimumSize(qMax(1024, needed.width()), qMax(700, needed.height()));

    // The native window exists only once the window has been shown.
    QTimer::singleShot(0, this, &SerialPlotter::_bind_screen_signals);

    timer = named(new QTimer(this), "timer");
    // Qt's default coarse timer may be off by some percent of its interval; the precise type keeps
    // the display ticks evenly spaced.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &SerialPlotter::_update_gui_tick);
    timer->start(UPDATE_TIME_MS);

    _refresh_ports();

    _port_watch = named(new QTimer(this), "_port_watch");
    _port_watch->setInterval(PORT_WATCH_MS);
    connect(_port_watch, &QTimer::timeout, this, &SerialPlotter::_watch_ports);
    // Runs from the start because the window opens disconnected, the state in which the port list
    // is rescanned.
    _port_watch->start();
    _link_timer = named(new QTimer(this), "_link_timer");
    _link_timer->setInterval(LINK_HEALTH_MS);
    // Set up but not started here, as there is no connection yet whose rate could be measured.
    connect(_link_timer, &QTimer::timeout, this, &SerialPlotter::_update_link_health);

    // Both plots begin on the page that _pages begins with, so they show the same span of time
    // before the first sample arrives.
    p_rpm->set_x_range(_pages.page_start(), _pages.page_end());
    p_raw->set_x_range(_pages.page_start(), _pages.page_end());
}

// Nothing is deleted by hand: the widgets and timers are children of the window and go with it.
// The reader is held by a QPointer, which tracks the object without owning it.
SerialPlotter::~SerialPlotter() = default;

// Called once, from the constructor; the widget members are null before it. Rows are stacked from
// top to bottom in root. Most widgets are made without a parent and get one when their layout is
// attached to the central widget.
void SerialPlotter::_build_ui()
{
    setStyleSheet(window_style_sheet(QLatin1String(WINDOW_BACKGROUND), BASE_POINT_SIZE));

    auto *central = named(new QWidget(this), "central");
    auto *root = named(new QVBoxLayout(central), "root");
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(10);
    setCentralWidget(central);

    auto *header = named(new QHBoxLayout(), "header");
    // The three logos and the two gaps between them carry the same stretch factor, so the logos
    // stay spread evenly as the window widens.
    header->addWidget(named(_logo_holder(QString::fromLatin1(LOGO_MORVANE),
                                         QStringLiteral("MORVANE\nQUESSEL"), 52),
                            "logo_left"),
                      1);
    header->addStretch(1);
    header->addWidget(named(_logo_holder(QString::fromLatin1(LOGO_PELLWICK),
                                         QStringLiteral("Pellwick\nEMBEDDED"), 72),
                            "logo_centre"),
                      1);
    header->addStretch(1);
    header->addWidget(
        named(_logo_holder(QString::fromLatin1(LOGO_ARDENY), QStringLiteral("ardeny"), 52),
              "logo_right"),
        1);
    root->addLayout(header);

    auto *serial_row = named(new QHBoxLayout(), "serial_row");
    serial_row->setSpacing(8);
    serial_row->addWidget(small_label(QStringLiteral("Port:")));
    cmb_ports = named(new QComboBox(), "cmb_ports");
    cmb_ports->setEditable(false);
    cmb_ports->setToolTip(QStringLiteral("Available serial ports"));
    cmb_ports->setFixedHeight(32);
    serial_row->addWidget(cmb_ports);
    btn_refresh = small_button(QStringLiteral("Refresh"), "btn_refresh");
    serial_row->addWidget(btn_refresh);
    serial_row->addSpacing(8);
    serial_row->addWidget(small_label(QStringLiteral("Baud:")));
    edt_baud = named(new QLineEdit(QString::number(DEFAULT_BAUD)), "edt_baud");
    edt_baud->setFixedHeight(32);
    // The validator refuses letters and numbers that cannot fit the range, but it lets an
    // unfinished entry stand, such as an empty field. Code that reads the text cannot take a valid
    // baud rate for granted.
    edt_baud->setValidator(new QIntValidator(BAUD_MIN, BAUD_MAX, edt_baud));
    serial_row->addWidget(edt_baud);
    serial_row->addSpacing(8);
    btn_connect = small_button(QStringLiteral("Connect"), "btn_connect");
    serial_row->addWidget(btn_connect);
    btn_disconnect = small_button(QStringLiteral("Disconnect"), "btn_disconnect");
    btn_disconnect->setEnabled(false);
    serial_row->addWidget(btn_disconnect);
    serial_row->addStretch(1);
    lbl_status = named(new QLabel(QStringLiteral("Disconnected")), "lbl_status");
    lbl_status->setStyleSheet(QString::fromLatin1(STATUS_DISCONNECTED_CSS));
    serial_row->addWidget(lbl_status);
    root->addLayout(serial_row);

    // Wraps caption, prefix and entry in a box of their own, so the three stay close together at a
    // spacing of 4 while the row keeps its groups apart. The 0x is a label, which leaves only
    // digits in the entry's text.
    const auto hx = [](const QString &label, QWidget *widget) {
        auto *box = new QWidget();
        auto *lay = new QHBoxLayout(box);
        lay->setSpacing(4);
        lay->addWidget(new QLabel(label));
        lay->addWidget(new QLabel(QStringLiteral("0x")));
        lay->addWidget(widget);
        return box;
    };
    auto *reg_row = named(new QHBoxLayout(), "reg_row");
    reg_row->setSpacing(10);
    edt_reg_addr = named(new QLineEdit(), "edt_reg_addr");
    // The mask takes hex digits only, turns them to upper case and shows an underscore for each
    // one not yet typed. That blank has to stay the character first_unfilled_position looks for by
    // default, or MaskCursorRule finds no blanks.
    edt_reg_addr->setInputMask(QStringLiteral(">HH;_"));
    fit_to_mask(edt_reg_addr, 2, 70);
    new MaskCursorRule(edt_reg_addr);
    reg_row->addWidget(hx(QStringLiteral("Reg Addr:"), edt_reg_addr));
    reg_row->addSpacing(16);
    edt_reg_write = named(new QLineEdit(), "edt_reg_write");
    edt_reg_write->setInputMask(QStringLiteral(">HHHH;_"));
    fit_to_mask(edt_reg_write, 4, 100);
    new MaskCursorRule(edt_reg_write);
    reg_row->addWidget(hx(QStringLiteral("Write Value:"), edt_reg_write));
    reg_row->addSpacing(16);
    edt_reg_read = named(new QLineEdit(), "edt_reg_read");
    edt_reg_read->setInputMask(QStringLiteral(">HHHH;_"));
    edt_reg_read->setText(QStringLiteral("0000"));
    edt_reg_read->setReadOnly(true);
    // The style sheet selects on this lower-case dynamic property, which is separate from Qt's own
    // readOnly. Without it the field would block typing but still look editable.
    edt_reg_read->setProperty("readonly", true);
    fit_to_mask(edt_reg_read, 4, 100);
    reg_row->addWidget(hx(QStringLiteral("Read Value:"), edt_reg_read));
    reg_row->addSpacing(16);
    btn_write_reg = small_button(QStringLiteral("Write Reg"), "btn_write_reg");
    reg_row->addWidget(btn_write_reg);
    btn_read_reg = small_button(QStringLiteral("Read Reg"), "btn_read_reg");
    reg_row->addWidget(btn_read_reg);
    reg_row->addStretch(1);
    root->addLayout(reg_row);

    auto *sep = named(new QFrame(), "sep");
    sep->setFrameShape(QFrame::HLine);
    sep->setStyleSheet(QStringLiteral("background:#ffffff; max-height:2px;"));
    root->addWidget(sep);

    auto *topRow = named(new QHBoxLayout(), "topRow");
    topRow->setSpacing(24);
    edt_rpm_value = named(_ro_lineedit(QStringLiteral("00.00")), "edt_rpm_value");
    topRow->addLayout(_labeled(QStringLiteral("RPM SPEED VALUE:"), edt_rpm_value));
    topRow->addStretch(1);
    edt_turns_val = named(_ro_lineedit(QStringLiteral("0")), "edt_turns_val");
    topRow->addLayout(_labeled(QStringLiteral("TURNS:"), edt_turns_val));
    topRow->addStretch(1);
    edt_raw_pos = named(_ro_lineedit(QStringLiteral("0")), "edt_raw_pos");
    topRow->addLayout(_labeled(QStringLiteral("RAW POSITION:"), edt_raw_pos));
    // The widest readout: the fastest speed a 20-bit count can carry, backwards.
    const QString widest_readout = format_rpm_readout(-524288 * RPM_STEP);
    for (QLineEdit *e : {edt_rpm_value, edt_turns_val, edt_raw_pos}) {
        fit_to_value(e, widest_readout);
        // The cast holds because _ro_lineedit makes these fields. The backdrop has to be the
        // window's own colour, since it shows at the rounded corners.
        static_cast<ReadoutField *>(e)->set_backdrop(QColor(QLatin1String(WINDOW_BACKGROUND)));
    }
    root->addLayout(topRow);

    auto *main = named(new QHBoxLayout(), "main");
    main->setSpacing(12);
    auto *left_group = named(new QGroupBox(QStringLiteral("RPM SPEED")), "left_group");
    auto *left_lay = new QVBoxLayout(left_group);
    // Comes before addWidget because p_rpm is null until the plot is set up; the angle plot
    // further down follows the same order.
    _setup_speed_plot();
    left_lay->addWidget(p_rpm);
    // The three groups share the width 4 : 3 : 4, so 1100 pixels left after spacing become 400,
    // 300 and 400, as long as their minimum sizes allow it.
    main->addWidget(left_group, 4);

    auto *dial_container = named(new QGroupBox(QStringLiteral("POSITION")), "dial_container");
    auto *dial_lay = new QVBoxLayout(dial_container);
    dial = named(new PositionDial(), "dial");
    dial->set_backdrop(QColor(QLatin1String(GROUP_BACKGROUND)));
    dial_lay->addWidget(dial);
    main->addWidget(dial_container, 3);

    auto *right_group = named(new QGroupBox(QStringLiteral("RAW POSITION")), "right_group");
    auto *right_lay = new QVBoxLayout(right_group);
    _setup_angle_plot();
    right_lay->addWidget(p_raw);
    main->addWidget(right_group, 4);
    // The only row with a stretch factor: extra height goes to the plots and the dial, while the
    // other rows keep their natural height.
    root->addLayout(main, 1);

    // Absolute-position grid: receives the turn count but is not placed in the window.
    auto *abs_host = named(new QWidget(this), "abs_position_grid");
    auto *abs_grid = new QGridLayout(abs_host);
    abs_grid->setHorizontalSpacing(20);
    abs_grid->setVerticalSpacing(12);
    abs_grid->addWidget(new QLabel(QStringLiteral("Absolute position number of turns")), 0, 0);
    edt_abs_turns = named(_ro_lineedit(QStringLiteral("0000.0")), "edt_abs_turns");
    abs_grid->addWidget(edt_abs_turns, 0, 1);
    abs_grid->addWidget(new QLabel(QStringLiteral("Absolute position steps raw data")), 1, 0);
    edt_abs_steps = named(_ro_lineedit(QStringLiteral("0000.0")), "edt_abs_steps");
    abs_grid->addWidget(edt_abs_steps, 1, 1);
    // As a child of the window outside its layout, the grid would otherwise be drawn over the
    // header. Hidden, its fields still exist and can be written to.
    abs_host->hide();

    auto *buttons = named(new QHBoxLayout(), "buttons");
    buttons->setSpacing(18);
    btn_reset_position = command_button(QStringLiteral("RESET POSITION / TURNS"), "btn_reset_position");
    btn_reset_errors = command_button(QStringLiteral("RESET ERRORS"), "btn_reset_errors");
    btn_reset_steps = command_button(QStringLiteral("CLEAR DATA (LOCAL)"), "btn_reset_steps");
    btn_start_sampling = command_button(QStringLiteral("START SAMPLING"), "btn_start_sampling");
    btn_send_cfg = command_button(QStringLiteral("SEND CALIBRATION"), "btn_send_cfg");
    for (QPushButton *b : {btn_reset_position, btn_reset_errors, btn_reset_steps,
                           btn_start_sampling, btn_send_cfg})
        buttons->addWidget(b);
    root->addLayout(buttons);

    connect(btn_refresh, &QPushButton::clicked, this, &SerialPlotter::_refresh_ports);
    // Only the operator's own choice, never the list's changes of selection.
    connect(cmb_ports, QOverload<int>::of(&QComboBox::activated), this,
            &SerialPlotter::_on_port_chosen);
    connect(btn_connect, &QPushButton::clicked, this, &SerialPlotter::_connect_clicked);
    connect(btn_disconnect, &QPushButton::clicked, this, &SerialPlotter::_disconnect_clicked);
    connect(btn_reset_position, &QPushButton::clicked, this, &SerialPlotter::_on_reset_position);
    connect(btn_reset_errors, &QPushButton::clicked, this, &SerialPlotter::_on_reset_errors);
    connect(btn_reset_steps, &QPushButton::clicked, this, &SerialPlotter::_on_reset_steps);
    connect(btn_start_sampling, &QPushButton::clicked, this, &SerialPlotter::_on_start_sampling);
    connect(btn_send_cfg, &QPushButton::clicked, this, &SerialPlotter::_on_send_calib);
    connect(btn_write_reg, &QPushButton::clicked, this, &SerialPlotter::_on_write_reg);
    connect(btn_read_reg, &QPushButton::clicked, this, &SerialPlotter::_on_read_reg);

    _calib_prog = named(new QProgressBar(this), "_calib_prog");
    // The upper end is repeated as text in the format string below, so both have to change
    // together.
    _calib_prog->setRange(0, 10);
    _calib_prog->setValue(0);
    _calib_prog->setFixedWidth(130);
    _calib_prog->setFormat(QStringLiteral("%v / 10"));
    _calib_label = named(new QLabel(QStringLiteral("CAL: \u2014"), this), "_calib_label");
    _calib_label->setMinimumWidth(180);
    _calib_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _calib_label->setStyleSheet(QString::fromLatin1(CALIB_IDLE_STYLE));
    // Link health, left of the calibration bar: shown only while connected. Wide enough for
    // the usual figures, so the status bar does not shift every second.
    lbl_link_health = named(new QLabel(this), "lbl_link_health");
    lbl_link_health->setStyleSheet(QStringLiteral("font-size:10pt;"));
    lbl_link_health->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Applies the 10pt rule at once; otherwise the metrics below could come from the default font
    // and the reserved width would be wrong.
    lbl_link_health->ensurePolished();
    lbl_link_health->setMinimumWidth(
        lbl_link_health->fontMetrics().horizontalAdvance(link_health_text(99999, 999)));
    statusBar()->addPermanentWidget(lbl_link_health);
    lbl_link_health->hide();
    statusBar()->addPermanentWidget(_calib_prog);
    statusBar()->addPermanentWidget(_calib_label);

    // Both maps get the same six keys. A code outside 0 to 5 is in neither, and QHash::value then
    // gives an empty string.
    for (int code = 0; code <= 5; ++code) {
        _calib_status_map.insert(code, calib_status_text(code));
        _calib_style_map.insert(code, calib_status_style(code));
    }

    // Needs the buttons created above, and leaves the device controls off until there is a
    // connection to send commands over.
    _set_device_controls_enabled(false);
    statusBar()->showMessage(QStringLiteral("Ready"));

    _ver_label = named(new QLabel(QStringLiteral("v%1").arg(QLatin1String(APP_VERSION)), this),
                       "_ver_label");
    _ver_label->setStyleSheet(QString::fromLatin1(VERSION_CSS));
    // Permanent widgets line up in the order they are added, so the version stands at the far
    // right, after the link health, the progress bar and the calibration label.
    statusBar()->addPermanentWidget(_ver_label);
}

// Gives a label of fixed height that holds either the scaled picture or, when the file is missing,
// the fallback text. It has no parent; the layout it is added to takes it over.
QLabel *SerialPlotter::_logo_holder(const QString &path, const QString &fallback_text, int h)
{
    auto *label = new QLabel();
    label->setFixedHeight(h);
    label->setAlignment(Qt::AlignCenter);
    const QString resolved = resource_path(path);
    // An empty path counts as missing, whatever resource_path makes of it.
    if (!path.isEmpty() && QFileInfo::exists(resolved)) {
        // A file that does not decode leaves the holder empty.
        const QPixmap pm(resolved);
        // The picture takes 86 percent of the holder's height, rounded down, and its width follows
        // in proportion: 44 pixels in a holder of 52, 61 in one of 72.
        if (!pm.isNull())
            label->setPixmap(pm.scaledToHeight(int(h * 0.86), Qt::SmoothTransformation));
    } else {
        label->setText(fallback_text);
        label->setStyleSheet(fallback_logo_css(fallback_text, h));
    }
    return label;
}

QHBoxLayout *SerialPlotter::_labeled(const QString &text, QWidget *widget)
{
    auto *lay = new QHBoxLayout();
    lay->addWidget(new QLabel(text));
    lay->addWidget(widget);
    return lay;
}

// The result is typed as QLineEdit but has to remain a ReadoutField: _build_ui and the benchmark
// probe cast the three live readouts back to it without a check.
QLineEdit *SerialPlotter::_ro_lineedit(const QString &txt)
{
    auto *e = new ReadoutField(txt);
    e->setReadOnly(true);
    e->setProperty("readonly", true);
    e->setAlignment(Qt::AlignRight);
    return e;
}

// Uses the available area, which leaves out taskbars and docks. Without a primary screen the size
// is passed on as nullopt, and initial_window_size picks one by itself.
void SerialPlotter::_fit_to_screen_initial()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    std::optional<QSize> available;
    if (screen)
        available = screen->availableGeometry().size();
    resize(initial_window_size(available));
}

// The constructor defers this to the event loop, so the window should be shown before the loop
// starts: without a native handle no connection is made, and nothing here tries again.
void SerialPlotter::_bind_screen_signals()
{
    if (QWindow *handle = windowHandle())
        connect(handle, &QWindow::screenChanged, this, &SerialPlotter::_on_screen_changed);
}

// Asks the native window for its current screen instead of using the signal's argument, and does
// nothing when there is none, as can happen while a screen is being removed.
void SerialPlotter::_on_screen_changed(QScreen *)
{
    const QWindow *handle = windowHandle();
    const QScreen *screen = handle ? handle->screen() : nullptr;
    if (!screen)
        return;
    // No value means the current size suits the new screen and stays. Otherwise resize still
    // respects the minimum size set in the constructor.
    if (const auto s = screen_change_size(size(), screen->availableGeometry().size()))
        resize(*s);
}
