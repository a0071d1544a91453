#include "display/plot_widget.h"
#include "display/range_rule.h"
#include "tests/plot_gestures.h"
#include "tests/test_support.h"

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QImage>
#include <QMouseEvent>
#include <QPen>
#include <QPointF>
#include <QRect>
#include <QSignalSpy>
#include <QString>
#include <QTest>
#include <QVector>
#include <QWheelEvent>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>

#include <qcustomplot.h>

// addColumn<PlotAxis> and QFETCH carry the value through Qt's metatype system, which has to know
// the enum first.
Q_DECLARE_METATYPE(PlotAxis)

using namespace plot_gestures;

namespace
{

// The x span of both the speed and the angle plot. As smallest and largest span alike, it lets the
// view move along x but not change width.
constexpr double PAGE = 10.0;
// Half heights of the speed plot's y range: the rule for symmetric ranges takes them as they are,
// while the limits need whole spans and double them.
constexpr double HALF_MIN = 50.0;
constexpr double HALF_MAX = 2000.0;

// Gives y spans from 100 to 4000 inside [-2000, 2000]. The x ends are left at their defaults, so
// only the width of x is held: a range such as [-1.5, 8.5] is allowed.
ViewLimits speed_limits()
{
    ViewLimits l;
    l.x_span_min = l.x_span_max = PAGE;
    l.y_min = -HALF_MAX;
    l.y_max = HALF_MAX;
    l.y_span_min = 2 * HALF_MIN;
    l.y_span_max = 2 * HALF_MAX;
    return l;
}

// The y span is pinned to 360 inside bounds that are just 360 apart, so [0, 360] is the one y
// range that fits, whatever is asked for.
ViewLimits angle_limits()
{
    ViewLimits l;
    l.x_span_min = l.x_span_max = PAGE;
    l.y_min = 0.0;
    l.y_max = 360.0;
    l.y_span_min = l.y_span_max = 360.0;
    return l;
}

// Set up the way the console does it: speed plot zoomable along y, angle plot fixed.
// The speed plot starts zoomed to [-1000, 1000] so that a change to the full range shows.
// "bounded x" keeps x within [0, 100] and nothing else.
std::unique_ptr<PlotWidget> make_plot(const QString &kind)
{
    // A kind other than "speed" or "bounded x" gives the angle plot. The x range is set last, with
    // the limits already in force; [0, 10] meets all three sets of limits and so comes through
    // unchanged.
    auto plot = std::make_unique<PlotWidget>();
    if (kind == QLatin1String("speed")) {
        plot->set_mouse_enabled(false, true);
        plot->set_y_range(-1000.0, 1000.0);
        plot->set_limits(speed_limits());
    } else if (kind == QLatin1String("bounded x")) {
        ViewLimits limits;
        limits.x_min = 0.0;
        limits.x_max = 100.0;
        // A y range the limits say nothing about. The rows for this plot expect it back untouched
        // after x was corrected.
        plot->set_y_range(-1.0, 1.0);
        plot->set_limits(limits);
    } else {
        plot->set_y_range(0.0, 360.0);
        plot->set_mouse_enabled(false, false);
        plot->set_limits(angle_limits());
    }
    plot->set_x_range(0.0, PAGE);
    return plot;
}

// Tolerates a relative error of 1e-9 for large values and an absolute one of 1e-9 below 1, so 2000
// may be off by 2e-6 and 0 by 1e-9. A NaN on either side compares false and so counts as
// different.
bool near(double actual, double expected)
{
    return std::abs(actual - expected) <= 1e-9 * std::max(1.0, std::abs(expected));
}

bool same(AxisRange r, double lower, double upper)
{
    return near(r.lower, lower) && near(r.upper, upper);
}

// Twelve significant digits keep a difference that near() rejects visible in the failure message;
// the default of six would print two such ranges alike.
QByteArray text(AxisRange r)
{
    return QByteArray("[") + QByteArray::number(r.lower, 'g', 12) + ", " +
           QByteArray::number(r.upper, 'g', 12) + "]";
}

// Argument 0 of rangeChanged is the plot itself, 1 the x range and 2 the y range, so i is 1 or 2
// here.
AxisRange range_arg(const QList<QVariant> &emission, int i)
{
    return qvariant_cast<AxisRange>(emission.at(i));
}

// The library's widget inside a plot. The tests read there what the plot asked of the
// library (its look), and draw the library's own graph beside a curve to compare the two.
QCustomPlot &library_of(PlotWidget &plot)
{
    // Searches the plot's children at any depth. The result is handed out as a reference, so a
    // missing widget ends the run instead of returning.
    auto *canvas = plot.findChild<QCustomPlot *>();
    if (!canvas)
        qFatal("a PlotWidget without the library's widget");
    return *canvas;
}

// The axis rect at a fixed place, as the tick labels of Qt 5's fonts put it in a 600 x 300 plot.
// How often the kept sampling and picture serve a restarted device hangs on pixel widths being
// equal to the last bit, and so on the rect's exact place, which other fonts (Qt 6's) move.
void pin_axis_rect(PlotWidget &plot)
{
    QCPAxisRect *rect = library_of(plot).axisRect();
    // With automatic margins on, the library would work them out again from the tick labels at the
    // next layout and overwrite the ones set below, whose order is left, top, right, bottom.
    rect->setAutoMargins(QCP::msNone);
    rect->setMargins(QMargins(60, 15, 15, 29));
}

// Runs the event loop until the plots stop drawing: queued replots, then their paints.
void settle(std::initializer_list<PlotWidget *> plots)
{
    const auto state = [&plots] {
        qint64 sum = 0;
        for (PlotWidget *p : plots)
            sum += p->replot_count() * 1000003 + p->painted_pixels();
        return sum;
    };
    for (int quiet = 0, pass = 0; quiet < 3 && pass < 100; ++pass) {
        const qint64 before = state();
        QCoreApplication::processEvents();
        quiet = state() == before ? quiet + 1 : 0;
    }
}

// "" when the pictures are the same, else where and how much they differ.
QString difference(const QImage &got, const QImage &want)
{
    if (got.size() != want.size())
        return QStringLiteral("size %1x%2 instead of %3x%4")
            .arg(got.width())
            .arg(got.height())
            .arg(want.width())
            .arg(want.height());
    int differing = 0;
    QRect where;
    for (int row = 0; row < got.height(); ++row)
        for (int col = 0; col < got.width(); ++col)
            if (got.pixel(col, row) != want.pixel(col, row)) {
                ++differing;
                where |= QRect(col, row, 1, 1);
            }
    if (differing == 0)
        return {};
    return QStringLiteral("%1 device pixels differ, within x %2..%3, y %4..%5")
        .arg(differing)
        .arg(where.left())
        .arg(where.right())
        .arg(where.top())
        .arg(where.bottom());
}

// Leaves the plot exposed, laid out at the given size and drawn, with pending events handled, so
// that a replot count read afterwards does not include the first paint. The size is set before
// showing, because mouse positions in the tests are pixels in a plot of that size.
void show_at(PlotWidget &plot, int width, int height)
{
    plot.resize(width, height);
    plot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    plot.repaint_now();
    QCoreApplication::processEvents();
}

} // namespace

// A macro rather than a function, so that a failure is reported at the caller's line and returns
// from the calling test. Its arguments are evaluated twice, once to compare and once for the
// message, so they must have no side effects.
#define VERIFY_RANGE(actual, lower, upper)                                                      \
    QVERIFY2(same((actual), (lower), (upper)),                                                 \
             text(actual) + " != " + text(AxisRange{(lower), (upper)}))

class TestPlotWidget : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after each data row, also after a failed one. Without it the dark or
    // antialiased look set by one test would reach plots built by the next; grid(), for one,
    // expects black grid lines.
    void cleanup() { set_plot_defaults(Qt::white, Qt::black, false); }

    void symmetric_rule_data()
    {
        QTest::addColumn<double>("y0");
        QTest::addColumn<double>("y1");
        QTest::addColumn<bool>("changes");
        QTest::addColumn<double>("lower");
        QTest::addColumn<double>("upper");

        // The larger distance from zero becomes the half height: of 100 and 600 it is 600, giving
        // [-600, 600]. In the next row 70 beats 40, and further down 900 on the lower side beats
        // 200.
        QTest::addRow("zoom to [100, 600]") << 100.0 << 600.0 << true << -600.0 << 600.0;
        QTest::addRow("pan to [-40, 70]") << -40.0 << 70.0 << true << -70.0 << 70.0;
        QTest::addRow("pan up to [-300, 700]") << -300.0 << 700.0 << true << -700.0 << 700.0;
        QTest::addRow("lower end dominates") << -900.0 << 200.0 << true << -900.0 << 900.0;
        // Where no change is expected, the last two columns are only fillers; the test reads them
        // just when a range comes back.
        QTest::addRow("largest range kept") << -2000.0 << 2000.0 << false << 0.0 << 0.0;
        QTest::addRow("symmetric inside kept") << -500.0 << 500.0 << false << 0.0 << 0.0;
        // The ends differ in size by 5e-7 here and by 2e-6 in the next row, so the rule's
        // tolerance has to lie between the two. Without one, rounding alone could make a symmetric
        // range count as changed again and again.
        QTest::addRow("within tolerance kept") << -500.0000005 << 500.0 << false << 0.0 << 0.0;
        QTest::addRow("just past tolerance") << -500.000002 << 500.0 << true << -500.000002
                                             << 500.000002;
        // The half height is held to [50, 2000] as well: 10 is raised to 50, and 5000 or 2600
        // further down is cut to 2000. A range that is symmetric but too small or too large
        // therefore still changes.
        QTest::addRow("tiny [-10, 10] grows") << -10.0 << 10.0 << true << -50.0 << 50.0;
        QTest::addRow("smallest range kept") << -50.0 << 50.0 << false << 0.0 << 0.0;
        QTest::addRow("out past the largest") << -5000.0 << 5000.0 << true << -2000.0 << 2000.0;
        QTest::addRow("one end past the largest") << 1500.0 << 2600.0 << true << -2000.0
                                                  << 2000.0;
        // An end that is not finite must give no range at all. An infinite one would otherwise
        // look like a very large half height and jump to the full range.
        QTest::addRow("not a number") << qQNaN() << 600.0 << false << 0.0 << 0.0;
        QTest::addRow("infinite") << -100.0 << qInf() << false << 0.0 << 0.0;
    }

    void symmetric_rule()
    {
        QFETCH(double, y0);
        QFETCH(double, y1);
        QFETCH(bool, changes);
        QFETCH(double, lower);
        QFETCH(double, upper);

        const std::optional<AxisRange> r = symmetric_rpm_range(y0, y1, HALF_MIN, HALF_MAX);
        // An empty result means "leave the range alone", so whether there is one is checked before
        // its ends are.
        QCOMPARE(r.has_value(), changes);
        if (r)
            VERIFY_RANGE(*r, lower, upper);
    }

    // The rows describe one correction in a fixed order: put the ends in order, bring the span
    // within its limits about the centre, then shift the range inside the bounds without changing
    // its span. The four range columns give both axes, so a row also shows that the axis not set
    // stays where it was.
    void limits_hold_on_every_range_set_data()
    {
        QTest::addColumn<QString>("plot");
        QTest::addColumn<PlotAxis>("axis");
        QTest::addColumn<double>("a");
        QTest::addColumn<double>("b");
        QTest::addColumn<int>("notifications");
        QTest::addColumn<double>("x_lower");
        QTest::addColumn<double>("x_upper");
        QTest::addColumn<double>("y_lower");
        QTest::addColumn<double>("y_upper");

        const QString speed = QStringLiteral("speed");
        const QString angle = QStringLiteral("angle");
        const PlotAxis X = PlotAxis::X;
        const PlotAxis Y = PlotAxis::Y;

        QTest::addRow("speed y inside the limits")
            << speed << Y << -500.0 << 700.0 << 1 << 0.0 << 10.0 << -500.0 << 700.0;
        QTest::addRow("speed y ends reversed")
            << speed << Y << 600.0 << 100.0 << 1 << 0.0 << 10.0 << 100.0 << 600.0;
        // The centre is 110 and the span of 20 grows to the smallest one, 100, which gives 110 -
        // 50 = 60 and 110 + 50 = 160.
        QTest::addRow("speed y span grows about its centre")
            << speed << Y << 100.0 << 120.0 << 1 << 0.0 << 10.0 << 60.0 << 160.0;
        QTest::addRow("speed y zero span grows")
            << speed << Y << 300.0 << 300.0 << 1 << 0.0 << 10.0 << 250.0 << 350.0;
        QTest::addRow("speed y span shrinks to the bounds")
            << speed << Y << -3000.0 << 3000.0 << 1 << 0.0 << 10.0 << -2000.0 << 2000.0;
        // The span of 600 is allowed, so it is kept and the range moves down by the 500 it sticks
        // out at the top: 1900 becomes 1400 and 2500 becomes 2000.
        QTest::addRow("speed y past the top shifts down")
            << speed << Y << 1900.0 << 2500.0 << 1 << 0.0 << 10.0 << 1400.0 << 2000.0;
        QTest::addRow("speed y past the bottom shifts up")
            << speed << Y << -2600.0 << -2300.0 << 1 << 0.0 << 10.0 << -2000.0 << -1700.0;
        // Setting the range the plot already has emits nothing. A slot that writes a range back
        // therefore comes to rest once the value no longer changes.
        QTest::addRow("speed y unchanged is not notified")
            << speed << Y << -1000.0 << 1000.0 << 0 << 0.0 << 10.0 << -1000.0 << 1000.0;
        // The centre 3.5 with a span of 10 gives [-1.5, 8.5]. The negative start stays, as this
        // plot has no lowest x.
        QTest::addRow("speed x span forced to a page")
            << speed << X << 3.0 << 4.0 << 1 << -1.5 << 8.5 << -1000.0 << 1000.0;
        QTest::addRow("speed x next page")
            << speed << X << 10.0 << 20.0 << 1 << 10.0 << 20.0 << -1000.0 << 1000.0;
        // Centred on 15, a span of 360 would be [-165, 195]; shifted up to the bounds it is [0,
        // 360] again. What counts is the corrected range, which equals the current one, so there
        // is no notification.
        QTest::addRow("angle y forced to the full circle")
            << angle << Y << 10.0 << 20.0 << 0 << 0.0 << 10.0 << 0.0 << 360.0;
        QTest::addRow("angle x next page")
            << angle << X << 10.0 << 20.0 << 1 << 10.0 << 20.0 << 0.0 << 360.0;
        QTest::addRow("angle x too wide")
            << angle << X << 0.0 << 30.0 << 1 << 10.0 << 20.0 << 0.0 << 360.0;
        QTest::addRow("x before the lowest shifts up")
            << "bounded x" << X << -5.0 << 15.0 << 1 << 0.0 << 20.0 << -1.0 << 1.0;
        QTest::addRow("x past the highest shifts down")
            << "bounded x" << X << 95.0 << 120.0 << 1 << 75.0 << 100.0 << -1.0 << 1.0;
        // A span of 300 cannot fit between 0 and 100. It is first cut to the distance between the
        // bounds, after which just one position is left.
        QTest::addRow("x wider than the bounds")
            << "bounded x" << X << -50.0 << 250.0 << 1 << 0.0 << 100.0 << -1.0 << 1.0;
    }

    void limits_hold_on_every_range_set()
    {
        QFETCH(QString, plot);
        QFETCH(PlotAxis, axis);
        QFETCH(double, a);
        QFETCH(double, b);
        QFETCH(int, notifications);
        QFETCH(double, x_lower);
        QFETCH(double, x_upper);
        QFETCH(double, y_lower);
        QFETCH(double, y_upper);

        auto p = make_plot(plot);
        // Attached after make_plot(), so the emissions of the set-up calls are not counted.
        QSignalSpy spy(p.get(), &PlotWidget::rangeChanged);
        if (axis == PlotAxis::X)
            p->set_x_range(a, b);
        else
            p->set_y_range(a, b);

        VERIFY_RANGE(p->x_range(), x_lower, x_upper);
        VERIFY_RANGE(p->y_range(), y_lower, y_upper);
        QCOMPARE(spy.count(), notifications);
        if (notifications > 0) {
            // The signal carries both ranges whichever axis was set, and they must be the
            // corrected ones that the getters return, not the ones asked for.
            const QList<QVariant> emission = spy.takeFirst();
            QCOMPARE(qvariant_cast<PlotWidget *>(emission.at(0)), p.get());
            VERIFY_RANGE(range_arg(emission, 1), x_lower, x_upper);
            VERIFY_RANGE(range_arg(emission, 2), y_lower, y_upper);
        }
    }

    void limits_apply_to_current_ranges_data()
    {
        QTest::addColumn<bool>("speed");
        QTest::addColumn<double>("x_lower");
        QTest::addColumn<double>("x_upper");
        QTest::addColumn<double>("y_lower");
        QTest::addColumn<double>("y_upper");

        // Both start from x [4, 8] and y [-5000, 5000]. About the centre 6, x widens to [1, 11].
        // The speed plot cuts y to [-2000, 2000]; the angle plot cuts it to [-180, 180] and then
        // shifts it up to [0, 360].
        QTest::addRow("speed") << true << 1.0 << 11.0 << -2000.0 << 2000.0;
        QTest::addRow("angle") << false << 1.0 << 11.0 << 0.0 << 360.0;
    }

    void limits_apply_to_current_ranges()
    {
        QFETCH(bool, speed);
        QFETCH(double, x_lower);
        QFETCH(double, x_upper);
        QFETCH(double, y_lower);
        QFETCH(double, y_upper);

        // No limits are set yet, so both ranges are taken as given and are out of limits by the
        // time set_limits() has to correct them.
        PlotWidget plot;
        plot.set_x_range(4.0, 8.0);
        plot.set_y_range(-5000.0, 5000.0);
        QSignalSpy spy(&plot, &PlotWidget::rangeChanged);

        plot.set_limits(speed ? speed_limits() : angle_limits());

        VERIFY_RANGE(plot.x_range(), x_lower, x_upper);
        VERIFY_RANGE(plot.y_range(), y_lower, y_upper);
        // Both axes change, but in one notification: a slot never sees x corrected and y not yet.
        QCOMPARE(spy.count(), 1);
        VERIFY_RANGE(range_arg(spy.at(0), 1), x_lower, x_upper);
        VERIFY_RANGE(range_arg(spy.at(0), 2), y_lower, y_upper);
    }

    // The console's rule sets the y range again from inside its slot.
    void range_set_from_the_notification_data()
    {
        QTest::addColumn<double>("y0");
        QTest::addColumn<double>("y1");
        QTest::addColumn<double>("first_lower");
        QTest::addColumn<double>("first_upper");
        QTest::addColumn<double>("final_half");
        QTest::addColumn<int>("notifications");

        QTest::addRow("zoom to [100, 600]") << 100.0 << 600.0 << 100.0 << 600.0 << 600.0 << 2;
        QTest::addRow("pan to [-40, 70]") << -40.0 << 70.0 << -40.0 << 70.0 << 70.0 << 2;
        // The limits act before the slot does: [10, 20] widens about 15 to [-35, 65], and the slot
        // then makes that symmetric with the larger end, 65.
        QTest::addRow("below the smallest span")
            << 10.0 << 20.0 << -35.0 << 65.0 << 65.0 << 2;
        QTest::addRow("past the top") << 1900.0 << 2500.0 << 1400.0 << 2000.0 << 2000.0 << 2;
        // The slot finds nothing to change, so the emission of the first set stays the only one.
        QTest::addRow("already symmetric") << -500.0 << 500.0 << -500.0 << 500.0 << 500.0 << 1;
    }

    void range_set_from_the_notification()
    {
        QFETCH(double, y0);
        QFETCH(double, y1);
        QFETCH(double, first_lower);
        QFETCH(double, first_upper);
        QFETCH(double, final_half);
        QFETCH(int, notifications);

        auto plot = make_plot(QStringLiteral("speed"));
        // Connected first, so it records in emission order.
        QSignalSpy spy(plot.get(), &PlotWidget::rangeChanged);
        // The set_y_range() inside the slot emits rangeChanged again before the outer emission is
        // over. The flag makes the lambda ignore that nested call, so the rule is applied once per
        // outside change.
        bool syncing = false;
        connect(plot.get(), &PlotWidget::rangeChanged, plot.get(),
                [&syncing](PlotWidget *view, AxisRange, AxisRange y) {
                    if (syncing)
                        return;
                    // Works on the y range from the signal, which has already been through the
                    // limits, and not on the values the caller passed in.
                    if (auto r = symmetric_rpm_range(y.lower, y.upper, HALF_MIN, HALF_MAX)) {
                        syncing = true;
                        view->set_y_range(r->lower, r->upper);
                        syncing = false;
                    }
                });

        plot->set_y_range(y0, y1);

        VERIFY_RANGE(plot->y_range(), -final_half, final_half);
        QCOMPARE(spy.count(), notifications);
        // The first emission holds the range after the limits, the last one the range after the
        // slot. With a single emission both are the same entry, which the "already symmetric" row
        // expects.
        VERIFY_RANGE(range_arg(spy.first(), 2), first_lower, first_upper);
        VERIFY_RANGE(range_arg(spy.last(), 2), -final_half, final_half);
        VERIFY_RANGE(range_arg(spy.last(), 1), 0.0, PAGE);
    }

    // A drag and a wheel notch move just the axes the mouse is enabled for.
    void mouse_interaction_per_axis_data()
    {
        QTest::addColumn<bool>("x_on");
        QTest::addColumn<bool>("y_on");
        QTest::addColumn<bool>("wheel");

        // Runs the four combinations of enabled axes once for a drag and once for the wheel, eight
        // rows in all.
        for (bool wheel : {false, true}) {
            const char *gesture = wheel ? "wheel" : "drag";
            QTest::addRow("none, %s", gesture) << false << false << wheel;
            QTest::addRow("y only, %s", gesture) << false << true << wheel;
            QTest::addRow("x only, %s", gesture) << true << false << wheel;
            QTest::addRow("both, %s", gesture) << true << true << wheel;
        }
    }

    void mouse_interaction_per_axis()
    {
        QFETCH(bool, x_on);
        QFETCH(bool, y_on);
        QFETCH(bool, wheel);

        PlotWidget plot;
        plot.set_x_range(0.0, 10.0);
        plot.set_y_range(0.0, 10.0);
        // Switches both axes on first, so that the call after it also has to switch axes off and
        // not merely leave a default in place.
        plot.set_mouse_enabled(true, true);
        plot.set_mouse_enabled(x_on, y_on);
        show_at(plot, 600, 400);
        const AxisRange x = plot.x_range();
        const AxisRange y = plot.y_range();

        // Off centre, so that a zoom moves both ends of a range.
        const QPointF at(200.0, 150.0);
        if (wheel) {
            send_wheel(plot, at, NOTCH);
        } else {
            // The path runs 60 pixels along both axes, so an axis that stays put does so because
            // the mouse is disabled for it and not for want of movement.
            send_drag(plot, at, {at + QPointF(30.0, 30.0), at + QPointF(60.0, 60.0)});
            release_drag(plot, at + QPointF(60.0, 60.0));
        }

        // Whether a range moved has to equal whether its axis is enabled. No limits are set on
        // this plot that could hold a range in place and hide a movement.
        QCOMPARE(!same(plot.x_range(), x.lower, x.upper), x_on);
        QCOMPARE(!same(plot.y_range(), y.lower, y.upper), y_on);
    }

    void wheel_zoom_data()
    {
        QTest::addColumn<QString>("plot");
        QTest::addColumn<double>("start_half");
        QTest::addColumn<int>("delta");
        QTest::addColumn<double>("span");
        QTest::addColumn<bool>("notified");

        // One notch scales the range by the widget's zoom factor of 0.85.
        QTest::addRow("speed one notch in") << "speed" << 2000.0 << NOTCH << 3400.0 << true;
        // Zooming out gives 4000 / 0.85, about 4706, which the bounds cut back to 4000. The range
        // ends up as it began, yet the gesture is expected to notify and to be drawn once.
        QTest::addRow("speed one notch out at the bounds")
            << "speed" << 2000.0 << -NOTCH << 4000.0 << true;
        // 0.85 to the power of 40 is about 0.0015, so the zoom alone would shrink 4000 to about 6;
        // the smallest span stops it at 100. The next row does the reverse from a span of 200.
        QTest::addRow("speed far in stops at the smallest span")
            << "speed" << 2000.0 << 40 * NOTCH << 100.0 << true;
        QTest::addRow("speed far out stops at the bounds")
            << "speed" << 100.0 << -40 * NOTCH << 4000.0 << true;
        QTest::addRow("angle ignores the wheel") << "angle" << 180.0 << NOTCH << 360.0 << false;
    }

    void wheel_zoom()
    {
        QFETCH(QString, plot);
        QFETCH(double, start_half);
        QFETCH(int, delta);
        QFETCH(double, span);
        QFETCH(bool, notified);

        auto p = make_plot(plot);
        // The angle plot keeps the [0, 360] it was built with; its start_half of 180 is half of
        // that span and is not used.
        if (plot == QLatin1String("speed"))
            p->set_y_range(-start_half, start_half);
        const double lowest = plot == QLatin1String("speed") ? -2000.0 : 0.0;
        const double highest = plot == QLatin1String("speed") ? 2000.0 : 360.0;
        const AxisRange before = p->y_range();
        show_at(*p, 600, 400);
        QSignalSpy spy(p.get(), &PlotWidget::rangeChanged);
        // Taken after show_at(), so that only the replots caused by the wheel are counted.
        const int replots = p->replot_count();

        // Off centre, so the zoom alone would leave the bounds when zooming out.
        send_wheel(*p, QPointF(300.0, 100.0), delta);
        // One gesture, drawn once: nothing is left queued to draw it again.
        QCoreApplication::processEvents();
        QCOMPARE(p->replot_count() - replots, notified ? 1 : 0);

        const AxisRange y = p->y_range();
        VERIFY_RANGE(p->x_range(), 0.0, PAGE);
        // Only the span is known in advance. Where the range lies depends on the value under the
        // cursor, so its ends are merely held to the bounds, and with no tolerance.
        QVERIFY2(near(y.upper - y.lower, span), text(y));
        QVERIFY2(y.lower >= lowest && y.upper <= highest, text(y));
        QCOMPARE(spy.isEmpty(), !notified);
        if (notified) {
            // The last emission must carry the final range. How many there were is left open,
            // since the library and the limits may both change the range within one gesture.
            VERIFY_RANGE(range_arg(spy.last(), 2), y.lower, y.upper);
            VERIFY_RANGE(range_arg(spy.last(), 1), 0.0, PAGE);
        } else {
            VERIFY_RANGE(y, before.lower, before.upper);
        }
    }

    // Every change is drawn, from the event loop, once per pass however many changes.
    void changes_queue_one_replot_data()
    {
        QTest::addColumn<QString>("change");

        QTest::addRow("set_data") << "set_data";
        QTest::addRow("clear") << "clear";
        QTest::addRow("x range") << "x range";
        QTest::addRow("y range from a drag") << "drag";
    }

    void changes_queue_one_replot()
    {
        QFETCH(QString, change);

        auto plot = make_plot(QStringLiteral("speed"));
        PlotCurve *curve = plot->add_curve(QColor(0x0077cc), 2);
        // Points to begin with, so that the "clear" row has something to remove.
        curve->set_data({0.0, 1.0, 2.0}, {5.0, 6.0, 7.0});
        show_at(*plot, 600, 400);
        const int replots = plot->replot_count();

        const QPointF grip(300.0, 150.0);
        // Makes two changes with no event handling in between. For "drag" no branch applies; the
        // two moves sent after the loop are its two changes.
        for (int i = 0; i < 2; ++i) {
            if (change == QLatin1String("set_data"))
                curve->set_data({0.0, 1.0}, {i * 10.0, 1.0});
            else if (change == QLatin1String("clear"))
                curve->clear();
            else if (change == QLatin1String("x range"))
                plot->set_x_range(10.0 * (i + 1), 10.0 * (i + 2));
        }
        if (change == QLatin1String("drag"))
            send_drag(*plot, grip, {grip + QPointF(0.0, 20.0), grip + QPointF(0.0, 40.0)});

        // Still unchanged here: a change may only queue the drawing. QTRY_VERIFY then runs the
        // event loop until the replot arrives, and the extra processEvents() would let a second
        // queued one show up in the count.
        QCOMPARE(plot->replot_count(), replots);
        QTRY_VERIFY(plot->replot_count() > replots);
        QCoreApplication::processEvents();
        QCOMPARE(plot->replot_count() - replots, 1);
        // Released only after the counting, so that whatever the release causes cannot blur the
        // result.
        if (change == QLatin1String("drag"))
            release_drag(*plot, grip + QPointF(0.0, 40.0));
    }

    void curve_pen_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<int>("width");

        QTest::addRow("speed") << QColor(QStringLiteral("#0077cc")) << 2;
        QTest::addRow("angle") << QColor(QStringLiteral("#cc2200")) << 2;
        QTest::addRow("thin") << QColor(Qt::darkGreen) << 1;
    }

    void curve_pen()
    {
        QFETCH(QColor, color);
        QFETCH(int, width);

        PlotWidget plot;
        // A first curve with a different pen shows that curves keep their own pens and are
        // numbered in the order they were added.
        PlotCurve *other = plot.add_curve(Qt::magenta, 5);
        PlotCurve *curve = plot.add_curve(color, width);

        QCOMPARE(curve->pen().color(), color);
        QCOMPARE(curve->pen().width(), width);
        QCOMPARE(plot.curve(0), other);
        QCOMPARE(plot.curve(1), curve);
        // An index past the last curve or below zero gives null.
        QVERIFY(!plot.curve(2));
        QVERIFY(!plot.curve(-1));
        QCOMPARE(library_of(plot).graph(1)->lineStyle(), QCPGraph::lsLine);
        QVERIFY(library_of(plot).graph(1)->adaptiveSampling());
    }

    void curve_contents_data()
    {
        QTest::addColumn<QVector<double>>("x");
        QTest::addColumn<QVector<double>>("y");
        QTest::addColumn<QVector<double>>("keys");
        QTest::addColumn<QVector<double>>("values");

        QTest::addRow("time order") << QVector<double>{0.0, 0.1, 0.2}
                                    << QVector<double>{5.0, -6.0, 7.0}
                                    << QVector<double>{0.0, 0.1, 0.2}
                                    << QVector<double>{5.0, -6.0, 7.0};
        // The library keeps points sorted by key, so the later, smaller times move to the front
        // and take their values with them.
        QTest::addRow("time base restarted") << QVector<double>{9.9, 9.95, 0.1, 0.2}
                                             << QVector<double>{1.0, 2.0, 3.0, 4.0}
                                             << QVector<double>{0.1, 0.2, 9.9, 9.95}
                                             << QVector<double>{3.0, 4.0, 1.0, 2.0};
        QTest::addRow("empty") << QVector<double>{} << QVector<double>{} << QVector<double>{}
                               << QVector<double>{};
    }

    void curve_contents()
    {
        QFETCH(QVector<double>, x);
        QFETCH(QVector<double>, y);
        QFETCH(QVector<double>, keys);
        QFETCH(QVector<double>, values);

        PlotWidget plot;
        PlotCurve *curve = plot.add_curve(Qt::blue, 2);
        // What the curve held before: a page that a restarted clock grew in front.
        const QVector<double> before{5.0, 6.0, 7.0, 1.0, 2.0};
        curve->set_data(before.mid(0, 3), before.mid(0, 3));
        curve->extend_data(before, before, 3);
        QCOMPARE(curve->keys(), (QVector<double>{1.0, 2.0, 5.0, 6.0, 7.0}));
        curve->set_data(x, y);

        QCOMPARE(curve->data_count(), keys.size());
        QCOMPARE(curve->keys(), keys);
        QCOMPARE(curve->values(), values);

        curve->clear();
        QCOMPARE(curve->data_count(), 0);
    }

    // A curve extended from what it was given last holds what a full set_data would give it.
    void extend_matches_a_full_set_data()
    {
        QTest::addColumn<QVector<double>>("first_x");
        QTest::addColumn<QVector<double>>("x");
        // How many leading points of x the curve is said to hold already; extend_data() takes the
        // new points from this index on.
        QTest::addColumn<int>("from");
        QTest::addRow("grown in order")
            << QVector<double>{0, 1, 2} << QVector<double>{0, 1, 2, 3, 4} << 3;
        // Points with equal keys have to stay in the order they were given, as a stable sort of
        // the whole page would leave them.
        QTest::addRow("equal keys keep their order")
            << QVector<double>{0, 1, 1} << QVector<double>{0, 1, 1, 1, 1, 2} << 3;
        QTest::addRow("tail before the last key")
            << QVector<double>{0, 1, 2} << QVector<double>{0, 1, 2, 1.5, 3} << 3;
        // A clock that restarted: a run of earlier keys goes in between, near the start or the end.
        QTest::addRow("run near the start")
            << QVector<double>{0, 1, 2, 3} << QVector<double>{0, 1, 2, 3, 0.5, 0.7} << 4;
        QTest::addRow("run near the end")
            << QVector<double>{0, 1, 2, 3} << QVector<double>{0, 1, 2, 3, 2.5, 2.7} << 4;
        QTest::addRow("run before all")
            << QVector<double>{0, 1, 2} << QVector<double>{0, 1, 2, -2, -1} << 3;
        QTest::addRow("run onto equal keys")
            << QVector<double>{0, 1, 1, 2} << QVector<double>{0, 1, 1, 2, 1, 1.5} << 4;
        QTest::addRow("unsorted tail")
            << QVector<double>{0, 1, 2} << QVector<double>{0, 1, 2, 4, 3} << 3;
        // The curve holds two points though three are claimed. Appending from index 3 alone would
        // lose the point at key 2, so the result has to match x as a whole and not the claim.
        QTest::addRow("curve holds fewer")
            << QVector<double>{0, 1} << QVector<double>{0, 1, 2, 3} << 3;
        // Here the index lies beyond the four points of x, and the point at key 3 still has to
        // arrive.
        QTest::addRow("from past the end")
            << QVector<double>{0, 1, 2} << QVector<double>{0, 1, 2, 3} << 5;
        QTest::addRow("nothing new") << QVector<double>{0, 1, 2} << QVector<double>{0, 1, 2} << 3;
        QTest::addRow("from empty") << QVector<double>{} << QVector<double>{0, 0, 1} << 0;
    }

    void extend_matches_a_full_set()
    {
        QFETCH(QVector<double>, first_x);
        QFETCH(QVector<double>, x);
        QFETCH(int, from);
        QVector<double> y;
        for (int i = 0; i < x.size(); ++i)
            y << 100.0 + i; // values tell equal keys apart
        const auto contents = [](PlotWidget &plot) {
            QVector<QPointF> out;
            const QVector<double> keys = plot.curve(0)->keys();
            const QVector<double> values = plot.curve(0)->values();
            for (int i = 0; i < keys.size(); ++i)
                out << QPointF(keys[i], values[i]);
            return out;
        };

        PlotWidget extended;
        PlotCurve *curve = extended.add_curve(Qt::blue, 2);
        // In all rows first_x is the beginning of x, so taking the same stretch of y gives these
        // points the values they also have in the full page.
        curve->set_data(first_x, y.mid(0, first_x.size()));
        curve->extend_data(x, y, from);
        PlotWidget whole;
        whole.add_curve(Qt::blue, 2)->set_data(x, y);
        QCOMPARE(contents(extended), contents(whole));
    }

    // A curve fed a page tick by tick keeps room for as much as the page's buffers: its points
    // never move to a larger block while the page grows (a move copies the whole page inside a
    // display tick), and a cleared curve gives the room back.
    void curve_keeps_room_for_its_page()
    {
        constexpr int PAGE = 50000;
        QVector<double> x, y;
        x.reserve(PAGE);
        y.reserve(PAGE);
        for (int i = 0; i < 3; ++i) {
            x << i * 1e-3;
            y << 1.0;
        }
        PlotWidget plot;
        PlotCurve *curve = plot.add_curve(Qt::blue, 2);
        curve->set_data(x, y);
        const int room = curve->capacity();
        QVERIFY2(room >= PAGE, qPrintable(QString::number(room)));
        while (x.size() < PAGE) {
            const int drawn = x.size();
            for (int i = 0; i < 2000 && x.size() < PAGE; ++i) {
                x << x.size() * 1e-3;
                y << 1.0;
            }
            curve->extend_data(x, y, drawn);
            QCOMPARE(curve->capacity(), room);
        }
        QCOMPARE(curve->data_count(), PAGE);

        // Refilled from the next page's buffers, which keep their room: the room stays.
        x.resize(3);
        y.resize(3);
        curve->set_data(x, y);
        QCOMPARE(curve->capacity(), room);
        QCOMPARE(curve->data_count(), 3);

        // A page filled far beyond its need (a restarted clock's), then an ordinary one: the
        // room beyond the ordinary page's need goes back.
        const QVector<double> capped_x(20 * PAGE, 0.5), capped_y(20 * PAGE, 1.0);
        curve->set_data(capped_x, capped_y);
        QVERIFY(curve->capacity() >= 20 * PAGE);
        curve->set_data(x, y);
        QVERIFY2(curve->capacity() >= PAGE && curve->capacity() <= 3 * PAGE,
                 qPrintable(QString::number(curve->capacity())));
        QCOMPARE(curve->keys(), x);

        curve->clear();
        QVERIFY2(curve->capacity() < 1000, qPrintable(QString::number(curve->capacity())));
    }

    // A dense page handed to a curve tick by tick draws exactly as the same page handed over
    // whole, also after the view moved away and back; and the draws after a tick that only
    // added points sample only those, where that keeps the line exact.
    void grown_page_draws_as_a_whole_one_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("shape");
        // The fewest draws that must continue from the sampling before. At 1500 points a tick,
        // 40000 points take 27 ticks, and taking off the three fresh ones leaves 24.
        QTest::addColumn<int>("least_resumed");
        // 27 ticks: the first one and the two view moves sample afresh.
        QTest::addRow("speed, noisy") << "speed"
                                      << "noisy" << 24;
        QTest::addRow("angle, sawtooth") << "angle"
                                         << "sawtooth" << 24;
        QTest::addRow("speed, equal times in bursts") << "speed"
                                                      << "bursts" << 24;
        // Half way the device restarts: times go back, into the view or left of it. Points
        // that go in among the sampled ones, or a point left of the view whose pixel width
        // differs in its last bits from the one in view, make the line sampled afresh.
        QTest::addRow("speed, clock restarts into the view") << "speed"
                                                             << "restart" << 11;
        QTest::addRow("speed, clock restarts left of the view") << "speed"
                                                                << "restart left" << 12;
    }

    void grown_page_draws_as_a_whole_one()
    {
        QFETCH(QString, kind);
        QFETCH(QString, shape);
        constexpr int POINTS = 40000;
        constexpr int PER_TICK = 1500;
        // An export draws every segment itself, so this compares the sampled lines alone; what
        // reaches the screen is compared in streamed_page_matches_a_full_drawing.
        const auto image_of = [](PlotWidget &plot) {
            return library_of(plot).toPixmap(600, 300).toImage();
        };
        // A fixed seed gives the same noise on each run, so a failure can be repeated. It adds
        // -150 to 149 to a wave of height 1500, which carries the line out of the view of [-1000,
        // 1000] and back.
        std::mt19937 rng(5);
        QVector<double> x, y;
        auto grown = make_plot(kind);
        PlotCurve *curve = grown->add_curve(Qt::blue, 2);
        // The reference is the library's own graph, sampling the whole page on every draw.
        auto whole = make_plot(kind);
        QCustomPlot &library = library_of(*whole);
        // The graph registers itself with the plot its axes belong to, and that plot deletes it.
        auto *reference = new QCPGraph(library.xAxis, library.yAxis);
        pin_axis_rect(*grown);
        pin_axis_rect(*whole);
        reference->setPen(QPen(Qt::blue, 2));
        reference->setLineStyle(QCPGraph::lsLine);
        reference->setAdaptiveSampling(true);
        for (int tick = 0; x.size() < POINTS; ++tick) {
            const int drawn = x.size();
            for (int i = drawn; i < drawn + PER_TICK; ++i) {
                // Normal times grow by 1/4000 per point. For "bursts" the integer division gives
                // 25 neighbours one time: points 0 to 24 get 0 and the next 25 get 0.00625. After
                // a restart at point 20000 the times run on from about -1 or -8; the added half
                // step puts them midway between earlier ones, so none coincide. From -8 they reach
                // about -3, which stays left of both views used from then on.
                const double t =
                    shape == QLatin1String("bursts") ? PAGE * (i / 25) * 25 / POINTS
                    : shape.startsWith(QLatin1String("restart")) && i >= POINTS / 2
                        ? PAGE * (i - POINTS / 2 + 0.5) / POINTS -
                              (shape == QLatin1String("restart") ? 1.0 : 8.0)
                        : PAGE * i / POINTS +
                              // before a restart left of the view, the newest point stands
                              // alone in its pixel, so the line ends on that very point
                              (shape == QLatin1String("restart left") && i == POINTS / 2 - 1
                                   ? 0.5
                                   : 0.0);
                x << t;
                // Ten full turns per unit of x, so the line drops from almost 360 to 0 every 400
                // points.
                if (shape == QLatin1String("sawtooth"))
                    y << std::fmod(t * 3600.0, 360.0);
                else
                    y << 1500.0 * std::sin(6.0 * t) + double(rng() % 300) - 150.0;
            }
            curve->extend_data(x, y, drawn);
            // Moves the view to [-2, 8] and eight ticks later back to [0, 10]. Both plots move
            // together, otherwise the images would differ for that reason alone.
            if (tick == 8 || tick == 16) {
                const double start = tick == 8 ? -2.0 : 0.0;
                grown->set_x_range(start, start + PAGE);
                whole->set_x_range(start, start + PAGE);
            }
            // The last argument tells the library whether the points are in key order already.
            // After a restart they are not, and claiming so would make it skip the sort its
            // lookups depend on.
            reference->setData(x, y, std::is_sorted(x.cbegin(), x.cend()));
            QCOMPARE(curve->data_count(), x.size());
            // Compared pixel for pixel with no tolerance: both sides draw their segments the same
            // way, so any difference comes from the sampling.
            QVERIFY2(image_of(*grown) == image_of(*whole),
                     qPrintable(QStringLiteral("tick %1").arg(tick)));
        }
        QFETCH(int, least_resumed);
        // Equal images would also result if the curve sampled everything afresh each time; the
        // counter shows that it did not.
        QVERIFY2(curve->resumed_samplings() >= least_resumed,
                 qPrintable(QString::number(curve->resumed_samplings())));
    }

    // What the screen shows of a page streamed in tick by tick, where a tick that only adds
    // samples draws and repaints just the pixels they touch, is at every tick the library's own
    // full drawing of the same state, to the last bit: through Clear data on the first page, a
    // y zoom, a page flip, device restarts into the view and left of it, a resize and Clear data
    // on a later page. CTest runs it on scaled screens too (QT_SCALE_FACTOR).
    void streamed_page_matches_a_full_drawing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("antialias");
        QTest::addRow("speed") << "speed" << false;
        QTest::addRow("angle") << "angle" << false;
        QTest::addRow("speed, antialiased") << "speed" << true;
    }

    void streamed_page_matches_a_full_drawing()
    {
        QFETCH(QString, kind);
        QFETCH(bool, antialias);
        constexpr int TICKS = 36;
        constexpr int PER_TICK = 1500;
        constexpr double RATE = 3600.0; // samples a second: a page holds 36,000
        set_plot_defaults(Qt::white, Qt::black, antialias);
        const bool speed = kind == QLatin1String("speed");
        const double y_lower = speed ? -2000.0 : 0.0;
        const double y_upper = speed ? 2000.0 : 360.0;
        auto live = make_plot(kind);
        PlotCurve *curve = live->add_curve(QColor(speed ? 0x0077cc : 0xcc2200), 2);
        // The reference is the library's own graph, replotted whole at every tick.
        auto whole = make_plot(kind);
        QCustomPlot &library = library_of(*whole);
        auto *reference = new QCPGraph(library.xAxis, library.yAxis);
        reference->setPen(curve->pen());
        reference->setLineStyle(QCPGraph::lsLine);
        reference->setAdaptiveSampling(true);
        for (PlotWidget *plot : {live.get(), whole.get()}) {
            plot->set_y_range(y_lower, y_upper);
            pin_axis_rect(*plot);
            show_at(*plot, 600, 300);
        }
        settle({live.get(), whole.get()});

        QVector<double> x, y;
        int partial_ticks = 0;
        qint64 partial_area = 0;
        // Draws the plots, then compares what the screen shows, and what a full repaint of the
        // plot's buffers shows (an expose), with the reference.
        const auto check = [&](const QString &when) {
            reference->setData(x, y, std::is_sorted(x.cbegin(), x.cend()));
            whole->repaint_now();
            const int partial_before = live->partial_redraws();
            const int replots_before = live->replot_count();
            const qint64 painted_before = live->painted_pixels();
            settle({live.get(), whole.get()});
            if (live->partial_redraws() == partial_before + 1 &&
                live->replot_count() == replots_before + 1) {
                ++partial_ticks;
                partial_area += live->painted_pixels() - painted_before;
            }
            const QImage expected = whole->grab().toImage().convertToFormat(QImage::Format_RGB32);
            for (const bool screen : {true, false}) {
                const QString bad = difference(
                    screen ? test_support::on_screen(*live)
                           : live->grab().toImage().convertToFormat(QImage::Format_RGB32),
                    expected);
                if (!bad.isEmpty())
                    return QStringLiteral("%1 %2 at %3 device pixels per pixel: %4")
                        .arg(when, screen ? "on screen" : "repainted")
                        .arg(live->devicePixelRatioF())
                        .arg(bad);
            }
            return QString();
        };
        // Clear data: the window empties the curve and sets the first page's ranges again.
        const auto clear_data = [&] {
            x.clear();
            y.clear();
            curve->clear();
            for (PlotWidget *plot : {live.get(), whole.get()}) {
                plot->set_x_range(0.0, PAGE);
                plot->set_y_range(y_lower, y_upper);
            }
        };

        std::mt19937 rng(11);
        double t = 0.0;
        double page = 0.0;
        for (int tick = 0; tick < TICKS; ++tick) {
            const int drawn = x.size();
            bool whole_page = false; // the curve is handed the page anew, as after a flip
            if (tick == 4 || tick == 28) {
                clear_data(); // on the first page the ranges stay: only the line goes
                if (tick == 28)
                    page = t = 0.0;
                const QString bad = check(QStringLiteral("Clear data at tick %1").arg(tick));
                QVERIFY2(bad.isEmpty(), qPrintable(bad));
            } else if (tick == 8) {
                for (PlotWidget *plot : {live.get(), whole.get()})
                    plot->set_y_range(-600.0, 600.0); // the angle plot's limits refuse it
            } else if (tick == 12) {
                page = PAGE; // the flip: the next page's first samples, the view moved on
                t = page + 0.001;
                x.clear();
                y.clear();
                whole_page = true;
                for (PlotWidget *plot : {live.get(), whole.get()})
                    plot->set_x_range(page, page + PAGE);
            } else if (tick == 16) {
                t = page + 1.0; // the device restarted: its clock goes back into the view
            } else if (tick == 20) {
                t = page - 5.0; // and once more, left of the view
            } else if (tick == 24) {
                for (PlotWidget *plot : {live.get(), whole.get()})
                    plot->resize(520, 280);
            }
            for (int i = 0; i < PER_TICK; ++i, t += 1.0 / RATE) {
                x << t;
                y << (speed ? 900.0 * std::sin(6.0 * t) + double(rng() % 300) - 150.0
                            : std::fmod(t * 720.0, 360.0));
            }
            if (whole_page)
                curve->set_data(x, y);
            else
                curve->extend_data(x, y, drawn);
            const QString bad = check(QStringLiteral("tick %1").arg(tick));
            QVERIFY2(bad.isEmpty(), qPrintable(bad));
            QCOMPARE(curve->data_count(), x.size());
        }
        // The fast path is taken on every tick that only adds samples or clears them on the
        // first page (all but the first, the zoom, the flip, the resize and the later clear),
        // and repaints a small part of the plot.
        QVERIFY2(partial_ticks >= 30, qPrintable(QString::number(partial_ticks)));
        const double share = double(partial_area) / partial_ticks / (520.0 * 280.0);
        QVERIFY2(share < 0.25, qPrintable(QString::number(share)));
    }

    void auto_range_follows_curves_data()
    {
        QTest::addColumn<bool>("x_on");
        QTest::addColumn<bool>("y_on");
        QTest::addColumn<double>("x_lower");
        QTest::addColumn<double>("x_upper");
        QTest::addColumn<double>("y_lower");
        QTest::addColumn<double>("y_upper");

        QTest::addRow("off") << false << false << 0.0 << 10.0 << -1000.0 << 1000.0;
        QTest::addRow("y on") << false << true << 0.0 << 10.0 << -300.0 << 500.0;
        // The data cover x from 1 to 3. Limits hold for automatic ranges as well, so the span of 2
        // widens about its centre 2 to a page, [-3, 7].
        QTest::addRow("x on, held to a page") << true << false << -3.0 << 7.0 << -1000.0
                                              << 1000.0;
    }

    void auto_range_follows_curves()
    {
        QFETCH(bool, x_on);
        QFETCH(bool, y_on);
        QFETCH(double, x_lower);
        QFETCH(double, x_upper);
        QFETCH(double, y_lower);
        QFETCH(double, y_upper);

        auto plot = make_plot(QStringLiteral("speed"));
        // Switched on before there is a curve, so it is the arrival of data that has to move the
        // range.
        plot->set_auto_range(x_on, y_on);
        plot->add_curve(Qt::blue, 2)->set_data({1.0, 2.0, 3.0}, {-300.0, 500.0, 0.0});

        VERIFY_RANGE(plot->x_range(), x_lower, x_upper);
        VERIFY_RANGE(plot->y_range(), y_lower, y_upper);
    }

    void defaults_apply_to_later_plots_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("foreground");
        QTest::addColumn<bool>("antialias");

        QTest::addRow("console look") << QColor(Qt::white) << QColor(Qt::black) << false;
        QTest::addRow("dark antialiased") << QColor(0x202020) << QColor(0xe0e0e0) << true;
    }

    void defaults_apply_to_later_plots()
    {
        QFETCH(QColor, background);
        QFETCH(QColor, foreground);
        QFETCH(bool, antialias);

        // The other look first, so that a plot ignoring the defaults cannot pass.
        set_plot_defaults(foreground, background, !antialias);
        // Built under the swapped look, so its axis lines have the row's background colour. The
        // check further down expects that to remain: new defaults do not reach plots that exist
        // already.
        PlotWidget earlier;
        set_plot_defaults(background, foreground, antialias);
        PlotWidget plot;

        plot.resize(200, 100);
        const QImage image = plot.grab().toImage();
        // The corner pixel lies outside the axis rect, where neither grid nor axes are drawn.
        QCOMPARE(image.pixelColor(0, 0).rgb(), background.rgb());
        QCustomPlot &library = library_of(plot);
        for (QCPAxis *axis : {library.xAxis, library.yAxis}) {
            QCOMPARE(axis->basePen().color(), foreground);
            QCOMPARE(axis->tickPen().color(), foreground);
            QCOMPARE(axis->tickLabelColor(), foreground);
            QCOMPARE(axis->labelColor(), foreground);
        }
        // The library keeps one set of elements to smooth and another to leave unsmoothed. One
        // must hold everything and the other nothing, so that no single element's own setting
        // decides.
        QCOMPARE(int(library.antialiasedElements()), antialias ? int(QCP::aeAll) : 0);
        QCOMPARE(int(library.notAntialiasedElements()), antialias ? 0 : int(QCP::aeAll));
        QCOMPARE(library_of(earlier).xAxis->basePen().color(), background);

        QVERIFY(library.plottingHints().testFlag(QCP::phFastPolylines));
        // With this hint set, a replot could paint at once instead of leaving the painting to the
        // event loop.
        QVERIFY(!library.plottingHints().testFlag(QCP::phImmediateRefresh));
    }

    void axis_label_and_tick_font_data()
    {
        QTest::addColumn<PlotAxis>("axis");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("shown");

        // A unit is added in brackets after the label; with an empty unit, as in the rows below,
        // the label stands alone and no empty brackets appear.
        QTest::addRow("time in seconds") << PlotAxis::X << "Time" << "s" << "Time (s)";
        QTest::addRow("speed without unit") << PlotAxis::Y << "RPM" << "" << "RPM";
        QTest::addRow("angle without unit") << PlotAxis::Y << "Degrees" << "" << "Degrees";
    }

    void axis_label_and_tick_font()
    {
        QFETCH(PlotAxis, axis);
        QFETCH(QString, label);
        QFETCH(QString, unit);
        QFETCH(QString, shown);

        PlotWidget plot;
        QFont ticks;
        ticks.setPointSize(11);
        plot.set_axis_label(axis, label, unit, QColor(0x112233), 14.0);
        plot.set_tick_font(axis, ticks);

        QCustomPlot &library = library_of(plot);
        QCPAxis *a = axis == PlotAxis::X ? library.xAxis : library.yAxis;
        QCPAxis *other = axis == PlotAxis::X ? library.yAxis : library.xAxis;
        QCOMPARE(a->label(), shown);
        QCOMPARE(a->labelColor(), QColor(0x112233));
        QCOMPARE(a->labelFont().pointSizeF(), 14.0);
        QCOMPARE(a->tickLabelFont().pointSize(), 11);
        // The other axis must keep its empty label and its own tick font. This relies on the
        // library's default tick font not being 11 points.
        QVERIFY(other->label().isEmpty());
        QVERIFY(other->tickLabelFont().pointSize() != 11);
    }

    void grid_data()
    {
        QTest::addColumn<bool>("x");
        QTest::addColumn<bool>("y");
        QTest::addColumn<double>("opacity");

        QTest::addRow("both at a quarter") << true << true << 0.25;
        QTest::addRow("y only, opaque") << false << true << 1.0;
        // The opacity still counts with both grids hidden: the test reads the pen of both axes
        // whether their grid shows or not.
        QTest::addRow("none") << false << false << 0.25;
    }

    void grid()
    {
        QFETCH(bool, x);
        QFETCH(bool, y);
        QFETCH(double, opacity);

        PlotWidget plot;
        plot.show_grid(x, y, opacity);

        QCustomPlot &library = library_of(plot);
        QCOMPARE(library.xAxis->grid()->visible(), x);
        QCOMPARE(library.yAxis->grid()->visible(), y);
        for (QCPAxis *axis : {library.xAxis, library.yAxis}) {
            const QColor c = axis->grid()->pen().color();
            // An opacity of 0.25 gives 63.75, which rounds to an alpha of 64.
            QCOMPARE(c.alpha(), qRound(opacity * 255));
            // The mask drops the alpha byte, leaving just the colour to compare with the default
            // black foreground.
            QCOMPARE(c.rgb() & 0xffffff, QColor(Qt::black).rgb() & 0xffffff);
        }
    }
};

// The platform is chosen before QApplication is built, because its constructor loads the platform
// plugin and a later choice would have no effect. qExec() returns the number of failed tests, so
// the process exits with zero only if none failed.
int main(int argc, char **argv)
{
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestPlotWidget test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_plot_widget.moc"
