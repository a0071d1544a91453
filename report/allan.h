#pragma once

// Noise against averaging: the Allan deviation of a standstill's angle, streamed in octaves of
// the averaging time so that its memory is a few numbers per octave, whatever its length.

#include "report/repeatability.h"
#include "report/report_model.h"

#include <QJsonArray>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace report
{

// The longest averaging time reported is this fraction of the standstill: beyond, fewer than
// ten means are left and the figure rests on a handful of differences.
inline constexpr qint64 ALLAN_SHORTEST_FRACTION = 10;

// Noise-free bits of a σ under a convention of k σ: log2(2^20 / kσ), held to 20 bits when kσ
// is within a count.
double noise_free_bits(double sigma_counts, double k);

class AllanAccumulator
{
public:
    void reset();
    void add(qint64 position);
    qint64 count() const { return m_n; }
    // Averaging over 1, 2, 4, ... samples up to a tenth of the count; tau_s left 0.
    std::vector<AllanPoint> result() const;

private:
    // Level j takes the means of 2^j samples one after another, in the order they close.
    struct Level {
        double previous = 0; // the last mean
        bool has_previous = false;
        double pending = 0; // a mean waiting for its partner, to make one of the next level
        bool has_pending = false;
        double sum_d2 = 0;
        qint64 pairs = 0;
    };
    void push(size_t level, double mean);

    qint64 m_n = 0;
    qint64 m_ref = 0;
    std::vector<Level> m_levels;
};

std::vector<AllanPoint> allan_deviation(const std::vector<qint64> &position);

// Sets each point's tau_s from the standstill's sample rate.
void set_allan_rate(std::vector<AllanPoint> &points, double rate_hz);

// report.json's `allan`: [{standstill (from 1), points [{samples_averaged, tau_s, pairs,
// adev_counts, adev_arcsec, noise_free_bits_6sigma, noise_free_bits_6_6sigma}]}].
QJsonArray allan_json(const Report &r);

// The page's section: a table per standstill.
// White noise's Allan deviation for reference: through the first point, falling as 1/√τ, in
// arcseconds at each point's τ; empty without a point.
std::vector<double> allan_white_line(const std::vector<AllanPoint> &points);

// One standstill's Allan deviation against τ on log-log axes with that line; null with fewer
// than two points or no sample rate.
QImage allan_image(const Standstill &s, int number);

// The tables and each standstill's picture, `pictures` by standstill (the first
// PICTURED_SEGMENTS at most; an empty one: none for that standstill).
QString allan_section_html(const Report &r, const std::vector<PagePng> &pictures);

// allan.csv: standstill,samples_averaged,tau_s,pairs,adev_counts,adev_arcsec,bits_6sigma,
// bits_6_6sigma.
QByteArray allan_csv(const Report &r);

} // namespace report
