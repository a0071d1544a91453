#include "report/orders.h"

#include "device/line_protocol.h"
#include "report/correction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>

namespace report
{

namespace
{

constexpr double PI = 3.14159265358979323846;

struct Phases {
    std::vector<double> c, s;
};

Phases phases_of(Counts angle_raw, size_t n)
{
    Phases p;
    p.c.resize(n);
    p.s.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double th = 2 * PI * double(angle_raw[i]) / double(COUNTS_PER_TURN);
        p.c[i] = std::cos(th);
        p.s[i] = std::sin(th);
    }
    return p;
}

using Coefficients = std::vector<std::complex<double>>;

// Cosine and sine coefficients of orders 1..MAX_ORDER of S series, in one pass that turns the
// phase of each order once for all of them; row(i, x) gives each series' value at row i.
template <size_t S, typename Row>
std::array<Coefficients, S> order_coefficients(size_t n, const Phases &ph, Row row)
{
    std::array<Coefficients, S> c;
    for (Coefficients &x : c)
        x.assign(MAX_ORDER + 1, {});
    n = std::min(n, ph.c.size());
    if (n == 0)
        return c;
    double re[S][MAX_ORDER + 1] = {}, im[S][MAX_ORDER + 1] = {};
    for (size_t i = 0; i < n; ++i) {
        double x[S];
        row(i, x);
        const double c1 = ph.c[i], s1 = ph.s[i];
        double ck = c1, sk = s1;
        for (int k = 1; k <= MAX_ORDER; ++k) {
            for (size_t j = 0; j < S; ++j) {
                re[j][k] += x[j] * ck;
                im[j][k] += x[j] * sk;
            }
            const double cn = ck * c1 - sk * s1;
            sk = sk * c1 + ck * s1;
            ck = cn;
        }
    }
    for (size_t j = 0; j < S; ++j)
        for (int k = 1; k <= MAX_ORDER; ++k)
            c[j][size_t(k)] = {2 * re[j][k] / double(n), 2 * im[j][k] / double(n)};
    return c;
}

std::vector<OrderAmplitude> amplitudes_of(const std::vector<std::complex<double>> &c)
{
    std::vector<OrderAmplitude> out;
    for (int k = 1; k <= MAX_ORDER; ++k) {
        // a·cos kθ + b·sin kθ is |c|·sin(kθ + φ) with φ = atan2(a, b).
        OrderAmplitude o{k, std::abs(c[size_t(k)])};
        o.phase_deg = std::atan2(c[size_t(k)].real(), c[size_t(k)].imag()) * 180.0 / PI;
        out.push_back(o);
    }
    return out;
}

double sum_of_orders(const std::vector<std::complex<double>> &c, double c1, double s1)
{
    double sum = 0, ck = c1, sk = s1;
    for (int k = 1; k <= MAX_ORDER; ++k) {
        sum += c[size_t(k)].real() * ck + c[size_t(k)].imag() * sk;
        const double cn = ck * c1 - sk * s1;
        sk = sk * c1 + ck * s1;
        ck = cn;
    }
    return sum;
}

// Legendre's polynomials of degrees 1..DRIFT_DEGREE at u in [-1, 1]: a drift's columns that
// stay apart numerically, where powers of u would nearly coincide.
void legendre(double u, double *p)
{
    double before = 1, last = u;
    p[0] = u;
    for (int d = 2; d <= DRIFT_DEGREE; ++d) {
        const double next = (double(2 * d - 1) * u * last - double(d - 1) * before) / double(d);
        p[d - 1] = next;
        before = last;
        last = next;
    }
}

// A series less a drift (the first `degree` polynomials) and its orders, fitted together by
// least squares. Over a few revolutions a drift fitted alone would take part of each order
// (a sine is not orthogonal to a ramp); the orders being orthogonal to each other and to a
// constant over whole revolutions, the joint fit needs only sums: the drift's coefficients
// solve the normal equations of the polynomials with their orders taken out, and the
// series' orders are its own less the drift's.
struct DriftSums {
    double pp[DRIFT_DEGREE][DRIFT_DEGREE] = {}; // of the polynomials less their means
    std::array<Coefficients, DRIFT_DEGREE> coef;
    double n = 0;
};

struct DriftFit {
    double beta[DRIFT_DEGREE] = {};
    Coefficients coef; // of the series less its drift
};

DriftFit drift_and_orders(const DriftSums &d, int degree, const double *py, const Coefficients &yc)
{
    // The normal equations, solved by elimination with partial pivoting.
    double a[DRIFT_DEGREE][DRIFT_DEGREE + 1] = {};
    for (int i = 0; i < degree; ++i) {
        for (int j = 0; j < degree; ++j) {
            double g = d.pp[i][j];
            for (int k = 1; k <= MAX_ORDER; ++k)
                g -= d.n / 2 *
                     (d.coef[size_t(i)][size_t(k)].real() * d.coef[size_t(j)][size_t(k)].real() +
                      d.coef[size_t(i)][size_t(k)].imag() * d.coef[size_t(j)][size_t(k)].imag());
            a[i][j] = g;
        }
        double r = py[i];
        for (int k = 1; k <= MAX_ORDER; ++k)
            r -= d.n / 2 *
                 (d.coef[size_t(i)][size_t(k)].real() * yc[size_t(k)].real() +
                  d.coef[size_t(i)][size_t(k)].imag() * yc[size_t(k)].imag());
        a[i][degree] = r;
    }
    // A pivot this small against the largest sum is a column the rows cannot tell apart from
    // the others (fewer rows than columns): its coefficient stays 0.
    double scale = 0;
    for (int i = 0; i < degree; ++i)
        scale = std::max(scale, std::abs(a[i][i]));
    const double tiny = 1e-12 * scale;
    for (int c = 0; c < degree; ++c) {
        int piv = c;
        for (int r = c + 1; r < degree; ++r)
            if (std::abs(a[r][c]) > std::abs(a[piv][c]))
                piv = r;
        for (int k = 0; k <= degree; ++k)
            std::swap(a[c][k], a[piv][k]);
        if (std::abs(a[c][c]) <= tiny)
            continue;
        for (int r = c + 1; r < degree; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k <= degree; ++k)
                a[r][k] -= f * a[c][k];
        }
    }
    DriftFit out;
    for (int c = degree - 1; c >= 0; --c) {
        double s = a[c][degree];
        for (int k = c + 1; k < degree; ++k)
            s -= a[c][k] * out.beta[k];
        out.beta[c] = std::abs(a[c][c]) > tiny ? s / a[c][c] : 0;
    }
    out.coef = yc;
    for (int j = 0; j < degree; ++j)
        for (int k = 1; k <= MAX_ORDER; ++k)
            out.coef[size_t(k)] -= out.beta[j] * d.coef[size_t(j)][size_t(k)];
    return out;
}

} // namespace

std::vector<OrderAmplitude> order_amplitudes(Span<double> values, Counts angle_raw)
{
    const size_t n = std::min(values.size, angle_raw.size);
    double mean = 0;
    for (size_t i = 0; i < n; ++i)
        mean += values[i];
    mean /= double(std::max<size_t>(n, 1));
    return amplitudes_of(order_coefficients<1>(
        n, phases_of(angle_raw, n), [&](size_t i, double *x) { x[0] = values[i] - mean; })[0]);
}

WholeRevolutions whole_revolutions(Counts position, int max_revolutions)
{
    WholeRevolutions w;
    if (position.empty())
        return w;
    const qint64 p0 = position[0];
    for (size_t i = 0; i < position.size && w.revolutions < max_revolutions; ++i) {
        while (w.revolutions < max_revolutions &&
               std::abs(position[i] - p0) >= qint64(w.revolutions + 1) * COUNTS_PER_TURN) {
            ++w.revolutions;
            w.rows = i;
        }
    }
    return w;
}

void SpeedRows::clear()
{
    index.clear();
    position.clear();
    angle.clear();
    speed.clear();
}

ConstantSpeed constant_speed_figures(const SpeedRows &rows)
{
    ConstantSpeed out;
    const WholeRevolutions w = whole_revolutions(rows.position, ANALYSED_REVOLUTIONS);
    const size_t n = w.revolutions > 0 ? w.rows : rows.position.size();
    out.revolutions = w.revolutions;
    out.samples = qint64(n);
    if (n == 0)
        return out;

    // Sample time scaled to [-1, 1] over the rows; the angle from the first row's; the speed.
    const double i0 = double(rows.index[0]);
    const double half = std::max(1.0, double(rows.index[n - 1] - rows.index[0]) / 2);
    const auto poly = [&](size_t i, double *p) {
        legendre((double(rows.index[i]) - i0) / half - 1, p);
    };
    const auto angle_of = [&](size_t i) {
        return double(rows.position[i] - rows.position[0]) * ARCSEC_PER_COUNT;
    };
    double pm[DRIFT_DEGREE] = {}, ym = 0, rm = 0;
    for (size_t i = 0; i < n; ++i) {
        double p[DRIFT_DEGREE];
        poly(i, p);
        for (int j = 0; j < DRIFT_DEGREE; ++j)
            pm[j] += p[j];
        ym += angle_of(i);
        rm += rpm_of(rows.speed[i]);
    }
    for (double &m : pm)
        m /= double(n);
    ym /= double(n);
    rm /= double(n);

    // The orders of the polynomials, the angle and the speed, each less its mean, with the
    // polynomials' sums against each other and against the two series.
    constexpr size_t S = DRIFT_DEGREE + 2;
    DriftSums d;
    d.n = double(n);
    double py[DRIFT_DEGREE] = {}, pr[DRIFT_DEGREE] = {}, var = 0;
    const Counts angle(rows.angle.data(), n);
    const Phases ph = phases_of(angle, n);
    const auto coefs = order_coefficients<S>(n, ph, [&](size_t i, double *x) {
        poly(i, x);
        for (int j = 0; j < DRIFT_DEGREE; ++j)
            x[j] -= pm[j];
        const double y = angle_of(i) - ym, r = rpm_of(rows.speed[i]) - rm;
        x[DRIFT_DEGREE] = y;
        x[DRIFT_DEGREE + 1] = r;
        for (int j = 0; j < DRIFT_DEGREE; ++j) {
            for (int k = 0; k <= j; ++k)
                d.pp[j][k] += x[j] * x[k];
            py[j] += x[j] * y;
            pr[j] += x[j] * r;
        }
        var += r * r;
    });
    for (int j = 0; j < DRIFT_DEGREE; ++j) {
        for (int k = 0; k < j; ++k)
            d.pp[k][j] = d.pp[j][k];
        d.coef[size_t(j)] = coefs[size_t(j)];
    }
    out.rpm_mean = rm;
    out.rpm_sigma = std::sqrt(var / double(n));

    const DriftFit e = drift_and_orders(d, DRIFT_DEGREE, py, coefs[DRIFT_DEGREE]);
    const auto error_at = [&](size_t i) {
        double p[DRIFT_DEGREE];
        poly(i, p);
        double v = angle_of(i) - ym;
        for (int j = 0; j < DRIFT_DEGREE; ++j)
            v -= e.beta[j] * (p[j] - pm[j]);
        return v;
    };
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    TurnBins curve;
    for (size_t i = 0; i < n; ++i) {
        const double v = error_at(i);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        curve.add(rows.angle[i], v);
    }
    out.angle_error_pp_arcsec = hi - lo;
    out.error_curve = curve.result();
    if (w.revolutions == 0)
        return out; // no whole revolution: no orders to speak of
    out.speed_orders =
        amplitudes_of(drift_and_orders(d, DRIFT_DEGREE - 1, pr, coefs[DRIFT_DEGREE + 1]).coef);
    const auto &coef = e.coef;
    out.angle_error_orders = amplitudes_of(coef);

    const size_t stride = std::max<size_t>(1, (n + ERROR_SERIES_POINTS - 1) / ERROR_SERIES_POINTS);
    for (size_t i = 0; i < n; i += stride) {
        out.error_angle_deg.push_back(double(rows.angle[i]) * 360.0 / double(COUNTS_PER_TURN));
        out.error_arcsec.push_back(error_at(i));
        out.error_fit_arcsec.push_back(sum_of_orders(coef, ph.c[i], ph.s[i]));
    }
    return out;
}

void ConstantAccumulator::reset()
{
    m_n = 0;
    m_sum = m_sum2 = 0;
    m_full = false;
    m_rows.clear();
}

void ConstantAccumulator::add(qint64 index, qint64 position, qint64 angle, qint64 speed)
{
    if (m_n == 0)
        m_ref = speed;
    ++m_n;
    const double d = double(speed - m_ref);
    m_sum += d;
    m_sum2 += d * d;
    if (m_full)
        return;
    m_rows.index.push_back(index);
    m_rows.position.push_back(position);
    m_rows.angle.push_back(angle);
    m_rows.speed.push_back(speed);
    if (m_rows.index.size() >= ANALYSED_ROWS_MAX ||
        std::abs(position - m_rows.position.front()) >=
            qint64(ANALYSED_REVOLUTIONS) * COUNTS_PER_TURN)
        m_full = true;
}

double ConstantAccumulator::mean_rpm() const
{
    return m_n > 0 ? rpm_of(m_ref) + m_sum / double(m_n) * RPM_STEP : 0;
}

ConstantSpeed ConstantAccumulator::result() const
{
    ConstantSpeed out = constant_speed_figures(m_rows);
    if (m_n > 0) {
        const double mean_d = m_sum / double(m_n);
        out.rpm_mean = rpm_of(m_ref) + mean_d * RPM_STEP;
        out.rpm_sigma = std::sqrt(std::max(0.0, m_sum2 / double(m_n) - mean_d * mean_d)) * RPM_STEP;
        out.samples = m_n;
    }
    return out;
}

} // namespace report
