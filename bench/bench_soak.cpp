// An endurance run: the console streams from the encoder simulator for minutes or hours while
// the bench's events happen on a schedule, operated through its widgets as an operator does.
// The simulator restarts (its clock back to 0) and has its cable pulled on its own schedule
// (--restart-every, --unplug-every); the harness waits for "... is back", presses Connect and
// START SAMPLING; every minute it stops sampling, reads a register and starts again, with a
// calibration and Clear data on their own periods. Every 10 s it writes a row of figures to
// a CSV; at the end it draws RSS, CPU, event-loop latency and display tick to one PNG and
// prints each figure with whether it holds.
//
//   bench_soak [--minutes N] [--rate R] [--time-scale X] [--restart-every S] [--unplug-every S]
//              [--read-every S] [--calib-every S] [--clear-every S] [--record-every S]
//              [--compressed] [--csv FILE] [--png FILE] [--screenshot FILE] [--check]
//
// Periods of 0 leave an event out. --compressed is the test's schedule: restart every 40 s,
// unplug every 70 s, register read every 20 s, calibration every 60 s, Clear data every 80 s.
// --check exits 1 unless what does not depend on the machine's speed holds: every sample line
// sent while connected received, every reconnect announced and made, no message from Qt, RSS
// under 300 MiB, and the heap in use (glibc's account) at each START SAMPLING after a pull, and
// after each Clear data, within 4 MiB of the first of its kind: the console then holds its
// buffers' room and nothing more, so what it holds beyond that is kept for good.

#include "app/startup.h"
#include "bench/bench_support.h"
#include "device/serial_qt_reader.h"
#include "display/plot_widget.h"

#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <qcustomplot.h>

#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace
{

// Drives a SerialPlotter window through its own widgets against a simulator process, and measures
// that window from inside the same process. main starts the simulator, waits for its link and
// hands both to Soak, whose begin connects and arms two timers: one operates the window, the other
// records a row of figures. When the time is up the event loop quits, and finish settles the
// counts, draws the picture and judges the figures. Waits run nested event loops on the main
// thread, so signals and timers keep arriving in the middle of a step.
struct Settings {
    double minutes = 60;
    double rate = 35000;
    double time_scale = 1;
    // restart_every and unplug_every are handed to the simulator; the read, calibration and clear
    // periods are timed by the bench itself, in seconds since m_run started.
    double restart_every = 420;
    double unplug_every = 660;
    double read_every = 60;
    double calib_every = 900;
    double clear_every = 1200;
    double record_every = 10;
    QString csv = QStringLiteral("soak.csv");
    QString png = QStringLiteral("soak.png");
    QString screenshot;
    bool check = false;
};

// Held against the kernel's peak for the process, not against the rows, so a short peak between
// two rows counts too.
constexpr double RSS_LIMIT_MIB = 300;
// Allowed on either side of the first mark: with a first of 40 MiB, marks from 36 to 44 MiB hold.
constexpr double HEAP_STEADY_MIB = 4;
// These two texts are both the printed name of a moment and the key by which report groups the
// marks.
constexpr char HEAP_AT_START_AFTER_PULL[] = "START SAMPLING after a pull";
constexpr char HEAP_AT_CLEAR[] = "Clear data";
constexpr int BACK_WAIT_MS = 15000;

int g_qt_messages = 0;
// The handler that was in place before count_message; it is set in main by the same call that
// installs count_message.
QtMessageHandler g_default_handler = nullptr;

// The offscreen platform's own note on every top-level window; xcb, the operators' kind of
// platform, has no such line. Shown, not counted.
constexpr char OFFSCREEN_NOTE[] = "This plugin does not support propagateSizeHints()";

// Passes each message on whether it was counted or not, so the output still shows it. Only a text
// exactly equal to OFFSCREEN_NOTE goes uncounted.
void count_message(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (text != QLatin1String(OFFSCREEN_NOTE))
        ++g_qt_messages;
    g_default_handler(type, context, text);
}

// A nested event loop rather than a sleep: the window, the reader's signals and the simulator's
// output are served during the wait. Other slots of this bench can therefore run before it
// returns, so callers must expect members to have changed.
void wait_ms(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The condition is tested before the first wait, so one that already holds returns at once without
// running the event loop. After that it is polled about every 20 ms, and a wait can overrun its
// limit by about one such step.
bool wait_for(const std::function<bool()> &cond, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        wait_ms(20);
    }
    return true;
}

double median(std::vector<double> v)
{
    return percentile(std::move(v), 0.5);
}

// Least-squares slope of y over x.
double slope(const std::vector<double> &x, const std::vector<double> &y)
{
    const size_t n = x.size();
    // One point has no slope; 0 stands for "no trend" here and also below, where all x are equal
    // and the division would be by zero.
    if (n < 2)
        return 0;
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= double(n);
    my /= double(n);
    // For x = 1, 2, 3 and y = 10, 12, 14 the means are 2 and 12, sxy is 2 + 0 + 2 = 4, sxx is 2,
    // and the slope is 2.
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxx > 0 ? sxy / sxx : 0;
}

// The allocator's own account, to tell memory the console holds from memory it gave back
// that the allocator keeps: in use (heap and mapped), and free but kept in the heap. -1
// where the C library does not say.
struct HeapFigures {
    double used_mib = -1;
    double kept_free_mib = -1;
};

HeapFigures heap_figures()
{
    HeapFigures h;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    // mallinfo2 came with glibc 2.33; the older mallinfo counts in int, which wraps on large
    // heaps.
    const struct mallinfo2 m = mallinfo2();
    // Large blocks are mapped outside the heap and counted in hblkhd, so both terms are needed to
    // see big buffers.
    h.used_mib = double(m.uordblks + m.hblkhd) / 1048576.0;
    h.kept_free_mib = double(m.fordblks) / 1048576.0;
#endif
    return h;
}

// Seconds of CPU time the host gave to others while this machine wanted it (steal, over
// all CPUs, from /proc/stat); -1 where the kernel does not say.
double stolen_seconds()
{
    QFile f(QStringLiteral("/proc/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The first line sums all CPUs. Its label is followed by two spaces, which simplified() folds
    // into one; steal is then field 8, and a line with fewer than nine fields does not carry it.
    const QList<QByteArray> cpu = f.readLine().simplified().split(' ');
    if (cpu.size() < 9 || cpu.value(0) != "cpu")
        return -1;
    // The figure counts ticks of 1/100 s since boot, so 250 ticks are 2.5 s; record takes
    // differences of it.
    return cpu.value(8).toDouble() / 100.0; // USER_HZ
}

double load_average()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The first field is the one-minute average.
    return f.readAll().split(' ').value(0).toDouble();
}

// One row of the record.
struct Row {
    double t_s = 0;
    // sent and out come from the simulator's counts file, received from the reader's batches; all
    // three run on from the start and are not per interval.
    qint64 sent = 0;
    qint64 out = 0;
    qint64 received = 0;
    double rss_mib = 0;
    HeapFigures heap;
    double cpu_pct = 0;
    double latency_p99 = 0;
    // The tick pair is stamped by the event filter on the window's timer, the tick_timeout pair by
    // a slot on its timeout signal. A gap between the two pairs is time spent in between.
    double tick_p99 = 0;
    double tick_max = 0;
    double tick_timeout_p99 = 0;
    double tick_timeout_max = 0;
    // The page and the samples held are read at the moment of the row, unlike the percentiles,
    // which cover the interval before it.
    qint64 page_index = 0;
    qint64 samples_held = 0;
    QString link_health;
    double load = 0;
    double steal_pct = -1; // of one CPU, over the interval
    bool connected = false;
    QString events; // what happened in the interval
};

// Keeps references to the window and the simulator, so both must outlive it. The order is begin,
// then the application's event loop, then finish, once each. Its own slots run on the main thread
// and need no locks, but the nested waits let them interleave.
class Soak : public QObject
{
public:
    Soak(SerialPlotter &w, QProcess &sim, const QString &port, const QString &counts,
         const Settings &s)
        : m_w(w), m_sim(sim), m_port(port), m_counts(counts), m_s(s), m_latency(&w)
    {
        // The object names are a contract with the window: findChild gives null for a name it does
        // not find, so a widget renamed there must be renamed here too.
        m_ports = w.findChild<QComboBox *>(QStringLiteral("cmb_ports"));
        m_connect = w.findChild<QPushButton *>(QStringLiteral("btn_connect"));
        m_disconnect = w.findChild<QPushButton *>(QStringLiteral("btn_disconnect"));
        m_start_stop = w.findChild<QPushButton *>(QStringLiteral("btn_start_sampling"));
        m_read = w.findChild<QPushButton *>(QStringLiteral("btn_read_reg"));
        m_calib = w.findChild<QPushButton *>(QStringLiteral("btn_send_cfg"));
        m_clear = w.findChild<QPushButton *>(QStringLiteral("btn_reset_steps"));
        m_reg_addr = w.findChild<QLineEdit *>(QStringLiteral("edt_reg_addr"));
        m_health = w.findChild<QLabel *>(QStringLiteral("lbl_link_health"));
        m_speed_plot = w.findChild<PlotWidget *>(QStringLiteral("p_rpm"));
        m_timer = w.findChild<QTimer *>(QStringLiteral("timer"));

        // The flag stays set until reconnect consumes it, because the message may appear before
        // reconnect starts to wait and may be gone again by the time it looks.
        connect(w.statusBar(), &QStatusBar::messageChanged, this, [this](const QString &text) {
            if (text.endsWith(QLatin1String(" is back: press Connect")))
                m_back_seen = true;
        });
        connect(&m_sim, &QProcess::readyReadStandardOutput, this, [this] { read_sim(); });
        // Stamped after the window's own handler, as a harness connected to the timer sees it.
        connect(m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            // The first timeout only sets the stamp, so n timeouts give n - 1 intervals.
            if (m_last_timeout >= 0)
                m_timeout_ms.push_back(double(now - m_last_timeout) / 1e6);
            m_last_timeout = now;
        });
        // An event filter sees the timer event before the timer itself does, hence before the
        // window's handler has run.
        m_timer->installEventFilter(&m_ticks);
        m_ticks.recording = true;
        m_clock.start();
    }

    bool begin()
    {
        m_ports->setCurrentIndex(m_ports->findData(m_port));
        // No heap mark is asked for here: m_run has not started yet, so a mark would have no valid
        // time.
        if (!connect_and_start())
            return std::printf("could not connect to %s\n", qPrintable(m_port)), false;
        m_latency.start();
        m_latency.record(true);
        // The baselines are taken after the connection is up, so the first row's CPU and steal
        // leave out start-up and connecting.
        m_cpu_at_row = cpu_seconds_self();
        m_stolen_at_row = stolen_seconds();
        m_row_clock.start();
        m_run.start();
        // The first of each falls one full period into the run, not at its start.
        m_next_read = m_s.read_every;
        m_next_calib = m_s.calib_every;
        m_next_clear = m_s.clear_every;
        m_csv.setFileName(m_s.csv);
        if (!m_csv.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
            return std::printf("cannot write %s\n", qPrintable(m_s.csv)), false;
        // These 20 names must stay in the order in which record writes its fields; the heap and
        // steal columns come after events.
        m_csv.write("t_s,lines_sent,lines_out,samples_received,rss_mib,cpu_pct,latency_p99_ms,"
                    "tick_p99_ms,tick_max_ms,tick_timeout_p99_ms,tick_timeout_max_ms,page_index,"
                    "samples_held,link_health,load1,connected,events,heap_used_mib,heap_free_mib,"
                    "steal_pct\n");
        m_csv.flush();
        connect(&m_record, &QTimer::timeout, this, [this] { record(); });
        m_record.setTimerType(Qt::PreciseTimer);
        m_record.start(int(m_s.record_every * 1000));
        connect(&m_operator, &QTimer::timeout, this, [this] { operate(); });
        // Due events are looked for five times a second, so one starts up to about 0.2 s late, or
        // later if another step is still running.
        m_operator.start(200);
        return true;
    }

    // After the event loop ended: stops sampling, takes the simulator's final counts and
    // prints the figures. Returns the exit code.
    int finish()
    {
        // Both timers stop first: the waits below run the event loop, and a pass of operate or a
        // further row would otherwise slip in between the last counts.
        m_operator.stop();
        m_record.stop();
        if (connected() && sampling())
            m_start_stop->click();
        // Whatever was on its way when the device stopped reaches the window.
        qint64 last = -1;
        QElapsedTimer quiet;
        quiet.start();
        // The first poll differs from -1 and restarts the quiet clock. From then on the wait ends
        // once m_received has stood still for more than a second, or after 30 s at the latest.
        wait_for(
            [&] {
                if (m_received != last) {
                    last = m_received;
                    quiet.restart();
                }
                return quiet.elapsed() > 1000;
            },
            30000);
        m_latency.stop();
        // A count still pending here belongs to a pull that came too late for reconnect to settle
        // it. Without one, -1 makes the check return at once, and the last connection is covered
        // by the totals in report.
        check_connection_count(m_pending_unplug_count >= 0 ? m_pending_unplug_count : -1);
        if (!m_s.screenshot.isEmpty())
            m_w.grab().save(m_s.screenshot);
        // Read while the simulator still runs, so the view is that of a live connection and not of
        // a lost port.
        const AxisRange x = m_speed_plot->x_range();
        const qint64 page = m_w.pages().page_index();

        ::kill(pid_t(m_sim.processId()), SIGTERM);
        m_sim.waitForFinished(10000);
        // Takes up output still unread after the exit. The final totals are looked for here; if no
        // "sent" line came, m_final_sent stays -1 and the verdict on lost lines fails.
        read_sim();
        const qint64 sent = m_final_sent;
        const qint64 out = m_final_out;
        plot();
        return report(sent, out, x, page);
    }

private:
    // State is read off the buttons, as an operator would see it: Disconnect is enabled while
    // connected, and the start button's text begins with STOP while sampling.
    bool connected() const { return m_disconnect->isEnabled(); }
    bool sampling() const { return m_start_stop->text().startsWith(QLatin1String("STOP")); }

    // Joined by spaces, not commas, because record writes the text unquoted into one CSV field.
    void note(const QString &what)
    {
        if (!m_events.isEmpty())
            m_events += QLatin1Char(' ');
        m_events += what;
    }

    void read_sim()
    {
        // A read may end in the middle of a line. The tail stays in m_sim_out until its newline
        // arrives, so "unplugged af" is matched only once it is whole.
        m_sim_out += m_sim.readAllStandardOutput();
        int nl;
        while ((nl = m_sim_out.indexOf('\n')) >= 0) {
            const QString line = QString::fromLocal8Bit(m_sim_out.left(nl)).trimmed();
            m_sim_out.remove(0, nl + 1);
            static const QRegularExpression unplugged(
                QStringLiteral("^unplugged after (\\d+) sample lines$"));
            static const QRegularExpression sent(QStringLiteral("^sent (\\d+) sample lines$"));
            static const QRegularExpression out(QStringLiteral("^out (\\d+) sample lines$"));
            QRegularExpressionMatch m;
            if (line == QLatin1String("restart")) {
                ++m_restarts;
                m_fault = true;
                note(QStringLiteral("restart"));
            } else if ((m = unplugged.match(line)).hasMatch()) {
                ++m_pulls;
                m_fault = true;
                // Kept until the connection it belongs to has been checked; reconnect waits for
                // this value to become non-negative.
                m_pending_unplug_count = m.captured(1).toLongLong();
                note(QStringLiteral("unplug"));
            } else if ((m = sent.match(line)).hasMatch()) {
                m_final_sent = m.captured(1).toLongLong();
            } else if ((m = out.match(line)).hasMatch()) {
                m_final_out = m.captured(1).toLongLong();
            }
        }
    }

    // The samples one connection received against the lines the simulator wrote to its port.
    void check_connection_count(qint64 sent_on_port)
    {
        // Negative means the simulator has not said how many lines this port carried, so there is
        // nothing to compare.
        if (sent_on_port < 0)
            return;
        // Compared per connection because errors in opposite directions cancel in the totals: 10
        // lines short on one port and 10 too many on the next would look like none lost.
        if (sent_on_port != m_conn_received) {
            ++m_connection_mismatches;
            std::printf("  connection %d: %lld sample lines written to its port, %lld received\n",
                        m_connections, static_cast<long long>(sent_on_port),
                        static_cast<long long>(m_conn_received));
        }
        // Cleared so that the next loss waits for its own count and does not take this one.
        m_pending_unplug_count = -1;
    }

    // The heap in use at a moment when the console holds no samples but the newest page's
    // room: these come back to the same figure unless something is kept.
    void mark_heap(const char *what)
    {
        const double used = heap_figures().used_mib;
        // Where the C library gives no figure no mark is kept, and report prints n/a instead of
        // judging -1.
        if (used >= 0)
            m_heap_marks.push_back({double(m_run.elapsed()) / 1000.0, used, what});
    }

    // Connect, then START SAMPLING, as an operator does; counts what the new reader emits.
    // `mark` names the moment of the heap to take right after START, if any.
    bool connect_and_start(const char *mark = nullptr)
    {
        m_connect->click();
        SerialQtReader *reader = nullptr;
        // Both conditions are needed: the button shows that the window is connected, and the
        // reader is the object whose signals are counted below. It is looked up afresh on each
        // connection because the connections made here end with the reader they were made on.
        if (!wait_for(
                [&] {
                    reader = m_w.findChild<SerialQtReader *>();
                    return connected() && reader;
                },
                10000))
            return false;
        ++m_connections;
        // Reset before the signal is connected, so this connection's count starts at 0 while
        // m_received runs on over the whole run.
        m_conn_received = 0;
        connect(reader, &SerialQtReader::batchReady, this, [this](const SampleBatch &b) {
            m_received += b.size();
            m_conn_received += b.size();
            // A running maximum, because a restart sets the simulator's clock back to 0 and the
            // latest record is then not the highest.
            for (const SampleRecord &r : b)
                m_max_t_ms = std::max(m_max_t_ms, r.t_ms_rel);
        });
        connect(reader, &SerialQtReader::regReadValue, this, [this](int) { ++m_reads_answered; });
        connect(reader, &SerialQtReader::calibResult, this,
                [this](int, int) { ++m_calib_results; });
        // The button toggles: a click while already sampling would stop it.
        if (!sampling())
            m_start_stop->click();
        // Taken before the wait below, whose event loop lets batches in and the buffers fill.
        if (mark)
            mark_heap(mark);
        const qint64 before = m_conn_received;
        // Success means that samples flow, not merely that the button changed: at least one more
        // must arrive within 10 s.
        return wait_for([&] { return m_conn_received > before; }, 10000);
    }

    void operate()
    {
        // operate_once can spend seconds in nested event loops while m_operator keeps firing. In a
        // wait of 3 s about 15 timeouts arrive and are dropped here; without this a second
        // reconnect or maintain would start inside the first.
        if (m_busy)
            return;
        m_busy = true;
        operate_once();
        m_busy = false;
    }

    void operate_once()
    {
        const double t = double(m_run.elapsed()) / 1000.0;
        // Tested only at the start of a pass, so a reconnect or maintenance under way is completed
        // before the run ends.
        if (t >= m_s.minutes * 60) {
            QCoreApplication::quit();
            return;
        }
        // A lost connection goes first. Events that fall due meanwhile keep their m_next_ times
        // and are taken up on a later pass.
        if (!connected()) {
            reconnect();
            return;
        }
        const bool read_due = m_s.read_every > 0 && t >= m_next_read;
        const bool calib_due = m_s.calib_every > 0 && t >= m_next_calib;
        const bool clear_due = m_s.clear_every > 0 && t >= m_next_clear;
        // Events due together share one stop of the sampling: with --compressed, the read and the
        // calibration both fall due at 60 s.
        if (read_due || calib_due || clear_due)
            maintain(read_due, calib_due, clear_due);
    }

    // The device went away: wait for the console to say it is back, then connect and start.
    void reconnect()
    {
        ++m_losses;
        m_fault = true;
        note(QStringLiteral("lost"));
        QElapsedTimer gone;
        // Counts from the moment the loss was noticed, which can be a tick of m_operator or more
        // after the pull itself.
        gone.start();
        // The simulator says how many lines the old port carried once it has closed it.
        wait_for([&] { return m_pending_unplug_count >= 0; }, 5000);
        const bool announced = wait_for([&] { return m_back_seen; }, BACK_WAIT_MS);
        // Consumed here, so the next loss needs an announcement of its own.
        m_back_seen = false;
        if (!announced) {
            ++m_unannounced;
            std::printf("  loss %d: no \"is back\" within %d s; Connect pressed anyway\n", m_losses,
                        BACK_WAIT_MS / 1000);
            // An operator would pick the port once it is listed.
            wait_for([&] { return m_ports->findData(m_port) >= 0; }, 10000);
            m_ports->setCurrentIndex(m_ports->findData(m_port));
        }
        // Must come before connect_and_start, which sets m_conn_received back to 0 for the new
        // port.
        check_connection_count(m_pending_unplug_count);
        const bool ok = connect_and_start(HEAP_AT_START_AFTER_PULL);
        // A reconnect that worked without the announcement is not counted here but in
        // m_unannounced, so the verdict in report still fails for it.
        if (ok && announced)
            ++m_reconnects;
        else if (!ok)
            ++m_failed_reconnects;
        // Failed attempts are timed too, so the maximum can include the waits that ran out.
        m_reconnect_s.push_back(double(gone.elapsed()) / 1000.0);
        note(ok ? QStringLiteral("reconnected") : QStringLiteral("reconnect-failed"));
        if (!ok)
            std::printf("  loss %d: reconnect failed\n", m_losses);
    }

    // Sampling stops, the register is read (and the calibration run and the data cleared
    // when due), then sampling starts again: the console allows these only while idle.
    void maintain(bool read_due, bool calib_due, bool clear_due)
    {
        if (sampling())
            m_start_stop->click();
        if (read_due) {
            // Moves on from the due time, not from now, so the schedule does not drift: a read due
            // at 40 s but done at 43 s is followed by one at 60 s with a 20 s period. It moves
            // even if the button never becomes enabled, which skips that turn.
            m_next_read += m_s.read_every;
            if (wait_for([&] { return m_read->isEnabled(); }, 3000)) {
                // main starts the simulator with a value in this register.
                m_reg_addr->setText(QStringLiteral("10"));
                const int before = m_reads_answered;
                m_read->click();
                ++m_reads_asked;
                // Also ends when the connection goes, since an answer can then no longer come.
                // Asked and answered are counted apart, so a missing answer shows in the report.
                wait_for([&] { return m_reads_answered > before || !connected(); }, 3000);
                note(QStringLiteral("read"));
            }
        }
        if (calib_due) {
            m_next_calib += m_s.calib_every;
            if (wait_for([&] { return m_calib->isEnabled(); }, 3000)) {
                const int before = m_calib_results;
                m_calib->click();
                ++m_calibs_asked;
                // The result alone is not enough: the button must also be enabled again, so that
                // the next step finds the window idle.
                wait_for(
                    [&] {
                        return (m_calib_results > before && m_calib->isEnabled()) || !connected();
                    },
                    10000);
                note(QStringLiteral("calibration"));
            }
        }
        if (clear_due) {
            m_next_clear += m_s.clear_every;
            if (wait_for([&] { return m_clear->isEnabled(); }, 3000)) {
                m_clear->click();
                ++m_clears;
                // Taken while sampling is stopped and before it starts again, so new samples do
                // not blur the figure.
                mark_heap(HEAP_AT_CLEAR);
                note(QStringLiteral("clear"));
            }
        }
        // After a loss nothing is pressed; the next pass finds the window disconnected and leaves
        // the start to reconnect.
        if (connected() && !sampling())
            m_start_stop->click();
    }

    void record()
    {
        Row r;
        r.t_s = double(m_run.elapsed()) / 1000.0;
        QFile counts(m_counts);
        if (counts.open(QIODevice::ReadOnly)) {
            // The numbers sit at fields 1 and 3, each after its label. value() gives an empty
            // field for a missing one, which reads as 0, so a short file yields zeros and not a
            // crash.
            const QList<QByteArray> f = counts.readAll().simplified().split(' ');
            r.sent = f.value(1).toLongLong();
            r.out = f.value(3).toLongLong();
        }
        r.received = m_received;
        r.rss_mib = double(status_kb("VmRSS:")) / 1024.0;
        r.heap = heap_figures();
        const double cpu = cpu_seconds_self();
        // The true time since the last row, not the nominal period, because a busy event loop
        // delays the timer.
        const double wall = double(m_row_clock.restart()) / 1000.0;
        // Process CPU time over wall time: 3.5 s in 10 s is 35 %. Several busy threads can take it
        // past 100.
        r.cpu_pct = wall > 0 ? 100.0 * (cpu - m_cpu_at_row) / wall : 0;
        m_cpu_at_row = cpu;
        const std::vector<double> lat = m_latency.take();
        r.latency_p99 = percentile(lat, 0.99);
        std::vector<double> ticks;
        // The swap takes the interval's values and leaves the list empty, so each interval between
        // ticks belongs to one row.
        ticks.swap(m_ticks.intervals_ms);
        r.tick_p99 = percentile(ticks, 0.99);
        // An interval without ticks gives 0, since max_element of an empty range may not be
        // dereferenced.
        r.tick_max = ticks.empty() ? 0 : *std::max_element(ticks.begin(), ticks.end());
        std::vector<double> timeouts;
        timeouts.swap(m_timeout_ms);
        r.tick_timeout_p99 = percentile(timeouts, 0.99);
        r.tick_timeout_max =
            timeouts.empty() ? 0 : *std::max_element(timeouts.begin(), timeouts.end());
        r.page_index = m_w.pages().page_index();
        m_max_page = std::max(m_max_page, r.page_index);
        r.samples_held = m_w.pages().current_x().size();
        r.link_health = m_health->text();
        r.load = load_average();
        const double stolen = stolen_seconds();
        // Needs a reading at both ends of the interval; otherwise the row keeps -1, which the plot
        // and the medians leave out. The source sums all CPUs, so 1 s stolen in 10 s is 10 % of
        // one CPU, and the total may pass 100.
        if (stolen >= 0 && m_stolen_at_row >= 0 && wall > 0)
            r.steal_pct = 100.0 * (stolen - m_stolen_at_row) / wall;
        m_stolen_at_row = stolen;
        r.connected = connected();
        r.events = m_events;
        m_events.clear();
        // Pushed together with the row below, so both lists share one index. report uses it to
        // leave intervals with a restart, pull or loss out of the quiet latency figures.
        m_fault_rows.push_back(m_fault);
        m_fault = false;
        m_rows.push_back(r);
        QString events = r.events;
        // The link health is quoted so that a comma in its text does not shift the columns after
        // it.
        QTextStream(&m_csv)
            << QString::asprintf(
                   "%.1f,%lld,%lld,%lld,%.2f,%.1f,%.2f,%.1f,%.1f,%.1f,%.1f,%lld,%lld,", r.t_s,
                   static_cast<long long>(r.sent), static_cast<long long>(r.out),
                   static_cast<long long>(r.received), r.rss_mib, r.cpu_pct, r.latency_p99,
                   r.tick_p99, r.tick_max, r.tick_timeout_p99, r.tick_timeout_max,
                   static_cast<long long>(r.page_index), static_cast<long long>(r.samples_held))
            << '"' << r.link_health << "\"," << QString::number(r.load, 'f', 2) << ','
            << (r.connected ? 1 : 0) << ',' << events << ','
            << QString::asprintf("%.2f,%.2f,%.1f", r.heap.used_mib, r.heap.kept_free_mib,
                                 r.steal_pct)
            << '\n';
        // Flushed after each row, so a run that dies leaves its record up to that point.
        m_csv.flush();
    }

    void plot()
    {
        QCustomPlot p;
        // A new QCustomPlot comes with an axis rect of its own. It is removed, so each graph below
        // has to name the axes it belongs to.
        p.plotLayout()->clear();
        p.plotLayout()->addElement(
            0, 0,
            new QCPTextElement(
                &p, QString::asprintf("%.0f min at %.0f lines/s, time scale %g; every %g s: RSS, "
                                      "CPU (blue) and the host's steal (red), event-loop latency "
                                      "p99, display tick p99 (blue) and max (red)",
                                      m_s.minutes, m_s.rate, m_s.time_scale, m_s.record_every)));
        struct Panel {
            const char *label;
            std::function<double(const Row &)> a;
            std::function<double(const Row &)> b; // a second curve, or none
        };
        // Unknown steal becomes NaN, which the plot shows as a gap; -1 would be drawn as a value.
        const std::vector<Panel> panels = {
            {"RSS (MiB)", [](const Row &r) { return r.rss_mib; }, nullptr},
            {"CPU, steal (% of a core)", [](const Row &r) { return r.cpu_pct; },
             [](const Row &r) { return r.steal_pct >= 0 ? r.steal_pct : qQNaN(); }},
            {"latency p99 (ms)", [](const Row &r) { return r.latency_p99; }, nullptr},
            {"tick p99, max (ms)", [](const Row &r) { return r.tick_p99; },
             [](const Row &r) { return r.tick_max; }},
        };
        for (size_t i = 0; i < panels.size(); ++i) {
            auto *rect = new QCPAxisRect(&p);
            // Row 0 holds the title, so panel i goes to row i + 1.
            p.plotLayout()->addElement(int(i) + 1, 0, rect);
            rect->axis(QCPAxis::atBottom)->setLabel(QStringLiteral("minutes"));
            rect->axis(QCPAxis::atLeft)->setLabel(QString::fromLatin1(panels[i].label));
            QVector<double> x, a, b;
            for (const Row &r : m_rows) {
                x << r.t_s / 60.0;
                a << panels[i].a(r);
                if (panels[i].b)
                    b << panels[i].b(r);
            }
            auto *ga = p.addGraph(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
            ga->setData(x, a);
            ga->setPen(QPen(QColor(QStringLiteral("#1f5fbf")), 1.5));
            if (panels[i].b) {
                auto *gb = p.addGraph(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
                gb->setData(x, b);
                gb->setPen(QPen(QColor(QStringLiteral("#c0392b")), 1.0));
            }
            rect->axis(QCPAxis::atBottom)->setRange(0, std::max(1.0, m_s.minutes));
            bool found = false;
            QCPRange ra = ga->getValueRange(found);
            if (panels[i].b) {
                bool f2 = false;
                // The second curve was added last, hence the last index. Its range widens the
                // first's, so that both fit on the one axis.
                const QCPRange rb = p.graph(p.graphCount() - 1)->getValueRange(f2);
                if (f2)
                    ra.expand(rb);
            }
            // A tenth of the span, but at least 1, so that a flat curve still gets an axis with
            // height: 150 to 170 MiB is shown from 148 to 172.
            const double pad = std::max(1.0, (ra.upper - ra.lower) * 0.1);
            rect->axis(QCPAxis::atLeft)
                ->setRange(found ? ra.lower - pad : 0, found ? ra.upper + pad : 1);
        }
        p.resize(900, 1000);
        p.savePng(m_s.png, 900, 1000);
    }

    int report(qint64 sent, qint64 out, const AxisRange &x, qint64 page)
    {
        const double wall = double(m_run.elapsed()) / 1000.0;
        bool ok = true;
        // Returns the word to print, and clears ok only for figures passed with checked as true.
        // Those with false get a printed verdict that cannot change the exit code.
        auto verdict = [&](bool holds, bool checked) {
            if (checked && !holds)
                ok = false;
            return holds ? "holds" : "FAILS";
        };
        const bool checked = m_s.check;
        std::printf("soak: %.1f min at %.0f lines/s, time scale %g, platform %s, window %dx%d\n",
                    wall / 60.0, m_s.rate, m_s.time_scale,
                    qPrintable(QGuiApplication::platformName()), m_w.width(), m_w.height());
        std::printf("  schedule: restart every %g s, unplug every %g s, register read every %g s, "
                    "calibration every %g s, Clear data every %g s; noise throughout\n",
                    m_s.restart_every, m_s.unplug_every, m_s.read_every, m_s.calib_every,
                    m_s.clear_every);
        std::printf("  events: %d restarts, %d pulls, %d losses seen, %d reconnects announced and "
                    "made, %d unannounced, %d failed; %d register reads (%d answered), "
                    "%d calibrations (%d results), %d Clear data\n",
                    m_restarts, m_pulls, m_losses, m_reconnects, m_unannounced, m_failed_reconnects,
                    m_reads_asked, m_reads_answered, m_calibs_asked, m_calib_results, m_clears);
        if (!m_reconnect_s.empty())
            std::printf("  loss to sampling again: median %.1f s, max %.1f s\n",
                        median(m_reconnect_s),
                        *std::max_element(m_reconnect_s.begin(), m_reconnect_s.end()));

        // Negative if more arrived than was sent, which fails the verdict just as a loss does. The
        // test for sent > 0 fails a run in which the simulator gave no total.
        const qint64 lost = sent - m_received;
        std::printf("  sample lines sent while connected: %lld, received: %lld, lost: %lld; "
                    "connections whose count differs: %d; lines lost with the cable out "
                    "(counted apart): %lld: %s\n",
                    static_cast<long long>(sent), static_cast<long long>(m_received),
                    static_cast<long long>(lost), m_connection_mismatches,
                    static_cast<long long>(out),
                    verdict(sent > 0 && lost == 0 && m_connection_mismatches == 0, true));
        // Comparing losses with pulls catches a pull the window never showed; comparing reconnects
        // with losses catches one that was not both announced and made.
        const bool reconnects_ok = m_failed_reconnects == 0 && m_unannounced == 0 &&
                                   m_reconnects == m_losses && m_losses == m_pulls;
        std::printf("  every reconnect announced and made: %d of %d pulls: %s\n", m_reconnects,
                    m_pulls, verdict(reconnects_ok, true));
        std::printf("  messages from Qt: %d: %s\n", g_qt_messages,
                    verdict(g_qt_messages == 0, true));
        const double peak = double(status_kb("VmHWM:")) / 1024.0;
        std::printf("  peak RSS: %.1f MiB (under %.0f MiB: %s)\n", peak, RSS_LIMIT_MIB,
                    verdict(peak < RSS_LIMIT_MIB, true));
        // Each moment against its own first: after a pull the curves keep their page's room,
        // after Clear data they hold nothing.
        for (const char *moment : {HEAP_AT_START_AFTER_PULL, HEAP_AT_CLEAR}) {
            std::vector<const HeapMark *> marks;
            for (const HeapMark &m : m_heap_marks)
                if (std::strcmp(m.what, moment) == 0)
                    marks.push_back(&m);
            if (marks.empty()) {
                std::printf("  heap in use at %s: n/a (%s)\n", moment,
                            heap_figures().used_mib < 0 ? "the C library does not say"
                                                        : "none in the run");
                // No mark is no verdict: a run too short for a pull or a Clear data does not fail
                // on this figure.
                continue;
            }
            const double first = marks.front()->used_mib;
            double lo = first, hi = first;
            QString each;
            for (const HeapMark *m : marks) {
                lo = std::min(lo, m->used_mib);
                hi = std::max(hi, m->used_mib);
                each += QString::asprintf(" %.2f at %.0f s;", m->used_mib, m->t_s);
            }
            // Both directions count: with a first of 40 MiB, a range of 38.5 to 43 holds, while 35
            // or 45 fails.
            const bool steady = hi - first <= HEAP_STEADY_MIB && first - lo <= HEAP_STEADY_MIB;
            std::printf("  heap in use at %s, %zu times: %.2f to %.2f MiB (within %.0f MiB of "
                        "the first: %s):%s\n",
                        moment, marks.size(), lo, hi, HEAP_STEADY_MIB, verdict(steady, true),
                        qPrintable(each));
        }

        // What depends on the machine's speed: printed, judged, never part of --check.
        std::vector<double> xs, ys, cpu_early, cpu_late, steal_early, steal_late;
        double rss_min = 1e18, rss_max = 0;
        for (const Row &r : m_rows) {
            // The first 10 minutes are left out as warm-up. The x values are in hours, so the
            // slopes come out in MiB per hour.
            if (r.t_s >= 600) {
                xs.push_back(r.t_s / 3600.0);
                ys.push_back(r.rss_mib);
                rss_min = std::min(rss_min, r.rss_mib);
                rss_max = std::max(rss_max, r.rss_mib);
            }
            if (r.t_s > 120 && r.t_s <= 720) {
                cpu_early.push_back(r.cpu_pct);
                if (r.steal_pct >= 0)
                    steal_early.push_back(r.steal_pct);
            }
            // The last 10 minutes of the run; the CPU comparison further down checks that they do
            // not reach into minutes 2 to 12.
            if (r.t_s > wall - 600) {
                cpu_late.push_back(r.cpu_pct);
                if (r.steal_pct >= 0)
                    steal_late.push_back(r.steal_pct);
            }
        }
        if (xs.size() >= 2) {
            const double s = slope(xs, ys);
            std::printf("  RSS after 10 min: slope %+.2f MiB/h (<= 2: %s), %.1f to %.1f MiB, "
                        "%.1f above its minimum (<= 15: %s)\n",
                        s, verdict(s <= 2, false), rss_min, rss_max, rss_max - rss_min,
                        verdict(rss_max - rss_min <= 15, false));
            // A page fills and starts again every minute or less: its floor and its peaks tell
            // a leak from the page's own memory.
            std::vector<double> mx, lo, hi;
            // The outer loop handles one minute per pass. Rows at 610 s and 650 s both floor to
            // minute 10, while one at 670 s opens minute 11. The row at i matches its own minute,
            // so j moves on by at least one and the loop ends.
            for (size_t i = 0; i < xs.size();) {
                const double minute = std::floor(xs[i] * 60.0);
                double a = ys[i], b = ys[i];
                size_t j = i;
                for (; j < xs.size() && std::floor(xs[j] * 60.0) == minute; ++j) {
                    a = std::min(a, ys[j]);
                    b = std::max(b, ys[j]);
                }
                mx.push_back(minute / 60.0);
                lo.push_back(a);
                hi.push_back(b);
                i = j;
            }
            std::printf("  RSS after 10 min, each minute's lowest and highest: slopes %+.2f and "
                        "%+.2f MiB/h\n",
                        slope(mx, lo), slope(mx, hi));
        } else {
            std::printf("  RSS after 10 min: n/a (run too short)\n");
        }
        // 1320 s is the end of the early window, 720 s, plus the 600 s of the late one: in a
        // shorter run the two would overlap and the ratio would compare rows with themselves.
        if (wall >= 1320 && !cpu_early.empty() && !cpu_late.empty()) {
            const double e = median(cpu_early), l = median(cpu_late);
            // A late median of 43 % against an early 40 % holds, as the limit is 44 %. An early
            // median of 0 prints a ratio of 0 to avoid the division.
            std::printf("  CPU median: minutes 2-12 %.1f %%, last 10 min %.1f %%, ratio %.2f "
                        "(<= 1.1: %s)\n",
                        e, l, e > 0 ? l / e : 0, verdict(l <= 1.1 * e, false));
            // A host that lends this machine's CPUs to others slows every process alike.
            if (!steal_early.empty() && !steal_late.empty())
                std::printf("  time stolen by the host (median, %% of a CPU): minutes 2-12 %.1f, "
                            "last 10 min %.1f\n",
                            median(steal_early), median(steal_late));
        } else {
            std::printf("  CPU median: minutes 2-12 n/a, last 10 min %.1f %% (run too short)\n",
                        median(cpu_late));
        }
        int quiet_rows = 0, over = 0;
        double worst_quiet = 0, tick_max = 0, timeout_max = 0, lat_max = 0;
        std::vector<double> p99s, tp99s;
        for (size_t i = 0; i < m_rows.size(); ++i) {
            const Row &r = m_rows[i];
            tick_max = std::max(tick_max, r.tick_max);
            timeout_max = std::max(timeout_max, r.tick_timeout_max);
            lat_max = std::max(lat_max, r.latency_p99);
            p99s.push_back(r.tick_p99);
            tp99s.push_back(r.tick_timeout_p99);
            // Comes after the overall maxima, so an interval with a fault still counts there and
            // is left out only of the quiet figures.
            if (m_fault_rows[i])
                continue;
            ++quiet_rows;
            worst_quiet = std::max(worst_quiet, r.latency_p99);
            if (r.latency_p99 > 10)
                ++over;
        }
        std::printf("  event-loop latency p99 per interval: worst %.2f ms in %d intervals "
                    "without a fault, %d over 10 ms (%s); worst of all %.2f ms\n",
                    worst_quiet, quiet_rows, over, verdict(over == 0, false), lat_max);
        std::printf("  display tick interval: longest %.1f ms stamped at the timer event, %.1f ms "
                    "at timeout (<= 250: %s); p99 per interval median %.1f / %.1f ms, worst "
                    "%.1f / %.1f ms\n",
                    tick_max, timeout_max, verdict(std::max(tick_max, timeout_max) <= 250, false),
                    median(p99s), median(tp99s),
                    p99s.empty() ? 0.0 : *std::max_element(p99s.begin(), p99s.end()),
                    tp99s.empty() ? 0.0 : *std::max_element(tp99s.begin(), tp99s.end()));
        std::printf("  highest page index %lld, latest sample time %lld ms; at the end page %lld, "
                    "speed plot x from %.3f to %.3f s\n",
                    static_cast<long long>(m_max_page), static_cast<long long>(m_max_t_ms),
                    static_cast<long long>(page), x.lower, x.upper);
        // At a scale of 24, an hour's run covers a day of device time. A page is 10 s, so a day is
        // 8640 pages, and page 8640 must show 86400 to 86410 s. The bounds are compared exactly,
        // which whole numbers of this size allow in a double.
        if (m_s.time_scale >= 24)
            std::printf(
                "  a day of device time: page index past 8,000: %s; timestamps past "
                "86,400,000 ms: %s; view at the current page's seconds: %s\n",
                verdict(m_max_page > 8000, false), verdict(m_max_t_ms > 86400000, false),
                verdict(x.lower == double(page) * 10.0 && x.upper == x.lower + 10.0, false));
        std::printf("  CSV: %s; picture: %s\n", qPrintable(m_s.csv), qPrintable(m_s.png));
        std::fflush(stdout);
        // Without --check the exit code is 0 whatever the verdicts say.
        if (checked && !ok) {
            std::printf("soak check FAILED\n");
            return 1;
        }
        return 0;
    }

    SerialPlotter &m_w;
    // Must still be running when finish is called, which ends it and reads its last lines.
    QProcess &m_sim;
    QString m_port;
    QString m_counts;
    Settings m_s;
    LatencyProbe m_latency;
    TickClock m_ticks;
    QElapsedTimer m_clock;
    qint64 m_last_timeout = -1;
    std::vector<double> m_timeout_ms;

    QComboBox *m_ports = nullptr;
    QPushButton *m_connect = nullptr, *m_disconnect = nullptr, *m_start_stop = nullptr;
    QPushButton *m_read = nullptr, *m_calib = nullptr, *m_clear = nullptr;
    QLineEdit *m_reg_addr = nullptr;
    QLabel *m_health = nullptr;
    PlotWidget *m_speed_plot = nullptr;
    QTimer *m_timer = nullptr;

    QTimer m_record, m_operator;
    QElapsedTimer m_run, m_row_clock;
    double m_cpu_at_row = 0;
    QFile m_csv;
    std::vector<Row> m_rows;
    std::vector<bool> m_fault_rows;
    // Set by a restart, a pull or a loss, and cleared by record once the row has taken it.
    bool m_fault = false;
    QString m_events;
    bool m_busy = false;
    bool m_back_seen = false;

    QByteArray m_sim_out;
    qint64 m_received = 0, m_conn_received = 0, m_max_t_ms = 0, m_max_page = 0;
    // -1 means no pull is waiting to be checked. 0 is a real count: a port pulled before its first
    // line.
    qint64 m_pending_unplug_count = -1;
    // sent starts at -1 so that a missing total cannot pass for a count, while out is only
    // printed.
    qint64 m_final_sent = -1, m_final_out = 0;
    int m_connections = 0, m_connection_mismatches = 0;
    int m_restarts = 0, m_pulls = 0, m_losses = 0, m_reconnects = 0, m_unannounced = 0,
        m_failed_reconnects = 0;
    int m_reads_asked = 0, m_reads_answered = 0, m_calibs_asked = 0, m_calib_results = 0,
        m_clears = 0;
    // Due times in seconds on m_run, the same scale as t in operate_once.
    double m_next_read = 0, m_next_calib = 0, m_next_clear = 0;
    double m_stolen_at_row = -1;
    std::vector<double> m_reconnect_s;
    struct HeapMark {
        double t_s;
        double used_mib;
        // Not a copy: it points at one of the HEAP_AT_ texts, which live as long as the program.
        const char *what;
    };
    std::vector<HeapMark> m_heap_marks;
};

} // namespace

int main(int argc, char **argv)
{
    // Qt chooses its platform when the QApplication is made, so this has to be set before that; a
    // value from the caller is left alone.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        const bool value = i + 1 < argc;
        // Steps i onto the value, so the loop goes on with the next option. The value test in each
        // branch must come first, or argv would be read past its end; an option without its value
        // ends up as an unknown argument.
        auto number = [&] { return std::atof(argv[++i]); };
        if (a == QLatin1String("--check"))
            s.check = true;
        else if (a == QLatin1String("--compressed")) {
            // Arguments apply in order: --read-every 5 after --compressed gives 5 s, before it the
            // 20 s set here win.
            s.restart_every = 40;
            s.unplug_every = 70;
            s.read_every = 20;
            s.calib_every = 60;
            s.clear_every = 80;
        } else if (value && a == QLatin1String("--minutes"))
            s.minutes = number();
        else if (value && a == QLatin1String("--rate"))
            s.rate = number();
        else if (value && a == QLatin1String("--time-scale"))
            s.time_scale = number();
        else if (value && a == QLatin1String("--restart-every"))
            s.restart_every = number();
        else if (value && a == QLatin1String("--unplug-every"))
            s.unplug_every = number();
        else if (value && a == QLatin1String("--read-every"))
            s.read_every = number();
        else if (value && a == QLatin1String("--calib-every"))
            s.calib_every = number();
        else if (value && a == QLatin1String("--clear-every"))
            s.clear_every = number();
        else if (value && a == QLatin1String("--record-every"))
            s.record_every = number();
        else if (value && a == QLatin1String("--csv"))
            s.csv = QString::fromLocal8Bit(argv[++i]);
        else if (value && a == QLatin1String("--png"))
            s.png = QString::fromLocal8Bit(argv[++i]);
        else if (value && a == QLatin1String("--screenshot"))
            s.screenshot = QString::fromLocal8Bit(argv[++i]);
        else
            return std::printf("unknown argument %s\n", argv[i]), 2;
    }

#ifdef STARTUP_RETURNS_LARGE_BLOCKS
    return_large_blocks_to_system(); // as the console starts
#endif
    apply_environment_defaults();
    set_plot_defaults(QColor(QStringLiteral("#ffffff")), QColor(QStringLiteral("#000000")),
                      ANTI_ALIAS);
    // Installed before the QApplication, so messages from start-up are counted as well.
    g_default_handler = qInstallMessageHandler(count_message);
    QApplication app(argc, argv);

    // Declared before the simulator, so it is destroyed after it: the link and the counts file
    // keep their directory while the process runs.
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("encoder"));
    const QString counts = dir.filePath(QStringLiteral("counts"));
    QProcess sim;
    sim.setProgram(qEnvironmentVariableIsEmpty("TARNEL_BENCH_SIM")
                       ? QStringLiteral(ENCODER_SIM_PATH)
                       : qEnvironmentVariable("TARNEL_BENCH_SIM"));
    QStringList args{QStringLiteral("--rate"),
                     QString::number(s.rate, 'f', 0),
                     QStringLiteral("--time-scale"),
                     QString::number(s.time_scale),
                     QStringLiteral("--chunk-ms"),
                     QStringLiteral("1"),
                     QStringLiteral("--noise"),
                     QStringLiteral("--link"),
                     link,
                     QStringLiteral("--counts-file"),
                     counts,
                     QStringLiteral("--register"),
                     QStringLiteral("10=1234")};
    if (s.restart_every > 0)
        args << QStringLiteral("--restart-every") << QString::number(s.restart_every);
    if (s.unplug_every > 0)
        args << QStringLiteral("--unplug-every") << QString::number(s.unplug_every);
    sim.setArguments(args);
    // Errors go straight to the bench's own stderr; stdout stays separate for the lines that
    // read_sim parses.
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start();
    if (!sim.waitForStarted(10000))
        return std::printf("cannot start %s\n", qPrintable(sim.program())), 1;
    QByteArray first;
    // The first line is taken as the sign that the simulator is set up, and the link is looked for
    // only after it. Reading it here also keeps it away from read_sim.
    while (!first.contains('\n') && sim.waitForReadyRead(10000))
        first += sim.readLine();
    if (!QFileInfo(link).isSymLink())
        return std::printf("the simulator made no link %s\n", qPrintable(link)), 1;
    // Set before the window exists, so that the link can be among the ports by the time begin
    // looks it up.
    qputenv("TARNEL_EXTRA_PORTS", link.toLocal8Bit());

    SerialPlotter w;
    w.show();
    w.resize(1366, 768);

    // Accepts the "Command Sent" boxes as an operator does, once they have been on screen for
    // a moment: a box closed before the X server has mapped it draws a focus error from xcb.
    QTimer boxes;
    // A QPointer turns null when its box is deleted, so a new box at the same address is not taken
    // for the old one and gets its own 300 ms.
    QPointer<QMessageBox> shown;
    QElapsedTimer shown_for;
    // The timer also fires while a box runs its own event loop, which is what lets a box be
    // accepted in the middle of a click.
    QObject::connect(&boxes, &QTimer::timeout, &w, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (box != shown) {
            shown = box;
            // A box first seen now only starts the clock; it is accepted on the first tick at
            // least 300 ms later.
            shown_for.start();
        } else if (shown_for.elapsed() >= 300) {
            box->accept();
        }
    });
    boxes.start(10);

    Soak soak(w, sim, link, counts, s);
    if (!soak.begin())
        return 1;
    app.exec();
    // The window and the simulator are both still alive here, and finish runs its own nested loops
    // although the main one has ended.
    return soak.finish();
}
