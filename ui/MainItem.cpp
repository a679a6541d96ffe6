/*
 * One shared object holds the user, version, device and platform values; each setter stores its
 * value first and then emits its signal, even when nothing changed.
 */
#include "ui/MainItem.h"

namespace qs::ui {

MainItem* MainItem::instance() {
    // The first call creates the object, and nothing here deletes it.
    static MainItem* const item = new MainItem;
    return item;
}

void MainItem::setWindowsPlatform() {
    osWin_ = true;
    osMac_ = false;
    osLinux_ = false;
    emit dataChanged();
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

} // namespace qs::ui
