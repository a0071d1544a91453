/*
 * Computes the Allan deviation of an angle at rest and presents it as JSON, CSV, a log-log picture
 * and an HTML section. Samples go one by one into an accumulator that halves them into ever longer
 * averages, one level per doubling, so its state grows with the logarithm of the sample count. Its
 * points carry no times until set_allan_rate() fills tau_s, which has to happen before the outputs
 * are made. The outputs read the finished points from each standstill of the report and number the
 * standstills from 1.
 */
#include "report/allan.h"

#include "report/report_page.h"

#include <QJsonObject>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace report
{

// Bits of a turn left once a noise band of k sigma is taken off. With 2^20 counts per turn, sigma
// 4 and k 6 give a band of 24 counts and log2(1048576 / 24), about 15.4 bits.
double noise_free_bits(double sigma_counts, double k)
{
    // A band of one count or less is held at 20 bits, which also keeps a sigma of zero out of the
    // division.
    if (k * sigma_counts <= 1)
        return 20;
    return std::log2(double(COUNTS_PER_TURN) / (k * sigma_counts));
}

void AllanAccumulator::reset()
{
    // m_ref can keep its old value: with m_n at 0 the next add() sets it anew.
    m_n = 0;
    m_levels.clear();
}

// Takes the mean of one block of 2^level samples. Samples 0, 2, 4, 6 give level 0 three
// differences of 2, level 1 the means 1 and 5 with one difference of 4, and level 2 the mean 3
// with nothing yet to compare.
void AllanAccumulator::push(size_t level, double mean)
{
    if (level == m_levels.size())
        m_levels.emplace_back();
    Level &l = m_levels[level];
    // Blocks do not overlap, and each is compared with the one just before it, so n blocks yield n
    // - 1 pairs.
    if (l.has_previous) {
        const double d = mean - l.previous;
        l.sum_d2 += d * d;
        ++l.pairs;
    }
    l.previous = mean;
    l.has_previous = true;
    // The first block of a couple waits here for its partner. If none comes, it has still counted
    // at this level but reaches no longer average.
    if (!l.has_pending) {
        l.pending = mean;
        l.has_pending = true;
        return;
    }
    l.has_pending = false;
    // The call may grow m_levels, so l must not be used after it.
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

// Can be called at any time, as it leaves the running sums alone. Fewer than two samples give an
// empty list.
std::vector<AllanPoint> AllanAccumulator::result() const
{
    std::vector<AllanPoint> out;
    const qint64 longest = m_n / ALLAN_SHORTEST_FRACTION;
    for (size_t j = 0; j < m_levels.size(); ++j) {
        const qint64 averaged = qint64(1) << j;
        // Stopping at the first failing level is enough, since higher levels have longer blocks
        // and no more pairs. The floor of 1 keeps the single-sample point even in a short
        // standstill.
        if (averaged > std::max<qint64>(1, longest) || m_levels[j].pairs == 0)
            break;
        AllanPoint p;
        p.averaged = averaged;
        p.pairs = m_levels[j].pairs;
        // Half the mean squared difference, then the root: differences 2, 2, 2 sum to 12 in
        // squares, and sqrt(12 / 6) is about 1.41 counts.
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

// A rate that is zero, negative or not a number leaves every time at 0, which allan_image() takes
// as nothing to draw.
void set_allan_rate(std::vector<AllanPoint> &points, double rate_hz)
{
    for (AllanPoint &p : points)
        p.tau_s = rate_hz > 0 ? double(p.averaged) / rate_hz : 0;
}

QJsonArray allan_json(const Report &r)
{
    QJsonArray out;
    for (size_t i = 0; i < r.standstill.size(); ++i) {
        // A standstill without points still gets an entry, with an empty array, whereas the CSV
        // has no row for it.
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

// One value per point, in the same order, scaled from the first point: 2″ at one sample becomes 1″
// at four and 0.5″ at sixteen.
std::vector<double> allan_white_line(const std::vector<AllanPoint> &points)
{
    std::vector<double> out;
    if (points.empty())
        return out;
    const AllanPoint &first = points.front();
    for (const AllanPoint &p : points)
        out.push_back(first.adev_arcsec * std::sqrt(double(first.averaged) / double(p.averaged)));
    return out;
}

// Returns a null image when fewer than two points can be drawn. QCustomPlot is a widget, so this
// needs a running QApplication and its GUI thread.
QImage allan_image(const Standstill &s, int number)
{
    if (s.allan.size() < 2 || !(s.allan.front().tau_s > 0))
        return QImage();
    QCustomPlot plot;
    plot.setBackground(Qt::white);
    plot.setAntialiasedElements(QCP::aePlottables);
    const QFont font = plot_font(9);
    const QFont bold = plot_font(10, true);
    // The new row pushes the axis rectangle down, freeing cell 0, 0 for the title.
    plot.plotLayout()->insertRow(0);
    plot.plotLayout()->addElement(
        0, 0,
        new QCPTextElement(
            &plot,
            QStringLiteral("Standstill %1: Allan deviation against averaging time").arg(number),
            bold));
    QSharedPointer<QCPAxisTickerLog> ticker(new QCPAxisTickerLog);
    for (QCPAxis *a : {plot.xAxis, plot.yAxis}) {
        a->setLabelFont(font);
        a->setTickLabelFont(font);
        a->grid()->setPen(QPen(QColor(0xdd, 0xdd, 0xdd), 0));
        a->grid()->setSubGridVisible(true);
        a->setScaleType(QCPAxis::stLogarithmic);
        a->setTicker(ticker);
        a->setNumberFormat(QStringLiteral("gb"));
    }
    plot.xAxis->setLabel(QStringLiteral("averaging time \u03c4 (s)"));
    plot.yAxis->setLabel(QStringLiteral("Allan deviation (\u2033)"));
    const std::vector<double> white = allan_white_line(s.allan);
    QVector<double> tau, adev, line;
    double lo = std::numeric_limits<double>::infinity(), hi = 0;
    for (size_t i = 0; i < s.allan.size(); ++i) {
        const AllanPoint &p = s.allan[i];
        // A logarithmic axis has no place for zero, and a perfectly steady angle gives a deviation
        // of exactly 0. If the first point is 0, so is the whole white line, and no point remains.
        if (!(p.tau_s > 0) || !(p.adev_arcsec > 0) || !(white[i] > 0))
            continue;
        tau << p.tau_s;
        adev << p.adev_arcsec;
        line << white[i];
        lo = std::min({lo, p.adev_arcsec, white[i]});
        hi = std::max({hi, p.adev_arcsec, white[i]});
    }
    if (tau.size() < 2)
        return QImage();
    QCPGraph *ref = plot.addGraph();
    ref->setPen(QPen(QColor(0x88, 0x88, 0x88), 1.2, Qt::DashLine));
    // The true flag promises sorted keys, which holds because the averaging time doubles from
    // point to point.
    ref->setData(tau, line, true);
    ref->setName(QStringLiteral("white noise, 1/\u221a\u03c4"));
    QCPGraph *g = plot.addGraph();
    g->setPen(QPen(QColor(0x1f, 0x5f, 0xa8), 1.5));
    g->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 5));
    g->setData(tau, adev, true);
    g->setName(QStringLiteral("Allan deviation"));
    plot.legend->setVisible(true);
    plot.legend->setFont(font);
    plot.axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
    // Margins are factors, not offsets, so they look equal at both ends of a log axis and the
    // lower bound stays above zero.
    plot.xAxis->setRange(tau.front() / 1.5, tau.back() * 1.5);
    plot.yAxis->setRange(lo / 2, hi * 2);
    return plot_image(plot, PICTURE_HEIGHT);
}

// pictures runs parallel to the standstills by index but may be shorter.
QString allan_section_html(const Report &r, const std::vector<PagePng> &pictures)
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
            // Times below a second are shown in milliseconds, so 0.016 s appears as 16 ms.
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
        // A missing or empty picture drops only the figure; the table above it stays.
        if (i >= pictures.size() || pictures[i].png.isEmpty())
            continue;
        out += embedded_figure(
            QStringLiteral("fig-allan-%1").arg(i + 1), pictures[i],
            QStringLiteral("Standstill %1: Allan deviation against averaging time").arg(i + 1),
            PICTURE_HEIGHT,
            QStringLiteral("Standstill %1: the Allan deviation against \u03c4, log\u2013log, "
                           "and white noise's 1/\u221a\u03c4 through its first point.")
                .arg(i + 1));
    }
    // Depends on the number of standstills, not on pictures, so the caller must have pictured the
    // first PICTURED_SEGMENTS for the sentence to be true.
    if (r.standstill.size() > PICTURED_SEGMENTS)
        out += QStringLiteral("<p>The first %1 standstills pictured.</p>")
                   .arg(qulonglong(PICTURED_SEGMENTS));
    return out + QStringLiteral("</section>");
}

QByteArray allan_csv(const Report &r)
{
    QByteArray out("standstill,samples_averaged,tau_s,pairs,adev_counts,adev_arcsec,bits_6sigma,"
                   "bits_6_6sigma\n");
    // The values follow the header's column order. QByteArray::number ignores the locale, so a
    // decimal comma can't split a field.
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
