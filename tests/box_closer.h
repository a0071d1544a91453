#pragma once

// Answers modal message boxes for tests that click through the console.

#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <functional>

// Accepts every modal box as soon as it shows, remembering "title|text".
class BoxCloser : public QObject
{
public:
    BoxCloser()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                seen << box->windowTitle() + QLatin1Char('|') + box->text();
                if (on_seen)
                    on_seen(seen.last());
                box->accept();
            }
        });
        m_timer.start(20);
    }
    QStringList seen;
    // Called with each box as it is answered, for tests that interleave boxes with other events.
    std::function<void(const QString &)> on_seen;

private:
    QTimer m_timer;
};
