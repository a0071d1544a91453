#pragma once

// Page arithmetic of the live display: which buffer a sample goes to, the jump
// over empty pages and the flip to the next page, without any widget.

#include "display/display_constants.h"

#include <QVector>

#include <array>

class PageBook
{
public:
    // What became of one sample given to add().
    enum class Placed { Current, Pending, FlipDue };

    // Sorts one sample (t in seconds). FlipDue means the next-page buffers
    // reached the flip threshold: the caller flips before the next sample.
    // A current page at PAGE_SAMPLES_MAX makes room by dropping its earliest
    // samples left of the page; only when it holds none is a sample refused.
    Placed add(double t, double rpm, double ang);

    // Moves to the next page: the pending samples become the current page.
    void flip();

    // Back to page 0; with clear_buffers also empties all six buffers.
    void reset(bool clear_buffers);

    int pending() const { return int(_next_x.size()); }

    qint64 page_index() const { return _page_idx; }
    double page_start() const { return _page_start; }
    double page_end() const { return _page_end; }
    double page_width() const { return _w; }
    quint64 generation() const { return _generation; }

    // The current page's samples in arrival order, and those kept for the next page.
    const QVector<double> &current_x() const { return _cur_x; }
    const QVector<double> &current_rpm() const { return _cur_rpm; }
    const QVector<double> &current_ang() const { return _cur_ang; }
    const QVector<double> &pending_x() const { return _next_x; }
    const QVector<double> &pending_rpm() const { return _next_rpm; }
    const QVector<double> &pending_ang() const { return _next_ang; }
    // How many of the current page's samples lie at or after page_start().
    int current_in_page() const { return _cur_in_page; }

private:
    double _w = PAGE_SECONDS;
    qint64 _page_idx = 0;
    double _page_start = 0.0;
    double _page_end = PAGE_SECONDS;
    double _flip_eps = 1e-06;
    int _flip_min = FLIP_MIN_POINTS;

    QVector<double> _cur_x, _cur_rpm, _cur_ang;
    QVector<double> _next_x, _next_rpm, _next_ang;
    // Current-page samples at or after _page_start; the rest lie left of the view.
    int _cur_in_page = 0;
    // The room the last flip fitted the buffers to, or the first page's rate foretold; 0 before.
    int _expected = 0;
    // Samples of a first page whose rate tells the room a page needs.
    static constexpr int PAGE_RATE_PROBE = 4096;

    // Changes whenever the current-page buffers are replaced or emptied, so a
    // reader can tell a grown page from a different one of the same length.
    quint64 _generation = 1;

    void _set_page(qint64 idx);
    void _room_from_rate(double t);
    void _jump_to(qint64 idx);
    bool _make_room();
    void _count_in_page();
};

// The last HIST_SAMPLES samples, fixed size, never reallocated.
class HistoryRing
{
public:
    HistoryRing();

    void store(double t, double ang, double trn, double rpm);
    void clear();
    // Slot of the newest sample; only meaningful while count() > 0.
    int newest() const;

    // Samples held, at most capacity(); total() counts every sample stored since clear().
    int count() const { return _count; }
    qint64 total() const { return _idx; }
    int capacity() const { return _hist_n; }

    // By slot; slots not written since clear() hold NaN.
    const std::array<double, HIST_SAMPLES> &x() const { return _x; }
    const std::array<double, HIST_SAMPLES> &ang() const { return _ang; }
    const std::array<double, HIST_SAMPLES> &trn() const { return _trn; }
    const std::array<double, HIST_SAMPLES> &rpm() const { return _rpm; }

private:
    int _hist_n = HIST_SAMPLES;
    std::array<double, HIST_SAMPLES> _x{}, _ang{}, _trn{}, _rpm{};
    qint64 _idx = 0;
    int _count = 0;
    int _slot = 0; // _idx mod _hist_n, kept without a division per sample
};
