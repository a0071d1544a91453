// Page arithmetic without widgets: which buffer a sample joins, the flip at the
// third pending sample, the jump over empty pages, reset, and the history ring.

#include "display/paging.h"

#include <QTest>

#include <algorithm>
#include <cmath>

namespace {
// Feeds times in ms as the window does, flipping when asked to.
void feed(PageBook &book, std::initializer_list<qint64> times_ms)
{
    for (qint64 ms : times_ms) {
        const double t = double(ms) / 1000.0;
        if (book.add(t, t * 10.0, t * 2.0) == PageBook::Placed::FlipDue)
            book.flip();
    }
}

void check_sets_consistent(const PageBook &b)
{
    QCOMPARE(b.current_rpm().size(), b.current_x().size());
    QCOMPARE(b.current_ang().size(), b.current_x().size());
    QCOMPARE(b.pending_rpm().size(), b.pending_x().size());
    QCOMPARE(b.pending_ang().size(), b.pending_x().size());
    QVERIFY(b.pending() < FLIP_MIN_POINTS);
    QCOMPARE(b.page_start(), double(b.page_index()) * b.page_width());
    QCOMPARE(b.page_end(), b.page_start() + b.page_width());
}
} // namespace

class TestPaging : public QObject
{
    Q_OBJECT

private slots:
    void sorting_and_flip_data()
    {
        QTest::addColumn<QVector<qint64>>("times");
        QTest::addColumn<qint64>("page");
        QTest::addColumn<QVector<double>>("current");
        QTest::addColumn<QVector<double>>("pending");

        QTest::addRow("page end belongs to the page")
            << QVector<qint64>{0, 5000, 10000} << qint64(0) << QVector<double>{0, 5, 10}
            << QVector<double>{};
        QTest::addRow("one ms past the end waits")
            << QVector<qint64>{0, 10001} << qint64(0) << QVector<double>{0}
            << QVector<double>{10.001};
        QTest::addRow("two pending do not flip")
            << QVector<qint64>{0, 10001, 10002} << qint64(0) << QVector<double>{0}
            << QVector<double>{10.001, 10.002};
        QTest::addRow("third pending flips, old page dropped")
            << QVector<qint64>{0, 9000, 10001, 10002, 10003} << qint64(1)
            << QVector<double>{10.001, 10.002, 10.003} << QVector<double>{};
        QTest::addRow("samples after the flip sort against 20 s")
            << QVector<qint64>{10001, 10002, 10003, 19999, 20000, 20001} << qint64(1)
            << QVector<double>{10.001, 10.002, 10.003, 19.999, 20.0} << QVector<double>{20.001};
        QTest::addRow("earlier than the page start joins the current page")
            << QVector<qint64>{10001, 10002, 10003, -500} << qint64(1)
            << QVector<double>{10.001, 10.002, 10.003, -0.5} << QVector<double>{};
        QTest::addRow("jump from page 3 to 65 s")
            << QVector<qint64>{30001, 30002, 30003, 65000} << qint64(5) << QVector<double>{}
            << QVector<double>{65.0};
        QTest::addRow("jump then two more flip to page 6")
            << QVector<qint64>{30001, 30002, 30003, 65000, 65010, 65020} << qint64(6)
            << QVector<double>{65.0, 65.01, 65.02} << QVector<double>{};
        // Pending samples of the old next page join the new current page when they lie in it.
        QTest::addRow("jump keeps pending samples of the new current page")
            << QVector<qint64>{5000, 10500, 10600, 25000} << qint64(1)
            << QVector<double>{10.5, 10.6} << QVector<double>{25.0};
        // ... and are dropped when the jump passes them.
        QTest::addRow("jump drops pending samples it passes")
            << QVector<qint64>{5000, 10500, 10600, 45000} << qint64(3) << QVector<double>{}
            << QVector<double>{45.0};
        QTest::addRow("jump then flip holds only the new page")
            << QVector<qint64>{5000, 10500, 35000, 35100, 35200} << qint64(3)
            << QVector<double>{35.0, 35.1, 35.2} << QVector<double>{};
    }

    void sorting_and_flip()
    {
        QFETCH(QVector<qint64>, times);
        QFETCH(qint64, page);
        QFETCH(QVector<double>, current);
        QFETCH(QVector<double>, pending);

        PageBook book;
        for (qint64 ms : times) {
            feed(book, {ms});
            check_sets_consistent(book);
        }
        QCOMPARE(book.page_index(), page);
        QCOMPARE(book.current_x(), current);
        QCOMPARE(book.pending_x(), pending);
        for (int i = 0; i < book.current_x().size(); ++i) {
            QCOMPARE(book.current_rpm()[i], book.current_x()[i] * 10.0);
            QCOMPARE(book.current_ang()[i], book.current_x()[i] * 2.0);
        }
    }

    // Clear data while the device streams near 35 s: the clear returns to page 0,
    // the next sample jumps to page 2 and waits for page 3, whose third sample flips.
    void clear_while_streaming()
    {
        PageBook book;
        feed(book, {10001, 10002, 10003, 20001, 20002, 20003, 30001, 30002, 30003, 34900});
        QCOMPARE(book.page_index(), qint64(3));
        book.reset(true);
        QCOMPARE(book.page_index(), qint64(0));
        QVERIFY(book.current_x().isEmpty() && book.pending_x().isEmpty());
        QCOMPARE(book.add(35.0, 0, 0), PageBook::Placed::Pending);
        QCOMPARE(book.page_index(), qint64(2));
        QCOMPARE(book.add(35.1, 0, 0), PageBook::Placed::Pending);
        QCOMPARE(book.add(35.2, 0, 0), PageBook::Placed::FlipDue);
        book.flip();
        QCOMPARE(book.page_start(), 30.0);
        QCOMPARE(book.page_end(), 40.0);
        QCOMPARE(book.current_x(), (QVector<double>{35.0, 35.1, 35.2}));
    }

    void generation_tells_pages_apart()
    {
        PageBook book;
        const quint64 g0 = book.generation();
        feed(book, {1, 2});
        QCOMPARE(book.generation(), g0);
        feed(book, {10001, 10002, 10003});
        QVERIFY(book.generation() != g0);
        const quint64 g1 = book.generation();
        book.reset(true);
        QVERIFY(book.generation() != g1);
    }

    void extreme_times_stay_defined()
    {
        PageBook book;
        const qint64 huge = std::numeric_limits<qint64>::max();
        for (qint64 ms : {huge, huge - 1, huge - 2, -huge, qint64(0)}) {
            const double t = double(ms) / 1000.0;
            if (book.add(t, 1.0, 2.0) == PageBook::Placed::FlipDue)
                book.flip();
            check_sets_consistent(book);
            QVERIFY(std::isfinite(book.page_start()) && std::isfinite(book.page_end()));
        }
    }

    // A device restarted far behind the view fills the page with samples left of it; once its
    // clock reaches the view, the page makes room from the earliest of those, and every sample
    // in view is kept.
    void full_page_keeps_the_view()
    {
        constexpr double rate = 35000.0;
        PageBook book;
        feed(book, {30001, 30002, 30003});
        QCOMPARE(book.page_index(), qint64(3));
        QVector<double> left_fed;
        for (int i = 0; i < 60 * int(rate); ++i) {
            const double t = -30.0 + i / rate;
            book.add(t, 1.0, 2.0);
            left_fed.append(t);
        }
        QCOMPARE(int(book.current_x().size()), PAGE_SAMPLES_MAX);
        const int accepted_left = PAGE_SAMPLES_MAX - 3;
        const quint64 before = book.generation();
        QVector<double> in_view_fed{30.001, 30.002, 30.003};
        int largest = 0;
        for (int i = 0; i < 10 * int(rate) - 35; ++i) {
            QCOMPARE(book.add(30.0 + i / rate, 3.0, 4.0), PageBook::Placed::Current);
            in_view_fed.append(30.0 + i / rate);
            largest = qMax(largest, int(book.current_x().size()));
        }
        check_sets_consistent(book);
        QCOMPARE(book.page_index(), qint64(3));
        QCOMPARE(book.pending(), 0);
        QVERIFY(largest <= PAGE_SAMPLES_MAX);
        QVERIFY(book.generation() != before); // the page drawn so far is no longer a prefix

        QVector<double> left_kept, in_view_kept;
        for (int i = 0; i < book.current_x().size(); ++i) {
            const double x = book.current_x()[i];
            const double rpm = book.current_rpm()[i];
            (x < 30.0 ? left_kept : in_view_kept).append(x);
            QVERIFY(x < 30.0 ? rpm == 1.0 : (rpm == 3.0 || rpm == x * 10.0));
        }
        QCOMPARE(in_view_kept, in_view_fed);
        // Room is made as needed, from the earliest: what is left of the view is the latest
        // run of what the page took (samples left of the view are refused at the cap).
        QVERIFY(!left_kept.isEmpty());
        QVERIFY(book.current_x().size() > PAGE_SAMPLES_MAX / 2);
        QCOMPARE(left_kept, left_fed.mid(accepted_left - left_kept.size(), left_kept.size()));

        // A page full of samples in view has nothing to give: a further one is refused.
        PageBook frozen;
        for (int i = 0; i < PAGE_SAMPLES_MAX; ++i)
            frozen.add(5.0, 0.0, 0.0);
        frozen.add(5.0, 1.0, 1.0);
        frozen.add(-1.0, 1.0, 1.0);
        QCOMPARE(int(frozen.current_x().size()), PAGE_SAMPLES_MAX);
        QCOMPARE(frozen.current_rpm().last(), 0.0);
    }

    // A page filled to its cap gives its memory back at the next flip and at Clear data,
    // while a steady stream goes on reusing its buffers from page to page, and after Clear data
    // (or a start) its first page grows in the room kept for one page.
    void page_memory_follows_the_stream()
    {
        PageBook book;
        const auto buffers = [&book] {
            return QVector<const double *>{
                book.current_x().constData(),   book.current_rpm().constData(),
                book.current_ang().constData(), book.pending_x().constData(),
                book.pending_rpm().constData(), book.pending_ang().constData()};
        };
        const auto capacities = [&book] {
            QVector<int> c;
            for (const QVector<double> *v :
                 {&book.current_x(), &book.current_rpm(), &book.current_ang(), &book.pending_x(),
                  &book.pending_rpm(), &book.pending_ang()})
                c.append(int(v->capacity()));
            return c;
        };
        const auto largest_capacity = [&] {
            const QVector<int> c = capacities();
            return *std::max_element(c.cbegin(), c.cend());
        };
        const auto add = [&book](double t) {
            if (book.add(t, 0.0, 0.0) == PageBook::Placed::FlipDue)
                book.flip();
        };
        // About 1000 samples a second, the rate drifting down a little from page to page.
        const auto stream_page = [&add](int page) {
            const int n = 10000 - 20 * page;
            for (int j = 0; j < n; ++j)
                add(10.0 * page + (j + 0.5) * 10.0 / n);
        };
        for (int page = 0; page < 4; ++page)
            stream_page(page);
        QCOMPARE(book.page_index(), qint64(3));
        const QVector<const double *> at_page_3 = buffers();
        const QVector<int> capacities_at_page_3 = capacities();
        stream_page(4);
        stream_page(5);
        QCOMPARE(book.page_index(), qint64(5));
        // Two flips later: the same memory, nothing reallocated.
        QCOMPARE(buffers(), at_page_3);
        QCOMPARE(capacities(), capacities_at_page_3);

        // The device restarts 45 s behind and its clock comes back into the view.
        for (int i = 0; i < PAGE_SAMPLES_MAX; ++i)
            book.add(10.0 + i * 1e-5, 0.0, 0.0);
        QVERIFY(largest_capacity() >= PAGE_SAMPLES_MAX);
        for (int j = 0; j < 10000; ++j)
            add(50.0 + j * 1e-3);
        QVERIFY(largest_capacity() >= PAGE_SAMPLES_MAX);
        for (double t : {60.1, 60.2, 60.3}) // the flip
            add(t);
        QCOMPARE(book.page_index(), qint64(6));
        QVERIFY2(largest_capacity() < 4 * 10000, qPrintable(QString::number(largest_capacity())));

        for (int i = 0; i < PAGE_SAMPLES_MAX; ++i)
            book.add(10.0, 0.0, 0.0);
        book.reset(true);
        QVERIFY2(largest_capacity() < 4 * 10000, qPrintable(QString::number(largest_capacity())));
        const QVector<const double *> after_reset = buffers();
        for (int j = 0; j < 9500; ++j)
            add((j + 0.5) * 10.0 / 9500);
        QCOMPARE(book.page_index(), qint64(0));
        QCOMPARE(book.current_x().size(), 9500);
        QCOMPARE(buffers(), after_reset);
    }

    // With no page finished yet, the first one's rate sets its room early on: the rest of the
    // page grows without moving its buffers.
    void first_page_grows_in_room_from_its_rate()
    {
        PageBook book;
        constexpr int PER_PAGE = 350000;
        const auto t = [](int i) { return (i + 0.5) * 10.0 / PER_PAGE; };
        for (int i = 0; i < 5000; ++i)
            book.add(t(i), 0.0, 0.0);
        const double *x = book.current_x().constData();
        const double *rpm = book.current_rpm().constData();
        for (int i = 5000; i < PER_PAGE; ++i)
            book.add(t(i), 0.0, 0.0);
        QCOMPARE(book.page_index(), qint64(0));
        QCOMPARE(book.current_x().size(), PER_PAGE);
        QCOMPARE(book.current_x().constData(), x);
        QCOMPARE(book.current_rpm().constData(), rpm);
    }

    void history_ring()
    {
        HistoryRing ring;
        QCOMPARE(ring.count(), 0);
        QVERIFY(std::isnan(ring.x()[0]) && std::isnan(ring.rpm()[499]));
        for (int i = 0; i < 501; ++i)
            ring.store(i, i + 0.5, -i, i * 2.0);
        QCOMPARE(ring.count(), 500);
        QCOMPARE(ring.total(), qint64(501));
        QCOMPARE(ring.newest(), 0); // the 501st sample wrapped to slot 0
        QCOMPARE(ring.x()[0], 500.0);
        QCOMPARE(ring.trn()[0], -500.0);
        QCOMPARE(ring.x()[1], 1.0);
        ring.clear();
        QCOMPARE(ring.count(), 0);
        QCOMPARE(ring.total(), qint64(0));
        for (int i = 0; i < ring.capacity(); ++i)
            QVERIFY(std::isnan(ring.x()[i]) && std::isnan(ring.ang()[i]) &&
                    std::isnan(ring.trn()[i]) && std::isnan(ring.rpm()[i]));
    }
};

QTEST_APPLESS_MAIN(TestPaging)
#include "tst_paging.moc"
