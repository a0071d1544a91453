#include "report/allan.h"

#include "report/report_page.h"

#include <QJsonObject>

#include <cmath>

namespace report
{

double noise_free_bits(double sigma_counts, double k)
{
    if (k * sigma_counts <= 1)
        return 20;
    return std::log2(double(COUNTS_PER_TURN) / (k * sigma_counts));
}

void AllanAccumulator::reset()
{
    m_n = 0;
    m_levels.clear();
}

void AllanAccumulator::push(size_t level, double mean)
{
    if (level == m_levels.size())
        m_levels.emplace_back();
    Level &l = m_levels[level];
    if (l.has_previous) {
        const double d = mean - l.previous;
        l.sum_d2 += d * d;
        ++l.pairs;
    }
    l.previous = mean;
    l.has_previous = true;
    if (!l.has_pending) {
        l.pending = mean;
        l.has_pending = true;
        return;
    }
    l.has_pending = false;
    push(level + 1, (l.pending + mean) / 2);
}

void AllanAccumulator::add(qint64 position)
{
    // About the first sample, so that a mean of far counts loses no digits.
    if (m_n == 0)
        m_ref = position;
    ++m_n;
    push(0, double(position - m_ref));
}

std::vector<AllanPoint> AllanAccumulator::result() const
{
    std::vector<AllanPoint> out;
    const qint64 longest = m_n / ALLAN_SHORTEST_FRACTION;
    for (size_t j = 0; j < m_levels.size(); ++j) {
        const qint64 averaged = qint64(1) << j;
        if (averaged > std::max<qint64>(1, longest) || m_levels[j].pairs == 0)
            break;
        AllanPoint p;
        p.averaged = averaged;
        p.pairs = m_levels[j].pairs;
        p.adev_counts = std::sqrt(m_levels[j].sum_d2 / (2 * double(p.pairs)));
        p.adev_arcsec = p.adev_counts * ARCSEC_PER_COUNT;
        p.noise_free_bits_6sigma = noise_free_bits(p.adev_counts, 6);
        p.noise_free_bits_6_6sigma = noise_free_bits(p.adev_counts, 6.6);
        out.push_back(p);
    }
    return out;
}

std::vector<AllanPoint> allan_deviation(const std::vector<qint64> &position)
{
    AllanAccumulator a;
    for (const qint64 p : position)
        a.add(p);
    return a.result();
}

void set_allan_rate(std::vector<AllanPoint> &points, double rate_hz)
{
    for (AllanPoint &p : points)
        p.tau_s = rate_hz > 0 ? double(p.averaged) / rate_hz : 0;
}

QJsonArray allan_json(const Report &r)
{
    QJsonArray out;
    for (size_t i = 0; i < r.standstill.size(); ++i) {
        QJsonArray points;
        for (const AllanPoint &p : r.standstill[i].allan)
            points.append(QJsonObject{
                {QStringLiteral("samples_averaged"), double(p.averaged)},
                {QStringLiteral("tau_s"), p.tau_s},
                {QStringLiteral("pairs"), double(p.pairs)},
                {QStringLiteral("adev_counts"), p.adev_counts},
                {QStringLiteral("adev_arcsec"), p.adev_arcsec},
                {QStringLiteral("noise_free_bits_6sigma"), p.noise_free_bits_6sigma},
                {QStringLiteral("noise_free_bits_6_6sigma"), p.noise_free_bits_6_6sigma}});
        out.append(QJsonObject{{QStringLiteral("standstill"), int(i + 1)},
                               {QStringLiteral("points"), points}});
    }
    return out;
}

QString allan_section_html(const Report &r)
{
    QString out = QStringLiteral(
        "<section id=\"allan\"><h2>Noise against averaging</h2><p>The Allan deviation of each "
        "standstill's angle: the spread left when the angle is averaged over \u03c4, from one "
        "sample to a tenth of the standstill. White noise falls as 1/\u221a\u03c4; a flat or "
        "rising tail is a drift or a slow wander that averaging does not take out. The "
        "noise-free bits are log2(2^20 / k\u03c3) under the 6\u03c3 and the 6.6\u03c3 "
        "conventions.</p>");
    if (r.standstill.empty())
        return out + QStringLiteral("<p>No standstill in the capture.</p></section>");
    for (size_t i = 0; i < r.standstill.size(); ++i) {
        out += QStringLiteral("<table id=\"allan-%1\"><caption>Standstill %1</caption><thead><tr>"
                              "<th>\u03c4</th><th>Samples averaged</th><th>Allan deviation, "
                              "counts</th><th>Allan deviation, \u2033</th><th>Bits, "
                              "6\u03c3</th><th>Bits, 6.6\u03c3</th><th>Differences</th></tr>"
                              "</thead><tbody>")
                   .arg(i + 1);
        for (const AllanPoint &p : r.standstill[i].allan) {
            const QString tau = p.tau_s >= 1
                                    ? format_number(p.tau_s, 2) + QStringLiteral(" s")
                                    : format_number(p.tau_s * 1000, 3) + QStringLiteral(" ms");
            out += QStringLiteral("<tr><td class=\"num\">%1</td><td class=\"num\">%2</td><td "
                                  "class=\"num\">%3</td><td class=\"num\">%4</td><td "
                                  "class=\"num\">%5</td><td class=\"num\">%6</td><td "
                                  "class=\"num\">%7</td></tr>")
                       .arg(html_escape(tau), html_escape(format_number(double(p.averaged), 0)),
                            html_escape(format_number(p.adev_counts, 3)),
                            html_escape(format_number(p.adev_arcsec, 3)),
                            html_escape(format_number(p.noise_free_bits_6sigma, 2)),
                            html_escape(format_number(p.noise_free_bits_6_6sigma, 2)),
                            html_escape(format_number(double(p.pairs), 0)));
        }
        out += QStringLiteral("</tbody></table>");
    }
    return out + QStringLiteral("</section>");
}

QByteArray allan_csv(const Report &r)
{
    QByteArray out("standstill,samples_averaged,tau_s,pairs,adev_counts,adev_arcsec,bits_6sigma,"
                   "bits_6_6sigma\n");
    for (size_t i = 0; i < r.standstill.size(); ++i)
        for (const AllanPoint &p : r.standstill[i].allan)
            out += QByteArray::number(qulonglong(i) + 1) + ',' + QByteArray::number(p.averaged) +
                   ',' + QByteArray::number(p.tau_s, 'g', 8) + ',' + QByteArray::number(p.pairs) +
                   ',' + QByteArray::number(p.adev_counts, 'f', 5) + ',' +
                   QByteArray::number(p.adev_arcsec, 'f', 5) + ',' +
                   QByteArray::number(p.noise_free_bits_6sigma, 'f', 3) + ',' +
                   QByteArray::number(p.noise_free_bits_6_6sigma, 'f', 3) + '\n';
    return out;
}

} // namespace report
