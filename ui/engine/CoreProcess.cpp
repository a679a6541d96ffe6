#include "ui/engine/CoreProcess.h"

#include "ui/platform/Branding.h"
#include "ui/platform/EngineService.h"
#include "ui/engine/EngineSession.h"
#include "ui/engine/ProgramVersion.h"
#include "ui/platform/ServiceControl.h"
#include "ui/platform/UiPaths.h"
#include "ui/platform/UiSettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <utility>

namespace qs::ui {

namespace {

constexpr int kBindFailureCode = 11;
constexpr int kUserQuitCode = -255;
// What a stop report carries for an engine that ended by a signal.
constexpr int kCrashCode = -1;
constexpr int kStartWaitMs = 30000;
const QString kBindFailure = QStringLiteral("CANNOT_BIND_SOCKET");
const QString kUiVersion = QString::fromLatin1(kProgramVersion);

qint64 now() {
    return QDateTime::currentMSecsSinceEpoch();
}

QString quoted(const QString& item) {
    return QLatin1Char('"') + item + QLatin1Char('"');
}

// One token of the "-s" line, as the engine's line splitter reads it back.
QByteArray inputLineToken(const QString& text) {
    QByteArray token = "\"";
    for (const char c : text.toUtf8()) {
        if (c == '"' || c == '\\') {
            token += '\\';
        }
        token += c;
    }
    return token + '"';
}

// A key=value item for the log: the value hidden when the key names a secret.
QString maskedItem(const QString& item) {
    const QString key = item.section(QLatin1Char('='), 0, 0).toLower();
    for (const char* word : {"pass", "secret", "token", "key"}) {
        if (item.contains(QLatin1Char('=')) && key.contains(QLatin1String(word))) {
            return item.section(QLatin1Char('='), 0, 0) + QStringLiteral("=***");
        }
    }
    return item;
}

struct Proxy {
    QString address;      // host[:port]
    QString credentials;  // user:password, empty when either is missing

    QString value() const { return credentials.isEmpty() ? address : credentials + QLatin1Char('@') + address; }
    QString shown() const { return credentials.isEmpty() ? address : QStringLiteral("***@") + address; }
};

Proxy proxyFromSettings() {
    Proxy proxy;
    const QString name = readSetting(QStringLiteral("qsProxyName"));
    if (name.isEmpty()) {
        return proxy;
    }
    proxy.address = name;
    const QString port = readSetting(QStringLiteral("qsProxyPort"));
    if (!port.isEmpty()) {
        proxy.address += QLatin1Char(':') + port;
    }
    const QString user = readSetting(QStringLiteral("qsProxyUsername"));
    const QString password = proxyPassword();
    if (!user.isEmpty() && !password.isEmpty()) {
        proxy.credentials = user + QLatin1Char(':') + password;
    }
    return proxy;
}

QString backendItem() {
    const QString backend = readSetting(QStringLiteral("qsBackend"));
    qDebug() << "qsBackend setting detected. ServiceBackend set to:" << backend << " baseUrl set to: " << branding().baseUrl;
    const QString lower = backend.toLower();
    for (const char* word : {"qa", "stg", "dev"}) {
        if (lower == QLatin1String(word)) {
            return QStringLiteral("ServiceBackend=") + lower.toUpper();
        }
    }
    return {};
}

} // namespace

struct CoreProcess::Impl {
    CoreProcess* self = nullptr;
    QProcess* proc = nullptr;
    QTimer* updateTimer = nullptr;
    Timing timing;
    std::function<int()> serviceState = [] { return queryEngineServiceState(); };

    bool setToStart = false;
    bool startRequested = false;
    bool uiQuitting = false;
    qint64 lastHeartbeat = 0;
    int heartbeats = 0;
    quint16 port = 0;
    QByteArray session;
    QString sessionFile;
    bool portArrived = false;
    bool failedToStart = false;

    // Output of each channel not yet ended by a line feed: a line may come in several reads.
    QByteArray pendingOut;
    QByteArray pendingErr;

    // update(): turns for the periodic log, the state logged last, and the guard against running
    // inside itself (its waits run the event loop, which delivers the timer and process signals).
    quint64 turn = 0;
    int lastLoggedState = -1;
    bool updating = false;
    bool updateMissed = false;
    bool stopping = false;
    // stop() asked the engine to end and it has not ended yet.
    bool terminating = false;

    void readChannel(QProcess::ProcessChannel channel) {
        const bool isOut = channel == QProcess::StandardOutput;
        QByteArray bytes = isOut ? proc->readAllStandardOutput() : proc->readAllStandardError();
        const int nul = bytes.indexOf('\0');
        if (nul >= 0) {
            bytes.truncate(nul);
        }
        QByteArray& pending = isOut ? pendingOut : pendingErr;
        pending += bytes;
        int start = 0;
        for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n', start)) {
            handleLine(isOut, pending.mid(start, end - start));
            start = end + 1;
        }
        pending.remove(0, start);
    }

    // A last line without a line feed counts once the engine has ended.
    void flushPending() {
        for (const bool isOut : {true, false}) {
            QByteArray& pending = isOut ? pendingOut : pendingErr;
            if (!pending.isEmpty()) {
                const QByteArray line = pending;
                pending.clear();
                handleLine(isOut, line);
            }
        }
    }

    void handleLine(bool isOut, const QByteArray& bytes) {
        const QString line = QString::fromUtf8(bytes).trimmed();
        if (line.isEmpty()) {
            return;
        }
        qDebug().noquote() << (isOut ? QStringLiteral("STDOUT:") : QStringLiteral("STDERR:")) << line;
        if (line.startsWith(QLatin1String("heartbeat"))) {
            lastHeartbeat = now();
            ++heartbeats;
        } else if (line.startsWith(QLatin1String("PORT="))) {
            port = static_cast<quint16>(line.section(QLatin1Char('='), 1, 1).toUInt() & 0xFFFFu);
            // The engine writes its session before it announces the port.
            sessionFile = sessionFileFor(false);
            session = readEngineSession(sessionFile);
            portArrived = true;
            emit self->sigPortArrivedFromCore();
        }
    }

    // Ends the engine the way it ends itself (SIGTERM): it closes its database and state, so the
    // next engine does not take this run for an interrupted one. One that is still there after
    // forcedStopWaitMs is killed.
    void terminate() {
        if (proc->state() == QProcess::NotRunning) {
            return;
        }
        terminating = true;
        proc->terminate();
        const qint64 pid = proc->processId();
        QTimer::singleShot(timing.forcedStopWaitMs, self, [this, pid] {
            if (proc->state() != QProcess::NotRunning && proc->processId() == pid) {
                qWarning() << "The engine did not end within" << timing.forcedStopWaitMs << "ms of SIGTERM; killing it";
                proc->kill();
            }
        });
    }

    // A start while the last engine still ends waits for that end first (it holds the state
    // folder's lock until then).
    void awaitTermination() {
        if (!terminating) {
            return;
        }
        waitForEnd(timing.forcedStopWaitMs);
        if (proc->state() != QProcess::NotRunning) {
            proc->kill();
            proc->waitForFinished(timing.forcedStopWaitMs);
        }
    }

    void runUpdateTimer() {
        if (!updateTimer->isActive()) {
            updateTimer->start(timing.updateIntervalMs);
        }
    }

    // Runs the event loop until the engine has ended or the time is up.
    void waitForEnd(int milliseconds) {
        if (proc->state() == QProcess::NotRunning) {
            return;
        }
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(proc, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop, &QEventLoop::quit);
        limit.start(milliseconds);
        loop.exec();
    }

    // Asks the engine to stop and kills it when it has not ended in time. The ask goes out while
    // we wait: the request queue needs the event loop to send it.
    void stopGracefully() {
        stopping = true;
        emit self->sigGracefullyShutdown();
        waitForEnd(timing.forcedStopWaitMs);
        if (proc->state() != QProcess::NotRunning) {
            qDebug() << "Core process is still running. Forcing shutdown";
            proc->kill();
            // Until the end is collected the process still reads as running, and the next turn
            // would ask a killed engine to stop once more.
            proc->waitForFinished(timing.forcedStopWaitMs);
        }
        stopping = false;
    }

    void waitForPort() {
        if (!portArrived && !failedToStart && proc->state() != QProcess::NotRunning) {
            QEventLoop loop;
            QTimer limit;
            limit.setSingleShot(true);
            QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
            QObject::connect(self, &CoreProcess::sigPortArrivedFromCore, &loop, &QEventLoop::quit);
            // An engine that ended (it reports itself through update()) or never ran has no port to give.
            QObject::connect(proc, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop, &QEventLoop::quit);
            QObject::connect(proc, &QProcess::errorOccurred, &loop, [&loop](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart) {
                    loop.quit();
                }
            });
            limit.start(timing.portWaitMs);
            loop.exec();
        }
        if (failedToStart) {
            qCritical() << "The engine" << proc->program() << "did not start:" << proc->errorString();
            setToStart = false;
            emit self->sigStopped(kBindFailureCode, kBindFailure);
        } else if (!portArrived && proc->state() != QProcess::NotRunning) {
            qCritical() << "The engine gave no port within" << timing.portWaitMs << "ms; stopping it";
            setToStart = false;
            proc->kill();
            emit self->sigStopped(kBindFailureCode, kBindFailure);
        } else if (portArrived) {
            qDebug() << "Received PORT from core: " << port;
        }
        setWebPort(port);
    }

    void startEngine(quint16 startPort) {
        setToStart = true;
        if (serviceState() == ServiceRunning) {
            port = static_cast<quint16>(servicePort());
            qDebug() << "Running in Service Mode. Writing qsWebPort" << port;
            setWebPort(port);
            sessionFile = sessionFileFor(true);
            session = readEngineSession(sessionFile, true);
            // The service's engine is the service manager's to supervise.
            setToStart = false;
            runUpdateTimer();
            return;
        }
        qDebug() << "Running in User Mode";
        awaitTermination();
        if (proc->state() == QProcess::Running) {
            return;
        }
        const QString marker = userEngineVarDir() + QStringLiteral("/disabled");
        if (QFileInfo::exists(marker)) {
            QFile::remove(marker);
        }

        const Launch launch = launchFor(startPort);
        lastHeartbeat = now();
        portArrived = false;
        failedToStart = false;
        pendingOut.clear();
        pendingErr.clear();
        qDebug().noquote() << "Starting: " + launch.displayText;
        proc->setWorkingDirectory(launch.workingDirectory);
        qDebug().noquote() << "qsNative working dir: " + launch.workingDirectory;
        proc->start(launch.program, launch.arguments, QIODevice::ReadWrite);
        proc->waitForStarted(kStartWaitMs);
        if (!launch.inputLine.isEmpty() && proc->state() == QProcess::Running) {
            proc->write(launch.inputLine + '\n');
        }
        waitForPort();
        runUpdateTimer();
    }

    void reportVanished() {
        qDebug() << "qsNative has gone.";
        // A crash is no exit code: a SIGSEGV must not read as the engine's bind failure (11).
        const int exitCode = proc->exitStatus() == QProcess::NormalExit ? proc->exitCode() : kCrashCode;
        if (exitCode == kBindFailureCode) {
            setToStart = false;
            emit self->sigStopped(kBindFailureCode, kBindFailure);
        } else if (startRequested) {
            startRequested = false;
            emit self->sigStopped(0, QString());
        } else {
            emit self->sigStopped(exitCode, QString());
        }
    }

    void updateTurn() {
        ++turn;
        const QProcess::ProcessState state = proc->state();
        if (turn % 10 == 0 || state != lastLoggedState) {
            qInfo() << "proc->state()" << state << "setToStart" << (setToStart ? "true" : "false");
            lastLoggedState = state;
        }
        if (turn % 10 == 0) {
            qDebug() << branding().appname << "Service status" << serviceState();
        }
        if (now() - lastHeartbeat > timing.heartbeatTimeoutMs && proc->state() == QProcess::Running && setToStart
            && !stopping) {
            qDebug() << "Core heartbeat timeout. Restarting.";
            stopGracefully();
        }
        if (proc->state() != QProcess::Running && setToStart && serviceState() != ServiceRunning) {
            reportVanished();
            return;
        }
        if (proc->state() == QProcess::NotRunning && !setToStart && uiQuitting) {
            qDebug() << "Core has quit intently. Shutting down the UI.";
            emit self->sigStopped(kUserQuitCode, QString());
        }
    }
};

CoreProcess::CoreProcess(QObject* owner) : QObject(owner), impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->proc = new QProcess(this);
    impl_->updateTimer = new QTimer(this);
    connect(impl_->updateTimer, &QTimer::timeout, this, &CoreProcess::update);
    connect(impl_->proc, &QProcess::readyReadStandardOutput, this,
            [this] { impl_->readChannel(QProcess::StandardOutput); });
    connect(impl_->proc, &QProcess::readyReadStandardError, this,
            [this] { impl_->readChannel(QProcess::StandardError); });
    connect(impl_->proc, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            impl_->failedToStart = true;
        }
    });
    connect(impl_->proc, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, [this] {
        impl_->terminating = false;
        impl_->flushPending();
        update();
    });
}

CoreProcess::~CoreProcess() {
    // The engine must not outlive the object that supervises it. One that stop() asked to end
    // gets its time to end cleanly first.
    if (impl_->proc->state() != QProcess::NotRunning) {
        impl_->proc->disconnect(this);
        if (impl_->terminating && impl_->proc->waitForFinished(impl_->timing.forcedStopWaitMs)) {
            return;
        }
        impl_->proc->kill();
        impl_->proc->waitForFinished(impl_->timing.forcedStopWaitMs);
    }
}

void CoreProcess::start() {
    impl_->startEngine(static_cast<quint16>(portSetting(QStringLiteral("qsStartingPort"), 0)));
}

void CoreProcess::stop() {
    qDebug() << "Terminating Core process";
    impl_->setToStart = false;
    impl_->terminate();
}

void CoreProcess::update() {
    if (impl_->updating) {
        // Called from one of its own waits (the process ended, or the timer fired): one more turn
        // follows once this one is over.
        impl_->updateMissed = true;
        return;
    }
    impl_->updating = true;
    impl_->updateTurn();
    impl_->updating = false;
    if (std::exchange(impl_->updateMissed, false)) {
        QTimer::singleShot(0, this, &CoreProcess::update);
    }
}

void CoreProcess::gracefulShutdown() {
    if (impl_->proc->state() == QProcess::Running && impl_->setToStart && !impl_->stopping) {
        impl_->stopGracefully();
    }
}

void CoreProcess::startUpdateTimer() {
    impl_->runUpdateTimer();
}

bool CoreProcess::isRunning() const {
    return impl_->proc->state() == QProcess::Running && !impl_->terminating;
}

bool CoreProcess::waitForStopped(int milliseconds) {
    if (impl_->proc->state() == QProcess::NotRunning || impl_->proc->waitForFinished(milliseconds)) {
        return true;
    }
    impl_->proc->kill();
    return impl_->proc->waitForFinished(milliseconds);
}

bool CoreProcess::isServiceRunning() const {
    return impl_->serviceState() == ServiceRunning;
}

void CoreProcess::setSetToStart(bool value) {
    impl_->setToStart = value;
}

bool CoreProcess::setToStart() const {
    return impl_->setToStart;
}

void CoreProcess::setStartRequested() {
    impl_->startRequested = true;
}

void CoreProcess::setUiQuitting() {
    impl_->uiQuitting = true;
}

quint16 CoreProcess::port() const {
    return impl_->port;
}

QByteArray CoreProcess::session() const {
    return impl_->session;
}

QString CoreProcess::sessionFile() const {
    return impl_->sessionFile;
}

void CoreProcess::setTiming(const Timing& timing) {
    impl_->timing = timing;
    if (impl_->updateTimer->isActive()) {
        impl_->updateTimer->start(timing.updateIntervalMs);
    }
}

void CoreProcess::setServiceStateQuery(std::function<int()> query) {
    impl_->serviceState = std::move(query);
}

int CoreProcess::heartbeatCount() const {
    return impl_->heartbeats;
}

int CoreProcess::pendingOutputBytes() const {
    return impl_->pendingOut.size() + impl_->pendingErr.size();
}

QString CoreProcess::userEngineVarDir() {
    return appDataDir() + QStringLiteral("/var");
}

QString CoreProcess::sessionFileFor(bool serviceMode) {
    const QString varDir = serviceMode
                               ? serviceConfigFolder(branding().appname, branding().manufacturerName) + QStringLiteral("/var")
                               : userEngineVarDir();
    return varDir + QStringLiteral("/webUISession");
}

CoreProcess::Launch CoreProcess::launchFor(quint16 port) {
    Launch launch;
    const QFileInfo beside(engineProgramPath());
    QString folder = beside.path();
    qDebug() << "Current working directory:" << QDir::currentPath();
    if (!beside.exists()) {
        qDebug().noquote() << beside.filePath() + QStringLiteral(" does not exists");
        folder += QStringLiteral("/core");
    }
    launch.program = folder + QLatin1Char('/') + beside.fileName();
    launch.workingDirectory = folder;

    const Proxy proxy = proxyFromSettings();
    if (!proxy.address.isEmpty()) {
        qDebug().noquote() << "HttpProxy: " + proxy.shown();
    }
    const bool useProxy = !proxy.address.isEmpty() && readSetting(QStringLiteral("qsUseProxy")) == QLatin1String("true");
    // With credentials the proxy goes on the "-s" line; "-s" must stand among the options, which
    // the engine reads up to the first key=value item.
    const bool proxyOnInput = useProxy && !proxy.credentials.isEmpty();

    QStringList& args = launch.arguments;
    args << QStringLiteral("-b");
    if (proxyOnInput) {
        args << QStringLiteral("-s");
    }
    // The engine remembers a log-in in its configuration file: in the user's own folder, never
    // where the working directory happens to be.
    const QString configDir = engineConfigDir();
    args << QStringLiteral("-c") << (configDir.isEmpty() ? QStringLiteral("none") : configDir) << QStringLiteral("WebUIPort=") + QString::number(port)
         << QStringLiteral("AppRoot=") + QDir::fromNativeSeparators(appDataDir()) << QStringLiteral("loglevel=trace")
         // The engine's network log takes "no", "yes" or "Full"; "true" is refused with a warning.
         << QStringLiteral("NetLog=yes") << QStringLiteral("RichUI=True")
         << QStringLiteral("ParentPid=") + QString::number(QCoreApplication::applicationPid())
         << QStringLiteral("ApiKeyAlias=") + branding().appname << QStringLiteral("uiVersion=") + kUiVersion;
    const QString backend = backendItem();
    if (!backend.isEmpty()) {
        args << backend;
    }
    if (useProxy && !proxyOnInput) {
        args << QStringLiteral("HttpProxy=") + proxy.value();
    }
    if (proxyOnInput) {
        launch.inputLine = inputLineToken(QStringLiteral("HttpProxy=") + proxy.value());
    }

    QStringList shown{quoted(launch.program)};
    for (const QString& item : std::as_const(args)) {
        shown << quoted(item);
    }
    if (proxyOnInput) {
        shown << QStringLiteral("< \"HttpProxy=") + proxy.shown() + QLatin1Char('"');
    }
    const QString coreParams = readSetting(QStringLiteral("qsCoreParams"));
    if (!coreParams.isEmpty()) {
        // Extra arguments as a person typed them: split like a command line, quotes grouping.
        const QStringList extra = QProcess::splitCommand(coreParams);
        args << extra;
        for (const QString& item : extra) {
            shown << maskedItem(item);
        }
    }
    launch.displayText = shown.join(QLatin1Char(' '));
    return launch;
}

} // namespace qs::ui
