#pragma once

// Repeatable or not, as a picture: a constant-speed segment's angle error over the turn with
// the band its revolutions spread over, 2σ each side of each bin's mean.

#include "report/report_model.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <utility>
#include <vector>

namespace report
{

// The curve and its band against the angle, degrees at each bin's centre, for the bins with
// samples enough for a spread (those repeatability() takes): a rotation whose rows fall on
// every other bin still draws a line.
struct RepeatabilityBand {
    std::vector<double> deg;
    std::vector<double> mean, lower, upper; // arcseconds: mean, mean ∓ 2σ
};
RepeatabilityBand repeatability_band(const TurnCurve &curve);

// The picture of one segment's band; null without a bin to draw.
QImage repeatability_image(const ConstantSpeed &c, int number);

// A picture the page embeds and writes beside itself.
struct PagePng {
    QString file;
    QByteArray png;
};

// The page's section: the table and each segment's picture, `pictures` by segment (the first
// PICTURED_SEGMENTS at most; an empty one: none for that segment).
QString repeatability_section_html(const Report &r, const std::vector<PagePng> &pictures);

// An embedded <figure> of a PNG, with its file named in the caption.
QString embedded_figure(const QString &id, const PagePng &p, const QString &alt, int height,
                        const QString &caption_html);

} // namespace report
