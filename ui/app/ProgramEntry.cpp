/*
 * Helpers that main() calls around start-up: two work on the argument list, one returns the
 * build's revision text and one may write a file. They share no state. main() asks isRestartLaunch
 * before it decides whether to forward the arguments, and runs migrateLegacyHostname in the
 * primary instance after the scene has loaded.
 */
#include "ui/app/ProgramEntry.h"

#include "ui/platform/PlatformHelpers.h"
#include "ui/platform/UiSettings.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#ifndef QS_UI_BUILD_COMMIT
#define QS_UI_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace qs::ui {

QString buildCommit() {
    return QStringLiteral(QS_UI_BUILD_COMMIT);
}

bool isRestartLaunch(const QStringList& arguments) {
    qDebug() << "Restarting: " << arguments;
    // The size test must come first, as at(1) needs a second element. The match is exact:
    // "Restart" is an ordinary launch.
    return arguments.size() >= 2 && arguments.at(1) == QLatin1String("restart");
}

QByteArray secondaryInstanceMessage(const QStringList& arguments) {
    return QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
}

void migrateLegacyHostname() {
    qDebug() << "Checking if migrating from legacy client...";
    const QString path = QFileInfo(appDataDir() + QStringLiteral("/var/lasthostname")).absoluteFilePath();
    if (QFileInfo::exists(path)) {
        qDebug() << "lasthostname is present. Don't migrate";
        return;
    }
    qDebug() << "lasthostname isn't present. Migrate";
    const QString hostname = readLegacyHostname();
    if (hostname.isEmpty()) {
        qDebug() << "Getting legacy hostname:" << "setting is empty.";
        qDebug() << "Legacy hostname is empty. Skip migration";
        return;
    }
    qDebug() << "Getting legacy hostname:" << hostname;
    qDebug() << "Legacy hostname is not empty. Writing to lasthostname";
    QFile file(path);
    // Opening creates the file but not its folder. On failure nothing is written, so the next
    // primary start tries again.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qDebug() << "Can't create lasthostname";
        return;
    }
    file.write(hostname.toUtf8());
    file.flush();
    file.close();
    qDebug() << "lasthostname created";
}

} // namespace qs::ui
