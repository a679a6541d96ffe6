#pragma once
// The tray menu's model: which items show or are enabled, the backup progress line, and the
// person's menu choices as signals. The controller emits showIcon and showAcceptShareMessage for
// the tray icon; the menu emits the click signals. One instance per process (instance()), never
// deleted; GUI thread only. Every property notifies dataChanged; the setters always emit.

#include <QObject>
#include <QString>

#include <optional>

namespace qs::ui {

class SystemTray : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool acceptShareItemVisible MEMBER acceptShareItemVisible_ NOTIFY dataChanged)
    Q_PROPERTY(bool progressItemVisible MEMBER progressItemVisible_ NOTIFY dataChanged)
    Q_PROPERTY(bool localHomeItemVisible MEMBER localHomeItemVisible_ NOTIFY dataChanged)
    Q_PROPERTY(bool actionsMenuItemEnabled MEMBER actionsMenuItemEnabled_ NOTIFY dataChanged)
    Q_PROPERTY(QString backupsProgressProperty MEMBER backupsProgress_ NOTIFY dataChanged)
    // "idle", "working", "paused", "error" or "stopped" (the engine does not run): picks the icon.
    Q_PROPERTY(QString state MEMBER state_ NOTIFY dataChanged)
    Q_PROPERTY(QString tooltip MEMBER tooltip_ NOTIFY dataChanged)

public:
    static SystemTray* instance();

    /// Keeps every menu of the program inside its screen while it shows: a menu whose items appear
    /// while it is open (the sign-in ends, a share arrives) grows where it stands and would run
    /// off the screen's edge next to a tray icon. Once per process, after the application object.
    static void keepMenusOnScreen();

    void setAcceptShareItemVisible(bool visible);
    void setProgressItemVisible(bool visible);
    void setLocalHomeItemVisible(bool visible);
    void setActionsMenuItemEnabled(bool enabled);
    /// The icon's state word and tooltip, and the progress item's text when there is one, in one
    /// change (one dataChanged): who watches never sees the line of one state beside the icon of
    /// another.
    void setStatus(const std::optional<QString>& progressText, const QString& state, const QString& tooltip);

    bool acceptShareItemVisible() const { return acceptShareItemVisible_; }
    bool progressItemVisible() const { return progressItemVisible_; }
    bool localHomeItemVisible() const { return localHomeItemVisible_; }
    bool actionsMenuItemEnabled() const { return actionsMenuItemEnabled_; }
    QString backupsProgress() const { return backupsProgress_; }
    QString state() const { return state_; }
    QString tooltip() const { return tooltip_; }

signals:
    void dataChanged();
    void showIcon();
    void hideIcon();
    void showAcceptShareMessage(QString username, QString message);
    // A sentence for the person about something they asked for that did not happen.
    void showNotice(QString title, QString message);
    void exitClicked();
    void preferencesClicked();
    void openRuntimeClicked();
    void supportPageClicked();
    void openLocalHomeClicked();
    void openCloudHomeClicked();
    void manageBackupsClicked();
    void viewActivityClicked();
    void historicalReportClicked();
    void accountUsageClicked();
    void acceptShare();

private:
    SystemTray() = default;

    bool acceptShareItemVisible_ = false;
    bool progressItemVisible_ = false;
    bool localHomeItemVisible_ = false;
    bool actionsMenuItemEnabled_ = false;
    QString backupsProgress_;
    QString state_ = QStringLiteral("stopped");
    QString tooltip_;
};

} // namespace qs::ui
