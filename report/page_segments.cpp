// The page's segments: the standstills' noise and the constant-speed segments' ripple, angle
// error and orders, each with the warnings that concern it.

#include "report/noise.h"
#include "report/page_parts.h"
#include "report/precision.h"
#include "report/summary.h"

#include "device/line_protocol.h"

#include <algorithm>
#include <cmath>

namespace report::page
{

namespace
{

// Said always: without a reference the page cannot tell the encoder from the drive.
const char DRIVE_NOTE[] =
    "Without a reference encoder, a speed variation of the drive that is locked to the turn (a "
    "motor's cogging, an eccentric coupling or pulley) moves the shaft ahead of and behind a "
    "steady turn exactly as an encoder's error would, and is read here as angle error. To tell "
    "them apart, record a run-down with the drive switched off (the rotor coasting on its "
    "inertia: the drive's part goes, the encoder's stays at the same angles), or drive the "
    "shaft through a flywheel that smooths the drive's variation; an order that keeps its "
    "amplitude and phase is the encoder's.";

// Detected orders of each spectrum the page's table shows, the largest first.
constexpr size_t ORDERS_SHOWN = 12;

// 180/π, used where a ratio of two amplitudes, read as a small angle in radians, becomes a phase
// uncertainty in degrees.
constexpr double DEGREES_PER_RADIAN = 57.295779513082320876798;

// Finds an order by its number, not its position, so the list need not be sorted or free of holes.
// The pointer looks into the caller's list and holds only while that list is neither changed nor
// destroyed; null means the list has no such order.
const OrderAmplitude *order_of(const std::vector<OrderAmplitude> &list, int order)
{
    // The first match wins, should an order stand twice in the list.
    const auto it = std::find_if(list.begin(), list.end(),
                                 [order](const OrderAmplitude &o) { return o.order == order; });
    return it == list.end() ? nullptr : &*it;
}

// Looks at amplitude alone and ignores whether the order was detected, so the result may lie below
// its threshold. Null for an empty list; among equal amplitudes the earliest entry stays, since
// only a strictly larger one replaces it.
const OrderAmplitude *largest(const std::vector<OrderAmplitude> &list)
{
    // Starting from null rather than from an amplitude of 0 lets a first entry of amplitude 0 be
    // chosen too.
    const OrderAmplitude *best = nullptr;
    for (const OrderAmplitude &o : list)
        if (!best || o.amplitude > best->amplitude)
            best = &o;
    return best;
}

// Three cells of an order: its amplitude, uncertainty and phase, or "< threshold" when noise
// alone could have made it.
QString order_cells(const OrderAmplitude *o, int fallback)
{
    // The order may stand in one list and be missing from the other. Each branch returns three
    // cells, because the row has fixed columns and a missing cell would shift the speed figures
    // under the angle error's headings.
    if (!o)
        return num_cell(EN_DASH) + num_cell(QString()) + num_cell(QString());
    // The threshold is printed in the amplitude's place, to the digits its uncertainty allows;
    // uncertainty and phase stay blank, as noise alone could have made the order.
    if (!o->detected)
        return num_cell(QStringLiteral("< ") +
                        figure_text(o->threshold, o->uncertainty, fallback)) +
               num_cell(QString()) + num_cell(QString());
    // A small error across a vector turns it by about error / length radians: an amplitude of 10
    // with an uncertainty of 0.5 gives 0.05 rad, or about 2.9°. An amplitude of 0 has no
    // direction, and the test keeps it from being divided by.
    const double u_phase =
        o->amplitude > 0 ? o->uncertainty / o->amplitude * DEGREES_PER_RADIAN : 0;
    // The uncertainty sets its own digits as well as the amplitude's, and its cell stays blank
    // when it is 0. The phase is rounded to the same number of decimals it is then printed with,
    // two at most; the two expressions must stay alike.
    return num_cell(figure_text(o->amplitude, o->uncertainty, fallback)) +
           num_cell(o->uncertainty > 0 ? QStringLiteral("\u00b1 ") +
                                             figure_text(o->uncertainty, o->uncertainty, fallback)
                                       : QString()) +
           num_cell(
               format_number(rounded_phase(o->phase_deg, std::min(decimals_for(u_phase, 1), 2)),
                             std::min(decimals_for(u_phase, 1), 2)));
}

// The orders a person reads: every order detected in the angle error or the speed, and the
// largest of each; report.json holds them all.
QString orders_table(const ConstantSpeed &c, size_t number)
{
    // The largest detected orders of each, at most ORDERS_SHOWN: a table a person reads.
    std::vector<int> shown;
    // Adds an order once, though both spectra may ask for it. It accepts null, which largest()
    // returns for an empty list.
    auto show = [&](const OrderAmplitude *o) {
        if (o && std::find(shown.begin(), shown.end(), o->order) == shown.end())
            shown.push_back(o->order);
    };
    // Counts over both lists the detected orders that fall beyond the limit, for the caption.
    int left_out = 0;
    // Angle error and speed are ranked apart, since arcseconds and rpm cannot be compared. Each
    // adds at most ORDERS_SHOWN detected orders and its largest, so the table has at most 2 × (12
    // + 1) = 26 rows.
    for (const auto *list : {&c.angle_error_orders, &c.speed_orders}) {
        std::vector<const OrderAmplitude *> found;
        for (const OrderAmplitude &o : *list)
            if (o.detected)
                found.push_back(&o);
        // Largest first, so that the cut below drops the smallest. The sort is not stable: which
        // of two equal amplitudes at the cut is kept is not fixed.
        std::sort(found.begin(), found.end(), [](const OrderAmplitude *a, const OrderAmplitude *b) {
            return a->amplitude > b->amplitude;
        });
        // With 15 detected orders in a list, the first 12 go to show() and left_out grows by 3.
        for (size_t i = 0; i < found.size(); ++i) {
            if (i < ORDERS_SHOWN)
                show(found[i]);
            else
                ++left_out;
        }
        // Puts a row in the table even when noise covers the whole list; such an order's cell then
        // reads "< threshold". When the largest is already shown, show() drops the repeat.
        show(largest(*list));
    }
    // The rows were gathered by amplitude from two lists; the reader looks them up by order
    // number.
    std::sort(shown.begin(), shown.end());

    QStringList rows;
    // Both lists are searched for each row, so an order chosen for its speed shows its angle error
    // too. One cell for the order and three for each list fill the seven columns headed below.
    for (int k : shown)
        rows << QStringLiteral("<tr>") + num_cell(QString::number(k)) +
                    order_cells(order_of(c.angle_error_orders, k), 2) +
                    order_cells(order_of(c.speed_orders, k), 3) + QStringLiteral("</tr>");
    // The longer list's length serves as the last order in the caption's range, which relies on
    // the lists running from order 1 without holes.
    const int all = int(std::max(c.angle_error_orders.size(), c.speed_orders.size()));
    // The segment's number makes the table's id its own on the page. The caption is written as
    // markup, hence its "&lt;". Each arg() call fills the lowest marker left, so the calls must
    // keep the order of %1 to %4.
    return table(
        QStringLiteral("orders-%1").arg(number),
        {QStringLiteral("order"), QStringLiteral("angle error (") + ARCSEC + QLatin1Char(')'),
         QStringLiteral("\u00b1 (k = 2)"), QStringLiteral("phase (\u00b0)"),
         QStringLiteral("speed (rpm)"), QStringLiteral("\u00b1 (k = 2)"),
         QStringLiteral("phase (\u00b0)")},
        rows,
        QStringLiteral("Amplitudes of a sine's peak, in orders of the revolution 1%1%2: those "
                       "that stand above their detection threshold in the angle error or the "
                       "speed (the %3 largest of each), and the largest of each. &lt; x: below "
                       "the threshold x that noise alone passes for one order in a thousand. "
                       "%4report.json lists every order.")
            .arg(EN_DASH)
            .arg(all)
            .arg(ORDERS_SHOWN)
            .arg(left_out > 0
                     ? QStringLiteral("%1 more detected orders are left out here; ").arg(left_out)
                     : QString()));
}

} // namespace

// Said where the segments are more than the page pictures.
static QString pictured_note(size_t all, const QString &what, const QString &where)
{
    // With no more segments than the limit, each can have its pictures and there is nothing to
    // say.
    if (all <= PICTURED_SEGMENTS)
        return {};
    // The caller's "where" must read on after "and", as the end of the sentence. The texts go in
    // unescaped, so they have to be fit for markup.
    return QStringLiteral("<p class=\"note pictured\">Only the first %1 of %2 %3 are pictured "
                          "here; the rest are in the tables, and %4.</p>")
        .arg(count_text(qint64(PICTURED_SEGMENTS)), count_text(qint64(all)), what, where);
}

// Hands the section to put piece by piece, in page order. pics[i] must be the histogram of
// r.standstill[i]; pics may be shorter than the list, and later standstills then go without a
// picture.
void standstill_section(const Report &r, const std::vector<Picture> &pics, const Put &put)
{
    put(QStringLiteral("<h2>Standstill: the angle's noise</h2>"));
    // Leaves before table_head, so that no table is opened without its table_tail.
    if (r.standstill.empty()) {
        put(QStringLiteral("<p>No standstill was found.</p>"));
        return;
    }
    // Ten headings, matched by ten cells in each row below; a column is added in both places. By
    // the caption's rule, a σ of 1 count gives log2(1048576 / 6), about 17.4 bits.
    put(table_head(
        QStringLiteral("standstill-table"),
        {QStringLiteral("#"), QStringLiteral("rows"), QStringLiteral("time"),
         QStringLiteral("samples"), QStringLiteral("\u03c3 (counts)"),
         QStringLiteral("\u03c3 (") + ARCSEC + QLatin1Char(')'),
         QStringLiteral("peak-to-peak (counts)"),
         QStringLiteral("peak-to-peak (") + ARCSEC + QLatin1Char(')'),
         QStringLiteral("effective resolution (bits)"), QStringLiteral("trend (counts/s)")},
        QStringLiteral("The angle unwrapped with the turns, about its linear trend (a "
                       "creep too slow to be a turn); effective resolution "
                       "log<sub>2</sub>(2<sup>20</sup> / 6\u03c3); \u2265: a \u03c3 below a "
                       "count's rounding (1/\u221a12 count), which bounds the bits from below "
                       "and does not measure them.")));
    for (size_t i = 0; i < r.standstill.size(); ++i) {
        const Standstill &s = r.standstill[i];
        // In counts; the arcsecond column scales it by ARCSEC_PER_COUNT so that both columns rest
        // on the same uncertainty.
        const double u = sigma_uncertainty(s.sigma_counts, s.samples);
        // The slope of log2(σ) is 1 / (σ ln 2), so a σ known to 5 % gives the bits to 0.05 /
        // 0.693, about 0.07. A σ of 0 would divide by zero and takes 0 instead.
        const double u_bits = s.sigma_counts > 0 ? u / (s.sigma_counts * std::log(2.0)) : 0;
        put(QStringLiteral("<tr>") + num_cell(QString::number(i + 1)) +
            num_cell(rows_range(s.from_row, s.to_row)) + num_cell(seconds_range(s.from_s, s.to_s)) +
            num_cell(count_text(s.samples)) + num_cell(figure_text(s.sigma_counts, u, 3)) +
            num_cell(figure_text(s.sigma_arcsec, u * ARCSEC_PER_COUNT, 3)) +
            num_cell(format_number(s.pp_counts, 1)) + num_cell(format_number(s.pp_arcsec, 1)) +
            num_cell(bits_text(s, u_bits)) +
            num_cell(figure_text(s.trend_counts_per_s,
                                 slope_uncertainty(s.sigma_counts, s.to_s - s.from_s, s.samples),
                                 3)) +
            QStringLiteral("</tr>"));
    }
    put(table_tail());
    put(pictured_note(r.standstill.size(), QStringLiteral("standstills"),
                      QStringLiteral("standstill-histogram.csv holds every histogram")));
    // A second pass, since the warnings and figures cannot stand between the table's rows. The
    // name is built from i + 1, the number the table shows, and warnings_beside() matches it
    // against each warning's place.
    for (size_t i = 0; i < r.standstill.size(); ++i) {
        put(warnings_beside(r, standstill_name(int(i + 1))));
        if (i < pics.size())
            put(figure(pics[i], QStringLiteral("Standstill %1: histogram of the angle about "
                                               "its trend, rows %2.")
                                    .arg(i + 1)
                                    .arg(html_escape(rows_range(r.standstill[i].from_row,
                                                                r.standstill[i].to_row)))));
    }
}

// pics is one flat list, three pictures for each segment in the segments' order: speed spectrum,
// angle error curve, angle error by order. Whoever fills it must keep that order, or the captions
// describe the wrong picture.
void constant_speed_section(const Report &r, const std::vector<Picture> &pics, const Put &put)
{
    put(QStringLiteral("<h2>Constant speed: ripple and angle error</h2>"));
    // Stands before the test for an empty list, so the note is given even when no segment was
    // found.
    put(QStringLiteral("<p class=\"note drive\" id=\"drive-note\">") +
        html_escape(QString::fromUtf8(DRIVE_NOTE)) + QStringLiteral("</p>"));
    if (r.constant_speed.empty()) {
        put(QStringLiteral("<p>No constant-speed segment was found.</p>"));
        return;
    }
    // Ten headings again, for the ten cells put by the loop below.
    put(table_head(
        QStringLiteral("constant-speed-table"),
        {QStringLiteral("#"), QStringLiteral("rows"), QStringLiteral("time"),
         QStringLiteral("samples"), QStringLiteral("revolutions analysed"),
         QStringLiteral("mean speed, from the angle (rpm)"),
         QStringLiteral("speed reading's mean (rpm)"), QStringLiteral("\u03c3 speed (rpm)"),
         QStringLiteral("systematic accuracy, peak-to-peak (") + ARCSEC + QLatin1Char(')'),
         QStringLiteral("measured angle error, peak-to-peak (") + ARCSEC + QLatin1Char(')')},
        QStringLiteral("Angle error: the unwrapped angle less a steady turn (a "
                       "polynomial of sample time for the drive's slow drift, fitted "
                       "with the orders): the encoder's error and any speed variation "
                       "of the drive locked to the turn. Systematic: what the orders "
                       "sum to over a turn; measured: what the curve spans, its noise "
                       "included, to the digits its noise's extremes leave. Mean speed: the "
                       "angle's travel over the segment's time, the rotor's own; the speed "
                       "reading's mean is in the reading's whole counts of 0.112 rpm and keeps "
                       "their rounding where its noise is below a count.")));
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const ConstantSpeed &c = r.constant_speed[i];
        // Each speed and angle figure is given to the digits its own uncertainty supports, so two
        // speeds in one row may show different decimals.
        put(QStringLiteral("<tr>") + num_cell(QString::number(i + 1)) +
            num_cell(rows_range(c.from_row, c.to_row)) + num_cell(seconds_range(c.from_s, c.to_s)) +
            num_cell(count_text(c.samples)) + num_cell(format_number(c.revolutions, 1)) +
            num_cell(figure_text(c.angle_rpm, angle_rpm_uncertainty(r, c), 3)) +
            num_cell(figure_text(c.rpm_mean, reading_rpm_uncertainty(c), 3)) +
            num_cell(figure_text(c.rpm_sigma, sigma_uncertainty(c.rpm_sigma, c.samples), 3)) +
            num_cell(figure_text(c.systematic_pp_arcsec, systematic_pp_uncertainty(c), 2)) +
            num_cell(figure_text(c.angle_error_pp_arcsec, measured_pp_uncertainty(c), 2)) +
            QStringLiteral("</tr>"));
    }
    put(table_tail());
    put(pictured_note(r.constant_speed.size(), QStringLiteral("constant-speed segments"),
                      QStringLiteral("report.json, orders.csv and error-curve.csv hold every "
                                     "segment's orders and angle error")));
    // Each segment's orders; the first segments' three pictures too: its speed spectrum, its
    // angle error, its angle error's orders.
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        // Unlike the pictures, the warnings and the orders table are written for each segment,
        // however many there are.
        const ConstantSpeed &c = r.constant_speed[i];
        put(QStringLiteral("<section class=\"segment\"><h3>Constant speed %1: %2 rpm, rows "
                           "%3</h3>")
                .arg(i + 1)
                .arg(html_escape(format_number(c.angle_rpm, 1)),
                     html_escape(rows_range(c.from_row, c.to_row))));
        put(warnings_beside(r, constant_speed_name(int(i + 1))));
        put(orders_table(c, i + 1));
        // Tests the last of the segment's three pictures, so a segment gets all three or none.
        // With 6 pictures, i = 1 asks for index 5 and passes; i = 2 asks for 8 and does not.
        if (3 * i + 2 < pics.size()) {
            put(figure(pics[3 * i], QStringLiteral("Speed spectrum: each order's amplitude "
                                                   "in rpm; grey: below its threshold.")));
            put(figure(pics[3 * i + 1],
                       QStringLiteral("Angle error against the angle within the turn: dots "
                                      "measured, line the sum of the orders.")));
            put(figure(pics[3 * i + 2], QStringLiteral("Angle error by order, in "
                                                       "arcseconds; grey: below its "
                                                       "threshold.")));
        }
        // Outside the test above, because the section was opened with or without pictures.
        put(QStringLiteral("</section>"));
    }
}

} // namespace report::page
