#include "report/order_drift.h"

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

void OrderBlocks::reset()
{
    m_blocks.clear();
    m_open = false;
    m_seen = 0;
}

void OrderBlocks::start_block(qint64 index, qint64 position)
{
    m_open = true;
    m_i0 = index;
    m_p0 = position;
    m_rows = 0;
    for (auto &row : m_ata)
        std::fill(std::begin(row), std::end(row), 0.0);
    std::fill(std::begin(m_aty), std::end(m_aty), 0.0);
}

void OrderBlocks::add(qint64 index, qint64 position, qint64 angle_raw)
{
    if (m_seen++ % BLOCK_ROW_STEP != 0)
        return;
    if (!m_open)
        start_block(index, position);
    else if (std::abs(position - m_p0) >= qint64(BLOCK_REVOLUTIONS) * COUNTS_PER_TURN) {
        // The block spans the revolutions up to the next one's start.
        close_block(position);
        start_block(index, position);
    }
    double x[P];
    const double u = double(index - m_i0) * INDEX_SCALE;
    double power = 1;
    for (int d = 0; d <= BLOCK_DRIFT_DEGREE; ++d) {
        x[d] = power;
        power *= u;
    }
    const double th = 2 * PI * double(angle_raw) / double(COUNTS_PER_TURN);
    const double c1 = std::cos(th), s1 = std::sin(th);
    double ck = c1, sk = s1;
    for (int k = 1; k <= BLOCK_ORDERS; ++k) {
        x[BLOCK_DRIFT_DEGREE + 2 * k - 1] = ck;
        x[BLOCK_DRIFT_DEGREE + 2 * k] = sk;
        const double cn = ck * c1 - sk * s1;
        sk = sk * c1 + ck * s1;
        ck = cn;
    }
    const double y = double(position - m_p0) * ARCSEC_PER_COUNT;
    for (int a = 0; a < P; ++a) {
        for (int b = a; b < P; ++b)
            m_ata[a][b] += x[a] * x[b];
        m_aty[a] += x[a] * y;
    }
    ++m_rows;
    m_last_index = index;
    m_last_position = position;
}

void OrderBlocks::close_block(qint64 end_position)
{
    m_open = false;
    const double revolutions = double(std::abs(end_position - m_p0)) / double(COUNTS_PER_TURN);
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
        if (a[c][c] == 0)
            return;
        for (int r = c + 1; r < P; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k <= P; ++k)
                a[r][k] -= f * a[c][k];
        }
    }
    double beta[P];
    for (int c = P - 1; c >= 0; --c) {
        double s = a[c][P];
        for (int k = c + 1; k < P; ++k)
            s -= a[c][k] * beta[k];
        beta[c] = s / a[c][c];
    }
    OrderBlock b;
    b.from_index = m_i0;
    b.to_index = m_last_index;
    b.revolutions = revolutions;
    for (int k = 1; k <= BLOCK_ORDERS; ++k) {
        const double cs = beta[BLOCK_DRIFT_DEGREE + 2 * k - 1],
                     sn = beta[BLOCK_DRIFT_DEGREE + 2 * k];
        OrderAmplitude o;
        o.order = k;
        o.amplitude = std::hypot(cs, sn);
        // cs·cos kθ + sn·sin kθ = A sin(kθ + φ)
        o.phase_deg = std::atan2(cs, sn) * 180 / PI;
        b.orders.push_back(o);
    }
    m_blocks.push_back(b);
    // Bounded by the rule, not by the segment: neighbours merge, each order the mean of the
    // two as a sine (their phasors averaged).
    if (m_blocks.size() > ORDER_BLOCKS_MAX) {
        std::vector<OrderBlock> merged;
        for (size_t i = 0; i + 1 < m_blocks.size(); i += 2) {
            OrderBlock m = m_blocks[i];
            const OrderBlock &n = m_blocks[i + 1];
            m.to_index = n.to_index;
            m.revolutions += n.revolutions;
            for (size_t k = 0; k < m.orders.size(); ++k) {
                const std::complex<double> p =
                    (std::polar(m.orders[k].amplitude, m.orders[k].phase_deg * PI / 180) +
                     std::polar(n.orders[k].amplitude, n.orders[k].phase_deg * PI / 180)) /
                    2.0;
                m.orders[k].amplitude = std::abs(p);
                m.orders[k].phase_deg = std::arg(p) * 180 / PI;
            }
            merged.push_back(m);
        }
        if (m_blocks.size() % 2)
            merged.push_back(m_blocks.back());
        m_blocks.swap(merged);
    }
}

std::vector<OrderBlock> OrderBlocks::result()
{
    if (m_open)
        close_block(m_last_position);
    return m_blocks;
}

QJsonArray order_drift_json(const Report &r)
{
    QJsonArray out;
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const std::vector<OrderBlock> &blocks = r.constant_speed[i].order_blocks;
        if (blocks.size() < 2)
            continue;
        QJsonArray list;
        for (const OrderBlock &b : blocks) {
            QJsonArray orders;
            for (const OrderAmplitude &o : b.orders)
                orders.append(QJsonObject{{QStringLiteral("order"), o.order},
                                          {QStringLiteral("arcsec"), o.amplitude},
                                          {QStringLiteral("phase_deg"), o.phase_deg}});
            list.append(QJsonObject{{QStringLiteral("from_index"), double(b.from_index)},
                                    {QStringLiteral("to_index"), double(b.to_index)},
                                    {QStringLiteral("revolutions"), b.revolutions},
                                    {QStringLiteral("orders"), orders}});
        }
        out.append(
            QJsonObject{{QStringLiteral("segment"), int(i + 1)}, {QStringLiteral("blocks"), list}});
    }
    return out;
}

QString order_drift_section_html(const Report &r)
{
    QString out;
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const std::vector<OrderBlock> &blocks = r.constant_speed[i].order_blocks;
        if (blocks.size() < 2)
            continue;
        out += QStringLiteral("<table id=\"order-drift-%1\"><caption>Constant speed %1, block "
                              "by block</caption><thead><tr><th>Block</th><th>Revolutions</th>"
                              "<th>Order 1</th><th>Phase</th><th>Order 2</th><th>Phase</th></tr>"
                              "</thead><tbody>")
                   .arg(i + 1);
        for (size_t j = 0; j < blocks.size(); ++j) {
            const OrderBlock &b = blocks[j];
            out += QStringLiteral("<tr><td>%1</td><td class=\"num\">%2</td>")
                       .arg(j + 1)
                       .arg(html_escape(format_number(b.revolutions, 1)));
            for (const OrderAmplitude &o : b.orders)
                out +=
                    QStringLiteral("<td class=\"num\">%1</td><td class=\"num\">%2</td>")
                        .arg(html_escape(format_number(o.amplitude, 2) + QStringLiteral("\u2033")),
                             html_escape(format_number(o.phase_deg, 1) + QStringLiteral("\u00b0")));
            out += QStringLiteral("</tr>");
        }
        out += QStringLiteral("</tbody></table>");
    }
    if (out.isEmpty())
        return {};
    return QStringLiteral("<section id=\"order-drift\"><h2>Orders over the whole segment</h2><p>"
                          "Orders 1 and 2 of the angle error in successive blocks of %1 "
                          "revolutions over each constant-speed segment (the segment's spectra "
                          "above rest on its first revolutions): a drift over the run shows here. "
                          "At most %2 blocks: a longer segment's neighbours are merged.</p>")
               .arg(BLOCK_REVOLUTIONS)
               .arg(ORDER_BLOCKS_MAX) +
           out + QStringLiteral("</section>");
}

} // namespace report
