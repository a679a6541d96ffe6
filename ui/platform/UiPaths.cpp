/*
 * Works out where the program, its engine and its data live, anew on each call. The program
 * folder, the own executable and the elevation helper ask their test seam first and otherwise use
 * Qt or the system. engineProgramPath builds on programDir, so moving that folder moves the engine
 * as well. engineConfigDir also changes the disk: it creates and narrows its folder, and callers
 * must handle an empty result.
 */
#include "ui/platform/UiPaths.h"

#include "ui/platform/Branding.h"
#include "ui/platform/OwnerOnlyFile.h"
#include "ui/platform/TestSeams.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace qs::ui {

PlatformSeams& platformSeams() {
    static PlatformSeams seams;
    return seams;
}

QString programDir() {
    // The seam is tested before the call because calling an empty std::function throws. An empty
    // answer counts as no override.
    const QString overridden = platformSeams().programDir ? platformSeams().programDir() : QString();
    if (!overridden.isEmpty()) {
        return QDir::cleanPath(overridden);
    }
    if (QCoreApplication::instance()) {
        return QDir::cleanPath(QCoreApplication::applicationDirPath());
    }
    // Before the application object exists: the kernel's link to this process's executable.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

QString engineProgramPath() {
    return programDir() + QLatin1Char('/') + branding().appname + QStringLiteral("-Core");
}

QString selfProgramPath() {
    const QString overridden = platformSeams().selfProgram ? platformSeams().selfProgram() : QString();
    if (!overridden.isEmpty()) {
        return overridden;
    }
    return QCoreApplication::applicationFilePath();
}

QString elevationProgram() {
    if (platformSeams().elevationProgram) {
        // Unlike the path seams, an empty string inside the optional is a final answer, "no such
        // program"; only an optional without a value goes on to the real search.
        if (const std::optional<QString> program = platformSeams().elevationProgram()) {
            return *program;
        }
    }
    const bool desktopSession = qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    return desktopSession ? QStandardPaths::findExecutable(QStringLiteral("pkexec")) : QString();
}

QString engineConfigDir() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
                           branding().manufacturerName + QStringLiteral("/engine");
    QDir().mkpath(folder);
    unsigned mode = 0;
    // Has to come before the chmod: it supplies the mode tested below, and a folder it objects to
    // is left unchanged.
    if (const QString why = notOwnFolderReason(folder, &mode); !why.isEmpty()) {
        qWarning() << "The engine's configuration folder" << folder << "is not a folder of this user:" << why;
        return {};
    }
    // 0077 covers the group and other bits: 0755 leaves 0055 and is narrowed to 0700, while 0700
    // leaves 0 and skips the chmod.
    if ((mode & 0077) != 0 && ::chmod(QFile::encodeName(folder).constData(), 0700) != 0) {
        qWarning() << "Can't make" << folder << "owner-only";
        return {};
    }
    return folder;
}

QString programDataDir() {
    const QString programData = qEnvironmentVariable("PROGRAMDATA");
    return programData.isEmpty() ? QStringLiteral("/var/lib") : QDir(programData).absolutePath();
}

} // namespace qs::ui
