#pragma once
// The log-in and set-up wizard's object: the folder page's path and its Next switch, the
// remember-me choice, and the signals between the wizard's pages and the controller. One instance
// per process (instance()), never deleted; GUI thread only.

#include <QObject>
#include <QString>

namespace qs::ui {

class Wizard : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool applicationQuittingProperty MEMBER applicationQuitting_ NOTIFY applicationQuittingPropertyChanged)
    Q_PROPERTY(bool folderNextEnabled MEMBER folderNextEnabled_ NOTIFY folderNextEnabledChanged)
    Q_PROPERTY(QString folderPathProperty MEMBER folderPath_ NOTIFY folderPathPropertyChanged)
    Q_PROPERTY(bool rememberMeProperty MEMBER rememberMe_ NOTIFY rememberMePropertyChanged)

public:
    static Wizard* instance();

    void setApplicationQuitting(bool quitting);
    /// Stores the path in its uniform form (which also decides folderNextEnabled).
    void setFolderPath(const QString& path);

    bool applicationQuitting() const { return applicationQuitting_; }
    bool folderNextEnabled() const { return folderNextEnabled_; }
    QString folderPath() const { return folderPath_; }
    bool rememberMe() const { return rememberMe_; }

    /// The path as a local path with native separators ("file:" URLs become local paths);
    /// folderNextEnabled becomes whether it names an existing, writable folder, and
    /// folderNextEnabledChanged is emitted in any case.
    Q_INVOKABLE QString uniformFolderPath(QString path);
    /// Where a folder or file dialog opens for a path a window shows: the path, or its nearest
    /// existing parent, as a file URL; the home folder when nothing of it exists.
    Q_INVOKABLE static QString dialogStartUrl(const QString& shownPath);

signals:
    void forgotPasswordLinkClicked();
    void registerLinkClicked();
    void loginClicked();
    void cancelLoginClicked();
    void launchClicked();
    void hideWindow();
    void raiseWindow();
    void loggingInState();
    void loginFailedState(QString msg);
    /// The sign-in could not reach the cloud service: the log-in page shows msg and offers a retry.
    void serviceUnreachableState(QString msg);
    /// A sign-in still waits after some seconds: the log-in page shows msg beside its spinner.
    void signInWaitingState(QString msg);
    void newDeviceLogin();
    void oldDeviceLogin();
    void applicationQuittingPropertyChanged();
    void folderNextEnabledChanged();
    void folderPathPropertyChanged();
    void rememberMePropertyChanged();

private:
    Wizard() = default;

    bool applicationQuitting_ = false;
    bool folderNextEnabled_ = false;
    QString folderPath_;
    bool rememberMe_ = true;
};

} // namespace qs::ui
