#pragma once

// The page's parts, each a file of its own: the pictures (page_pictures.cpp), the text helpers
// every section uses (page_text.cpp), the summary and the warnings (page_summary.cpp), the
// segments' sections (page_segments.cpp) and the events' (page_events.cpp). report_page.cpp
// puts them into one page. Internal to the page: no other part of the report includes this.

#include "report/report_model.h"
#include "report/report_page.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

class QCustomPlot;

namespace report::page
{

inline const QChar MINUS(0x2212);
inline const QChar NARROW_SPACE(0x202f);
inline const QString EN_DASH = QStringLiteral("\u2013");
inline const QString ARCSEC = QStringLiteral("\u2033");

struct Picture {
    QString file;
    QString id;
    QString alt;
    int height = PICTURE_HEIGHT;
    std::shared_future<QByteArray> pending;
    QByteArray png;
};

// ---- pictures ------------------------------------------------------------------------------

// The picture in the 256 colours it is drawn in, each pixel the nearest of them.
QImage indexed_picture(const QImage &image);
QByteArray encode_png(const QImage &image);

// Encodes the pictures on other threads while the next is drawn (a plot draws on the GUI
// thread only). A few at a time: each image waiting holds several megabytes.
class PngEncoder
{
public:
    std::shared_future<QByteArray> encode(QImage image)
    {
        while (m_pending.size() >= m_limit) {
            m_pending.front().wait();
            m_pending.pop_front();
        }
        // The task's state lives as long as its result is wanted: the image leaves it to be
        // encoded. Where no thread can be had, it is encoded when the result is asked for.
        auto task = [image = std::move(image)]() mutable {
            return encode_png(std::exchange(image, QImage()));
        };
        std::shared_future<QByteArray> png =
            std::async(std::launch::async | std::launch::deferred, std::move(task)).share();
        m_pending.push_back(png);
        return png;
    }

private:
    std::deque<std::shared_future<QByteArray>> m_pending;
    const size_t m_limit = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
};

enum class OrdersOf { Speed, AngleError };

// Restarts and gaps each marked on the overview, the first this many of each.
inline constexpr size_t OVERVIEW_MARKS = MAX_LISTED_ROWS;

// The overview's and a histogram's plot, set up to be drawn.
void overview_plot(QCustomPlot &plot, const Report &r);
void histogram_plot(QCustomPlot &plot, const Standstill &s, int number);
QImage draw_overview(const Report &r);
QImage draw_histogram(const Standstill &s, int number);
QImage draw_orders(const std::vector<OrderAmplitude> &orders, const QString &title, OrdersOf of);
QImage draw_angle_error(const ConstantSpeed &c, int number);
QImage draw_glitch(const Glitch &g, int number);

// ---- text ----------------------------------------------------------------------------------

QString plain_int(qint64 v);
QString count_text(qint64 v);
QString seconds_range(double from_s, double to_s);
QString rows_range(qint64 from, qint64 to);
QString duration_text(double s);
QString cell(const QString &escaped, const char *cls = nullptr);
QString num_cell(const QString &text);
// A table with a header row of already-escaped cells; `rows` are whole <tr> elements.
QString table(const QString &id, const QStringList &header, const QStringList &rows,
              const QString &caption = {});
// The same in pieces, for a table whose rows are written one by one.
QString table_head(const QString &id, const QStringList &header, const QString &caption = {});
QString table_tail();
// Said under a listing the page cuts short: how much is left out, and where to find more.
QString more_note(qint64 listed, qint64 in_json, qint64 all, const QString &what);
QString figure(const Picture &p, const QString &caption_html);
QString plural(qint64 n, const QString &one, const QString &many);
// What a listing holds in all: the analysis lists the first entries and counts them all.
qint64 all_glitches(const Report &r);
qint64 all_restarts(const Report &r);
qint64 all_gaps(const Report &r);
// A figure printed to the decimals its uncertainty leaves (`fallback` without one).
QString figure_text(double value, double u, int fallback);
// A standstill's effective bits to their digits, or "≥ bound" where its σ is below a count's
// rounding and the resolution, not the noise, bounds them.
QString bits_text(const Standstill &s, double u_bits);

// ---- sections ------------------------------------------------------------------------------

// Where a section's HTML goes, a piece at a time: the page's file as it is made, so that a
// section that grows with the capture (a segment's orders each) is never held whole.
using Put = std::function<void(const QString &html)>;

QString summary_section(const Report &r);
QString overview_section(const Picture *pic);
// `pics` hold the first segments' pictures, in order (three a constant speed).
void standstill_section(const Report &r, const std::vector<Picture> &pics, const Put &put);
void constant_speed_section(const Report &r, const std::vector<Picture> &pics, const Put &put);
QString glitch_section(const Report &r, const std::vector<Picture> &pics,
                       const std::vector<int> &pictured);
QString restarts_gaps_section(const Report &r);
QString malformed_section(const Report &r);
QString rules_section(const Report &r);

// The warnings whose `where` names this segment ("constant speed 2"), as the page shows them
// beside its figures; with an empty name, those that name no segment.
QString warnings_beside(const Report &r, const QString &segment_name);

} // namespace report::page
