#pragma once
// The options tab of the preferences window. The controller sets its four switches once, from the
// UI settings and the session's autostart entry; afterwards only the page's bindings write them,
// and the controller, which listens to the toggle signals, persists the person's choices. One instance per process
// (instance()), never deleted; GUI thread only.

#include <QObject>

namespace qs::ui {

class AdvancedTab : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool shellExtensionEnabled MEMBER shellExtensionEnabled_ NOTIFY extensionEnabledChanged)
    Q_PROPERTY(bool finderExtensionEnabled MEMBER finderExtensionEnabled_ NOTIFY extensionEnabledChanged)
    Q_PROPERTY(bool autoStartEnabled MEMBER autoStartEnabled_ NOTIFY autoStartEnabledChanged)
    Q_PROPERTY(bool verboseLoggingEnabled MEMBER verboseLoggingEnabled_ NOTIFY verboseLoggingEnabledChanged)

public:
    static AdvancedTab* instance();

    bool shellExtensionEnabled() const { return shellExtensionEnabled_; }
    bool finderExtensionEnabled() const { return finderExtensionEnabled_; }
    bool autoStartEnabled() const { return autoStartEnabled_; }
    bool verboseLoggingEnabled() const { return verboseLoggingEnabled_; }

    /// The switches as the program starts with them; notifies.
    void setSwitches(bool shellExtension, bool finderExtension, bool autoStart, bool verboseLogging);

signals:
    void extensionEnabledChanged();
    void autoStartEnabledChanged();
    void verboseLoggingEnabledChanged();
    void openRuntimeFolderClicked();
    void openResourceUsageClicked();
    void collectLogsClicked();
    void clearCacheClicked();
    void toggleNotifications(bool enabled);
    void toggleShellExtension(bool enabled);
    void toggleAutoStart(bool enabled);
    void toggleVerboseLogging(bool enabled);

public slots:
    void debugProperty(bool enabled);

private:
    AdvancedTab();

    bool shellExtensionEnabled_ = true;
    bool finderExtensionEnabled_ = true;
    bool autoStartEnabled_ = false;
    bool verboseLoggingEnabled_ = true;
};

} // namespace qs::ui
