#pragma once

// Round position dial: a needle on a 0..360 degree scale with the angle in figures.

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QString>
#include <QWidget>

class QPainter;
class QPaintEvent;

inline constexpr int DIAL_MIN_SIDE = 240;
inline constexpr int DIAL_HINT_SIDE = 360;

// Every length of one painted dial, in pixels from the dial centre unless noted.
struct DialGeometry {
    int r;      // side of the square the dial fits in
    int cx, cy; // centre, widget coordinates
    int radius;
    int outer;       // outer end of every tick mark
    int inner_major; // inner end of the ticks every 30 degrees
    int inner_minor; // inner end of the other ticks
    double label_distance;
    int needle_length;
    int needle_width;
    double cap_radius;
    double label_font_pt;
    double value_font_pt;
    double value_baseline_y; // widget coordinates
};

DialGeometry dial_geometry(int w, int h, double logical_dpi_x);

// deg modulo 360 in [0, 360), never negative zero; deg must be finite.
double normalize_angle(double deg);

// The figures under the needle, e.g. "90.00°".
QString dial_value_text(double angle);

// What stays put whatever the angle: the round face, its ticks and the labels in the painter's
// font. Antialiasing is the caller's choice.
void draw_dial_face(QPainter &painter, const DialGeometry &g);

// What moves with the angle, over the face: the needle, its cap and the figures (bold, sized
// from the painter's font).
void draw_dial_hand(QPainter &painter, const DialGeometry &g, double angle);

// The font of the figures, from the widget's font.
QFont dial_value_font(const QFont &widget_font, const DialGeometry &g);

// The whole pixels the needle and its cap cover at `angle`, their antialiasing included.
QRect dial_needle_rect(const DialGeometry &g, double angle);

// The whole pixels the figures cover, given their bounding rectangle in the value font
// (QFontMetrics::boundingRect, relative to the start of the baseline).
QRect dial_value_rect(const DialGeometry &g, const QRect &text_bounds);

class PositionDial : public QWidget
{
    Q_OBJECT

public:
    explicit PositionDial(QWidget *parent = nullptr);

    void setAngle(double deg);
    double angle() const { return _angle; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

    // What lies behind the dial, when it is a flat colour: the dial then paints it itself and
    // its parent is not repainted under a moving hand. Invalid (the default): drawn over its
    // parent's background.
    void set_backdrop(const QColor &color);

    // Pixels repainted since the dial was made: the area of every paint event.
    qint64 painted_pixels() const { return _painted; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // Everything the face's pixels depend on; the picture is redrawn when any of it differs.
    struct FaceKey {
        QSize size;
        qreal pixel_ratio = 0.0;
        int dpi = 0;
        QFont font;
    };

    const QPixmap &_face();
    // Where the hand at `angle` lies on the widget.
    QRegion _hand_region(double angle) const;

    double _angle = 0.0;
    FaceKey _face_key;
    QPixmap _face_picture;
    QColor _backdrop;
    qint64 _painted = 0;
};
