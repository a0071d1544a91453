#include "display/paging.h"

#include <cmath>
#include <limits>

namespace {

// floor(t / w) as a page index, saturated so that absurd times stay defined.
qint64 page_of(double t, double w)
{
    const double n = std::floor(t / w);
    constexpr double lim = 4.0e15; // well inside qint64 and exact in a double
    if (!(n > -lim))
        return qint64(-lim);
    if (n > lim)
        return qint64(lim);
    return qint64(n);
}

} // namespace

PageBook::Placed PageBook::add(double t, double rpm, double ang)
{
    if (t < _page_end + _flip_eps) {
        if (_cur_x.size() >= PAGE_SAMPLES_MAX)
            return Placed::Current; // the page stops growing; the readouts still follow
        _cur_x.append(t);
        _cur_rpm.append(rpm);
        _cur_ang.append(ang);
        return Placed::Current;
    }
    const qint64 n = page_of(t, _w);
    if (n > _page_idx + 1)
        _jump_to(n - 1);
    _next_x.append(t);
    _next_rpm.append(rpm);
    _next_ang.append(ang);
    return _next_x.size() >= _flip_min ? Placed::FlipDue : Placed::Pending;
}

void PageBook::_jump_to(qint64 idx)
{
    _set_page(idx);
    _cur_x.clear();
    _cur_rpm.clear();
    _cur_ang.clear();
    ++_generation;
    // Samples pending for the old next page only belong here if they fall
    // inside the new current page; the rest belong to no page we will show.
    for (int i = 0; i < _next_x.size(); ++i) {
        const double t = _next_x[i];
        if (t >= _page_start && t < _page_end + _flip_eps) {
            _cur_x.append(t);
            _cur_rpm.append(_next_rpm[i]);
            _cur_ang.append(_next_ang[i]);
        }
    }
    _next_x.clear();
    _next_rpm.clear();
    _next_ang.clear();
}

void PageBook::flip()
{
    _set_page(_page_idx + 1);
    // Handed over by swapping. The dropped page's buffers, emptied, keep their memory for the
    // page after next: a steady stream then neither allocates nor touches fresh pages.
    const int expected = _cur_x.size() + _cur_x.size() / 16;
    _cur_x.swap(_next_x);
    _cur_rpm.swap(_next_rpm);
    _cur_ang.swap(_next_ang);
    for (QVector<double> *v : {&_next_x, &_next_rpm, &_next_ang})
        v->clear();
    for (QVector<double> *v : {&_cur_x, &_cur_rpm, &_cur_ang})
        if (v->capacity() < expected)
            v->reserve(expected);
    ++_generation;
}

void PageBook::reset(bool clear_buffers)
{
    _set_page(0);
    if (clear_buffers) {
        for (QVector<double> *v : {&_cur_x, &_cur_rpm, &_cur_ang, &_next_x, &_next_rpm, &_next_ang})
            v->clear();
        ++_generation;
    }
}

void PageBook::_set_page(qint64 idx)
{
    _page_idx = idx;
    _page_start = double(_page_idx) * _w;
    _page_end = _page_start + _w;
}

HistoryRing::HistoryRing()
{
    clear();
}

void HistoryRing::store(double t, double ang, double trn, double rpm)
{
    const int i = _slot;
    _slot = i + 1 < _hist_n ? i + 1 : 0;
    _x[i] = t;
    _ang[i] = ang;
    _trn[i] = trn;
    _rpm[i] = rpm;
    ++_idx;
    _count = qMin(_count + 1, _hist_n);
}

void HistoryRing::clear()
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    _x.fill(nan);
    _ang.fill(nan);
    _trn.fill(nan);
    _rpm.fill(nan);
    _idx = 0;
    _slot = 0;
    _count = 0;
}

int HistoryRing::newest() const
{
    return int((_idx - 1) % _hist_n);
}
