#pragma once
// What the controller knows of the latest released program version, and the version comparison
// of the account tab's update offer. Not shown to QML; the controller owns the one object.

#include <QObject>
#include <QString>

#include <cstdint>

namespace qs::ui {

class Update : public QObject {
    Q_OBJECT

public:
    explicit Update(QObject* parent = nullptr) : QObject(parent) {}

    void setLatest(const QString& version, const QString& url);
    /// The engine's environment tag, with every "win" spelt out as "windows" for the upgrades route.
    void setEnvTag(const QString& tag);
    /// True once a package address and a version other than "0.0.0" are known.
    bool isLatestKnown() const;
    /// True when the latest known version is newer than the given one.
    bool isNewerThan(const QString& version) const;

    QString latestVersion() const { return latestVersion_; }
    QString packageUrl() const { return packageUrl_; }
    QString envTag() const { return envTag_; }

    /// The key of the upgrades route (a GUID's 36-character text): the setting qsUpgradeApiKey
    /// when it holds one, else the program's built-in key.
    static QString upgradeApiKey();
    /// "a.b.c" as a × 1000000 + b × 1000 + c; parts that are missing or no number count as 0.
    static std::int64_t versionNumber(const QString& version);

signals:
    void sigCurrentVersion(QString str);

private:
    QString latestVersion_ = QStringLiteral("0.0.0");
    QString packageUrl_;
    QString envTag_;
};

} // namespace qs::ui
