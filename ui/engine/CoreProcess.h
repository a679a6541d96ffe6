#pragma once
// Gives the desktop program an engine to talk to. When the engine already runs as the system
// service it only records the service's port and session (service mode). Otherwise (user mode) it
// starts the engine program as a child, reads the child's standard output and error for the lines
// "PORT=<n>" and "heartbeat", waits up to 30 s for the port, checks the heartbeat once a second,
// ends an engine that printed no heartbeat for more than 180 s, and reports every end of the engine
// through sigStopped(), whose receiver (the Controller) decides to start it again, show an error
// or quit:
//   -255  the engine is gone after the user quit (uiQuitting)
//   11    the engine could not open its local port, or gave none within the port wait
//          (message "CANNOT_BIND_SOCKET")
//   other the engine's exit code (0 after a start the Controller asked for)
//
// After "PORT=" it reads the engine's session from the file "webUISession" in the engine's
// variable folder (the service's, in service mode); session() is what every request to the
// engine sends as its Authorization.
//
// Contract:
// - GUI thread only. start() and gracefulShutdown() run nested event loops (the port wait, and
//   the wait for a stopping engine), so timers, output and input go on while they wait.
// - The engine gets an argument list, never a command text: no shell sees the names and paths.
//   A proxy's user name and password travel on the standard-input line of "-s", never on the
//   command line, and no log line carries them.
// - The child process object lives as long as this object; destroying it ends a running engine.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace qs::ui {

class CoreProcess : public QObject {
    Q_OBJECT
public:
    /// The waits, in milliseconds; tests shorten them.
    struct Timing {
        int updateIntervalMs = 1000;
        int portWaitMs = 30000;
        qint64 heartbeatTimeoutMs = 180000;
        int forcedStopWaitMs = 5000;
    };

    /// What one start of the engine runs.
    struct Launch {
        QString program;
        QStringList arguments;
        QString workingDirectory;
        /// The "-s" line written to the engine's standard input; empty when there is no "-s".
        QByteArray inputLine;
        /// The command as the log shows it: items quoted and joined, secrets masked.
        QString displayText;
    };

    explicit CoreProcess(QObject* owner);
    ~CoreProcess() override;

    /// Asks a running engine to stop (sigGracefullyShutdown), waits up to forcedStopWaitMs for it
    /// to end and kills it otherwise. Only while it runs and is meant to run.
    void gracefulShutdown();
    void startUpdateTimer();
    bool isRunning() const;
    /// Blocks up to the time for the child to end (after stop()), then kills one still running;
    /// true when none runs.
    bool waitForStopped(int milliseconds);
    /// The engine's system service runs (state 4).
    bool isServiceRunning() const;
    void setSetToStart(bool value);
    bool setToStart() const;
    /// The next stop report carries exit code 0 (the Controller starts the engine again on it).
    void setStartRequested();
    /// The user quits: once the engine is gone the stop report carries -255.
    void setUiQuitting();
    /// The engine's local REST port from its last "PORT=" line (the service's in service mode).
    quint16 port() const;
    /// The session the engine wrote for this run; empty when it wrote none (or it is unreadable).
    QByteArray session() const;
    /// The file that session() came from.
    QString sessionFile() const;

    /// The command line of a user-mode start on the given port, from the UI settings.
    static Launch launchFor(quint16 port);
    /// The engine's variable folder of a user-mode engine: its AppRoot's "var".
    static QString userEngineVarDir();
    /// The session file of the user's own engine, or of the service's engine.
    static QString sessionFileFor(bool serviceMode);

    // Test seams.
    void setTiming(const Timing& timing);
    void setServiceStateQuery(std::function<int()> query);
    /// Bytes of output read but not yet ended by a line feed (both channels).
    int pendingOutputBytes() const;
    /// "heartbeat" lines read since construction.
    int heartbeatCount() const;

signals:
    void sigStopped(int exitCode, QString message);
    void sigGracefullyShutdown();
    void sigPortArrivedFromCore();

public slots:
    void start();
    /// Ends the engine with SIGTERM (killed when it is still there after forcedStopWaitMs) and
    /// clears setToStart. Does not block; isRunning() is false from here on.
    void stop();

private slots:
    void update();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qs::ui
