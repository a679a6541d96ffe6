#pragma once
// Shared helpers of the desktop program's QtTest suites.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>
#include <QtGlobal>

namespace qs::ui::test {

/// An empty scratch folder for the suite: $QS_TEST_TMP/ui/<name> (the system's temporary folder
/// when QS_TEST_TMP is unset), removed and made again.
inline QString freshFolder(const QString& name) {
    QString base = qEnvironmentVariable("QS_TEST_TMP");
    if (base.isEmpty()) {
        base = QDir::tempPath();
    }
    const QString folder = QDir(base).absoluteFilePath(QStringLiteral("ui/") + name);
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    return folder;
}

/// Points the user's home, configuration and data folders into the folder, so the settings store
/// and the application data folder of the suite are its own. Call before the first settings
/// access of the process: Qt remembers the store's location from then on.
inline void isolateUserFolders(const QString& folder) {
    qputenv("HOME", QFile::encodeName(folder + QStringLiteral("/home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(folder + QStringLiteral("/data")));
}

/// A captured engine reply from tests/ui/fixtures.
inline QByteArray fixture(const QString& name) {
    QFile file(qEnvironmentVariable("QS_UI_FIXTURES") + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Can't read fixture %s", qPrintable(file.fileName()));
    }
    return file.readAll();
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        qFatal("Can't write %s", qPrintable(path));
    }
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The desktop program of the test build: the shipped program reads none of the switches the
/// runs of the tests set.
inline QString programPath() {
    return qEnvironmentVariable("QS_BINARY_DIR") + QStringLiteral("/testbin/Quillstone");
}

/// The environment of a run of the desktop program whose user folders are under home, with the
/// stand-in service manager and no engine beside it (these runs never sign in): its program and
/// service folders below the suite's folder.
inline QProcessEnvironment programEnvironment(const QString& home, const QString& folder) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("QS_UI_PROGRAM_DIR"), folder + QStringLiteral("/noengine"));
    env.insert(QStringLiteral("QS_SERVICE_MANAGER"), QStringLiteral("standin"));
    env.insert(QStringLiteral("QS_SERVICE_DIR"), folder + QStringLiteral("/units"));
    return env;
}

} // namespace qs::ui::test
