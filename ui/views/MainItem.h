#pragma once
// The scene as a whole, as the QML root sees it: the platform flags (those of the system the
// program was built for, fixed for the life of the process), the log-in fields, the program
// and device names, the notification switch and whether the preferences window shows. One instance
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
    Q_PROPERTY(bool windowVisible MEMBER windowVisible_)

public:
    static MainItem* instance();

    void setUserName(const QString& name);
    void setUserPassword(const QString& password);
    void setVersion(const QString& version);
    void setDeviceName(const QString& name);
    void setNotificationsEnabled(bool enabled);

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
};

} // namespace qs::ui
