#pragma once
// The scene as a whole, as the QML root sees it: the platform flags (those of the system the
// program was built for, fixed for the life of the process), the log-in fields, the program
// and device names, the notification switch, whether an account is signed in and whether the
// preferences window shows. One instance
// per process (instance()), created without a parent on first request and never deleted; GUI
// thread only. The controller writes it through the setters; QML writes userName, userPassword,
// notificationsEnabled and windowVisible through its bindings, which store and notify only on a
// change, while the controller's setters always store and notify.

#include <QObject>
#include <QString>

namespace qs::ui {

class MainItem : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool q_os_win READ isWindows CONSTANT)
    Q_PROPERTY(bool q_os_mac READ isMac CONSTANT)
    Q_PROPERTY(bool q_os_linux READ isLinux CONSTANT)
    Q_PROPERTY(QString userName MEMBER userName_ NOTIFY userNameChanged)
    Q_PROPERTY(QString userPassword MEMBER userPassword_ NOTIFY userPasswordChanged)
    Q_PROPERTY(QString version MEMBER version_ NOTIFY versionChanged)
    Q_PROPERTY(QString deviceName MEMBER deviceName_ NOTIFY deviceNameChanged)
    Q_PROPERTY(bool notificationsEnabled MEMBER notificationsEnabled_ NOTIFY notificationsEnabledChanged)
    Q_PROPERTY(bool windowVisible MEMBER windowVisible_ NOTIFY windowVisibleChanged)
    // An account is signed in (or the service's engine runs for one): the windows show the
    // account's texts only then.
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)

public:
    static MainItem* instance();

    void setUserName(const QString& name);
    void setUserPassword(const QString& password);
    void setVersion(const QString& version);
    void setDeviceName(const QString& name);
    void setNotificationsEnabled(bool enabled);
    /// Stores; emits signedInChanged only on a change.
    void setSignedIn(bool signedIn);
    bool signedIn() const { return signedIn_; }

    QString userName() const { return userName_; }
    QString userPassword() const { return userPassword_; }
    bool windowVisible() const { return windowVisible_; }
    static bool isWindows();
    static bool isMac();
    static bool isLinux();
    bool notificationsEnabled() const { return notificationsEnabled_; }

signals:
    void userNameChanged();
    void userPasswordChanged();
    void versionChanged();
    void deviceNameChanged();
    void notificationsEnabledChanged();
    void windowVisibleChanged();
    void signedInChanged();
    /// The controller asks the scene to show the preferences window in front.
    void raisePreferences();

private:
    MainItem() = default;

    QString userName_;
    QString userPassword_;
    QString version_;
    QString deviceName_;
    bool notificationsEnabled_ = false;
    bool windowVisible_ = false;
    bool signedIn_ = false;
};

} // namespace qs::ui
