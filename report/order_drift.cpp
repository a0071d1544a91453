/*
 * Follows the angle error's orders through a constant-speed segment and writes them as JSON, CSV
 * and HTML. Rows go to OrderBlocks::add in time order; each lands in a bin of the angle, and a
 * thinned share also feeds a fit of the drift. When a block has turned far enough, close_block
 * solves that fit, takes the drift out of the bins and keeps a curve over one turn. At the end,
 * result pools the curves to choose the orders and reads them from each block with curve_order.
 * The writers share one gate, drift_blocks, and so show the same segments.
 */
#include "report/order_drift.h"

#include "report/precision.h"
#include "report/report_page.h"

#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <complex>

namespace report
{

namespace
{

constexpr double PI = 3.14159265358979323846;
// Sample time's scale in the drift's columns, so that their powers stay near 1.
constexpr double INDEX_SCALE = 1e-5;

} // namespace

// Solves the weighted normal equations by Cramer's rule. On failure it returns with detected false
// and no amplitude set; on success the flag means only that the fit could be solved, not that a
// threshold was passed.
OrderAmplitude curve_order(const std::vector<float> &mean, const std::vector<quint32> &rows,
                           int order)
{
    OrderAmplitude o;
    o.order = order;
    o.detected = false;
    const size_t n = std::min(mean.size(), rows.size());
    // With 1024 bins the highest order accepted is 511. From half the bins up, an order's values
    // at the centres vanish or pass for a lower order's, and at order n the sin(half) divided by
    // below would be zero.
    if (n == 0 || order < 1 || 2 * size_t(order) >= n)
        return o;
    // Weighted least squares of the means on 1, cos kθ, sin kθ at the bins' centres.
    double s[3][3] = {}, t[3] = {};
    const double step = 2 * PI * order / double(n);
    const std::complex<double> turn = std::polar(1.0, step);
    std::complex<double> z = std::polar(1.0, step / 2);
    // z turns in the loop's increment, so a bin skipped for want of rows still moves the angle on
    // and the next keeps its own centre.
    for (size_t b = 0; b < n; ++b, z *= turn) {
        if (rows[b] == 0)
            continue;
        const double w = double(rows[b]), x[3] = {1, z.real(), z.imag()};
        for (int i = 0; i < 3; ++i) {
            for (int j = i; j < 3; ++j)
                s[i][j] += w * x[i] * x[j];
            t[i] += w * x[i] * double(mean[b]);
        }
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < i; ++j)
            s[i][j] = s[j][i];
    const auto det3 = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    // Measured against the diagonal's product, the test below does not depend on the number of
    // rows: ten times the rows multiplies both sides by a thousand. Its negated form turns NaN
    // away as well.
    const double d = det3(s);
    // Bins that leave the order's columns nearly alike (too few filled) tell nothing of it.
    if (!(std::abs(d) > 1e-9 * s[0][0] * s[1][1] * s[2][2]))
        return o;
    double beta[3];
    for (int c = 0; c < 3; ++c) {
        double m[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                m[i][j] = j == c ? t[i] : s[i][j];
        beta[c] = det3(m) / d;
    }
    // A bin's mean of a sine spread evenly across it: its centre's value times sinc(kδ/2).
    const double half = PI * order / double(n);
    o.amplitude = std::hypot(beta[1], beta[2]) / (std::sin(half) / half);
    // cs·cos kθ + sn·sin kθ = A sin(kθ + φ)
    o.phase_deg = std::atan2(beta[1], beta[2]) * 180 / PI;
    o.detected = true;
    return o;
}

std::vector<int> followed_orders(const std::vector<OrderAmplitude> &orders, const BlockCurve &whole)
{
    std::vector<std::pair<double, int>> large;
    double largest = 0;
    for (const OrderAmplitude &o : orders) {
        if (o.order <= BLOCK_ORDERS || o.order > MAX_ORDER)
            continue;
        // The whole segment's curve holds more revolutions than the spectrum: its order stands
        // against the spectrum's threshold with room to spare.
        const double whole_amplitude = curve_order(whole.mean, whole.rows, o.order).amplitude;
        // The larger of two estimates counts. An order the spectrum leaves undetected, with a
        // threshold of 1.0″ but 1.2″ in the pooled curve, gets size 1.2; one that passes in
        // neither gets 0 and is left out.
        const double size = std::max(o.detected ? o.amplitude : 0.0,
                                     whole_amplitude > o.threshold ? whole_amplitude : 0.0);
        if (size > 0)
            large.push_back({size, o.order});
        largest = std::max(largest, size);
    }
    // Orders 1 and 2 are followed anyway and so are not in large, but they raise the bar: a
    // detected order 1 of 100″ sets the limit at 5″, and an order 7 of 3″ goes.
    for (const OrderAmplitude &o : orders)
        if (o.order <= BLOCK_ORDERS && o.detected)
            largest = std::max(largest, o.amplitude);
    // Over a long segment the counts' own rounding stands above the threshold at orders of no
    // weight: an order this small a share of the largest is not followed.
    large.erase(
        std::remove_if(large.begin(), large.end(),
                       [&](const auto &l) { return l.first < DRIFT_ORDER_SHARE * largest; }),
        large.end());
    // Largest first, so that the six places left beside orders 1 and 2 go to the strongest; equal
    // sizes go by the lower order, which keeps the choice repeatable.
    std::sort(large.begin(), large.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<int> out;
    for (int k = 1; k <= BLOCK_ORDERS; ++k)
        out.push_back(k);
    for (size_t i = 0; i < large.size() && out.size() < size_t(DRIFT_ORDERS_MAX); ++i)
        out.push_back(large[i].second);
    std::sort(out.begin(), out.end());
    return out;
}

void OrderBlocks::reset()
{
    m_blocks.clear();
    m_open = false;
    m_seen = 0;
}

// Time and position count from this first row, which keeps the fit's numbers small however late
// the block begins. m_seen is left alone: the thinning runs on across blocks until reset.
void OrderBlocks::start_block(qint64 index, qint64 position)
{
    m_open = true;
    m_i0 = index;
    m_p0 = position;
    m_rows = 0;
    for (auto &row : m_ata)
        std::fill(std::begin(row), std::end(row), 0.0);
    std::fill(std::begin(m_aty), std::end(m_aty), 0.0);
    m_bins.assign(size_t(BLOCK_BINS), Bin{});
}

void OrderBlocks::add(qint64 index, qint64 position, qint64 angle_raw)
{
    if (!m_open) {
        start_block(index, position);
    } else if (std::abs(position - m_p0) >= qint64(BLOCK_REVOLUTIONS) * COUNTS_PER_TURN) {
        // The block spans the revolutions up to the next one's start.
        close_block(position);
        // The row that reached the limit belongs to the new block alone, so none is counted twice;
        // the distance is absolute, so either direction of turning works.
        start_block(index, position);
    }
    const double u = double(index - m_i0) * INDEX_SCALE;
    const double y = double(position - m_p0) * ARCSEC_PER_COUNT;
    // Eight columns: powers 0 to 3 of u first, then order 1's cosine and sine at 4 and 5, order
    // 2's at 6 and 7. close_block relies on the powers coming first.
    double x[P];
    double power = 1;
    for (int d = 0; d <= BLOCK_DRIFT_DEGREE; ++d) {
        x[d] = power;
        power *= u;
    }
    // The mask wraps the angle into one turn, which holds only while COUNTS_PER_TURN is a power of
    // two. At 2^20 counts a bin spans 1024, so angle 5000 falls into bin 4.
    Bin &bin = m_bins[size_t((angle_raw & (COUNTS_PER_TURN - 1)) / (COUNTS_PER_TURN / BLOCK_BINS))];
    bin.n += 1;
    bin.y += y;
    // With the sums of u, u² and u³ close_block can take the drift out of a bin as if row by row,
    // though the coefficients come only after the rows are gone.
    for (int d = 1; d <= BLOCK_DRIFT_DEGREE; ++d)
        bin.u[size_t(d - 1)] += x[d];
    m_last_index = index;
    m_last_position = position;
    // What stands above must see each row; the costlier sums below take one in 16. m_seen advances
    // even when this returns.
    if (m_seen++ % BLOCK_ROW_STEP != 0)
        return;
    const double th = 2 * PI * double(angle_raw) / double(COUNTS_PER_TURN);
    const double c1 = std::cos(th), s1 = std::sin(th);
    double ck = c1, sk = s1;
    for (int k = 1; k <= BLOCK_ORDERS; ++k) {
        x[BLOCK_DRIFT_DEGREE + 2 * k - 1] = ck;
        x[BLOCK_DRIFT_DEGREE + 2 * k] = sk;
        // Angle addition gives order k + 1 from order k without further cos and sin calls; cn
        // waits because the sine's line still needs the old ck.
        const double cn = ck * c1 - sk * s1;
        sk = sk * c1 + ck * s1;
        ck = cn;
    }
    for (int a = 0; a < P; ++a) {
        for (int b = a; b < P; ++b)
            m_ata[a][b] += x[a] * x[b];
        m_aty[a] += x[a] * y;
    }
    ++m_rows;
}

namespace
{

// Neighbours pooled: each bin's rows together.
BlockCurve pooled(const BlockCurve &a, const BlockCurve &b)
{
    // a must precede b, as the start comes from a and the end from b. Means are weighted by rows:
    // 2″ over 10 rows and 5″ over 20 give 4″. A bin empty in both keeps 0 rows and so has no
    // weight later.
    BlockCurve m = a;
    m.to_index = b.to_index;
    m.revolutions += b.revolutions;
    for (size_t i = 0; i < m.mean.size(); ++i) {
        const double n = double(a.rows[i]) + double(b.rows[i]);
        if (n > 0)
            m.mean[i] = float(
                (double(a.mean[i]) * double(a.rows[i]) + double(b.mean[i]) * double(b.rows[i])) /
                n);
        m.rows[i] = a.rows[i] + b.rows[i];
    }
    return m;
}

} // namespace

void OrderBlocks::close_block(qint64 end_position)
{
    m_open = false;
    const double revolutions = double(std::abs(end_position - m_p0)) / double(COUNTS_PER_TURN);
    // A block of under one turn, or with fewer than 32 fitted rows for its 8 unknowns, is dropped;
    // m_open is already false, so the next row still opens a new one.
    if (revolutions < 1 || m_rows < qint64(4) * P)
        return;
    // The normal equations, by elimination with partial pivoting.
    double a[P][P + 1];
    for (int i = 0; i < P; ++i) {
        for (int j = 0; j < P; ++j)
            a[i][j] = j >= i ? m_ata[i][j] : m_ata[j][i];
        a[i][P] = m_aty[i];
    }
    for (int c = 0; c < P; ++c) {
        int piv = c;
        for (int r = c + 1; r < P; ++r)
            if (std::abs(a[r][c]) > std::abs(a[piv][c]))
                piv = r;
        for (int k = 0; k <= P; ++k)
            std::swap(a[c][k], a[piv][k]);
        // Even the largest candidate is zero: the columns are dependent and no drift can be found,
        // so the block is dropped.
        if (a[c][c] == 0)
            return;
        for (int r = c + 1; r < P; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k <= P; ++k)
                a[r][k] -= f * a[c][k];
        }
    }
    // Orders 1 and 2 are solved alongside the powers to keep the polynomial from absorbing them.
    // Their coefficients are not used further: only beta[0] to beta[3] leave the bins, and these
    // orders stay in the curve.
    double beta[P];
    for (int c = P - 1; c >= 0; --c) {
        double s = a[c][P];
        for (int k = c + 1; k < P; ++k)
            s -= a[c][k] * beta[k];
        beta[c] = s / a[c][c];
    }
    // Each bin less the drift: the error over the turn, every order in it.
    BlockCurve b;
    b.from_index = m_i0;
    b.to_index = m_last_index;
    b.revolutions = revolutions;
    b.mean.assign(size_t(BLOCK_BINS), 0.0f);
    b.rows.assign(size_t(BLOCK_BINS), 0);
    for (size_t i = 0; i < m_bins.size(); ++i) {
        const Bin &bin = m_bins[i];
        if (bin.n == 0)
            continue;
        double drift = beta[0] * bin.n;
        for (int d = 1; d <= BLOCK_DRIFT_DEGREE; ++d)
            drift += beta[d] * bin.u[size_t(d - 1)];
        // The positions still hold the rotation itself, up to some 25.9 million arcseconds over 20
        // revolutions, where a float steps by 2. Hence the subtraction in double, with only the
        // small remainder stored as float.
        b.mean[i] = float((bin.y - drift) / bin.n);
        b.rows[i] = quint32(bin.n);
    }
    m_blocks.push_back(std::move(b));
    // Bounded by the rule, not by the segment: neighbours pooled.
    if (m_blocks.size() > ORDER_BLOCKS_MAX) {
        // Reached with 65 curves: 32 pairs and the odd last one leave 33, still in time order.
        // Blocks therefore differ in length, and each carries its own revolutions.
        std::vector<BlockCurve> merged;
        for (size_t i = 0; i + 1 < m_blocks.size(); i += 2)
            merged.push_back(pooled(m_blocks[i], m_blocks[i + 1]));
        if (m_blocks.size() % 2)
            merged.push_back(m_blocks.back());
        m_blocks.swap(merged);
    }
}

std::vector<OrderBlock> OrderBlocks::result(const std::vector<OrderAmplitude> &orders)
{
    // No further row will close the last block, so it ends at the last one seen, often short of 20
    // revolutions. A row added after this call starts a new block.
    if (m_open)
        close_block(m_last_position);
    std::vector<OrderBlock> out;
    if (m_blocks.empty())
        return out;
    BlockCurve whole = m_blocks.front();
    for (size_t i = 1; i < m_blocks.size(); ++i)
        whole = pooled(whole, m_blocks[i]);
    const std::vector<int> followed = followed_orders(orders, whole);
    for (const BlockCurve &c : m_blocks) {
        OrderBlock b;
        b.from_index = c.from_index;
        b.to_index = c.to_index;
        b.revolutions = c.revolutions;
        // Each block gets the same orders in the same sequence, even one that could not be solved,
        // so the writers can take their headings from the first block.
        for (int k : followed)
            b.orders.push_back(curve_order(c.mean, c.rows, k));
        out.push_back(std::move(b));
    }
    return out;
}

namespace
{

// A single block shows no drift, so its segment yields null and is skipped. The pointer refers
// into the report and lasts no longer than it.
const std::vector<OrderBlock> *drift_blocks(const ConstantSpeed &c)
{
    return c.order_blocks.size() >= 2 ? &c.order_blocks : nullptr;
}

} // namespace

bool has_order_drift(const Report &r)
{
    for (const ConstantSpeed &c : r.constant_speed)
        if (drift_blocks(c))
            return true;
    return false;
}

namespace
{
constexpr int BLOCK_ARCSEC_DECIMALS = 2;
constexpr int BLOCK_PHASE_DECIMALS = 1;
} // namespace

QJsonArray order_drift_json(const Report &r)
{
    QJsonArray out;
    // Segments keep their number from the whole list: if the first has one block and the second
    // three, the output starts with segment 2.
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const std::vector<OrderBlock> *blocks = drift_blocks(r.constant_speed[i]);
        if (!blocks)
            continue;
        QJsonArray list, followed;
        for (const OrderAmplitude &o : blocks->front().orders)
            followed.append(o.order);
        for (const OrderBlock &b : *blocks) {
            QJsonArray orders;
            // A block's fit gives no uncertainty of its own: its amplitudes to the page's
            // hundredth of an arcsecond and phases to its tenth of a degree, finer than a
            // block's few revolutions of noise leave.
            for (const OrderAmplitude &o : b.orders)
                orders.append(QJsonObject{
                    {QStringLiteral("order"), o.order},
                    {QStringLiteral("arcsec"), rounded(o.amplitude, BLOCK_ARCSEC_DECIMALS)},
                    {QStringLiteral("phase_deg"),
                     rounded_phase(o.phase_deg, BLOCK_PHASE_DECIMALS)}});
            // The block's ends are rows: its revolutions are known to a row's travel.
            const double per_row =
                b.to_index > b.from_index ? b.revolutions / double(b.to_index - b.from_index) : 0;
            list.append(QJsonObject{
                {QStringLiteral("from_index"), double(b.from_index)},
                {QStringLiteral("to_index"), double(b.to_index)},
                {QStringLiteral("revolutions"), rounded(b.revolutions, decimals_for(per_row, 3))},
                {QStringLiteral("orders"), orders}});
        }
        out.append(QJsonObject{{QStringLiteral("segment"), int(i + 1)},
                               {QStringLiteral("orders"), followed},
                               {QStringLiteral("blocks"), list}});
    }
    return out;
}

QByteArray order_drift_csv(const Report &r)
{
    QByteArray out("segment,block,from_index,to_index,revolutions,order,arcsec,phase_deg\n");
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const std::vector<OrderBlock> *blocks = drift_blocks(r.constant_speed[i]);
        if (!blocks)
            continue;
        for (size_t j = 0; j < blocks->size(); ++j) {
            const OrderBlock &b = (*blocks)[j];
            const QByteArray head = QByteArray::number(qulonglong(i) + 1) + ',' +
                                    QByteArray::number(qulonglong(j) + 1) + ',' +
                                    QByteArray::number(b.from_index) + ',' +
                                    QByteArray::number(b.to_index) + ',' +
                                    QByteArray::number(b.revolutions, 'f', 3) + ',';
            for (const OrderAmplitude &o : b.orders)
                out += head + QByteArray::number(o.order) + ',' +
                       QByteArray::number(o.amplitude, 'f', 4) + ',' +
                       QByteArray::number(o.phase_deg, 'f', 2) + '\n';
        }
    }
    return out;
}

QString order_drift_section_html(const Report &r)
{
    QString out;
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const std::vector<OrderBlock> *blocks = drift_blocks(r.constant_speed[i]);
        if (!blocks)
            continue;
        out += QStringLiteral("<table id=\"order-drift-%1\"><caption>Constant speed %1, block "
                              "by block: each order's amplitude and phase</caption><thead><tr>"
                              "<th>Block</th><th>Revolutions</th>")
                   .arg(i + 1);
        for (const OrderAmplitude &o : blocks->front().orders)
            out += QStringLiteral("<th>Order %1</th>").arg(o.order);
        out += QStringLiteral("</tr></thead><tbody>");
        for (size_t j = 0; j < blocks->size(); ++j) {
            const OrderBlock &b = (*blocks)[j];
            out += QStringLiteral("<tr><td>%1</td><td class=\"num\">%2</td>")
                       .arg(j + 1)
                       .arg(html_escape(format_number(b.revolutions, 1)));
            for (const OrderAmplitude &o : b.orders)
                out += QStringLiteral("<td class=\"num\">%1</td>")
                           .arg(html_escape(
                               format_number(o.amplitude, 2) + QStringLiteral("\u2033 at ") +
                               format_number(o.phase_deg, 1) + QStringLiteral("\u00b0")));
            out += QStringLiteral("</tr>");
        }
        out += QStringLiteral("</tbody></table>");
    }
    if (out.isEmpty())
        return {};
    // arg fills the lowest-numbered marker first, so the calls follow the numbers and not the
    // text, where %3 comes before %1. The tables are joined on afterwards and not searched for
    // markers.
    return QStringLiteral("<section id=\"order-drift\"><h2>Orders over the whole segment</h2><p>"
                          "The angle error's orders 1 and 2 and its largest (up to %3 orders in "
                          "all: those the segment's spectrum detects, or that stand above their "
                          "threshold over the whole segment) in successive blocks of %1 "
                          "revolutions over each constant-speed segment (the segment's spectra "
                          "above rest on its first revolutions): a drift over the run shows here. "
                          "At most %2 blocks: a longer segment's neighbours are pooled. Each "
                          "block's in order-drift.csv.</p>")
               .arg(BLOCK_REVOLUTIONS)
               .arg(ORDER_BLOCKS_MAX)
               .arg(DRIFT_ORDERS_MAX) +
           out + QStringLiteral("</section>");
}

} // namespace report
