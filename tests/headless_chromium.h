#pragma once

// Headless Chromium for the tests that render a report's pages: where it is, the flags of a
// run that reaches for nothing on the network, and one run to its end.

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <unistd.h>

inline QString chromium()
{
    return QStandardPaths::findExecutable(QStringLiteral("chromium"));
}

// A fresh profile each run, and nothing that reaches for the network.
inline QStringList chromium_flags(const QString &profile)
{
    QStringList flags{QStringLiteral("--headless"),
                      QStringLiteral("--disable-gpu"),
                      QStringLiteral("--disable-quic"),
                      QStringLiteral("--no-first-run"),
                      QStringLiteral("--disable-background-networking"),
                      QStringLiteral("--disable-component-update"),
                      QStringLiteral("--disable-sync"),
                      QStringLiteral("--user-data-dir=") + profile};
    if (::geteuid() == 0)
        flags << QStringLiteral("--no-sandbox");
    return flags;
}

// Runs chromium to its end; its standard output, or a null array after a failure.
inline QByteArray run_chromium(const QStringList &args, QString *why)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(chromium(), args);
    if (!p.waitForStarted(30000)) {
        *why = p.errorString();
        return {};
    }
    // A loaded machine starts a browser slowly; the wait is only an upper bound.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        *why = QStringLiteral("chromium did not finish");
        return {};
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *why = QStringLiteral("chromium exit code %1: %2")
                   .arg(p.exitCode())
                   .arg(QString::fromLocal8Bit(p.readAllStandardError().right(2000)));
        return {};
    }
    return p.readAllStandardOutput();
}
