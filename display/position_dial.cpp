#include "display/position_dial.h"

#include <QChar>
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSizePolicy>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace
{

// Taken off the whole side, not off the radius, so about 4 pixels stay free on each side; the
// outline's pen, centred on the circle's edge, needs some of that room.
constexpr int EDGE_MARGIN = 8;
constexpr int TICK_INSET = 8;
constexpr int MAJOR_TICK_LENGTH = 10;
constexpr int MINOR_TICK_LENGTH = 5;
constexpr int LABEL_INSET = 18;
constexpr int NEEDLE_INSET = 18;
constexpr int TICK_STEP_DEG = 5;
constexpr int MAJOR_TICK_EVERY_DEG = 30;
constexpr int LABEL_EVERY_DEG = 90;

constexpr double NEEDLE_WIDTH_FRACTION = 0.03;
constexpr int NEEDLE_WIDTH_MIN = 2;
constexpr double CAP_FRACTION = 0.06;
constexpr double CAP_MIN = 4.0;
constexpr double LABEL_FONT_FRACTION = 0.1;
constexpr double LABEL_FONT_MIN_PT = 8.0;
constexpr double VALUE_FONT_FRACTION = 0.18;
constexpr double VALUE_FONT_MIN_PT = 12.0;
constexpr double VALUE_BASELINE_FRACTION = 0.6;
constexpr double POINTS_PER_INCH = 72.0;

constexpr QRgb FACE_PEN_COLOR = 0xcccccc;
constexpr int FACE_PEN_WIDTH = 2;
constexpr QRgb FACE_BRUSH_COLOR = 0xf4f4f4;
constexpr QRgb MAJOR_TICK_COLOR = 0x666666;
constexpr int MAJOR_TICK_WIDTH = 2;
constexpr QRgb MINOR_TICK_COLOR = 0x999999;
constexpr int MINOR_TICK_WIDTH = 1;
constexpr QRgb NEEDLE_COLOR = 0xcc2200;
constexpr QRgb VALUE_TEXT_COLOR = 0x333333;

constexpr double FULL_TURN_DEG = 360.0;
// How far antialiasing reaches beyond a shape's edge, in pixels.
constexpr double ANTIALIAS_REACH = 1.0;
constexpr QChar DEGREE_SIGN{0x00B0};

// Integer division rounding down, also for a negative numerator.
int floor_half(int v)
{
    // For -3 this gives -((1 + 3) / 2) = -2, where plain integer division would give -1.
    return v >= 0 ? v / 2 : -((1 - v) / 2);
}

// Screen y grows downwards, so counter-clockwise angles negate the sine.
QPointF polar(double radians, double distance)
{
    // 0 degrees points right and 90 degrees gives (0, -distance), which is straight up.
    return {std::cos(radians) * distance, -std::sin(radians) * distance};
}

} // namespace

DialGeometry dial_geometry(int w, int h, double logical_dpi_x)
{
    // At 96 dpi one pixel is 72 / 96 = 0.75 points. The lower bound of 1 keeps a zero dpi from
    // dividing by zero.
    const double pt_per_px = POINTS_PER_INCH / std::max(1.0, logical_dpi_x);

    DialGeometry g{};
    // A 240 by 300 widget gives r = 232, radius = 116, outer = 108, inner_major = 98 and
    // inner_minor = 103.
    g.r = std::max(0, std::min(w, h) - EDGE_MARGIN);
    g.cx = floor_half(w);
    g.cy = floor_half(h);
    g.radius = g.r / 2;
    // Stopping at zero matters in tiny widgets: a negative distance given to polar would land on
    // the opposite side of the centre.
    g.outer = std::max(0, g.radius - TICK_INSET);
    g.inner_major = std::max(0, g.outer - MAJOR_TICK_LENGTH);
    g.inner_minor = std::max(0, g.outer - MINOR_TICK_LENGTH);
    // Labels sit only on multiples of 90, which are all major ticks.
    g.label_distance = g.inner_major - LABEL_INSET;
    g.needle_length = std::max(0, g.radius - NEEDLE_INSET);
    g.needle_width = std::max(NEEDLE_WIDTH_MIN, int(g.radius * NEEDLE_WIDTH_FRACTION));
    g.cap_radius = std::max(CAP_MIN, g.radius * CAP_FRACTION);
    // The radius is in pixels but fonts are sized in points, hence the factor: radius 116 at 96
    // dpi gives 116 * 0.1 * 0.75 = 8.7 points.
    g.label_font_pt = std::max(LABEL_FONT_MIN_PT, g.radius * LABEL_FONT_FRACTION * pt_per_px);
    g.value_font_pt = std::max(VALUE_FONT_MIN_PT, g.radius * VALUE_FONT_FRACTION * pt_per_px);
    g.value_baseline_y = g.cy + g.radius * VALUE_BASELINE_FRACTION;
    return g;
}

double normalize_angle(double deg)
{
    // fmod keeps the dividend's sign, so 725 gives 5 at once, while -30 stays -30 and needs the
    // full turn added to become 330.
    double a = std::fmod(deg, FULL_TURN_DEG);
    if (a < 0.0)
        a += FULL_TURN_DEG;
    // A tiny negative input rounds up to a full turn; fold it back so 360 is never stored.
    if (a >= FULL_TURN_DEG)
        a = 0.0;
    // fmod keeps the sign of a zero dividend; store zero as +0.0 so it prints "0.00".
    return a == 0.0 ? 0.0 : a;
}

QString dial_value_text(double angle)
{
    // The text is compared after rounding, so 359.996 is caught here while 359.994 still reads
    // 359.99.
    const QString figures = QString::number(angle, 'f', 2);
    // An angle within half a hundredth below a full turn rounds up to it; the scale wraps there.
    if (figures == QLatin1String("360.00"))
        return QStringLiteral("0.00") + DEGREE_SIGN;
    return figures + DEGREE_SIGN;
}

PositionDial::PositionDial(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void PositionDial::setAngle(double deg)
{
    if (!std::isfinite(deg))
        return;
    const double old = _angle;
    _angle = normalize_angle(deg);
    // Only the hand moves: its old place is painted over with the face, its new one drawn.
    update(_hand_region(old) + _hand_region(_angle));
}

void PositionDial::set_backdrop(const QColor &color)
{
    _backdrop = color;
    setAttribute(Qt::WA_OpaquePaintEvent, color.isValid());
    update();
}

QRegion PositionDial::_hand_region(double angle) const
{
    const DialGeometry g = dial_geometry(width(), height(), logicalDpiX());
    const QRect figures =
        QFontMetrics(dial_value_font(font(), g)).boundingRect(dial_value_text(angle));
    return QRegion(dial_needle_rect(g, angle)) + dial_value_rect(g, figures);
}

QSize PositionDial::minimumSizeHint() const
{
    return {DIAL_MIN_SIDE, DIAL_MIN_SIDE};
}

QSize PositionDial::sizeHint() const
{
    return {DIAL_HINT_SIDE, DIAL_HINT_SIDE};
}

void draw_dial_face(QPainter &painter, const DialGeometry &g)
{
    painter.setPen(QPen(QColor(FACE_PEN_COLOR), FACE_PEN_WIDTH));
    painter.setBrush(QColor(FACE_BRUSH_COLOR));
    painter.drawEllipse(QRectF(g.cx - g.radius, g.cy - g.radius, 2.0 * g.radius, 2.0 * g.radius));

    painter.save();
    painter.translate(g.cx, g.cy);

    const QPen major_pen(QColor(MAJOR_TICK_COLOR), MAJOR_TICK_WIDTH);
    const QPen minor_pen(QColor(MINOR_TICK_COLOR), MINOR_TICK_WIDTH);

    // Only the size is replaced; family and style come from the painter's font, which is why the
    // font is part of the face's key.
    QFont label_font = painter.font();
    label_font.setPointSizeF(g.label_font_pt);
    painter.setFont(label_font);

    // 360 is left out because it would draw the tick and label of 0 a second time.
    for (int deg = 0; deg < int(FULL_TURN_DEG); deg += TICK_STEP_DEG) {
        const double a = qDegreesToRadians(double(deg));
        const bool major = deg % MAJOR_TICK_EVERY_DEG == 0;
        const int inner = major ? g.inner_major : g.inner_minor;
        painter.setPen(major ? major_pen : minor_pen);
        painter.drawLine(polar(a, inner), polar(a, g.outer));

        if (deg % LABEL_EVERY_DEG == 0) {
            const QString label = QString::number(deg);
            const QPointF anchor = polar(a, g.label_distance);
            const QRect br = QFontMetrics(painter.font()).boundingRect(label);
            // drawText takes the left end of the baseline, so the text moves left by half its
            // width to centre it, and down by a quarter of its height to bring it roughly level
            // with the anchor.
            painter.drawText(QPointF(anchor.x() - br.width() / 2.0, anchor.y() + br.height() / 4.0),
                             label);
        }
    }
    painter.restore();
}

void draw_dial_hand(QPainter &painter, const DialGeometry &g, double angle)
{
    painter.save();
    painter.translate(g.cx, g.cy);

    const double needle_a = qDegreesToRadians(angle);
    painter.setPen(QPen(QColor(NEEDLE_COLOR), g.needle_width));
    painter.drawLine(QPointF(0.0, 0.0), polar(needle_a, g.needle_length));

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(NEEDLE_COLOR));
    painter.drawEllipse(QPointF(0.0, 0.0), g.cap_radius, g.cap_radius);
    painter.restore();

    painter.save();
    painter.setFont(dial_value_font(painter.font(), g));
    painter.setPen(QColor(VALUE_TEXT_COLOR));

    const QString text = dial_value_text(angle);
    const QRect br = QFontMetrics(painter.font()).boundingRect(text);
    painter.drawText(QPointF(g.cx - br.width() / 2.0, g.value_baseline_y), text);
    painter.restore();
}

QFont dial_value_font(const QFont &widget_font, const DialGeometry &g)
{
    QFont value_font = widget_font;
    value_font.setPointSizeF(g.value_font_pt);
    value_font.setBold(true);
    return value_font;
}

QRect dial_needle_rect(const DialGeometry &g, double angle)
{
    const QPointF tip = polar(qDegreesToRadians(angle), g.needle_length);
    // A square cap's corner lies half the width beyond the tip on either axis, times the root
    // of two along a diagonal; antialiasing touches one pixel more.
    const double reach = g.needle_width * 0.5 * std::sqrt(2.0) + ANTIALIAS_REACH;
    const double cap = g.cap_radius + ANTIALIAS_REACH;
    const double left = std::min({tip.x() - reach, -reach, -cap});
    const double right = std::max({tip.x() + reach, reach, cap});
    const double top = std::min({tip.y() - reach, -reach, -cap});
    const double bottom = std::max({tip.y() + reach, reach, cap});
    const int x0 = int(std::floor(g.cx + left));
    const int y0 = int(std::floor(g.cy + top));
    return QRect(x0, y0, int(std::ceil(g.cx + right)) - x0, int(std::ceil(g.cy + bottom)) - y0);
}

QRect dial_value_rect(const DialGeometry &g, const QRect &text_bounds)
{
    // Drawn as draw_dial_hand draws it: centred on the dial, its baseline below the centre.
    const double x = g.cx - text_bounds.width() / 2.0 + text_bounds.left();
    const double y = g.value_baseline_y + text_bounds.top();
    const int x0 = int(std::floor(x - ANTIALIAS_REACH));
    const int y0 = int(std::floor(y - ANTIALIAS_REACH));
    return QRect(x0, y0, int(std::ceil(x + text_bounds.width() + ANTIALIAS_REACH)) - x0,
                 int(std::ceil(y + text_bounds.height() + ANTIALIAS_REACH)) - y0);
}

const QPixmap &PositionDial::_face()
{
    // The default key has a pixel ratio of 0, which no real device reports, so the first call
    // always draws the face.
    const FaceKey key{size(), devicePixelRatioF(), logicalDpiX(), font()};
    if (key.size == _face_key.size && key.pixel_ratio == _face_key.pixel_ratio &&
        key.dpi == _face_key.dpi && key.font == _face_key.font)
        return _face_picture;

    // At the device's resolution, so the copy lands pixel for pixel where direct drawing would.
    _face_picture = QPixmap(qCeil(key.size.width() * key.pixel_ratio),
                            qCeil(key.size.height() * key.pixel_ratio));
    // With the ratio set, the painter below works in widget units, so the geometry needs no
    // scaling: a width of 241 at ratio 1.5 is backed by 362 device pixels.
    _face_picture.setDevicePixelRatio(key.pixel_ratio);
    // A new pixmap's contents are undefined; clearing to transparent also lets the widget's
    // background show around the circle.
    _face_picture.fill(Qt::transparent);
    QPainter painter(&_face_picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // A painter on a pixmap does not start with the widget's font, so it is handed over here.
    painter.setFont(key.font);
    draw_dial_face(painter, dial_geometry(key.size.width(), key.size.height(), key.dpi));
    // Recorded only after the drawing, so the new key is not stored for a face that was never
    // finished.
    _face_key = key;
    return _face_picture;
}

void PositionDial::paintEvent(QPaintEvent *event)
{
    for (const QRect &r : event->region())
        _painted += qint64(r.width()) * r.height();
    // The face is the costly part (antialiased circle, 72 ticks, labels) and only the hand moves.
    const QPixmap &face = _face();

    // On the stack, so its destructor ends the painter on every way out, a throw included.
    QPainter painter(this);
    if (_backdrop.isValid())
        painter.fillRect(rect(), _backdrop);
    painter.drawPixmap(0, 0, face);
    painter.setRenderHint(QPainter::Antialiasing);
    draw_dial_hand(painter, dial_geometry(width(), height(), logicalDpiX()), _angle);
}
