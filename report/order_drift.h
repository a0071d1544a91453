#pragma once

// Orders over a whole constant-speed segment, block by block of revolutions: each large order
// of the angle error in each block, so that a drift over an hour shows, where the segment's own
// spectra rest on its first revolutions only. Streamed: a block keeps the angle error over a
// turn in bins, its drive's drift taken out, from which any order is read once the segment's
// orders are known; never more than ORDER_BLOCKS_MAX blocks: beyond, neighbours are pooled.

#include "report/report_model.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <array>
#include <vector>

namespace report
{

inline constexpr int BLOCK_REVOLUTIONS = 20;
inline constexpr size_t ORDER_BLOCKS_MAX = 64;
// Orders 1 and 2 (a mounting's eccentricity and tilt) are always followed; with them the
// largest orders of the segment, up to this many orders in all.
inline constexpr int BLOCK_ORDERS = 2;
inline constexpr int DRIFT_ORDERS_MAX = 8;
// An order below this share of the largest adds little to the error: not followed.
inline constexpr double DRIFT_ORDER_SHARE = 0.05;
// One row in this many is fitted for the drive's drift: 20 revolutions hold thousands of rows
// even at a high speed, and a polynomial of time needs no more. Every row goes to the bins.
inline constexpr qint64 BLOCK_ROW_STEP = 16;
// The drift taken out within a block: a polynomial of sample time of this degree.
inline constexpr int BLOCK_DRIFT_DEGREE = 3;
// Bins of the angle a turn a block's error is kept in: order 256 spans four, its bins' means
// lowering it by sinc(π·256/1024) = 0.90, which is divided out.
inline constexpr int BLOCK_BINS = 1024;

// One block's angle error over a turn, the drift taken out: each bin's mean and rows.
struct BlockCurve {
    qint64 from_index = 0, to_index = 0;
    double revolutions = 0;
    std::vector<float> mean; // arcseconds, BLOCK_BINS
    std::vector<quint32> rows;
};

// Order k of a curve over a turn (bin means, weighted by their rows), fitted with its mean:
// amplitude in the curve's unit and phase, sin(kθ + φ), the bins' averaging divided out.
// Zero amplitude where the bins filled do not tell the order apart.
OrderAmplitude curve_order(const std::vector<float> &mean, const std::vector<quint32> &rows,
                           int order);

// The orders a segment's blocks follow: 1 and 2, then the largest detected by the segment's
// spectrum (`orders`, with their thresholds) or standing above their threshold in the whole
// segment's curve (`whole`, all blocks pooled), at least DRIFT_ORDER_SHARE of the largest, at
// most DRIFT_ORDERS_MAX, ascending.
std::vector<int> followed_orders(const std::vector<OrderAmplitude> &orders,
                                 const BlockCurve &whole);

class OrderBlocks
{
public:
    void reset();
    void add(qint64 index, qint64 position, qint64 angle_raw);
    // Closes the block under way (when it holds a whole revolution) and gives each block the
    // orders followed_orders picks against the segment's spectrum `orders`.
    std::vector<OrderBlock> result(const std::vector<OrderAmplitude> &orders = {});

private:
    static constexpr int P = BLOCK_DRIFT_DEGREE + 1 + 2 * BLOCK_ORDERS;
    struct Bin {
        double n = 0, y = 0;
        std::array<double, BLOCK_DRIFT_DEGREE> u{}; // sums of the time's powers 1..degree
    };
    void close_block(qint64 end_position);
    void start_block(qint64 index, qint64 position);

    std::vector<BlockCurve> m_blocks;
    std::vector<Bin> m_bins;
    bool m_open = false;
    qint64 m_seen = 0;
    qint64 m_i0 = 0, m_p0 = 0, m_last_index = 0, m_last_position = 0;
    qint64 m_rows = 0;
    double m_ata[P][P] = {};
    double m_aty[P] = {};
};

// report.json's `order_drift`: [{segment, orders [k...], blocks [{from_index, to_index,
// revolutions, orders [{order, arcsec, phase_deg}]}]}] for each segment of two blocks or more.
QJsonArray order_drift_json(const Report &r);
QString order_drift_section_html(const Report &r);
// order-drift.csv: segment,block,from_index,to_index,revolutions,order,arcsec,phase_deg.
QByteArray order_drift_csv(const Report &r);
bool has_order_drift(const Report &r);

} // namespace report
