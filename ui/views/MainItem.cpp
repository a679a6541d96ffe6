/*
 * Backs the scene object's properties and answers the platform questions at compile time: the
 * preprocessor leaves one return in each. The setters store before they emit, so a slot that reads
 * the property back during the signal gets the new value.
 */
#include "ui/views/MainItem.h"

namespace qs::ui {

MainItem* MainItem::instance() {
    static MainItem* const item = new MainItem;
    return item;
}

bool MainItem::isWindows() {
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

bool MainItem::isMac() {
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

bool MainItem::isLinux() {
#ifdef Q_OS_LINUX
    return true;
#else
    return false;
#endif
}

void MainItem::setUserName(const QString& name) {
    userName_ = name;
    emit userNameChanged();
}

void MainItem::setUserPassword(const QString& password) {
    userPassword_ = password;
    emit userPasswordChanged();
}

void MainItem::setVersion(const QString& version) {
    version_ = version;
    emit versionChanged();
}

void MainItem::setDeviceName(const QString& name) {
    deviceName_ = name;
    emit deviceNameChanged();
}

void MainItem::setNotificationsEnabled(bool enabled) {
    notificationsEnabled_ = enabled;
    emit notificationsEnabledChanged();
}

void MainItem::setSignedIn(bool signedIn) {
    // Reporting the same state again stays silent, so callers need not compare first.
    if (signedIn_ != signedIn) {
        signedIn_ = signedIn;
        emit signedInChanged();
    }
}

} // namespace qs::ui
