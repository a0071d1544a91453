#pragma once

// The encoder simulator as a child process: starts it, learns its port path
// from the first line it prints, and collects what it prints afterwards
// (commands it received with --log-commands, its final counts).

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

class SimProcess
{
public:
    ~SimProcess() { stop(); }

    // Starts ENCODER_SIM_PATH with the given options plus --log-commands.
    bool start(const QStringList &args = {})
    {
        m_proc.setProgram(QStringLiteral(ENCODER_SIM_PATH));
        m_proc.setArguments(QStringList{QStringLiteral("--log-commands")} + args);
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.start();
        if (!m_proc.waitForStarted(10000))
            return false;
        QElapsedTimer t;
        t.start();
        while (!m_out.contains('\n') && t.elapsed() < 10000) {
            m_proc.waitForReadyRead(100);
            m_out += m_proc.readAllStandardOutput();
        }
        const int nl = m_out.indexOf('\n');
        if (nl < 0)
            return false;
        m_path = QString::fromLocal8Bit(m_out.left(nl)).trimmed();
        m_out.remove(0, nl + 1);
        return !m_path.isEmpty();
    }

    QString path() const { return m_path; }
    qint64 pid() const { return m_proc.processId(); }
    bool running() const { return m_proc.state() == QProcess::Running; }

    // Commands the simulator received so far, in order ("S", "T", "R,1A", ...).
    QStringList commands()
    {
        collect();
        QStringList out;
        for (const QByteArray &line : m_out.split('\n'))
            if (line.startsWith("cmd "))
                out << QString::fromLatin1(line.mid(4)).trimmed();
        return out;
    }

    // Terminates the simulator (if still running) and returns the number of
    // sample lines it reports having sent, or -1.
    qint64 stop(int wait_ms = 10000)
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.terminate();
            if (!m_proc.waitForFinished(wait_ms)) {
                m_proc.kill();
                m_proc.waitForFinished(wait_ms);
            }
        }
        return sent();
    }

    // Kills the simulator at once, as a device that vanishes.
    void kill()
    {
        m_proc.kill();
        m_proc.waitForFinished(10000);
    }

    qint64 sent() { return reported("sent (\\d+) sample lines"); }

    // A count the simulator printed, captured by the one group of `pattern`, or -1:
    // "garbage (\\d+) bytes" and "wrote (\\d+) bytes" with --garbage.
    qint64 reported(const char *pattern)
    {
        collect();
        const auto m = QRegularExpression(QString::fromLatin1(pattern)).match(QString::fromLatin1(m_out));
        return m.hasMatch() ? m.captured(1).toLongLong() : -1;
    }

    // True once the simulator has ended, also when the event loop already saw it end:
    // waitForFinished then returns false at once (seen under Qt 6 after a disconnect).
    bool wait_finished(int ms)
    {
        return m_proc.state() == QProcess::NotRunning || m_proc.waitForFinished(ms);
    }
    int exit_code() const { return m_proc.exitCode(); }

private:
    void collect() { m_out += m_proc.readAllStandardOutput(); }

    QProcess m_proc;
    QByteArray m_out;
    QString m_path;
};

// The simulator's --counts-file ("sent N out M unread B dropped D") by name; empty when it cannot
// be read.
inline QMap<QString, qint64> sim_counts(const QString &path)
{
    QMap<QString, qint64> counts;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return counts;
    const QList<QByteArray> words = f.readAll().simplified().split(' ');
    for (int i = 0; i + 1 < words.size(); i += 2)
        counts.insert(QString::fromLatin1(words[i]), words[i + 1].toLongLong());
    return counts;
}
