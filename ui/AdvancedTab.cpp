/*
 * Holds the switches of the advanced page, read from the stored settings when the single instance
 * is first asked for, and passes a changed extension switch on as a signal that the controller
 * acts on.
 */
#include "ui/AdvancedTab.h"

#include "ui/UiSettings.h"

#include <QDebug>

namespace qs::ui {

AdvancedTab* AdvancedTab::instance() {
    // Never deleted, so the pointer stays valid until the process ends.
    static AdvancedTab* const tab = new AdvancedTab;
    return tab;
}

AdvancedTab::AdvancedTab()
    : shellExtensionEnabled_(flagSetting(QStringLiteral("qsShellExtension"), true)),
      finderExtensionEnabled_(flagSetting(QStringLiteral("qsFinderExtension"), true)),
      autoStartEnabled_(flagSetting(QStringLiteral("qsAutoStart"), false)),
      verboseLoggingEnabled_(flagSetting(QStringLiteral("qsVerboseLogging"), true)) {
    qDebug() << "AdvancedTab::AdvancedTab()";
}

void AdvancedTab::debugProperty(bool enabled) {
    qDebug() << "shell/finderExtension" << "checked:" << enabled << "property: " << finderExtensionEnabled_;
    emit toggleShellExtension(enabled);
}

} // namespace qs::ui
