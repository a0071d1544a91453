#pragma once

// The report as a person reads it: DIR/index.html, one page that holds its pictures as PNG data
// and opens offline, and each picture beside it as a PNG file, drawn from a Report alone.

#include "report/report_model.h"

#include <QFont>
#include <QImage>
#include <QSize>
#include <QString>

#include <vector>

class QCustomPlot;

namespace report
{

// Pictures are drawn at this size in CSS pixels and stored at PICTURE_SCALE times it, so that
// they stay sharp on a dense screen and on paper.
inline constexpr int PICTURE_WIDTH = 900;
inline constexpr int PICTURE_HEIGHT = 360;
inline constexpr int GLITCH_PICTURE_HEIGHT = 420;
inline constexpr int ORDERS_PICTURE_HEIGHT = 280;
inline constexpr double PICTURE_SCALE = 2.0;

// The first glitches that have their neighbourhood get a picture each.
inline constexpr int MAX_GLITCH_PICTURES = 20;

// Rows of one listing on the page; report.json has them all.
inline constexpr int MAX_LISTED_ROWS = 500;

// The PNG's size in pixels for a picture drawn at `height` CSS pixels.
QSize picture_pixels(int height);

// The plot drawn at a picture's size, `height` CSS pixels, as an image to encode elsewhere.
QImage plot_image(QCustomPlot &plot, int height);
// The same as a PNG in full colour.
QByteArray plot_png(QCustomPlot &plot, int height);
// The pictures' font at `point_size`.
QFont plot_font(int point_size, bool bold = false);

// Text made safe for HTML text and attribute values. Control characters a capture's name or
// line may carry, which no page can show, become U+FFFD.
QString html_escape(const QString &text);

// A number as the page prints it: `decimals` after the point, groups of three digits apart
// by a narrow space, a true minus sign.
QString format_number(double value, int decimals);

// A glitch's angle as its picture shows it: at speed the angle climbs by far more than a glitch
// moves it, so the straight line through the first and last samples is taken off. With fewer
// than two samples, or no time between them, the angle as it is.
std::vector<double> angle_less_trend(const Neighbourhood &n);

// Writes dir/index.html and the pictures into dir, which is made when missing. On failure
// returns false with a sentence in *error (when given).
bool write_report_page(const Report &r, const QString &dir, QString *error);

} // namespace report
