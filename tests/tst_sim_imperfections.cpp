// The simulator's imperfections as a reader of its port meets them: the angle's noise and
// error, the speed's ripple, single wrong lines and lost lines, each of the size and at the
// device time asked for, and the same again for the same seed.

#include "device/line_protocol.h"
#include "sim_process.h"

#include <QDeadlineTimer>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace
{

constexpr int WAIT_MS = 60000;
constexpr qint64 TURN = qint64(1) << 20;
constexpr double ARCSEC_PER_COUNT = 1296000.0 / double(TURN);
constexpr double PI = 3.14159265358979323846;

// 600 RPM at 5,000 lines/s: 2,097 counts a line, ten revolutions in the second of a run.
const QStringList TURNING = {"--rpm", "600", "--rate", "5000", "--count", "5000"};
const QStringList AT_REST = {"--rpm", "0", "--rate", "5000", "--count", "5000"};

// The simulator with its port open as a console opens it, and the sample lines read off it.
class SimPort
{
public:
    SimPort() = default;
    SimPort(const SimPort &) = delete;
    SimPort &operator=(const SimPort &) = delete;
    ~SimPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool open(const QStringList &args)
    {
        if (!m_sim.start(args))
            return false;
        m_fd = ::open(m_sim.path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0)
            return false;
        termios tio{};
        tcgetattr(m_fd, &tio);
        cfmakeraw(&tio);
        return tcsetattr(m_fd, TCSANOW, &tio) == 0;
    }

    bool send(const QByteArray &command)
    {
        return ::write(m_fd, command.constData(), size_t(command.size())) == command.size();
    }

    // Reads until `rows` holds `count` lines (or a few more: what came with the last of them)
    // or the simulator closed the port.
    void read(std::vector<SampleFields> &rows, size_t count)
    {
        const QDeadlineTimer deadline(WAIT_MS);
        while (rows.size() < count && !deadline.hasExpired()) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return; // the simulator closed the port
            m_raw.append(buf, int(n));
            cut_lines(m_raw, m_discarding, [&](const char *begin, int size) {
                if (const auto f = decode_sample_fields(begin, size))
                    rows.push_back(*f);
            });
        }
    }

private:
    SimProcess m_sim;
    int m_fd = -1;
    QByteArray m_raw;
    bool m_discarding = false;
};

// The sample lines of one run that streams from the start, until `count` came or the
// simulator closed the port (after lines were lost, fewer come).
std::vector<SampleFields> stream(const QStringList &args, size_t count = 5000)
{
    std::vector<SampleFields> rows;
    SimPort port;
    if (port.open(args + QStringList{"--autostart"}))
        port.read(rows, count);
    return rows;
}

qint64 position(const SampleFields &f)
{
    return f.turns * TURN + f.angle_raw;
}
double rpm(const SampleFields &f)
{
    return double(f.speed_raw) * RPM_STEP;
}
double turn_angle(const SampleFields &f)
{
    return 2 * PI * double(f.angle_raw) / double(TURN);
}

// The rows of whole revolutions from the first: a sine of an order sums to nothing there.
size_t whole_revolutions(const std::vector<SampleFields> &rows)
{
    const qint64 travel = std::llabs(position(rows.back()) - position(rows.front()));
    if (travel < TURN)
        return rows.size();
    const qint64 revs = travel / TURN;
    size_t n = 0;
    while (n < rows.size() && std::llabs(position(rows[n]) - position(rows.front())) < revs * TURN)
        ++n;
    return n;
}

// The position less a straight line fitted against the line's index.
std::vector<double> residual(const std::vector<SampleFields> &rows, size_t n)
{
    double si = 0, sp = 0, sii = 0, sip = 0;
    const double p0 = double(position(rows.front()));
    for (size_t i = 0; i < n; ++i) {
        const double p = double(position(rows[i])) - p0;
        si += double(i);
        sp += p;
        sii += double(i) * double(i);
        sip += double(i) * p;
    }
    const double slope = (double(n) * sip - si * sp) / (double(n) * sii - si * si);
    const double offset = (sp - slope * si) / double(n);
    std::vector<double> r(n);
    for (size_t i = 0; i < n; ++i)
        r[i] = double(position(rows[i])) - p0 - offset - slope * double(i);
    return r;
}

// The sine at `order` of the revolution in `values`, over uniformly spread angles, as
// peak × e^(i·phase) for peak · sin(order · angle + phase).
std::complex<double> order_sine(const std::vector<SampleFields> &rows,
                                const std::vector<double> &values, int order)
{
    double s = 0, c = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        s += values[i] * std::sin(order * turn_angle(rows[i]));
        c += values[i] * std::cos(order * turn_angle(rows[i]));
    }
    return {2 * s / double(values.size()), 2 * c / double(values.size())};
}

double order_peak(const std::vector<SampleFields> &rows, const std::vector<double> &values,
                  int order)
{
    return std::abs(order_sine(rows, values, order));
}

double sigma(const std::vector<double> &values)
{
    double sum = 0, sq = 0;
    for (double v : values)
        sum += v;
    const double mean = sum / double(values.size());
    for (double v : values)
        sq += (v - mean) * (v - mean);
    return std::sqrt(sq / double(values.size()));
}

// The turn that a step of the angle wraps over: +1 forward, −1 backward, 0 none.
int wrap(const SampleFields &a, const SampleFields &b)
{
    const qint64 d = b.angle_raw - a.angle_raw;
    return d < -TURN / 2 ? 1 : (d > TURN / 2 ? -1 : 0);
}

// The angle's step, taken the short way round.
qint64 angle_step(const SampleFields &a, const SampleFields &b)
{
    return b.angle_raw - a.angle_raw + wrap(a, b) * TURN;
}

enum Kind { Turns, Position, Speed };

// Rows whose step departs from the stream's: turns that change other than with a wrap, an
// angle step 1,000 counts off the median (a line's step is 2,097 ± 1 here), a speed step
// beyond 20 RPM (a clean one is a count).
QList<qint64> departures(const std::vector<SampleFields> &rows, Kind kind)
{
    std::vector<qint64> steps;
    for (size_t i = 1; i < rows.size(); ++i)
        steps.push_back(angle_step(rows[i - 1], rows[i]));
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    const qint64 median = steps[steps.size() / 2];
    QList<qint64> out;
    for (size_t i = 1; i < rows.size(); ++i) {
        const SampleFields &a = rows[i - 1], &b = rows[i];
        const bool off = kind == Turns      ? b.turns - a.turns != wrap(a, b)
                         : kind == Position ? std::llabs(angle_step(a, b) - median) > 1000
                                            : std::abs(rpm(b) - rpm(a)) > 20;
        if (off)
            out << qint64(i);
    }
    return out;
}

// The first row at or after a device time.
qint64 row_at(const std::vector<SampleFields> &rows, qint64 t_ms)
{
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].t_ms >= t_ms)
            return qint64(i);
    return -1;
}

} // namespace

class TestSimImperfections : public QObject
{
    Q_OBJECT

private slots:
    void figures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("figure");
        QTest::addColumn<int>("order");
        QTest::addColumn<double>("expected");
        QTest::addColumn<double>("tolerance");
        // At rest the noise crosses zero both ways: a turn counter that did not follow the
        // wraps would put a whole turn into the spread.
        QTest::addRow("angle noise at rest, across zero")
            << AT_REST + QStringList{"--angle-noise", "3"} << "sigma" << 0 << 3.0 << 0.3;
        // Rounding to counts adds 1/12 count² twice (the ramp's and the noise's).
        QTest::addRow("angle noise turning")
            << TURNING + QStringList{"--angle-noise", "2"} << "sigma" << 0 << 2.04 << 0.2;
        QTest::addRow("no angle noise asked") << TURNING << "sigma" << 0 << 0.29 << 0.05;
        QTest::addRow("angle error, one order")
            << TURNING + QStringList{"--angle-error", "1:100"} << "angle" << 1 << 100.0 << 1.0;
        QTest::addRow("angle error, a list: order 2")
            << TURNING + QStringList{"--angle-error", "2:40,5:25"} << "angle" << 2 << 40.0 << 1.0;
        QTest::addRow("angle error, a list: order 5")
            << TURNING + QStringList{"--angle-error", "2:40,5:25"} << "angle" << 5 << 25.0 << 1.0;
        QTest::addRow("angle error, given twice: order 3")
            << TURNING + QStringList{"--angle-error", "2:40", "--angle-error=3:10"} << "angle" << 3
            << 10.0 << 1.0;
        QTest::addRow("angle error, an order not asked")
            << TURNING + QStringList{"--angle-error", "2:40,5:25"} << "angle" << 3 << 0.0 << 1.0;
        QTest::addRow("angle error backwards")
            << QStringList{"--rpm",   "-600", "--rate",        "5000",
                           "--count", "5000", "--angle-error", "4:30"}
            << "angle" << 4 << 30.0 << 1.0;
        QTest::addRow("speed ripple")
            << TURNING + QStringList{"--speed-ripple", "3:5"} << "speed" << 3 << 5.0 << 0.1;
        QTest::addRow("speed ripple, a list: order 4")
            << TURNING + QStringList{"--speed-ripple", "1:2,4:1.5"} << "speed" << 4 << 1.5 << 0.1;
        QTest::addRow("speed ripple, a list: order 1")
            << TURNING + QStringList{"--speed-ripple", "1:2,4:1.5"} << "speed" << 1 << 2.0 << 0.1;
    }

    // The size of each imperfection, measured on the lines as a reader gets them.
    void figures()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, figure);
        QFETCH(int, order);
        QFETCH(double, expected);
        QFETCH(double, tolerance);
        const auto rows = stream(args);
        QCOMPARE(int(rows.size()), 5000);
        const size_t n = whole_revolutions(rows);
        double measured = 0;
        if (figure == QLatin1String("sigma")) {
            measured = sigma(residual(rows, n));
        } else if (figure == QLatin1String("angle")) {
            measured = order_peak(rows, residual(rows, n), order) * ARCSEC_PER_COUNT;
        } else {
            std::vector<double> speed;
            for (size_t i = 0; i < n; ++i)
                speed.push_back(rpm(rows[i]));
            const double mean = std::accumulate(speed.begin(), speed.end(), 0.0) / double(n);
            for (double &v : speed)
                v -= mean;
            measured = order_peak(rows, speed, order);
        }
        QVERIFY2(std::abs(measured - expected) <= tolerance,
                 qPrintable(QStringLiteral("%1 %2 over %3 rows, expected %4 ± %5")
                                .arg(figure)
                                .arg(measured)
                                .arg(n)
                                .arg(expected)
                                .arg(tolerance)));
    }

    void orders_and_phases_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("figure");
        QTest::addColumn<int>("order");
        QTest::addColumn<double>("peak");
        QTest::addColumn<double>("phase_deg");
        QTest::addColumn<double>("peak_tolerance");
        QTest::addColumn<double>("phase_tolerance_deg");
        // At 60 RPM a revolution holds 5,000 lines: order 256 is 19 lines a period.
        const QStringList slow = {"--rpm", "60", "--rate", "5000", "--count", "5000"};
        const QStringList rings = slow + QStringList{"--angle-error", "32:5,128:3:-60,256:2:120"};
        QTest::addRow("angle error with a phase")
            << TURNING + QStringList{"--angle-error", "1:100:45"} << "angle" << 1 << 100.0 << 45.0
            << 1.0 << 1.0;
        QTest::addRow("angle error order 32") << rings << "angle" << 32 << 5.0 << 0.0 << 0.2 << 3.0;
        QTest::addRow("angle error order 128")
            << rings << "angle" << 128 << 3.0 << -60.0 << 0.2 << 4.0;
        QTest::addRow("angle error order 256")
            << rings << "angle" << 256 << 2.0 << 120.0 << 0.2 << 6.0;
        QTest::addRow("speed ripple with a phase")
            << TURNING + QStringList{"--speed-ripple", "2:3:-90"} << "speed" << 2 << 3.0 << -90.0
            << 0.1 << 3.0;
        // The reading's ripple is the encoder's: the shaft turns evenly.
        QTest::addRow("speed ripple leaves the angle alone")
            << TURNING + QStringList{"--speed-ripple", "1:0.8"} << "angle" << 1 << 0.0 << 0.0 << 1.0
            << 360.0;
        // A drive's ripple of 0.8 RPM at 600 RPM turns the shaft ±0.8/600 rad (275″) about the
        // uniform rotation, a quarter period behind the speed: −cos is sin 90° late. The
        // straight line fitted over ten turns takes up to 0.8 % of a sine.
        QTest::addRow("drive ripple: the angle") << TURNING + QStringList{"--drive-ripple", "1:0.8"}
                                                 << "angle" << 1 << 275.02 << -90.0 << 2.5 << 1.0;
        QTest::addRow("drive ripple: the speed reading")
            << TURNING + QStringList{"--drive-ripple", "1:0.8"} << "speed" << 1 << 0.8 << 0.0
            << 0.05 << 5.0;
        QTest::addRow("drive ripple with a phase: the angle")
            << TURNING + QStringList{"--drive-ripple", "1:0.8:90"} << "angle" << 1 << 275.02 << 0.0
            << 2.5 << 1.0;
        // 2/(3·600) rad.
        QTest::addRow("drive ripple, order 3: the angle")
            << TURNING + QStringList{"--drive-ripple", "1:0.8,3:2:30"} << "angle" << 3 << 229.18
            << -60.0 << 2.5 << 1.0;
        QTest::addRow("drive ripple, order 3: the speed reading")
            << TURNING + QStringList{"--drive-ripple", "1:0.8", "--drive-ripple", "3:2:30"}
            << "speed" << 3 << 2.0 << 30.0 << 0.05 << 3.0;
        // Turning backwards the angle falls behind where it ran ahead.
        QTest::addRow("drive ripple backwards: the angle")
            << QStringList{"--rpm",   "-600", "--rate",         "5000",
                           "--count", "5000", "--drive-ripple", "1:0.8"}
            << "angle" << 1 << 275.02 << 90.0 << 2.5 << 1.0;
    }

    // Each order's peak and phase, peak·sin(order·angle + phase) against the angle the lines
    // carry: the encoder's own error, its speed reading's ripple, and a drive's ripple that
    // moves the shaft.
    void orders_and_phases()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, figure);
        QFETCH(int, order);
        QFETCH(double, peak);
        QFETCH(double, phase_deg);
        QFETCH(double, peak_tolerance);
        QFETCH(double, phase_tolerance_deg);
        const auto rows = stream(args);
        QCOMPARE(int(rows.size()), 5000);
        const size_t n = whole_revolutions(rows);
        std::complex<double> sine;
        if (figure == QLatin1String("angle")) {
            sine = order_sine(rows, residual(rows, n), order) * ARCSEC_PER_COUNT;
        } else {
            std::vector<double> speed;
            for (size_t i = 0; i < n; ++i)
                speed.push_back(rpm(rows[i]));
            const double mean = std::accumulate(speed.begin(), speed.end(), 0.0) / double(n);
            for (double &v : speed)
                v -= mean;
            sine = order_sine(rows, speed, order);
        }
        const double phase_off =
            std::abs(std::remainder(std::arg(sine) * 180 / PI - phase_deg, 360.0));
        QVERIFY2(std::abs(std::abs(sine) - peak) <= peak_tolerance &&
                     phase_off <= phase_tolerance_deg,
                 qPrintable(QStringLiteral("%1 order %2: %3 at %4°, expected %5 ± %6 at %7 ± %8°")
                                .arg(figure)
                                .arg(order)
                                .arg(std::abs(sine))
                                .arg(std::arg(sine) * 180 / PI)
                                .arg(peak)
                                .arg(peak_tolerance)
                                .arg(phase_deg)
                                .arg(phase_tolerance_deg)));
    }

    void slow_rotation_keeps_every_fraction_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<double>("rpm");
        // 17.5 counts a second: a line at 1,000 lines/s moves a fiftieth of a count.
        QTest::addRow("0.001 RPM, three seconds") << QStringList{"--rpm", "0.001"} << 0.001;
        QTest::addRow("-0.001 RPM, three seconds") << QStringList{"--rpm", "-0.001"} << -0.001;
        QTest::addRow("0.002 RPM, 50 minutes")
            << QStringList{"--rpm", "0.002", "--time-scale", "1000"} << 0.002;
        QTest::addRow("0.001 RPM, 3.5 days")
            << QStringList{"--rpm", "0.001", "--time-scale", "100000"} << 0.001;
    }

    // A slow rotation's position is, line for line, the speed times the device time rounded
    // down: what each line moves is kept, however little, over however long a run.
    void slow_rotation_keeps_every_fraction()
    {
        QFETCH(QStringList, args);
        QFETCH(double, rpm);
        const auto rows = stream(args + QStringList{"--rate", "1000", "--count", "3000"}, 3000);
        QCOMPARE(int(rows.size()), 3000);
        const double counts_per_ms = rpm * double(TURN) / 60000;
        for (const SampleFields &f : rows) {
            const double exact = counts_per_ms * double(f.t_ms);
            const double nearest = std::round(exact);
            // A count's edge within rounding of a double may fall either way.
            const bool on_edge = std::abs(exact - nearest) < 1e-6;
            const qint64 p = position(f);
            QVERIFY2(on_edge ? (p == qint64(nearest) || p == qint64(nearest) - 1)
                             : p == qint64(std::floor(exact)),
                     qPrintable(QStringLiteral("at %1 ms: %2, expected %3")
                                    .arg(f.t_ms)
                                    .arg(p)
                                    .arg(exact, 0, 'f', 6)));
        }
        QVERIFY(std::abs(position(rows.back()) - position(rows.front())) > 40);
    }

    void turn_counter_starts_where_asked_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<qint64>("first_turns");
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("wraps_24_bit");
        const QStringList run = {"--rate", "5000", "--count", "5000"};
        QTest::addRow("forward across the wrap")
            << run + QStringList{"--rpm", "600", "--turns-start", "8388605"} << qint64(8388605) << 1
            << 1;
        QTest::addRow("backward across the wrap")
            << run + QStringList{"--rpm", "-600", "--turns-start=-8388606"} << qint64(-8388606)
            << -1 << 1;
        QTest::addRow("forward, far from the wrap")
            << run + QStringList{"--rpm", "600", "--turns-start", "-1000"} << qint64(-1000) << 1
            << 0;
        // At rest on the wrap the noise takes the counter across it and back.
        QTest::addRow("at rest on the wrap")
            << run + QStringList{"--rpm", "0", "--angle-noise", "3", "--turns-start", "-8388608"}
            << qint64(-8388608) << 0 << -1;
    }

    // The counter starts at the turn asked, the angle at 0, and runs on modulo 2^24: each step
    // of the turns is the angle's wrap, the one from 8388607 to -8388608 included.
    void turn_counter_starts_where_asked()
    {
        QFETCH(QStringList, args);
        QFETCH(qint64, first_turns);
        QFETCH(int, direction);
        QFETCH(int, wraps_24_bit);
        const auto rows = stream(args + QStringList{"--autostart"});
        QCOMPARE(int(rows.size()), 5000);
        constexpr qint64 SPAN = qint64(1) << 24;
        // At rest the noise may put the first line a turn below.
        QVERIFY2(
            rows.front().turns == first_turns ||
                (direction == 0 && rows.front().angle_raw > TURN / 2 &&
                 std::remainder(double(rows.front().turns - first_turns + 1), double(SPAN)) == 0),
            qPrintable(QString::number(rows.front().turns)));
        if (direction != 0)
            QCOMPARE(rows.front().angle_raw, qint64(0));
        int across = 0, turned = 0;
        for (size_t i = 1; i < rows.size(); ++i) {
            qint64 step = rows[i].turns - rows[i - 1].turns;
            if (step > SPAN / 2) {
                step -= SPAN;
                --across;
            } else if (step < -SPAN / 2) {
                step += SPAN;
                ++across;
            }
            QVERIFY2(step == wrap(rows[i - 1], rows[i]),
                     qPrintable(QStringLiteral("row %1: turns %2 after %3")
                                    .arg(i)
                                    .arg(rows[i].turns)
                                    .arg(rows[i - 1].turns)));
            turned += int(step);
        }
        if (direction != 0) {
            // The last line is 4,999 × 2,097.152 counts, just short of ten turns, from the first.
            QCOMPARE(turned, direction > 0 ? 9 : -10);
            QCOMPARE(across, wraps_24_bit * direction);
        } else {
            // Down across the wrap as often as up again, give or take the last line.
            QVERIFY2(std::abs(across) <= 1, qPrintable(QString::number(across)));
            int downs = 0;
            for (size_t i = 1; i < rows.size(); ++i)
                downs += rows[i].turns - rows[i - 1].turns == SPAN - 1 ? 1 : 0;
            QVERIFY2(downs > 10, qPrintable(QString::number(downs)));
        }
        for (const SampleFields &f : rows)
            QVERIFY(f.turns >= -SPAN / 2 && f.turns < SPAN / 2);
    }

    void angle_lowpass_data()
    {
        QTest::addColumn<double>("rpm");
        QTest::addColumn<double>("tau_ms");
        QTest::addColumn<int>("order");
        QTest::addColumn<int>("rate");
        // ω·τ of order 32 at 600 RPM and 1 ms is 2.0: 45 % of the error passes, 52° late.
        QTest::addRow("600 RPM, 1 ms, order 32") << 600.0 << 1.0 << 32 << 5000;
        QTest::addRow("-600 RPM, 1 ms, order 32") << -600.0 << 1.0 << 32 << 5000;
        QTest::addRow("600 RPM, 0.2 ms, order 8") << 600.0 << 0.2 << 8 << 5000;
        QTest::addRow("60 RPM, 2 ms, order 128") << 60.0 << 2.0 << 128 << 5000;
        // 1.6 lines a period: each step's phasor turns 0.64 of a turn.
        QTest::addRow("6,000 RPM, 0.05 ms, order 32") << 6000.0 << 0.05 << 32 << 5000;
    }

    // Behind a first-order lag of time constant τ the angle trails the shaft by its speed
    // times τ, and an order of the encoder's error at the shaft's ω·k comes through at
    // 1/√(1 + (kωτ)²) of its peak and atan(kωτ) late: against the lagging angle the lines
    // carry, kωτ − atan(kωτ) ahead.
    void angle_lowpass()
    {
        QFETCH(double, rpm);
        QFETCH(double, tau_ms);
        QFETCH(int, order);
        QFETCH(int, rate);
        constexpr double PEAK = 100;
        const auto rows = stream({"--rpm", QString::number(rpm), "--rate", QString::number(rate),
                                  "--count", "5000", "--angle-lowpass", QString::number(tau_ms),
                                  "--angle-error", QStringLiteral("%1:%2").arg(order).arg(PEAK)});
        QCOMPARE(int(rows.size()), 5000);
        const double w = 2 * PI * rpm / 60; // rad/s
        const double kwt = order * w * tau_ms / 1000;
        const double peak = PEAK / std::sqrt(1 + kwt * kwt);
        const double phase = kwt - std::atan(kwt);
        const size_t n = whole_revolutions(rows);
        const auto sine = order_sine(rows, residual(rows, n), order) * ARCSEC_PER_COUNT;
        const double phase_off = std::abs(std::remainder(std::arg(sine) - phase, 2 * PI));
        QVERIFY2(std::abs(std::abs(sine) - peak) < 0.3 && phase_off < 0.01,
                 qPrintable(QStringLiteral("%1″ at %2 rad, expected %3″ at %4 rad")
                                .arg(std::abs(sine))
                                .arg(std::arg(sine))
                                .arg(peak)
                                .arg(phase)));
        // Line i comes at i/rate s; the shaft then stood at speed × that, the angle τ behind.
        const double per_line = rpm * double(TURN) / 60 / rate;
        double lag = 0;
        for (size_t i = 0; i < n; ++i)
            lag += double(position(rows[i])) - per_line * double(i);
        lag /= double(n);
        const double expected_lag = -rpm * double(TURN) / 60 * tau_ms / 1000;
        QVERIFY2(
            std::abs(lag - expected_lag) < 1.0,
            qPrintable(QStringLiteral("%1 counts behind, expected %2").arg(lag).arg(expected_lag)));
    }

    // The lag follows a speed that changes within its time constant: a drive's ripple at
    // 60 RPM moves the shaft ±0.2/60 rad (688″) once a turn, and 100 ms behind, at ωτ = 0.63,
    // the angle keeps 1/√(1 + (ωτ)²) of it, atan(ωτ) late. A lag that took each line's speed
    // for a steady one would put √(1 + (ωτ)²) of it into the lines.
    void angle_lowpass_follows_a_changing_speed()
    {
        constexpr double RPM = 60, RIPPLE = 0.2, TAU_S = 0.1;
        // 2,000 lines a second of 2.5 ms each: 12.5 turns, the first two seconds (20 τ) for
        // the lag to settle into the ripple.
        const auto all = stream({"--rpm", QString::number(RPM), "--drive-ripple",
                                 QStringLiteral("1:%1").arg(RIPPLE), "--angle-lowpass",
                                 QString::number(TAU_S * 1000), "--rate", "2000", "--time-scale",
                                 "5", "--count", "5000"});
        QCOMPARE(int(all.size()), 5000);
        const std::vector<SampleFields> rows(all.begin() + 800, all.end());
        const double wt = 2 * PI * RPM / 60 * TAU_S;
        const double peak = RIPPLE / RPM / std::sqrt(1 + wt * wt) * 206264.806;
        // −cos against the uniform angle, that angle ωτ ahead of the lagging one the lines carry.
        const double phase = -PI / 2 - std::atan(wt) + wt;
        const auto sine =
            order_sine(rows, residual(rows, whole_revolutions(rows)), 1) * ARCSEC_PER_COUNT;
        const double phase_off = std::abs(std::remainder(std::arg(sine) - phase, 2 * PI));
        QVERIFY2(std::abs(std::abs(sine) - peak) < 0.01 * peak && phase_off < 0.01,
                 qPrintable(QStringLiteral("%1″ at %2 rad, expected %3″ at %4 rad")
                                .arg(std::abs(sine))
                                .arg(std::arg(sine))
                                .arg(peak)
                                .arg(phase)));
    }

    // The encoder's error belongs to the shaft: after a reset of the position the same error
    // meets the new angles turned by the angle the reset took away.
    void angle_error_stays_with_the_shaft()
    {
        SimPort port;
        QVERIFY(port.open({"--rpm", "600", "--rate", "5000", "--angle-error", "1:100"}));
        QVERIFY(port.send("S\r\n"));
        std::vector<SampleFields> rows;
        // Five and a half turns: the reset takes about half a turn away.
        port.read(rows, 2750);
        QVERIFY(port.send("Z\r\n"));
        port.read(rows, 7500);
        QVERIFY(rows.size() >= 7500);
        size_t z = 1;
        while (z < rows.size() && position(rows[z]) > position(rows[z - 1]))
            ++z;
        QVERIFY2(z >= 2500 && z + 2500 <= rows.size(), qPrintable(QString::number(z)));
        const std::vector<SampleFields> before(rows.begin(), rows.begin() + qint64(z));
        const std::vector<SampleFields> after(rows.begin() + qint64(z), rows.end());
        // Where the shaft stood at the first line after the reset, as the angle reads it.
        const qint64 step = position(rows[z - 1]) - position(rows[z - 2]);
        const double taken = 2 * PI *
                             double((position(rows[z - 1]) + step - position(rows[z])) % TURN) /
                             double(TURN);
        const auto phase = [](const std::vector<SampleFields> &part) {
            const auto sine = order_sine(part, residual(part, whole_revolutions(part)), 1);
            return std::pair(std::abs(sine) * ARCSEC_PER_COUNT, std::arg(sine));
        };
        const auto [peak_before, phase_before] = phase(before);
        const auto [peak_after, phase_after] = phase(after);
        QVERIFY2(std::abs(peak_before - 100) < 5 && std::abs(peak_after - 100) < 5,
                 qPrintable(QStringLiteral("%1 %2").arg(peak_before).arg(peak_after)));
        QVERIFY2(std::abs(phase_before) < 0.05, qPrintable(QString::number(phase_before)));
        QVERIFY2(
            std::abs(std::remainder(phase_after - taken, 2 * PI)) < 0.05,
            qPrintable(QStringLiteral("phase %1, the reset took %2").arg(phase_after).arg(taken)));
    }

    void glitch_rows_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QList<int>>("turns_ms");
        QTest::addColumn<QList<int>>("position_ms");
        QTest::addColumn<QList<int>>("speed_ms");
        QTest::addRow("clean") << TURNING << QList<int>{} << QList<int>{} << QList<int>{};
        QTest::addRow("turns") << TURNING + QStringList{"--glitch", "turns@0.4"} << QList<int>{400}
                               << QList<int>{} << QList<int>{};
        QTest::addRow("position") << TURNING + QStringList{"--glitch", "position@0.4"}
                                  << QList<int>{} << QList<int>{400} << QList<int>{};
        QTest::addRow("speed") << TURNING + QStringList{"--glitch", "speed@0.4"} << QList<int>{}
                               << QList<int>{} << QList<int>{400};
        QTest::addRow("one of each and two of one")
            << TURNING +
                   QStringList{
                       "--glitch", "speed@0.2", "--glitch", "turns@0.35", "--glitch=position@0.5",
                       "--glitch", "speed@0.8"}
            << QList<int>{350} << QList<int>{500} << QList<int>{200, 800};
        QTest::addRow("turns backwards") << QStringList{"--rpm",   "-600", "--rate",   "5000",
                                                        "--count", "5000", "--glitch", "turns@0.6"}
                                         << QList<int>{600} << QList<int>{} << QList<int>{};
        // Noise of a few counts departs from no step by 1,000.
        QTest::addRow("position among noise")
            << TURNING + QStringList{"--angle-noise", "3", "--glitch", "position@0.3"}
            << QList<int>{} << QList<int>{300} << QList<int>{};
    }

    // Each glitch is one line, the first at its device time, wrong in its own way only: the
    // step into it and the step back out depart, nothing else does.
    void glitch_rows()
    {
        QFETCH(QStringList, args);
        QFETCH(QList<int>, turns_ms);
        QFETCH(QList<int>, position_ms);
        QFETCH(QList<int>, speed_ms);
        const auto rows = stream(args);
        QCOMPARE(int(rows.size()), 5000);
        const auto expected = [&](const QList<int> &at_ms) {
            QList<qint64> out;
            for (int ms : at_ms)
                out << row_at(rows, ms) << row_at(rows, ms) + 1;
            return out;
        };
        QCOMPARE(departures(rows, Turns), expected(turns_ms));
        QCOMPARE(departures(rows, Position), expected(position_ms));
        QCOMPARE(departures(rows, Speed), expected(speed_ms));
    }

    void drops_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QList<int>>("from_ms");
        QTest::addColumn<QList<int>>("lost_ms");
        QTest::addColumn<int>("lines_lost");
        QTest::addRow("none") << TURNING << QList<int>{} << QList<int>{} << 0;
        QTest::addRow("one") << TURNING + QStringList{"--drop", "50@0.4"} << QList<int>{400}
                             << QList<int>{50} << 250;
        QTest::addRow("two") << TURNING + QStringList{"--drop", "20@0.2", "--drop=30@0.6"}
                             << QList<int>{200, 600} << QList<int>{20, 30} << 250;
        // The restart at 0.5 s comes while the drop is under way: the drop ends there, and the
        // new clock passing 0.3 s again loses nothing.
        QTest::addRow("cut short by a restart")
            << TURNING + QStringList{"--drop", "300@0.3", "--restart-at", "0.5"} << QList<int>{}
            << QList<int>{} << 1000;
    }

    // Lost lines leave a gap of their device time, and only there (5 lines a millisecond).
    void drops()
    {
        QFETCH(QStringList, args);
        QFETCH(QList<int>, from_ms);
        QFETCH(QList<int>, lost_ms);
        QFETCH(int, lines_lost);
        const auto rows = stream(args);
        QCOMPARE(int(rows.size()), 5000 - lines_lost);
        QList<int> gaps_from, gaps_lost;
        for (size_t i = 1; i < rows.size(); ++i) {
            const qint64 step = rows[i].t_ms - rows[i - 1].t_ms;
            if (step > 1) {
                gaps_from << int(rows[i - 1].t_ms + 1);
                gaps_lost << int(step - 1);
            }
        }
        QCOMPARE(gaps_from, from_ms);
        QCOMPARE(gaps_lost, lost_ms);
    }

    void speed_reading_agrees_with_the_angle_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<double>("line_ms");
        QTest::addRow("real time") << QStringList{"--rpm", "600"} << 1.0;
        QTest::addRow("device time ten times fast")
            << QStringList{"--rpm", "600", "--time-scale", "10"} << 10.0;
        QTest::addRow("half as fast, backwards")
            << QStringList{"--rpm", "-300", "--time-scale", "0.5"} << 0.5;
        // The swing's period is 10 s of device time: two of them in two seconds.
        QTest::addRow("the swing, ten times fast") << QStringList{"--time-scale", "10"} << 10.0;
    }

    // Over any 100 lines the angle moves as far, in device time, as the speed reading says.
    void speed_reading_agrees_with_the_angle()
    {
        QFETCH(QStringList, args);
        QFETCH(double, line_ms);
        const auto rows = stream(args + QStringList{"--rate", "1000", "--count", "2000"}, 2000);
        QCOMPARE(int(rows.size()), 2000);
        QCOMPARE(double(rows.back().t_ms - rows.front().t_ms), std::floor(1999 * line_ms));
        constexpr size_t W = 100;
        double worst = 0;
        for (size_t i = 0; i + W < rows.size(); i += W) {
            const double ms = double(rows[i + W].t_ms - rows[i].t_ms);
            const double moved_rpm =
                double(position(rows[i + W]) - position(rows[i])) / double(TURN) / ms * 60000;
            double read = 0;
            for (size_t j = i; j <= i + W; ++j)
                read += rpm(rows[j]);
            read /= double(W + 1);
            // The stamps are whole milliseconds and the reading whole counts of 0.11 RPM.
            worst = std::max(worst, std::abs(moved_rpm - read) - std::abs(read) / ms - 0.2);
        }
        QVERIFY2(worst <= 0, qPrintable(QStringLiteral("%1 RPM beyond the resolution").arg(worst)));
    }

    // Each step's speed held after its first 20 ms, reached from the one before.
    void profile_steps()
    {
        const auto rows = stream(
            {"--profile", "300:0.7,-600:0.6,60:1", "--rate", "1000", "--count", "2000"}, 2000);
        QCOMPARE(int(rows.size()), 2000);
        const auto at = [&](qint64 ms) {
            return rpm(*std::find_if(rows.begin(), rows.end(),
                                     [&](const SampleFields &f) { return f.t_ms >= ms; }));
        };
        const QString what = QStringLiteral("%1 %2 %3 %4 %5")
                                 .arg(at(600))
                                 .arg(at(710))
                                 .arg(at(1200))
                                 .arg(at(1320))
                                 .arg(at(1990));
        QVERIFY2(std::abs(at(600) - 300) < 0.2, qPrintable(what));
        QVERIFY2(at(710) < 300 && at(710) > -600, qPrintable(what)); // halfway down the ramp
        QVERIFY2(std::abs(at(1200) + 600) < 0.2, qPrintable(what));
        QVERIFY2(std::abs(at(1320) - 60) < 0.2, qPrintable(what));
        QVERIFY2(std::abs(at(1990) - 60) < 0.2, qPrintable(what)); // the last held after it
        // The shaft turns as the reading says: 300 RPM over 100-600 ms, -600 over 800-1200.
        const auto moved_rpm = [&](qint64 from, qint64 to) {
            const auto row = [&](qint64 ms) {
                return *std::find_if(rows.begin(), rows.end(),
                                     [&](const SampleFields &f) { return f.t_ms >= ms; });
            };
            return double(position(row(to)) - position(row(from))) / double(TURN) /
                   double(to - from) * 60000;
        };
        QVERIFY2(std::abs(moved_rpm(100, 600) - 300) < 0.5,
                 qPrintable(QString::number(moved_rpm(100, 600))));
        QVERIFY2(std::abs(moved_rpm(800, 1200) + 600) < 0.5,
                 qPrintable(QString::number(moved_rpm(800, 1200))));
        // Across the steps, ramps and all: 300 RPM to 0.7 s, 20 ms to -600, held to 1.3 s,
        // 20 ms to 60, held: (180 - 3 - 348 - 5.4 + 40.2) RPM·s from 0.1 s to 1.99 s.
        const double turns = moved_rpm(100, 1990) * 1.89 / 60;
        QVERIFY2(std::abs(turns - -136.2 / 60) < 0.01, qPrintable(QString::number(turns)));
    }

    void angle_error_drifts_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addRow("as made") << QStringList{};
        QTest::addRow("behind a lag of 10 µs") << QStringList{"--angle-lowpass", "0.01"};
    }

    // An order's peak grows by 40″ a second from 100″: five revolutions at the start and five
    // at the end of two seconds differ by 40″ a second between their middles, at one phase.
    void angle_error_drifts()
    {
        QFETCH(QStringList, args);
        const auto rows =
            stream(QStringList{"--rpm", "600", "--rate", "5000", "--count", "10000",
                               "--angle-error", "1:100:45", "--angle-error-drift", "1:40"} +
                       args,
                   10000);
        QCOMPARE(int(rows.size()), 10000);
        constexpr size_t FIVE = 2500; // 500 lines a turn
        const std::vector<SampleFields> first(rows.begin(), rows.begin() + FIVE),
            last(rows.end() - FIVE, rows.end());
        const std::complex<double> a = order_sine(first, residual(first, FIVE), 1) *
                                       ARCSEC_PER_COUNT,
                                   b = order_sine(last, residual(last, FIVE), 1) * ARCSEC_PER_COUNT;
        const double mid_a = double(first.front().t_ms + first.back().t_ms) / 2000,
                     mid_b = double(last.front().t_ms + last.back().t_ms) / 2000;
        const QString what = QStringLiteral("%1″ at %2 s, %3″ at %4 s")
                                 .arg(std::abs(a))
                                 .arg(mid_a)
                                 .arg(std::abs(b))
                                 .arg(mid_b);
        QVERIFY2(std::abs(std::abs(a) - (100 + 40 * mid_a)) < 2, qPrintable(what));
        QVERIFY2(std::abs(std::abs(b) - std::abs(a) - 40 * (mid_b - mid_a)) < 1.5,
                 qPrintable(what));
        for (const auto &z : {a, b})
            QVERIFY2(std::abs(std::arg(z) * 180 / PI - 45) < 1, qPrintable(what));
    }

    // The same seed gives the same lines (noise and all), another seed other noise.
    void seeded()
    {
        const QStringList args = AT_REST + QStringList{"--angle-noise", "5", "--count", "2000"};
        const auto a = stream(args + QStringList{"--seed", "7"}, 2000);
        const auto b = stream(args + QStringList{"--seed", "7"}, 2000);
        const auto c = stream(args + QStringList{"--seed", "8"}, 2000);
        QCOMPARE(int(a.size()), 2000);
        QCOMPARE(int(b.size()), 2000);
        QCOMPARE(int(c.size()), 2000);
        int same = 0, same_other_seed = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            same += position(a[i]) == position(b[i]) ? 1 : 0;
            same_other_seed += position(a[i]) == position(c[i]) ? 1 : 0;
        }
        QCOMPARE(same, 2000);
        // Two draws of σ 5 counts agree about one time in 18.
        QVERIFY2(same_other_seed < 400, qPrintable(QString::number(same_other_seed)));
    }

    void bad_values_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addRow("negative noise") << QStringList{"--angle-noise", "-1"};
        QTest::addRow("order 0") << QStringList{"--angle-error", "0:10"};
        QTest::addRow("order not whole") << QStringList{"--angle-error", "1.5:10"};
        QTest::addRow("no amplitude") << QStringList{"--speed-ripple", "3"};
        QTest::addRow("empty item in a list") << QStringList{"--angle-error", "1:10,"};
        QTest::addRow("unknown glitch") << QStringList{"--glitch", "angle@1"};
        QTest::addRow("glitch without a time") << QStringList{"--glitch", "speed"};
        QTest::addRow("drop of no time") << QStringList{"--drop", "0@1"};
        QTest::addRow("drop at a negative time") << QStringList{"--drop", "5@-1"};
        QTest::addRow("a phase that is no number") << QStringList{"--angle-error", "1:10:east"};
        QTest::addRow("a fourth field") << QStringList{"--speed-ripple", "1:10:5:6"};
        QTest::addRow("drive ripple without a speed") << QStringList{"--drive-ripple", "1:0.8"};
        QTest::addRow("drive ripple at rest")
            << QStringList{"--drive-ripple", "1:0.8", "--rpm", "0"};
        QTest::addRow("drive ripple of order 0")
            << QStringList{"--drive-ripple", "0:1", "--rpm", "60"};
        QTest::addRow("turns beyond 24 bits") << QStringList{"--turns-start", "8388608"};
        QTest::addRow("turns below 24 bits") << QStringList{"--turns-start", "-8388609"};
        QTest::addRow("turns not whole") << QStringList{"--turns-start", "1.5"};
        QTest::addRow("negative time constant") << QStringList{"--angle-lowpass", "-1"};
        QTest::addRow("a profile step of no time") << QStringList{"--profile", "600:1,60:0"};
        QTest::addRow("a profile step with no time") << QStringList{"--profile", "600"};
        QTest::addRow("a profile and a speed") << QStringList{"--profile", "600:1", "--rpm", "60"};
        QTest::addRow("drift of an order not made")
            << QStringList{"--angle-error-drift", "3:1", "--angle-error", "1:10"};
    }

    // A value that does not fit ends the simulator with the usage, before any port is made.
    void bad_values()
    {
        QFETCH(QStringList, args);
        QProcess proc;
        proc.start(QStringLiteral(ENCODER_SIM_PATH), args);
        QVERIFY(proc.waitForFinished(WAIT_MS));
        QCOMPARE(proc.exitCode(), 2);
        QVERIFY(proc.readAllStandardOutput().isEmpty());
        const QByteArray err = proc.readAllStandardError();
        QVERIFY2(err.contains(args.first().toLatin1()) && err.contains("usage:"), err.constData());
    }
};

QTEST_GUILESS_MAIN(TestSimImperfections)
#include "tst_sim_imperfections.moc"
