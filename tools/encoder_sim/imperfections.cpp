/*
 * Reads the imperfection options into an Imperfections and then bends the lines of a simulated
 * encoder by them. Option values are appended or stored one at a time, and apply_error_drift()
 * joins drifts to their orders once all are in, before an encoder is built, because the lag copies
 * the error list. The encoder keeps a reference to the Imperfections, which must outlive it with
 * its glitch and drop lists unchanged. Each sample moves the lag, then the glitch and drop states,
 * and last builds the position and speed, unless the line is lost.
 */
#include "tools/encoder_sim/imperfections.h"

#include "tools/encoder_sim/rotor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sim
{

namespace
{

constexpr int64_t ANGLE_COUNTS = 1 << 20;
// A turn is 360 · 3600 = 1296000 arcseconds, so a count is about 1.236 of them and a peak of 10
// arcseconds is about 8.09 counts.
constexpr double ARCSEC_PER_COUNT = 1296000.0 / double(ANGLE_COUNTS);
constexpr int MAX_ORDER = 1000;
constexpr double PI = 3.14159265358979323846;

bool parse_number(const std::string &text, double &out)
{
    // strtod() on an empty text stops at the terminating zero, which the test below would take for
    // a fully read 0.
    if (text.empty())
        return false;
    char *end = nullptr;
    // strtod() sets errno on a range error but does not clear it on success, so an old value would
    // refuse a good number.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The errno test catches overflow such as 1e999; "inf" and "nan" are read without an error and
    // need isfinite().
    if (errno != 0 || *end != '\0' || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// "WHAT@SECONDS": WHAT and the device time in whole milliseconds.
bool split_at(const std::string &text, std::string &what, int64_t &at_ms)
{
    const size_t at = text.find('@');
    double s = 0;
    if (at == std::string::npos || !parse_number(text.substr(at + 1), s) || s < 0)
        return false;
    what = text.substr(0, at);
    // Rounded, not cut off: 0.0126 s becomes 13 ms.
    at_ms = std::llround(s * 1000);
    return true;
}

// The remainder in 0 to b − 1 for a positive b. C++'s % takes the sign of a, so a shaft at −1
// count would give −1 instead of 1048575.
int64_t floor_mod(int64_t a, int64_t b)
{
    const int64_t m = a % b;
    return m < 0 ? m + b : m;
}

} // namespace

bool parse_harmonics(const std::string &text, std::vector<Harmonic> &out, bool signed_peaks)
{
    // Items gather here first, so that a bad third item does not leave the first two in `out`.
    std::vector<Harmonic> read;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::string item =
            text.substr(from, comma == std::string::npos ? comma : comma - from);
        const size_t colon = item.find(':');
        // Without a first colon, npos + 1 would wrap to 0 and search the item from its start.
        const size_t colon2 = colon == std::string::npos ? colon : item.find(':', colon + 1);
        double order = 0, peak = 0, phase_deg = 0;
        // The colon test must come first, as the later substr() calls rely on it. "5:20:90" gives
        // order 5, peak 20 and a phase of π/2; a trailing comma leaves an item without a colon and
        // fails the whole list.
        if (colon == std::string::npos || !parse_number(item.substr(0, colon), order) ||
            !parse_number(
                item.substr(colon + 1, colon2 == std::string::npos ? colon2 : colon2 - colon - 1),
                peak) ||
            (colon2 != std::string::npos && !parse_number(item.substr(colon2 + 1), phase_deg)) ||
            order < 1 || order > MAX_ORDER || order != std::floor(order) ||
            (peak < 0 && !signed_peaks))
            return false;
        read.push_back({int(order), peak, phase_deg * PI / 180});
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    out.insert(out.end(), read.begin(), read.end());
    return true;
}

// Keep these names in step with the branches of parse_imperfection(), which reads a name it has no
// branch for as --drop.
bool is_imperfection_option(const std::string &name)
{
    return name == "--angle-noise" || name == "--angle-error" || name == "--speed-ripple" ||
           name == "--glitch" || name == "--drop" || name == "--angle-lowpass" ||
           name == "--angle-error-drift";
}

// The rate is set, not added, so the later of two drifts of one order wins. An order listed twice
// in angle_error gets the rate on its first entry, which changes the summed sine just as much. A
// failure leaves the drifts before it applied. With a peak of 20 and a drift of −2, the peak is 0
// after 10 s.
bool apply_error_drift(Imperfections &imp, int *order)
{
    for (const Harmonic &d : imp.angle_error_drift) {
        auto it = std::find_if(imp.angle_error.begin(), imp.angle_error.end(),
                               [&](const Harmonic &h) { return h.order == d.order; });
        if (it == imp.angle_error.end()) {
            *order = d.order;
            return false;
        }
        it->peak_per_s = d.peak;
    }
    return true;
}

// Each branch sets `why` before it tests the value, so it holds text after a success too and
// counts only on false. The texts end in "for" because the caller prints the option's name after
// them. A refused value leaves `imp` as it was.
bool parse_imperfection(const std::string &name, const std::string &value, Imperfections &imp,
                        std::string &why)
{
    if (name == "--angle-noise") {
        double v = 0;
        why = "expected counts (0 or more) for";
        if (!parse_number(value, v) || v < 0)
            return false;
        imp.angle_noise_counts = v;
        return true;
    }
    if (name == "--angle-lowpass") {
        double v = 0;
        why = "expected a time constant in ms (0 or more) for";
        if (!parse_number(value, v) || v < 0)
            return false;
        imp.angle_lowpass_ms = v;
        return true;
    }
    if (name == "--angle-error-drift") {
        why = "expected ORDER:ARCSEC_PER_S[,ORDER:ARCSEC_PER_S...] for";
        return parse_harmonics(value, imp.angle_error_drift, true);
    }
    if (name == "--angle-error" || name == "--speed-ripple") {
        why = name == "--angle-error" ? "expected ORDER:ARCSEC[:DEG][,ORDER:ARCSEC[:DEG]...] for"
                                      : "expected ORDER:RPM[:DEG][,ORDER:RPM[:DEG]...] for";
        return parse_harmonics(value, name == "--angle-error" ? imp.angle_error : imp.speed_ripple);
    }
    std::string what;
    int64_t at_ms = 0;
    if (name == "--glitch") {
        why = "expected turns@SEC, position@SEC or speed@SEC for";
        if (!split_at(value, what, at_ms))
            return false;
        if (what == "turns")
            imp.glitches.push_back({GlitchKind::Turns, at_ms});
        else if (what == "position")
            imp.glitches.push_back({GlitchKind::Position, at_ms});
        else if (what == "speed")
            imp.glitches.push_back({GlitchKind::Speed, at_ms});
        else
            return false;
        return true;
    }
    why = "expected MS@SEC (MS at least 1) for";
    double ms = 0;
    if (!split_at(value, what, at_ms) || !parse_number(what, ms) || std::llround(ms) < 1)
        return false;
    imp.drops.push_back({at_ms, std::llround(ms)});
    return true;
}

ImperfectEncoder::ImperfectEncoder(const Imperfections &imp, uint64_t seed)
    : m_imp(imp), m_rng(seed), m_glitch_state(imp.glitches.size(), State::Pending),
      m_drop_state(imp.drops.size(), State::Pending)
{
    if (imp.angle_lowpass_ms > 0) {
        // A copy, since sample() reads the original list in arcseconds when there is no lag; Lag
        // wants counts and seconds.
        std::vector<Harmonic> error = imp.angle_error;
        for (Harmonic &h : error) {
            h.peak /= ARCSEC_PER_COUNT;
            h.peak_per_s /= ARCSEC_PER_COUNT;
        }
        m_lag.emplace(imp.angle_lowpass_ms / 1000, error);
    }
}

namespace
{

// The phase of an order at a shaft travel, taken from the angle in the turn so that a long
// run's travel loses nothing of it.
double order_phase(const Harmonic &h, double travel)
{
    // Orders are whole, so leaving out whole turns shifts the phase by a multiple of 2π and the
    // sine stays the same.
    return h.order * 2 * PI * std::fmod(travel, double(ANGLE_COUNTS)) / double(ANGLE_COUNTS) +
           h.phase_rad;
}

// After this many time constants what came before is below a part in 10^17.
constexpr double LAG_MEMORY = 40;

} // namespace

// For an input x(t) the lag y follows tau·y' = x − y. Over a step of h at a constant speed the
// travel is the ramp x0 + s·t, whose answer is x1 − s·tau + (y0 − x0 + s·tau)·e^(−h/tau); an
// order is the phasor A·e^(i·(ψ0 + Ω·t)), whose answer is p(t) = A·e^(iψ(t))/(1 + iΩ·tau) plus
// (z0 − p(0))·e^(−h/tau).
void ImperfectEncoder::Lag::step(double t_s, double travel, double counts_per_s)
{
    const double h = t_s - m_t;
    // A repeated or earlier time leaves the lag as it is, and h is above 0 wherever it divides
    // below.
    if (m_started && h <= 0)
        return;
    const bool settle = !m_started || h > LAG_MEMORY * m_tau;
    // The speed comes from the travel covered, so that the ramp ends exactly at `travel`; a
    // settling lag has no usable earlier point and takes the caller's speed.
    const double s = settle ? counts_per_s : (travel - m_in) / h;
    const double e = settle ? 0 : std::exp(-h / m_tau);
    // The right side needs the old m_travel and m_in. Once settled, the output trails by s·tau:
    // 1000 counts at 1000000 counts/s and 1 ms.
    m_travel = travel - s * m_tau + (settle ? 0 : (m_travel - m_in + s * m_tau) * e);
    const double omega = 2 * PI * s / double(ANGLE_COUNTS); // the shaft's rad/s
    for (size_t i = 0; i < m_error.size(); ++i) {
        const Harmonic &a = m_error[i];
        // At order 10, 100 rad/s and 1 ms the imaginary part is 1, so the peak drops to 0.707 of
        // itself and trails by 45°.
        const std::complex<double> gain(1, a.order * omega * m_tau);
        const std::complex<double> now =
            std::polar(1.0, order_phase(a, travel)) * a.peak_at(t_s) / gain;
        if (settle) {
            m_state[i] = now;
        } else {
            const std::complex<double> before =
                std::polar(1.0, order_phase(a, m_in)) * a.peak_at(m_t) / gain;
            m_state[i] = now + (m_state[i] - before) * e;
        }
    }
    // Saved last, because the steps above read the previous time and travel.
    m_t = t_s;
    m_in = travel;
    m_started = true;
}

double ImperfectEncoder::Lag::error() const
{
    double sum = 0;
    for (const std::complex<double> &z : m_state)
        sum += z.imag();
    return sum;
}

std::optional<SampleFields> ImperfectEncoder::sample(int64_t t_ms, double t_s, double travel,
                                                     double zero, double rpm)
{
    // Taken before `zero` comes off, so a reset does not shift the error or ripple along the
    // shaft.
    const int64_t shaft = int64_t(std::floor(travel));
    if (!m_imp.any())
        return rotor_fields(t_ms, int64_t(std::floor(travel - zero)), rpm);

    // The lag runs on whether or not the line is sent.
    if (m_lag)
        m_lag->step(t_s, travel, rpm * double(ANGLE_COUNTS) / 60);

    // A restart sends the clock back: a drop under way ends there.
    const bool clock_back = t_ms < m_last_ms;
    m_last_ms = t_ms;

    // A glitch due while its line is lost is lost with it.
    int64_t glitch_counts = 0;
    int64_t glitch_turns = 0;
    double glitch_rpm = 0;
    for (size_t i = 0; i < m_glitch_state.size(); ++i) {
        const Glitch &g = m_imp.glitches[i];
        if (m_glitch_state[i] != State::Pending || t_ms < g.at_ms)
            continue;
        // Marked done even if a drop swallows this line, and a restart does not arm it again.
        // Glitches due on the same line add up.
        m_glitch_state[i] = State::Done;
        if (g.kind == GlitchKind::Turns)
            glitch_turns += GLITCH_TURNS;
        else if (g.kind == GlitchKind::Position)
            glitch_counts += GLITCH_POSITION_COUNTS;
        else
            glitch_rpm += GLITCH_SPEED_RPM;
    }

    bool lost = false;
    for (size_t i = 0; i < m_drop_state.size(); ++i) {
        const Drop &d = m_imp.drops[i];
        State &state = m_drop_state[i];
        // Ending is tested before starting. A drop still pending at a restart stays pending; one
        // whose whole span falls between two lines goes straight to done and loses nothing.
        if (state == State::Active && (clock_back || t_ms >= d.at_ms + d.ms))
            state = State::Done;
        if (state == State::Pending && t_ms >= d.at_ms)
            state = t_ms < d.at_ms + d.ms ? State::Active : State::Done;
        lost = lost || state == State::Active;
    }
    if (lost)
        return std::nullopt;

    double angle_counts = 0;
    double speed_rpm = 0;
    const double turn = 2 * PI * double(floor_mod(shaft, ANGLE_COUNTS)) / double(ANGLE_COUNTS);
    if (m_lag) {
        angle_counts = m_lag->error();
    } else {
        for (const Harmonic &h : m_imp.angle_error)
            angle_counts +=
                h.peak_at(t_s) / ARCSEC_PER_COUNT * std::sin(h.order * turn + h.phase_rad);
    }
    for (const Harmonic &h : m_imp.speed_ripple)
        speed_rpm += h.peak * std::sin(h.order * turn + h.phase_rad);
    // The distribution is standard normal, scaled here by sigma. Lost lines have returned by now
    // and draw no random number.
    if (m_imp.angle_noise_counts > 0)
        angle_counts += m_imp.angle_noise_counts * m_noise(m_rng);

    // Added before the position is split, so that the turns follow every wrap it causes.
    const double seen = m_lag ? m_lag->travel() : travel;
    // floor() keeps negative travel in the right count: −0.3 becomes −1, where a cast would give
    // 0.
    SampleFields f = rotor_fields(
        t_ms, int64_t(std::floor(seen - zero)) + std::llround(angle_counts) + glitch_counts,
        rpm + speed_rpm + glitch_rpm);
    // Added after the split, so the counter jumps while the angle stays put.
    f.turns += glitch_turns;
    return f;
}

} // namespace sim
