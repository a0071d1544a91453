#pragma once

// Orders over a whole constant-speed segment, block by block of revolutions: the first two
// orders of the angle error in each block, so that a drift over an hour shows, where the
// segment's own spectra rest on its first revolutions only. Streamed, in a few numbers a block,
// and never more than ORDER_BLOCKS_MAX blocks: beyond, neighbours are merged.

#include "report/report_model.h"

#include <QJsonArray>
#include <QString>

#include <array>
#include <vector>

namespace report
{

inline constexpr int BLOCK_REVOLUTIONS = 20;
inline constexpr size_t ORDER_BLOCKS_MAX = 64;
inline constexpr int BLOCK_ORDERS = 2;
// One row in this many is fitted: 20 revolutions hold thousands of rows even at a high speed,
// and the figures of two orders need no more.
inline constexpr qint64 BLOCK_ROW_STEP = 16;
// The drift taken out within a block: a polynomial of sample time of this degree.
inline constexpr int BLOCK_DRIFT_DEGREE = 3;

class OrderBlocks
{
public:
    void reset();
    void add(qint64 index, qint64 position, qint64 angle_raw);
    // Closes the block under way (when it holds a whole revolution) and gives them all.
    std::vector<OrderBlock> result();

private:
    static constexpr int P = BLOCK_DRIFT_DEGREE + 1 + 2 * BLOCK_ORDERS;
    void close_block(qint64 end_position);
    void start_block(qint64 index, qint64 position);

    std::vector<OrderBlock> m_blocks;
    bool m_open = false;
    qint64 m_seen = 0;
    qint64 m_i0 = 0, m_p0 = 0, m_last_index = 0, m_last_position = 0;
    qint64 m_rows = 0;
    double m_ata[P][P] = {};
    double m_aty[P] = {};
};

// report.json's `order_drift`: [{segment, blocks [{from_row, to_row, revolutions, orders
// [{order, arcsec, phase_deg}]}]}] for each segment of two blocks or more.
QJsonArray order_drift_json(const Report &r);
QString order_drift_section_html(const Report &r);

} // namespace report
