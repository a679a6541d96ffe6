// The engine's service on Linux: a systemd unit, or the engine's stand-in of one.

#include "ui/platform/EngineService.h"

#include "ui/platform/Branding.h"
#include "ui/platform/TestSeams.h"
#include "ui/platform/UiPaths.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <signal.h>

namespace qs::ui {

namespace {

// Applies to starting and to finishing separately, so one helper can hold the caller for about two
// minutes.
constexpr int kHelperLimitMs = 60000;

// Where the service lives and who manages it. The process id file and the marker are named after
// the whole unit file, as in Quillstone.service.pid and Quillstone.service.autostart, and matter
// only without systemd.
struct ServicePlace {
    QString folder;
    QString unitName;
    bool systemd = false;

    QString unitFile() const { return folder + QLatin1Char('/') + unitName; }
    QString pidFile() const { return unitFile() + QStringLiteral(".pid"); }
    QString autoStartMarker() const { return unitFile() + QStringLiteral(".autostart"); }
};

// The engine names its unit after the product with the characters systemd refuses replaced.
QString unitNameFor(const QString& name) {
    QString unit;
    for (const QChar c : name) {
        // Letters and digits pass only if they are ASCII, since isLetterOrNumber() alone accepts
        // accented ones too. "Quill Stone+" becomes Quill_Stone_.service. The result must equal
        // the engine's own unit name, or the queries look at a unit that doesn't exist.
        unit += (c.isLetterOrNumber() && c.unicode() < 128) || QStringLiteral(":_.-").contains(c) ? c : QLatin1Char('_');
    }
    return (unit.isEmpty() ? QStringLiteral("Quillstone") : unit) + QStringLiteral(".service");
}

// Worked out anew for each query or change, so names replaced by setBrandingNames() take effect at
// once. A seam that is unset or gives no value leaves the real choice: systemd counts as the
// manager when /run/systemd/system is a folder, which systemd creates when it runs as the init
// system.
ServicePlace servicePlace() {
    ServicePlace place;
    place.unitName = unitNameFor(branding().appname);
    const PlatformSeams& seams = platformSeams();
    const std::optional<bool> systemd = seams.systemdManager ? seams.systemdManager() : std::nullopt;
    place.systemd = systemd ? *systemd : QFileInfo(QStringLiteral("/run/systemd/system")).isDir();
    const QString folder = seams.serviceDir ? seams.serviceDir() : QString();
    place.folder = folder.isEmpty() ? QStringLiteral("/etc/systemd/system") : QDir::cleanPath(folder);
    return place;
}

// Here ran says only that the program ended by itself, whatever its exit code. Callers that need
// success must check exitCode too; it stays -1 when the helper didn't start or was killed for
// taking too long.
struct HelperResult {
    bool ran = false;
    int exitCode = -1;
    QString output;
};

HelperResult runHelper(const QString& program, const QStringList& arguments) {
    HelperResult result;
    QProcess process;
    // Error text joins the normal output, so the log lines of the callers show why a command
    // failed.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(kHelperLimitMs)) {
        qWarning() << "Can't run" << program << arguments << ":" << process.errorString();
        return result;
    }
    if (!process.waitForFinished(kHelperLimitMs)) {
        qWarning() << program << arguments << "did not end in time; killed";
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.ran = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return result;
}

// The engine's own service commands: -a starts, -k stops.
void runEngineServiceCommand(const char* option) {
    const HelperResult result = runHelper(engineProgramPath(), {QLatin1String(option)});
    qDebug() << "Engine service command" << option << "exit code" << result.exitCode << result.output;
}

HelperResult systemctl(const QStringList& arguments) {
    return runHelper(QStringLiteral("systemctl"), arguments);
}

bool processAlive(qint64 pid) {
    // Zero and negative numbers must be ruled out first, because kill() takes them as process
    // groups. Signal 0 delivers nothing and only probes the process.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
        return false;
    }
    // A process that ended but was not reaped yet counts as gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray text = stat.readAll();
    // The state letter follows the program name in parentheses, and the name may contain
    // parentheses itself, hence the search from the end. In "812 (core) Z 1" the last one is at
    // index 9 and the letter at 11; Z marks a zombie. Text too short to hold a state counts as
    // alive.
    const int end = text.lastIndexOf(')');
    return end < 0 || end + 2 >= text.size() || text.at(end + 2) != 'Z';
}

int standInState(const ServicePlace& place) {
    // The unit file stands for the installation: without it the state is unknown, not stopped.
    // With it, a missing, unreadable or non-numeric process id means stopped.
    if (!QFileInfo::exists(place.unitFile())) {
        return ServiceStateUnknown;
    }
    QFile pidFile(place.pidFile());
    if (!pidFile.open(QIODevice::ReadOnly)) {
        return ServiceStopped;
    }
    bool ok = false;
    const qint64 pid = pidFile.readAll().trimmed().toLongLong(&ok);
    return ok && processAlive(pid) ? ServiceRunning : ServiceStopped;
}

int systemdState(const ServicePlace& place) {
    const HelperResult result = systemctl({QStringLiteral("show"), QStringLiteral("--property=LoadState,ActiveState"), place.unitName});
    if (!result.ran || result.exitCode != 0) {
        return ServiceStateUnknown;
    }
    QString load;
    QString active;
    // Lines are picked by their key, so neither their order nor other messages in the merged
    // output matter.
    for (const QString& line : result.output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("LoadState="))) {
            load = line.section(QLatin1Char('='), 1);
        } else if (line.startsWith(QLatin1String("ActiveState="))) {
            active = line.section(QLatin1Char('='), 1);
        }
    }
    // systemctl show exits with 0 even for a unit that doesn't exist and reports it as not-found,
    // so the exit code alone can't tell.
    if (load != QLatin1String("loaded")) {
        return ServiceStateUnknown;
    }
    // A service reloading its configuration is still up, so it counts as running; below, a failed
    // one has no process left and counts as stopped.
    if (active == QLatin1String("active") || active == QLatin1String("reloading")) {
        return ServiceRunning;
    }
    if (active == QLatin1String("inactive") || active == QLatin1String("failed")) {
        return ServiceStopped;
    }
    if (active == QLatin1String("activating")) {
        return ServiceStartPending;
    }
    if (active == QLatin1String("deactivating")) {
        return ServiceStopPending;
    }
    return ServiceStateUnknown;
}

} // namespace

// Goes through the engine program under either manager, so it doesn't consult servicePlace() as
// the queries do.
void startEngineService() {
    runEngineServiceCommand("-a");
}

void stopEngineService() {
    runEngineServiceCommand("-k");
}

int queryEngineServiceState() {
    const ServicePlace place = servicePlace();
    return place.systemd ? systemdState(place) : standInState(place);
}

int queryEngineServiceStartType() {
    const ServicePlace place = servicePlace();
    if (!place.systemd) {
        if (!QFileInfo::exists(place.unitFile())) {
            return ServiceStartTypeUnknown;
        }
        return QFileInfo::exists(place.autoStartMarker()) ? ServiceAutoStart : ServiceDemandStart;
    }
    const HelperResult result = systemctl({QStringLiteral("is-enabled"), place.unitName});
    // The exit code is deliberately left out: is-enabled exits non-zero for answers such as
    // "disabled" or "masked", and the printed word is what decides.
    if (!result.ran) {
        return ServiceStartTypeUnknown;
    }
    if (result.output == QLatin1String("enabled") || result.output == QLatin1String("enabled-runtime")) {
        return ServiceAutoStart;
    }
    if (result.output == QLatin1String("masked") || result.output == QLatin1String("masked-runtime")) {
        return ServiceDisabled;
    }
    // Units that are static, indirect or linked aren't enabled for boot themselves, so they are
    // grouped with the disabled ones as started on demand.
    if (result.output == QLatin1String("disabled") || result.output == QLatin1String("static")
        || result.output == QLatin1String("indirect") || result.output == QLatin1String("linked")) {
        return ServiceDemandStart;
    }
    return ServiceStartTypeUnknown;
}

void setEngineServiceStartType(int startType) {
    const ServicePlace place = servicePlace();
    if (!place.systemd) {
        if (!QFileInfo::exists(place.unitFile())) {
            qDebug() << "Service start type not changed: no unit" << place.unitFile();
            return;
        }
        if (startType == ServiceAutoStart) {
            // Opening for writing creates the empty marker, and the destructor closes it. Its
            // existence is the whole record; queryEngineServiceStartType() never reads its
            // content.
            QFile marker(place.autoStartMarker());
            marker.open(QIODevice::WriteOnly);
        } else {
            QFile::remove(place.autoStartMarker());
        }
        return;
    }
    // 2 gives enable, 4 gives mask, and 3 or any other number gives disable. The difference
    // matters: disable only takes the unit out of the boot sequence, while mask also prevents
    // starting it by hand.
    const QString verb = startType == ServiceAutoStart ? QStringLiteral("enable")
                         : startType == ServiceDisabled ? QStringLiteral("mask")
                                                        : QStringLiteral("disable");
    const HelperResult result = systemctl({verb, place.unitName});
    qDebug() << "systemctl" << verb << place.unitName << "exit code" << result.exitCode << result.output;
}

void setEngineServiceAutoStart() {
    setEngineServiceStartType(ServiceAutoStart);
}

// Changes only what happens at boot; a service that is running keeps running.
void setEngineServiceManualStart() {
    setEngineServiceStartType(ServiceDemandStart);
}

} // namespace qs::ui
