/*
 * Holds the switches that the options page binds to and announces their changes; requests to
 * change one leave as toggle signals.
 */
#include "ui/views/AdvancedTab.h"

#include <QDebug>

namespace qs::ui {

AdvancedTab* AdvancedTab::instance() {
    static AdvancedTab* const tab = new AdvancedTab;
    return tab;
}

AdvancedTab::AdvancedTab() {
    qDebug() << "AdvancedTab::AdvancedTab()";
}

// All four fields are set before the first signal, so a slot that reads another switch already
// sees its new value. One signal covers both extension switches.
void AdvancedTab::setSwitches(bool shellExtension, bool finderExtension, bool autoStart, bool verboseLogging) {
    shellExtensionEnabled_ = shellExtension;
    finderExtensionEnabled_ = finderExtension;
    autoStartEnabled_ = autoStart;
    verboseLoggingEnabled_ = verboseLogging;
    emit extensionEnabledChanged();
    emit autoStartEnabledChanged();
    emit verboseLoggingEnabledChanged();
}

void AdvancedTab::debugProperty(bool enabled) {
    qDebug() << "shell/finderExtension" << "checked:" << enabled << "property: " << finderExtensionEnabled_;
    emit toggleShellExtension(enabled);
}

} // namespace qs::ui
