#pragma once
// The account tab of the preferences window: user name, space used, subscription and whether a
// newer program version is offered. One instance per process (instance()), never deleted; GUI
// thread only. Every property notifies dataChanged; the setters below always store and emit.

#include <QObject>
#include <QString>

#include <cstdint>

namespace qs::ui {

class GeneralTab : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString username MEMBER username_ NOTIFY dataChanged)
    Q_PROPERTY(QString usageString MEMBER usageString_ NOTIFY dataChanged)
    Q_PROPERTY(double usagePercentage MEMBER usagePercentage_ NOTIFY dataChanged)
    Q_PROPERTY(bool usageAvailable MEMBER usageAvailable_ NOTIFY dataChanged)
    Q_PROPERTY(QString subscriptionString MEMBER subscriptionString_ NOTIFY dataChanged)
    Q_PROPERTY(bool updateStatusKnown MEMBER updateStatusKnown_ NOTIFY dataChanged)
    Q_PROPERTY(bool updateAvailable MEMBER updateAvailable_ NOTIFY dataChanged)
    Q_PROPERTY(QString updateUrl MEMBER updateUrl_ NOTIFY dataChanged)
    Q_PROPERTY(QString newerVersion MEMBER newerVersion_ NOTIFY dataChanged)

public:
    static GeneralTab* instance();

    void setUsername(const QString& name);
    /// Used and capacity in bytes; a capacity of 0 means the usage is not known yet.
    void setUsage(std::uint64_t used, std::uint64_t capacity);
    /// The subscription's name; empty while it is not known.
    void setSubscription(const QString& name);
    void setUpdateAvailable(bool available);
    void setNewerVersion(const QString& version);

    QString usageString() const { return usageString_; }
    double usagePercentage() const { return usagePercentage_; }
    bool usageAvailable() const { return usageAvailable_; }
    QString subscriptionString() const { return subscriptionString_; }
    bool updateStatusKnown() const { return updateStatusKnown_; }
    bool updateAvailable() const { return updateAvailable_; }

signals:
    void upgradeAccountClicked();
    void getUpdateClicked();
    void dataChanged();
    void exitAndLogoutClicked();

private:
    GeneralTab() = default;

    QString username_;
    QString usageString_;
    double usagePercentage_ = 0;
    bool usageAvailable_ = false;
    QString subscriptionString_;
    bool updateStatusKnown_ = false;
    bool updateAvailable_ = false;
    QString updateUrl_;
    QString newerVersion_;
};

} // namespace qs::ui
