#include "display/paging.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// At the cap, the samples left of the page that one pass drops to make room. Each pass makes
// the display redraw the whole page once; half the cap is more than a page of the fastest
// stream, so a page filled by a restarted clock costs at most about one such redraw.
constexpr int PAGE_ROOM_SLICE = PAGE_SAMPLES_MAX / 2;
// Capacity kept beyond twice a page's need before it is given back: small pages never churn.
constexpr int PAGE_CAPACITY_SLACK = 4096;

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

// Room for a page of `expected` samples. Memory far beyond it, left by a page filled to its
// cap, is given back; up to twice as much is kept, so a steady stream never reallocates.
void fit_capacity(QVector<double> &v, int expected)
{
    if (v.capacity() < expected) {
        v.reserve(expected);
    } else if (v.capacity() > 2 * expected + PAGE_CAPACITY_SLACK) {
        QVector<double> fresh;
        fresh.reserve(qMax(expected, int(v.size())));
        for (double d : qAsConst(v))
            fresh.append(d);
        v.swap(fresh);
    }
}

} // namespace

PageBook::Placed PageBook::add(double t, double rpm, double ang)
{
    if (t < _page_end + _flip_eps) {
        const bool in_page = t >= _page_start;
        // At the cap only a sample in view may push out older ones; the readouts still follow.
        if (_cur_x.size() >= PAGE_SAMPLES_MAX && !(in_page && _make_room()))
            return Placed::Current;
        _cur_x.append(t);
        _cur_rpm.append(rpm);
        _cur_ang.append(ang);
        _cur_in_page += in_page ? 1 : 0;
        if (_expected == 0 && in_page && _cur_in_page == PAGE_RATE_PROBE)
            _room_from_rate(t);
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

// Drops the earliest samples left of the page, a slice at a time so that one pass over the
// full page makes room for many samples. False when every sample lies in the page.
bool PageBook::_make_room()
{
    int drop = qMin(int(_cur_x.size()) - _cur_in_page, PAGE_ROOM_SLICE);
    if (drop <= 0)
        return false;
    const int n = _cur_x.size();
    double *x = _cur_x.data();
    double *rpm = _cur_rpm.data();
    double *ang = _cur_ang.data();
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (drop > 0 && x[i] < _page_start) {
            --drop;
            continue;
        }
        x[kept] = x[i];
        rpm[kept] = rpm[i];
        ang[kept] = ang[i];
        ++kept;
    }
    _cur_x.resize(kept);
    _cur_rpm.resize(kept);
    _cur_ang.resize(kept);
    ++_generation; // no longer the page drawn so far plus new samples
    return true;
}

// No page has been finished yet to tell how many samples one holds: the rate of the first
// PAGE_RATE_PROBE says, so that the rest of the page grows without reallocating.
void PageBook::_room_from_rate(double t)
{
    const double elapsed = t - _page_start;
    if (!(elapsed > 0))
        return;
    const double estimate = qMin(double(PAGE_SAMPLES_MAX), PAGE_RATE_PROBE * _w / elapsed);
    _expected = int(estimate + estimate / 16);
    for (QVector<double> *v : {&_cur_x, &_cur_rpm, &_cur_ang, &_next_x, &_next_rpm, &_next_ang})
        fit_capacity(*v, _expected);
}

void PageBook::_count_in_page()
{
    _cur_in_page = int(std::count_if(_cur_x.cbegin(), _cur_x.cend(),
                                     [this](double t) { return t >= _page_start; }));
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
    _cur_in_page = _cur_x.size();
}

void PageBook::flip()
{
    // What the finished page received within its own time is what the stream brings in one
    // page; samples of a restarted clock that piled up left of it are not.
    const int expected = _cur_in_page + _cur_in_page / 16;
    _expected = expected;
    _set_page(_page_idx + 1);
    // Handed over by swapping. The dropped page's buffers, emptied, keep their memory for the
    // page after next: a steady stream then neither allocates nor touches fresh pages.
    _cur_x.swap(_next_x);
    _cur_rpm.swap(_next_rpm);
    _cur_ang.swap(_next_ang);
    for (QVector<double> *v : {&_next_x, &_next_rpm, &_next_ang})
        v->clear();
    for (QVector<double> *v : {&_cur_x, &_cur_rpm, &_cur_ang, &_next_x, &_next_rpm, &_next_ang})
        fit_capacity(*v, expected);
    _count_in_page();
    ++_generation;
}

void PageBook::reset(bool clear_buffers)
{
    _set_page(0);
    if (clear_buffers) {
        // Room for a page of the stream is kept, so that the first page after a start grows
        // without reallocating (nor do the curves that mirror it); memory beyond that, as a
        // page filled to its cap leaves, is given back.
        for (QVector<double> *v :
             {&_cur_x, &_cur_rpm, &_cur_ang, &_next_x, &_next_rpm, &_next_ang}) {
            v->clear();
            fit_capacity(*v, _expected);
        }
        ++_generation;
    }
    _count_in_page();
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
