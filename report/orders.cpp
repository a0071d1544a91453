#include "report/orders.h"

#include "device/line_protocol.h"
#include "report/correction.h"
#include "report/segments.h"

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
constexpr double ARCSEC_PER_RADIAN = 648000.0 / PI;
constexpr double RAD_PER_COUNT = 2 * PI / double(COUNTS_PER_TURN);

using Complex = std::complex<double>;
using Coefficients = std::vector<Complex>;

// std::complex's product checks for infinities through a library call; these values are finite.
inline Complex mul(Complex a, Complex b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

constexpr size_t TRANSFORM_MAX = size_t(1) << 14;

// x[k] <- Σ_b x[b] e^{2πi k b / N} for a power of two N up to TRANSFORM_MAX.
void transform(std::vector<Complex> &values)
{
    const size_t n = values.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(values[i], values[j]);
    }
    // Each stage's turns side by side, so that a stage reads them in order: entries
    // len/2 .. len-1 hold e^{2πi j/len}, as real and imaginary parts.
    static const std::vector<double> turns = [] {
        std::vector<double> t(2 * TRANSFORM_MAX);
        for (size_t len = 2; len <= TRANSFORM_MAX; len <<= 1)
            for (size_t j = 0; j < len / 2; ++j) {
                t[2 * (len / 2 + j)] = std::cos(2 * PI * double(j) / double(len));
                t[2 * (len / 2 + j) + 1] = std::sin(2 * PI * double(j) / double(len));
            }
        return t;
    }();
    double *x = reinterpret_cast<double *>(values.data());
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2;
        const double *w = &turns[2 * half];
        for (size_t i = 0; i < n; i += len) {
            double *a = x + 2 * i, *b = x + 2 * (i + half);
            for (size_t j = 0; j < half; ++j) {
                const double wr = w[2 * j], wi = w[2 * j + 1];
                const double br = b[2 * j], bi = b[2 * j + 1];
                const double vr = br * wr - bi * wi, vi = br * wi + bi * wr;
                const double ar = a[2 * j], ai = a[2 * j + 1];
                a[2 * j] = ar + vr;
                a[2 * j + 1] = ai + vi;
                b[2 * j] = ar - vr;
                b[2 * j + 1] = ai - vi;
            }
        }
    }
}

constexpr size_t GRID = size_t(1) << ORDER_GRID_BITS;
constexpr int BIN_SHIFT = 20 - ORDER_GRID_BITS;
constexpr qint64 BIN_MASK = (qint64(1) << BIN_SHIFT) - 1;
constexpr double BIN_CENTRE = double(BIN_MASK) / 2;

// Series summed by bins of the angle, with their first two moments about each bin's centre,
// so that Σ x e^{ikθ} over the rows costs a few additions a row whatever the number of orders:
// e^{ik(φ + εd)} = e^{ikφ} (1 + ikεd − (kεd)²/2 + ...) for a row d counts from its bin's
// centre φ.
class AngleGrid
{
public:
    explicit AngleGrid(size_t series) : m_series(series), m_sums(GRID * series * 3, 0.0) {}

    void add(qint64 angle, const double *x)
    {
        const qint64 a = angle & (COUNTS_PER_TURN - 1);
        const double d = double(a & BIN_MASK) - BIN_CENTRE, d2 = d * d;
        double *p = m_sums.data() + size_t(a >> BIN_SHIFT) * m_series * 3;
        for (size_t s = 0; s < m_series; ++s, p += 3) {
            p[0] += x[s];
            p[1] += x[s] * d;
            p[2] += x[s] * d2;
        }
    }

    // Σ x_s e^{ikθ} over the rows added for every series s, k = 0..kmax[s] (at most
    // GRID / 2).
    std::vector<Coefficients> sums(const std::vector<int> &kmax) const
    {
        // The 3 moments of each series are real: two of them go through one transform.
        const size_t reals = 3 * m_series;
        std::vector<std::vector<Complex>> moment(reals);
        for (size_t q = 0; q < reals; q += 2) {
            std::vector<Complex> g(GRID);
            for (size_t b = 0; b < GRID; ++b) {
                const double *p = m_sums.data() + b * reals;
                g[b] = {p[q], q + 1 < reals ? p[q + 1] : 0.0};
            }
            transform(g);
            std::vector<Complex> &first = moment[q];
            first.resize(GRID / 2 + 1);
            std::vector<Complex> *second = q + 1 < reals ? &moment[q + 1] : nullptr;
            if (second)
                second->resize(GRID / 2 + 1);
            for (size_t k = 0; k <= GRID / 2; ++k) {
                const Complex x = g[k], y = std::conj(g[(GRID - k) % GRID]);
                first[k] = (x + y) / 2.0;
                if (second)
                    (*second)[k] = {(x - y).imag() / 2, -(x - y).real() / 2};
            }
        }
        std::vector<Coefficients> out(m_series);
        for (size_t s = 0; s < m_series; ++s) {
            out[s].resize(size_t(kmax[s]) + 1);
            for (int k = 0; k <= kmax[s]; ++k) {
                const size_t ks = size_t(k);
                const double e = double(k) * RAD_PER_COUNT;
                const Complex t = moment[3 * s][ks] + mul(Complex(0, e), moment[3 * s + 1][ks]) -
                                  (e * e / 2) * moment[3 * s + 2][ks];
                out[s][ks] = mul(std::polar(1.0, e * BIN_CENTRE), t);
            }
        }
        return out;
    }

private:
    size_t m_series;
    std::vector<double> m_sums; // by bin, series, moment
};

// Four running sums, so that a long dot product is not one chain of dependent additions.
double dot(const double *a, const double *b, size_t n)
{
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i)
        s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

// The normal equations' matrix factored as L Lᵀ, with L⁻¹ for the covariances. A column the
// others nearly span (its pivot a tiny share of its own sum of squares) is left out: its
// coefficient is 0. Any leading block of columns is solved by the leading block of L.
class Cholesky
{
public:
    Cholesky(const std::vector<double> &g, size_t p)
        : m_p(p), m_l(p * p, 0.0), m_inv(p * p, 0.0), m_dropped(p, 0)
    {
        for (size_t i = 0; i < p; ++i) {
            double *li = &m_l[i * p];
            for (size_t j = 0; j < i; ++j) {
                if (m_dropped[j])
                    continue;
                li[j] = (g[i * p + j] - dot(li, &m_l[j * p], j)) / m_l[j * p + j];
            }
            const double d = g[i * p + i] - dot(li, li, i);
            if (!(d > 1e-10 * g[i * p + i])) {
                m_dropped[i] = 1;
                std::fill(li, li + i, 0.0);
                li[i] = 1;
            } else {
                li[i] = std::sqrt(d);
            }
        }
        // Row j of m_inv holds column j of L⁻¹ (entries j..p-1).
        for (size_t j = 0; j < p; ++j) {
            double *x = &m_inv[j * p];
            if (m_dropped[j])
                continue;
            x[j] = 1 / m_l[j * p + j];
            for (size_t i = j + 1; i < p; ++i)
                if (!m_dropped[i])
                    x[i] = -dot(&m_l[i * p + j], x + j, i - j) / m_l[i * p + i];
        }
    }

    // The coefficients of the first m columns for the right-hand side b (its first m entries).
    std::vector<double> solve(const std::vector<double> &b, size_t m) const
    {
        std::vector<double> z(m, 0.0);
        for (size_t i = 0; i < m; ++i)
            if (!m_dropped[i])
                z[i] = (b[i] - dot(&m_l[i * m_p], z.data(), i)) / m_l[i * m_p + i];
        for (size_t i = m; i-- > 0;) {
            if (m_dropped[i]) {
                z[i] = 0;
                continue;
            }
            double s = z[i];
            for (size_t k = i + 1; k < m; ++k)
                s -= m_l[k * m_p + i] * z[k];
            z[i] = s / m_l[i * m_p + i];
        }
        return z;
    }

    // Entry (a, b) of the inverse of the first m columns' matrix.
    double inverse(size_t a, size_t b, size_t m) const
    {
        const size_t from = std::max(a, b);
        return from < m ? dot(&m_inv[a * m_p + from], &m_inv[b * m_p + from], m - from) : 0;
    }

    bool dropped(size_t i) const { return m_dropped[i] != 0; }
    size_t kept(size_t m) const
    {
        return size_t(std::count(m_dropped.begin(), m_dropped.begin() + std::ptrdiff_t(m), 0));
    }

private:
    size_t m_p;
    std::vector<double> m_l, m_inv;
    std::vector<char> m_dropped;
};

// A fit's solution: its coefficients by column and, for each order's cosine and sine, their
// covariance for a unit σ.
struct Solution {
    std::vector<double> beta;
    std::vector<std::array<double, 3>> cov; // by order from 1: var cos, var sin, covariance
    std::vector<char> dropped;              // by order from 1: cannot be told from others
    size_t kept = 0;                        // columns fitted
};

// Gauss-Jordan inverse of a small symmetric matrix; a direction its rows nearly lack gets 0.
std::vector<double> small_inverse(std::vector<double> a, size_t d)
{
    std::vector<double> inv(d * d, 0.0);
    for (size_t i = 0; i < d; ++i)
        inv[i * d + i] = 1;
    std::vector<char> zero(d, 0);
    for (size_t c = 0; c < d; ++c) {
        size_t piv = c;
        for (size_t r = c + 1; r < d; ++r)
            if (std::abs(a[r * d + c]) > std::abs(a[piv * d + c]))
                piv = r;
        for (size_t k = 0; k < d; ++k) {
            std::swap(a[c * d + k], a[piv * d + k]);
            std::swap(inv[c * d + k], inv[piv * d + k]);
        }
        const double pv = a[c * d + c];
        double scale = 0;
        for (size_t k = 0; k < d; ++k)
            scale = std::max(scale, std::abs(a[k * d + k]));
        if (!(std::abs(pv) > 1e-12 * scale)) {
            zero[c] = 1;
            continue;
        }
        for (size_t k = 0; k < d; ++k) {
            a[c * d + k] /= pv;
            inv[c * d + k] /= pv;
        }
        for (size_t r = 0; r < d; ++r) {
            if (r == c)
                continue;
            const double f = a[r * d + c];
            if (f == 0)
                continue;
            for (size_t k = 0; k < d; ++k) {
                a[r * d + k] -= f * a[c * d + k];
                inv[r * d + k] -= f * inv[c * d + k];
            }
        }
    }
    for (size_t c = 0; c < d; ++c)
        if (zero[c])
            for (size_t k = 0; k < d; ++k)
                inv[c * d + k] = inv[k * d + c] = 0;
    return inv;
}

// The columns of a fit: the mean, `lead` polynomials of time, the orders 1..`orders` (a cosine
// and a sine each), then `trail` polynomials. A fit of the first size() - trail columns is the
// same fit without the trailing polynomials.
struct Layout {
    int lead = 0, orders = 0, trail = 0;
    size_t size() const { return size_t(1) + size_t(lead) + 2 * size_t(orders) + size_t(trail); }
    size_t poly(int j) const
    {
        return j < lead ? size_t(1 + j) : size_t(1 + lead + 2 * orders + (j - lead));
    }
    size_t cosine(int k) const { return size_t(1) + size_t(lead) + 2 * size_t(k - 1); }
};

// The sums a fit's matrix is made of.
struct Sums {
    double n = 0;
    std::vector<double> poly;              // Σ P_j
    std::vector<std::vector<double>> pp;   // Σ P_i P_j
    Coefficients density;                  // Σ e^{imθ}, m = 0..2K
    std::vector<Coefficients> poly_orders; // Σ P_j e^{ikθ}, k = 0..K
};

// The projection takes each series less its mean, whose orders are Σ x e^{ikθ} − x̄ Σ e^{ikθ}.
Complex centred(const Sums &s, const Coefficients &x, double mean, int k, OrderFit fit)
{
    return fit == OrderFit::Projection ? x[size_t(k)] - mean * s.density[size_t(k)] : x[size_t(k)];
}

std::vector<double> normal_matrix(const Layout &l, const Sums &s, OrderFit fit)
{
    const size_t p = l.size();
    std::vector<double> g(p * p, 0.0);
    const auto set = [&](size_t a, size_t b, double v) {
        g[a * p + b] = v;
        g[b * p + a] = v;
    };
    const int polys = l.lead + l.trail;
    set(0, 0, s.n);
    for (int j = 0; j < polys; ++j) {
        set(0, l.poly(j), s.poly[size_t(j)]);
        for (int i = 0; i <= j; ++i)
            set(l.poly(i), l.poly(j), s.pp[size_t(i)][size_t(j)]);
    }
    for (int k = 1; k <= l.orders; ++k) {
        const size_t ck = l.cosine(k), sk = ck + 1;
        for (int j = 0; j < polys; ++j) {
            const Complex c = centred(s, s.poly_orders[size_t(j)], s.poly[size_t(j)] / s.n, k, fit);
            set(l.poly(j), ck, c.real());
            set(l.poly(j), sk, c.imag());
        }
        if (fit == OrderFit::Projection) {
            // The rows taken as evenly spread in angle: the orders are orthogonal to each
            // other and to the mean.
            set(ck, ck, s.n / 2);
            set(sk, sk, s.n / 2);
            continue;
        }
        set(0, ck, s.density[size_t(k)].real());
        set(0, sk, s.density[size_t(k)].imag());
        for (int j = 1; j <= k; ++j) {
            const size_t cj = l.cosine(j), sj = cj + 1;
            const Complex dm = s.density[size_t(k - j)], dp = s.density[size_t(k) + size_t(j)];
            set(cj, ck, (dm.real() + dp.real()) / 2);
            set(sj, sk, (dm.real() - dp.real()) / 2);
            set(cj, sk, (dp.imag() + dm.imag()) / 2);
            set(ck, sj, (dp.imag() - dm.imag()) / 2);
        }
    }
    return g;
}

// The fit's right-hand side for a series x: Σ x, Σ x P_j, Σ x e^{ikθ}.
std::vector<double> right_side(const Layout &l, const Sums &s, double sum,
                               const std::vector<double> &poly, const Coefficients &orders,
                               OrderFit fit)
{
    std::vector<double> b(l.size(), 0.0);
    b[0] = sum;
    for (int j = 0; j < l.lead + l.trail; ++j)
        b[l.poly(j)] = poly[size_t(j)];
    for (int k = 1; k <= l.orders; ++k) {
        const Complex c = centred(s, orders, sum / s.n, k, fit);
        b[l.cosine(k)] = c.real();
        b[l.cosine(k) + 1] = c.imag();
    }
    return b;
}

// The normal equations with the orders taken as orthogonal to each other, each of its own sum
// of squares, while the mean and the drift keep every sum: exactly the fit of rows spread
// evenly in angle, and solved by eliminating the few drift columns. For rows spread otherwise
// it is the step of an iteration that converges as fast as the spread is even.
class Blocked
{
public:
    Blocked(const std::vector<double> &g, size_t p, const Layout &l, size_t m)
        : m_first(l.cosine(1)), m_orders(size_t(2 * l.orders))
    {
        for (size_t c = 0; c < m; ++c)
            if (c < m_first || c >= m_first + m_orders)
                m_drift.push_back(c);
        const size_t d = m_drift.size();
        m_diag.resize(m_orders);
        for (size_t o = 0; o < m_orders; ++o)
            m_diag[o] = g[(m_first + o) * p + m_first + o];
        m_b.assign(d * m_orders, 0.0);
        m_bd.assign(d * m_orders, 0.0);
        std::vector<double> schur(d * d);
        for (size_t a = 0; a < d; ++a) {
            for (size_t o = 0; o < m_orders; ++o) {
                m_b[a * m_orders + o] = g[m_drift[a] * p + m_first + o];
                m_bd[a * m_orders + o] = m_diag[o] > 0 ? m_b[a * m_orders + o] / m_diag[o] : 0;
            }
        }
        for (size_t a = 0; a < d; ++a)
            for (size_t b = 0; b < d; ++b)
                schur[a * d + b] =
                    g[m_drift[a] * p + m_drift[b]] -
                    dot(m_b.data() + a * m_orders, m_bd.data() + b * m_orders, m_orders);
        m_schur_inv = small_inverse(std::move(schur), d);
    }

    // x = P⁻¹ r over the first m columns.
    std::vector<double> apply(const std::vector<double> &r) const
    {
        const size_t d = m_drift.size();
        std::vector<double> t(d), xa(d, 0.0), x(r.size(), 0.0);
        for (size_t a = 0; a < d; ++a)
            t[a] = r[m_drift[a]] - dot(m_bd.data() + a * m_orders, r.data() + m_first, m_orders);
        for (size_t a = 0; a < d; ++a) {
            xa[a] = dot(m_schur_inv.data() + a * d, t.data(), d);
            x[m_drift[a]] = xa[a];
        }
        for (size_t o = 0; o < m_orders; ++o) {
            double v = r[m_first + o];
            for (size_t a = 0; a < d; ++a)
                v -= m_b[a * m_orders + o] * xa[a];
            x[m_first + o] = m_diag[o] > 0 ? v / m_diag[o] : 0;
        }
        return x;
    }

    // Entry (i, j) of P⁻¹ between two order columns (counted from the first order's cosine).
    double inverse(size_t i, size_t j) const
    {
        const size_t d = m_drift.size();
        double v = i == j && m_diag[i] > 0 ? 1 / m_diag[i] : 0;
        for (size_t a = 0; a < d; ++a)
            for (size_t b = 0; b < d; ++b)
                v += m_bd[a * m_orders + i] * m_schur_inv[a * d + b] * m_bd[b * m_orders + j];
        return v;
    }

private:
    size_t m_first, m_orders;
    std::vector<size_t> m_drift;
    std::vector<double> m_diag, m_b, m_bd, m_schur_inv;
};

// Solves the first m columns of the normal equations g (p × p) for b. The projection is the
// blocked step alone; the least squares iterate it to the exact solution, and factor the whole
// matrix only where that does not converge (rows bunched in angle, or orders close to aliasing).
Solution solve_fit(const std::vector<double> &g, size_t p, const Layout &l, size_t m,
                   const std::vector<double> &b, OrderFit fit)
{
    Solution out;
    const Blocked step(g, p, l, m);
    const std::vector<double> rhs(b.begin(), b.begin() + std::ptrdiff_t(m));
    out.beta = step.apply(rhs);
    bool converged = fit == OrderFit::Projection;
    const size_t first = l.cosine(1), orders = 2 * size_t(l.orders);
    for (int it = 0; it < 40 && !converged; ++it) {
        std::vector<double> r(m);
        for (size_t i = 0; i < m; ++i)
            r[i] = rhs[i] - dot(&g[i * p], out.beta.data(), m);
        const std::vector<double> dx = step.apply(r);
        double change = 0;
        for (size_t i = 0; i < m; ++i)
            out.beta[i] += dx[i];
        for (size_t o = 0; o < orders; ++o)
            change = std::max(change, std::abs(dx[first + o]));
        converged = change < 1e-7;
    }
    out.cov.resize(size_t(l.orders));
    out.dropped.assign(size_t(l.orders), 0);
    if (converged) {
        out.kept = m;
        for (int k = 1; k <= l.orders; ++k) {
            const size_t c = 2 * size_t(k - 1);
            out.cov[size_t(k - 1)] = {step.inverse(c, c), step.inverse(c + 1, c + 1),
                                      step.inverse(c, c + 1)};
        }
        return out;
    }
    std::vector<double> lead(m * m);
    for (size_t i = 0; i < m; ++i)
        std::copy(&g[i * p], &g[i * p] + m, &lead[i * m]);
    const Cholesky ch(lead, m);
    out.beta = ch.solve(rhs, m);
    out.kept = ch.kept(m);
    for (int k = 1; k <= l.orders; ++k) {
        const size_t c = l.cosine(k);
        out.dropped[size_t(k - 1)] = ch.dropped(c) || ch.dropped(c + 1);
        out.cov[size_t(k - 1)] = {ch.inverse(c, c, m), ch.inverse(c + 1, c + 1, m),
                                  ch.inverse(c, c + 1, m)};
    }
    return out;
}

// Each order's amplitude and phase, with its uncertainty and threshold from the residual's σ
// and the covariance of its two coefficients.
std::vector<OrderAmplitude> orders_of(const Layout &l, const Solution &sol, double sigma)
{
    const std::vector<double> &beta = sol.beta;
    // A Rayleigh amplitude passes t with probability exp(−t² / 2s²).
    const double tail = std::sqrt(2 * std::log(1 / ORDER_FALSE_ALARM));
    std::vector<OrderAmplitude> out;
    for (int k = 1; k <= l.orders; ++k) {
        const size_t c = l.cosine(k), s = c + 1;
        OrderAmplitude o;
        o.order = k;
        const double a = beta[c], b = beta[s];
        o.amplitude = std::hypot(a, b);
        // a cos kθ + b sin kθ = A sin(kθ + φ)
        o.phase_deg = std::fmod(std::atan2(a, b) * 180 / PI + 360, 360);
        if (sol.dropped[size_t(k - 1)]) {
            o.detected = false;
            out.push_back(o);
            continue;
        }
        const auto [vaa, vbb, vab] = sol.cov[size_t(k - 1)];
        o.uncertainty = COVERAGE_K * sigma * std::sqrt((vaa + vbb) / 2);
        const double widest =
            (vaa + vbb) / 2 + std::sqrt((vaa - vbb) * (vaa - vbb) / 4 + vab * vab);
        o.threshold = tail * sigma * std::sqrt(widest);
        o.detected = o.amplitude > o.threshold;
        out.push_back(o);
    }
    return out;
}

// The orders' sum over a turn, at TABLE angles, from the orders' coefficients (only those
// `use` keeps).
constexpr int TABLE_BITS = 14;
constexpr size_t TABLE = size_t(1) << TABLE_BITS;

template <typename Use>
std::vector<double> orders_table(const Layout &l, const std::vector<double> &beta, Use use)
{
    std::vector<Complex> z(TABLE);
    for (int k = 1; k <= l.orders; ++k)
        if (use(k))
            z[size_t(k)] = {beta[l.cosine(k)], -beta[l.cosine(k) + 1]};
    transform(z);
    std::vector<double> t(TABLE);
    for (size_t i = 0; i < TABLE; ++i)
        t[i] = z[i].real();
    return t;
}

double table_at(const std::vector<double> &t, qint64 angle)
{
    constexpr int shift = 20 - TABLE_BITS;
    const qint64 a = angle & (COUNTS_PER_TURN - 1);
    const size_t i = size_t(a >> shift);
    const double f = double(a & ((qint64(1) << shift) - 1)) / double(qint64(1) << shift);
    return t[i] + (t[(i + 1) % TABLE] - t[i]) * f;
}

// Legendre's polynomials of degrees 1..count at u in [-1, 1]: a drift's columns that stay apart
// numerically, where powers of u would nearly coincide.
void legendre(double u, double *p, int count)
{
    if (count <= 0)
        return;
    double before = 1, last = u;
    p[0] = u;
    for (int d = 2; d <= count; ++d) {
        const double next = (double(2 * d - 1) * u * last - double(d - 1) * before) / double(d);
        p[d - 1] = next;
        before = last;
        last = next;
    }
}

} // namespace

int resolved_orders(size_t rows, double revolutions)
{
    if (rows == 0 || revolutions <= 0)
        return 0;
    const double per_rev = double(rows) / revolutions;
    return std::clamp(int(std::floor((per_rev - 1) / 2)), 0, MAX_ORDER);
}

std::vector<OrderAmplitude> order_amplitudes(Span<double> values, Counts angle_raw, OrderFit fit)
{
    const size_t n = std::min(values.size, angle_raw.size);
    Layout l;
    l.orders = std::clamp(int((n > 0 ? n - 1 : 0) / 2), 0, MAX_ORDER);
    AngleGrid grid(2);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x[2] = {1, values[i]};
        grid.add(angle_raw[i], x);
        sum += values[i];
    }
    Sums s;
    s.n = double(n);
    const std::vector<Coefficients> sums = grid.sums({2 * l.orders, l.orders});
    s.density = sums[0];
    const size_t p = l.size();
    const Solution sol =
        solve_fit(normal_matrix(l, s, fit), p, l, p, right_side(l, s, sum, {}, sums[1], fit), fit);
    return orders_of(l, sol, 0);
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
    stride = 1;
}

ConstantSpeed constant_speed_figures(const SpeedRows &rows, OrderFit fit)
{
    ConstantSpeed out;
    const WholeRevolutions w = whole_revolutions(rows.position, ANALYSED_REVOLUTIONS);
    const size_t n = w.revolutions > 0 ? w.rows : rows.position.size();
    out.revolutions = w.revolutions;
    out.samples = qint64(n);
    if (n == 0)
        return out;

    // Columns: the mean, the drift's polynomials but the highest (the speed's drift), the
    // orders, the highest polynomial (the angle's drift only).
    Layout l;
    l.lead = DRIFT_DEGREE - 1;
    l.trail = 1;
    l.orders = resolved_orders(n, double(w.revolutions));
    constexpr int D = DRIFT_DEGREE;
    constexpr size_t S = size_t(D) + 3; // 1, P_1..P_D, the angle, the speed

    // Sample time scaled to [-1, 1] over the rows; the angle from the first row's; the speed.
    const double i0 = double(rows.index[0]);
    const double half = std::max(1.0, double(rows.index[n - 1] - rows.index[0]) / 2);
    const auto poly = [&](size_t i, double *p) {
        legendre((double(rows.index[i]) - i0) / half - 1, p, D);
    };
    const auto angle_of = [&](size_t i) {
        return double(rows.position[i] - rows.position[0]) * ARCSEC_PER_COUNT;
    };
    AngleGrid grid(S);
    Sums s;
    s.n = double(n);
    s.poly.assign(D, 0.0);
    s.pp.assign(D, std::vector<double>(D, 0.0));
    std::vector<double> py(D, 0.0), pr(D, 0.0);
    double sy = 0, sr = 0, sr2 = 0, d2_sum = 0;
    qint64 d2_n = 0;
    const double r0 = rpm_of(rows.speed[0]);
    for (size_t i = 0; i < n; ++i) {
        double x[S];
        x[0] = 1;
        poly(i, x + 1);
        const double y = angle_of(i), r = rpm_of(rows.speed[i]);
        x[D + 1] = y;
        x[D + 2] = r;
        grid.add(rows.angle[i], x);
        for (int j = 0; j < D; ++j) {
            const double pj = x[1 + j];
            s.poly[size_t(j)] += pj;
            for (int k = j; k < D; ++k)
                s.pp[size_t(j)][size_t(k)] += pj * x[1 + k];
            py[size_t(j)] += pj * y;
            pr[size_t(j)] += pj * r;
        }
        sy += y;
        sr += r;
        sr2 += (r - r0) * (r - r0);
        if (rows.speed[i] >= SPEED_RAW_MAX || rows.speed[i] <= SPEED_RAW_MIN)
            ++out.speed_saturated_rows;
        // The angle's noise from neighbouring rows: a second difference takes out the
        // rotation and any slow drift, and holds 6 σ² of a white noise.
        if (i >= 2 && rows.index[i] - rows.index[i - 1] == rows.stride &&
            rows.index[i - 1] - rows.index[i - 2] == rows.stride) {
            const double d2 =
                double(rows.position[i] - 2 * rows.position[i - 1] + rows.position[i - 2]);
            d2_sum += d2 * d2;
            ++d2_n;
        }
    }
    for (int j = 0; j < D; ++j)
        for (int k = 0; k < j; ++k)
            s.pp[size_t(j)][size_t(k)] = s.pp[size_t(k)][size_t(j)];
    out.rpm_mean = sr / double(n);
    const double mean_d = out.rpm_mean - r0;
    out.rpm_sigma = std::sqrt(std::max(0.0, sr2 / double(n) - mean_d * mean_d));
    out.noise_arcsec = d2_n > 0 ? std::sqrt(d2_sum / (6 * double(d2_n))) * ARCSEC_PER_COUNT : 0;
    if (n > 1 && rows.index[n - 1] > rows.index[0])
        out.angle_counts_per_row = double(rows.position[n - 1] - rows.position[0]) /
                                   double(rows.index[n - 1] - rows.index[0]);
    if (w.revolutions < CONSTANT_MIN_REVOLUTIONS) {
        // Over less than two turns the drift's polynomial bends to the low orders: no order,
        // and no angle error, systematic or measured, is known.
        out.angle_error_pp_arcsec = std::numeric_limits<double>::quiet_NaN();
        out.systematic_pp_arcsec = std::numeric_limits<double>::quiet_NaN();
        return out;
    }

    std::vector<int> kmax(S, l.orders);
    kmax[0] = 2 * l.orders;
    const std::vector<Coefficients> sums = grid.sums(kmax);
    s.density = sums[0];
    for (int j = 0; j < D; ++j)
        s.poly_orders.push_back(sums[1 + size_t(j)]);
    const size_t p = l.size(), p_speed = p - size_t(l.trail);
    const std::vector<double> g = normal_matrix(l, s, fit);
    const Solution sol_y = solve_fit(g, p, l, p, right_side(l, s, sy, py, sums[D + 1], fit), fit);
    const Solution sol_r =
        solve_fit(g, p, l, p_speed, right_side(l, s, sr, pr, sums[D + 2], fit), fit);
    const std::vector<double> &beta_y = sol_y.beta, &beta_r = sol_r.beta;

    const auto all = [](int) { return true; };
    const std::vector<double> fit_y = orders_table(l, beta_y, all);
    const std::vector<double> fit_r = orders_table(l, beta_r, all);
    const auto drift_at = [&](size_t i, const std::vector<double> &beta, int polys) {
        double pv[D];
        poly(i, pv);
        double v = beta[0];
        for (int j = 0; j < polys; ++j)
            v += beta[l.poly(j)] * pv[j];
        return v;
    };
    const auto error_at = [&](size_t i) { return angle_of(i) - drift_at(i, beta_y, D); };
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, rss_y = 0, rss_r = 0;
    TurnBins curve;
    for (size_t i = 0; i < n; ++i) {
        const double e = error_at(i);
        lo = std::min(lo, e);
        hi = std::max(hi, e);
        curve.add(rows.angle[i], e);
        const double ry = e - table_at(fit_y, rows.angle[i]);
        const double rr =
            rpm_of(rows.speed[i]) - drift_at(i, beta_r, l.lead) - table_at(fit_r, rows.angle[i]);
        rss_y += ry * ry;
        rss_r += rr * rr;
    }
    out.angle_error_pp_arcsec = hi - lo;
    out.error_curve = curve.result();
    const auto sigma_of = [&](double rss, const Solution &sol) {
        const double dof = double(n) - double(sol.kept);
        return dof > 0 ? std::sqrt(rss / dof) : 0.0;
    };
    const double sigma_y = sigma_of(rss_y, sol_y), sigma_r = sigma_of(rss_r, sol_r);
    out.residual_arcsec = sigma_y;
    // A reading is known to a count at best, and where the rows fall on the same angles turn
    // after turn its rounding repeats with them: the fit takes it as an error of the angle and
    // leaves no residual to judge by. Its 1/√12 count then averages over one turn's rows only,
    // as if each turn were the first again.
    const double repeats = std::sqrt(double(w.revolutions));
    const double floor_y = ARCSEC_PER_COUNT / std::sqrt(12.0) * repeats;
    const double floor_r = RPM_STEP / std::sqrt(12.0) * repeats;
    if (l.orders == 0)
        return out; // no whole revolution, or too few rows a turn: no orders to speak of
    out.resolved_orders = l.orders;
    out.angle_error_orders = orders_of(l, sol_y, std::max(sigma_y, floor_y));
    out.speed_orders = orders_of(l, sol_r, std::max(sigma_r, floor_r));
    for (const OrderAmplitude &o : out.angle_error_orders)
        out.implied_ripple_rpm.push_back(o.amplitude / ARCSEC_PER_RADIAN * o.order *
                                         std::abs(out.rpm_mean));

    // The systematic error: the detected orders' sum over a turn. An undetected order is
    // noise's, and summing hundreds of them would give the noise's extremes again.
    const std::vector<double> systematic = orders_table(
        l, beta_y, [&](int k) { return out.angle_error_orders[size_t(k - 1)].detected; });
    const auto [smin, smax] = std::minmax_element(systematic.begin(), systematic.end());
    out.systematic_pp_arcsec = *smax - *smin;

    const size_t stride = std::max<size_t>(1, (n + ERROR_SERIES_POINTS - 1) / ERROR_SERIES_POINTS);
    for (size_t i = 0; i < n; i += stride) {
        out.error_angle_deg.push_back(double(rows.angle[i]) * 360.0 / double(COUNTS_PER_TURN));
        out.error_arcsec.push_back(error_at(i));
        out.error_fit_arcsec.push_back(table_at(systematic, rows.angle[i]));
    }
    return out;
}

double angle_rpm(double counts_per_row, double rate_hz)
{
    return counts_per_row * rate_hz * 60 / double(COUNTS_PER_TURN);
}

std::vector<Warning> constant_speed_warnings(const ConstantSpeed &c, const QString &where)
{
    std::vector<Warning> out;
    const auto number = [](double v, int decimals) { return QString::number(v, 'f', decimals); };
    if (c.revolutions < CONSTANT_MIN_REVOLUTIONS)
        out.push_back(
            {QStringLiteral("too_few_revolutions"), where,
             QStringLiteral("Only %1 whole revolutions are analysed, fewer than the %2 that make "
                            "every order repeat: over them the drift's polynomial takes the low "
                            "orders for its own, so no order and no angle error (systematic or "
                            "measured) is given. A window with --from/--to of %2 revolutions or "
                            "more measures them.")
                 .arg(c.revolutions)
                 .arg(CONSTANT_MIN_REVOLUTIONS)});
    if (c.residual_arcsec > DRIFT_RESIDUAL_FACTOR * c.noise_arcsec &&
        c.residual_arcsec > c.noise_arcsec + DRIFT_RESIDUAL_MIN_ARCSEC)
        out.push_back(
            {QStringLiteral("drift_not_followed"), where,
             QStringLiteral("The angle less its drift and its orders keeps %1″ rms where the "
                            "angle's noise is %2″: the drive's speed changed faster than the "
                            "drift's polynomial of degree %3 follows over %4 revolutions, or "
                            "the angle holds a pattern not locked to the turn. The angle error "
                            "and its orders hold part of it and are not the encoder's alone; a "
                            "steadier drive, or a shorter window with --from/--to, measures "
                            "them.")
                 .arg(number(c.residual_arcsec, 1), number(c.noise_arcsec, 2))
                 .arg(DRIFT_DEGREE)
                 .arg(c.revolutions)});
    if (c.speed_saturated_rows > 0)
        out.push_back({QStringLiteral("speed_saturated"), where,
                       QStringLiteral("The speed reading sits at its 20-bit limit (±%1 rpm) in "
                                      "%2 rows: the rotor turns faster than it can read, so the "
                                      "mean speed, its σ and the speed's orders are not the "
                                      "rotor's. The angle gives %3 rpm.")
                           .arg(number(double(SPEED_RAW_MAX) * RPM_STEP, 0))
                           .arg(c.speed_saturated_rows)
                           .arg(number(c.angle_rpm, 1))});
    // The ripple the reading shows and what spread it leaves beside itself: the rest of σ².
    double ripple = 0, ripple_var = 0;
    for (const OrderAmplitude &o : c.speed_orders)
        if (o.detected) {
            ripple = std::max(ripple, o.amplitude);
            ripple_var += o.amplitude * o.amplitude / 2;
        }
    const double beside = std::sqrt(std::max(0.0, c.rpm_sigma * c.rpm_sigma - ripple_var));
    if (ripple > 0 && c.speed_saturated_rows == 0 && ripple < SPEED_RIPPLE_MIN_STEPS * RPM_STEP &&
        beside < SPEED_DITHER_MIN_STEPS * RPM_STEP)
        out.push_back(
            {QStringLiteral("speed_quantised"), where,
             QStringLiteral("The speed reading's ripple, %1 rpm at its largest order, is within "
                            "%2 of the reading's steps of %3 rpm, with too little noise beside "
                            "it (%4 rpm) to dither them: read in whole steps, the speed's "
                            "orders and σ hold the rounding's error, locked to the ripple, "
                            "beyond their uncertainties. They are not the rotor's ripple; the "
                            "angle's orders show its motion.")
                 .arg(number(ripple, 3))
                 .arg(SPEED_RIPPLE_MIN_STEPS)
                 .arg(number(RPM_STEP, 3), number(beside, 3))});
    const double scale_tolerance =
        std::max(SPEED_SCALE_TOLERANCE * std::abs(c.angle_rpm), RPM_STEP);
    if (c.angle_rpm != 0 && std::abs(c.rpm_mean - c.angle_rpm) > scale_tolerance)
        out.push_back(
            {QStringLiteral("speed_scale"), where,
             QStringLiteral("The speed reading's mean, %1 rpm, is not the %2 rpm the angle "
                            "turns at (over the rate of the stamps): a speed column of another "
                            "scale or sign, or stamps of another clock. The speed's figures "
                            "are the reading's, not the rotor's.")
                 .arg(number(c.rpm_mean, 3), number(c.angle_rpm, 3))});
    const double direction = (c.angle_rpm != 0 ? c.angle_rpm : c.rpm_mean) < 0 ? -1 : 1;
    QStringList locked;
    for (size_t i = 0; i < c.angle_error_orders.size() && i < c.speed_orders.size() &&
                       i < c.implied_ripple_rpm.size();
         ++i) {
        const OrderAmplitude &a = c.angle_error_orders[i], &s = c.speed_orders[i];
        const double implied = c.implied_ripple_rpm[i];
        // Both known to a third at least, or a factor of two between them tells nothing.
        if (!a.detected || !s.detected || implied <= 0 ||
            a.amplitude < DRIVE_RIPPLE_MIN_SIGNIFICANCE * a.uncertainty ||
            s.amplitude < DRIVE_RIPPLE_MIN_SIGNIFICANCE * s.uncertainty)
            continue;
        const double ratio = s.amplitude / implied;
        // A drive's ripple leads the angle it moves by a quarter period (the angle is its
        // integral), whichever way the rotor turns.
        const double lead = std::remainder(s.phase_deg - a.phase_deg - 90 * direction, 360.0);
        if (ratio >= 1 / DRIVE_RIPPLE_FACTOR && ratio <= DRIVE_RIPPLE_FACTOR &&
            std::abs(lead) <= DRIVE_RIPPLE_PHASE_DEG)
            locked << QStringLiteral("order %1: %2″ implies %3 rpm, the reading holds %4 rpm")
                          .arg(a.order)
                          .arg(number(a.amplitude, 2), number(implied, 3), number(s.amplitude, 3));
    }
    if (!locked.isEmpty())
        out.push_back(
            {QStringLiteral("drive_ripple"), where,
             QStringLiteral("The speed reading's ripple matches the ripple these angle-error "
                            "orders would be if they were the drive's speed varying with the "
                            "turn (%1): they are likely the drive's, not the encoder's error. "
                            "An encoder's own error leaves the speed reading's ripple near "
                            "zero; a run-down with the drive off, or a flywheel, measures the "
                            "encoder alone.")
                 .arg(locked.join(QStringLiteral("; ")))});
    return out;
}

void ConstantAccumulator::reset()
{
    m_n = 0;
    m_sum = m_sum2 = 0;
    m_saturated = 0;
    m_full = false;
    m_rows.clear();
}

void ConstantAccumulator::add(qint64 index, qint64 position, qint64 angle, qint64 speed)
{
    if (m_n == 0) {
        m_ref = speed;
        m_first_index = index;
        m_first_position = position;
    }
    ++m_n;
    m_last_index = index;
    m_last_position = position;
    const double d = double(speed - m_ref);
    m_sum += d;
    m_sum2 += d * d;
    if (speed >= SPEED_RAW_MAX || speed <= SPEED_RAW_MIN)
        ++m_saturated;
    if (m_full || (index - m_first_index) % m_rows.stride != 0)
        return;
    m_rows.index.push_back(index);
    m_rows.position.push_back(position);
    m_rows.angle.push_back(angle);
    m_rows.speed.push_back(speed);
    if (std::abs(position - m_rows.position.front()) >=
        qint64(ANALYSED_REVOLUTIONS) * COUNTS_PER_TURN)
        m_full = true;
    else if (m_rows.index.size() >= ANALYSED_ROWS_MAX)
        thin();
}

// Keeps the rows on every other stride from the first: bounded memory, and rows still evenly
// spread in sample time (the drift's time base) over as many revolutions as the segment has.
void ConstantAccumulator::thin()
{
    const qint64 stride = 2 * m_rows.stride;
    size_t kept = 0;
    for (size_t i = 0; i < m_rows.index.size(); ++i) {
        if ((m_rows.index[i] - m_first_index) % stride != 0)
            continue;
        m_rows.index[kept] = m_rows.index[i];
        m_rows.position[kept] = m_rows.position[i];
        m_rows.angle[kept] = m_rows.angle[i];
        m_rows.speed[kept] = m_rows.speed[i];
        ++kept;
    }
    m_rows.index.resize(kept);
    m_rows.position.resize(kept);
    m_rows.angle.resize(kept);
    m_rows.speed.resize(kept);
    m_rows.stride = stride;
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
        out.speed_saturated_rows = m_saturated;
        if (m_last_index > m_first_index)
            out.angle_counts_per_row =
                double(m_last_position - m_first_position) / double(m_last_index - m_first_index);
    }
    return out;
}

} // namespace report
