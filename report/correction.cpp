#include "report/correction.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace report
{

namespace
{

constexpr double PI = 3.14159265358979323846;

// Adds an order's value at theta_i = (i + 1/2) · 2π / out.size() to each out[i], turning its
// phase by a rotation from one angle to the next instead of a sine at each.
void add_order(const OrderAmplitude &o, std::vector<double> &out)
{
    const double step = double(o.order) * 2 * PI / double(out.size());
    const double phase = o.phase_deg * PI / 180.0;
    double s = std::sin(step / 2 + phase), c = std::cos(step / 2 + phase);
    const double sd = std::sin(step), cd = std::cos(step);
    for (double &v : out) {
        v += o.amplitude * s;
        const double sn = s * cd + c * sd;
        c = c * cd - s * sd;
        s = sn;
    }
}

double pp_of(const std::vector<double> &v)
{
    if (v.empty())
        return 0;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
}

constexpr int FINER = 16;

} // namespace

TurnBins::TurnBins() : m_n(TURN_BINS, 0), m_mean(TURN_BINS, 0), m_m2(TURN_BINS, 0) {}

int turn_bin(qint64 angle_raw)
{
    const qint64 a = ((angle_raw % COUNTS_PER_TURN) + COUNTS_PER_TURN) % COUNTS_PER_TURN;
    return int(a * TURN_BINS / COUNTS_PER_TURN);
}

void TurnBins::add(qint64 angle_raw, double value)
{
    const size_t b = size_t(turn_bin(angle_raw));
    const double n = double(++m_n[b]);
    const double d = value - m_mean[b];
    m_mean[b] += d / n;
    m_m2[b] += d * (value - m_mean[b]);
}

TurnCurve TurnBins::result() const
{
    TurnCurve c;
    c.samples = m_n;
    c.mean.resize(TURN_BINS);
    c.sigma.resize(TURN_BINS);
    for (size_t b = 0; b < size_t(TURN_BINS); ++b) {
        const bool any = m_n[b] > 0;
        c.mean[b] = any ? m_mean[b] : std::numeric_limits<double>::quiet_NaN();
        c.sigma[b] = m_n[b] > 1 ? std::sqrt(m_m2[b] / double(m_n[b] - 1))
                                : std::numeric_limits<double>::quiet_NaN();
    }
    return c;
}

Repeatability repeatability(const TurnCurve &curve)
{
    Repeatability out;
    double sum2 = 0;
    for (size_t b = 0; b < curve.samples.size(); ++b) {
        if (curve.samples[b] < REPEATABILITY_MIN_SAMPLES || !std::isfinite(curve.sigma[b]))
            continue;
        const double two = 2 * curve.sigma[b];
        sum2 += two * two;
        ++out.bins;
        if (out.worst_bin < 0 || two > out.max_2sigma_arcsec) {
            out.max_2sigma_arcsec = two;
            out.worst_bin = int(b);
        }
    }
    if (out.bins > 0)
        out.rms_2sigma_arcsec = std::sqrt(sum2 / out.bins);
    return out;
}

double order_value(const OrderAmplitude &o, double theta)
{
    return o.amplitude * std::sin(double(o.order) * theta + o.phase_deg * PI / 180.0);
}

double orders_pp(const std::vector<OrderAmplitude> &orders, int points)
{
    if (orders.empty() || points <= 0)
        return 0;
    std::vector<double> sum(size_t(points), 0.0);
    for (const OrderAmplitude &o : orders)
        add_order(o, sum);
    return pp_of(sum);
}

double systematic_pp(const ConstantSpeed &c)
{
    if (c.systematic_pp_arcsec > 0 || std::isnan(c.systematic_pp_arcsec))
        return c.systematic_pp_arcsec;
    std::vector<OrderAmplitude> detected;
    for (const OrderAmplitude &o : c.angle_error_orders)
        if (o.detected)
            detected.push_back(o);
    return orders_pp(detected);
}

Correction correction_table(const ConstantSpeed &c, size_t segment)
{
    Correction out;
    out.segment = segment;
    out.arcsec.assign(TURN_BINS, 0.0);
    // The systematic error is the detected orders' sum: an order below its threshold is
    // noise's as far as the capture can tell, and is neither corrected nor counted.
    std::vector<double> error(size_t(TURN_BINS * FINER), 0.0);
    double uncertain = 0;
    for (const OrderAmplitude &o : c.angle_error_orders) {
        if (!o.detected)
            continue;
        add_order(o, error);
        out.orders.push_back(o.order);
        OrderAmplitude less = o;
        less.amplitude = -o.amplitude;
        add_order(less, out.arcsec);
        uncertain += 2 * o.uncertainty;
    }
    if (out.orders.empty())
        return out;
    out.systematic_pp_arcsec = pp_of(error);
    for (size_t i = 0; i < error.size(); ++i)
        error[i] += out.arcsec[i / FINER];
    // What the table leaves: the step of a bin, and each corrected order wrong by as much as
    // its uncertainty (k = 2), at worst all at once.
    out.predicted_pp_arcsec = pp_of(error) + uncertain;
    return out;
}

std::vector<Correction> correction_tables(const Report &r)
{
    std::vector<Correction> out;
    for (size_t i = 0; i < r.constant_speed.size(); ++i)
        if (!r.constant_speed[i].angle_error_orders.empty())
            out.push_back(correction_table(r.constant_speed[i], i));
    return out;
}

} // namespace report
