#include "ui/views/SystemTray.h"

namespace qs::ui {

SystemTray* SystemTray::instance() {
    static SystemTray* const tray = new SystemTray;
    return tray;
}

void SystemTray::setAcceptShareItemVisible(bool visible) {
    acceptShareItemVisible_ = visible;
    emit dataChanged();
}

void SystemTray::setProgressItemVisible(bool visible) {
    progressItemVisible_ = visible;
    emit dataChanged();
}

void SystemTray::setLocalHomeItemVisible(bool visible) {
    localHomeItemVisible_ = visible;
    emit dataChanged();
}

void SystemTray::setActionsMenuItemEnabled(bool enabled) {
    actionsMenuItemEnabled_ = enabled;
    emit dataChanged();
}

void SystemTray::setStatus(const std::optional<QString>& progressText, const QString& state, const QString& tooltip) {
    if (progressText) {
        progressItemVisible_ = true;
        backupsProgress_ = *progressText;
    }
    state_ = state;
    tooltip_ = tooltip;
    emit dataChanged();
}

} // namespace qs::ui
