#pragma once
// The view object behind the "Run as a service" tab: shows the engine service's state, polled
// every 5000 ms, and turns the person's choices into service commands for the elevated copy
// (ServiceControl.h). One instance per process, registered as a QML singleton; GUI thread only.
//
// The slots never wait for the elevated copy: its effect shows in a later poll. A start of the
// service is a hand-over: stopCoreIfRunning() fires only once a poll finds the service running
// (before serviceStarted()); when elevation is missing or refused, the copy fails or the service is
// not running 30 s after the copy ended, the tab says why in elevationMessage, the person's
// engine is left running, and handOverEnded(false) fires. serviceStarted()
// fires once when a poll first finds the service running after creation, after a stop request or
// after a poll that found it not running.

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QTimer;

namespace qs::ui {

class ServiceTab : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool mode READ mode WRITE setMode NOTIFY modeRefreshed)
    Q_PROPERTY(bool serviceModeSetting READ serviceModeSetting WRITE setServiceModeSetting NOTIFY serviceModeSettingChanged)
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusRefreshed)
    Q_PROPERTY(int availableSetting READ availableSetting WRITE setAvailableSetting NOTIFY availableSettingChanged)
    // Where administrator rights can't be asked for: the sentence that names the command to run as
    // root; empty otherwise.
    Q_PROPERTY(QString elevationMessage READ elevationMessage NOTIFY elevationMessageChanged)
    // The command that message asks to run as root, shown apart so that it can be copied whole;
    // empty when the message names none.
    Q_PROPERTY(QString rootCommand READ rootCommand NOTIFY elevationMessageChanged)

public:
    explicit ServiceTab(QObject* parent = nullptr);
    ~ServiceTab() override;

    bool mode() const { return mode_; }
    void setMode(bool mode);
    bool serviceModeSetting() const { return serviceModeSetting_; }
    void setServiceModeSetting(bool setting);
    QString status() const { return status_; }
    void setStatus(const QString& status);
    int availableSetting() const { return availableSetting_; }
    void setAvailableSetting(int available);
    QString elevationMessage() const { return elevationMessage_; }
    QString rootCommand() const { return rootCommand_; }

    /// The word the tab shows for a service state (1 to 7; anything else is "Unknown").
    static QString statusWord(int state);

signals:
    void statusRefreshed();
    void modeRefreshed();
    void serviceModeSettingChanged();
    void availableSettingChanged();
    void stopCoreIfRunning();
    void startCoreIfStopped();
    void serviceStarted();
    void seePlansClicked();
    void elevationMessageChanged();
    /// A start of the service ended: ok when the service runs and the own engine was asked to stop.
    void handOverEnded(bool ok);

public slots:
    void startService(QString userName, QString password);
    void setModeAutoAndStartService(QString userName, QString password);
    void stopService();
    void setModeAuto(QString userName, QString password);
    void setModeManual(QString userName, QString password);
    void checkBoxClicked(bool enabled);
    void setAvailable(bool available);
    void refreshStatus();

private:
    void relaunch(const QString& commands, const QString& document);
    void handOver(const QString& commands, const QString& document);
    void handOverDone(bool ok, const QString& reason);
    void handOverFailed(const QString& reason, const QString& rootCommand = QString());
    void setElevationMessage(const QString& message, const QString& rootCommand = QString());
    void storePort(const QString& port);

    QTimer* statusTimer_;
    QTimer* handOverTimer_;
    QElapsedTimer handOverClock_;
    bool handOverPending_ = false;
    bool mode_ = false;
    bool serviceModeSetting_ = false;
    QString status_;
    int availableSetting_ = -1;
    bool announceStart_ = true;
    QString elevationMessage_;
    QString rootCommand_;
};

} // namespace qs::ui
