#pragma once
// Value records of what the engine's local REST API returns (its own routes and the /backend
// pass-through): Rest::Event (one entry of the UI event queue), Rest::Job with its summary
// Rest::Job::ProgressReport (one job of GET /rest/jobs), Rest::Device, Rest::Share and
// Rest::Subscription.
//
// Reading rules, common to all: a record built from JSON text that is not a JSON object keeps its
// defaults (no error is reported); an absent key leaves its field at the default; a value of the
// wrong JSON type reads as the empty text, false or 0; unknown keys are ignored. The records are
// plain copyable values, safe to copy between threads.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

namespace qs::ui::Rest {

struct Device {
    std::int64_t deviceId = 0;
    int generation = 0;
    QString deviceName;
    QString deviceGuid;
    QString model;
    QString vendor;
    bool runAsServiceAvailable = false;
    QString drss = QStringLiteral("[]");

    Device() = default;
    explicit Device(const QJsonObject& object);
    explicit Device(const QString& json);

    /// Changes only the fields whose keys the object holds.
    void read(const QJsonObject& object);
    /// The device configuration document that clears the restore requests: {"generation", "drss": []}.
    QString resetConfigurationJson() const;
};

struct Subscription {
    int subscriptionStateID = 0;
    int subscriptionID = 0;
    QString subscriptionName;
    QString subscriptionDescriptor;
    int subscriptionCategoryID = 0;

    Subscription() = default;
    explicit Subscription(const QJsonObject& object);
    explicit Subscription(const QString& json);
};

struct Share {
    QString objectPath;
    QString sharerEmail;
    QString shareeEmail;
    bool isOwner = false;
    int state = 0;

    Share() = default;
    explicit Share(const QJsonObject& object);
    explicit Share(const QString& json);
};

struct Job {
    QString jobId;
    QString strTargetPath;
    QString jobType;
    std::int64_t remaining = 0;
    std::int64_t skipped = 0;
    std::int64_t transferred = 0;
    std::int64_t totalItems = 0;
    std::int64_t remainingSize = 0;
    std::int64_t skippedSize = 0;
    std::int64_t transferredSize = 0;
    std::int64_t partiallyTransferredSize = 0;  // bytes done of the files in flight
    std::int64_t totalSize = 0;
    QString status;  // lower case
    QJsonArray objectReports;
    // Job errors of the job's last or current run that still stand: top-level "errors" of the
    // engine's job list.
    std::int64_t errors = 0;
    // What the run sent itself (top-level "sent" and "sentSize"): the transferred files less those
    // it found in the cloud as they were. An engine that does not report it: the transferred ones.
    std::int64_t sent = 0;
    std::int64_t sentSize = 0;

    struct ProgressReport {
        std::int64_t totalItems = 0;
        std::int64_t totalSize = 0;
        std::int64_t transferred = 0;
        std::int64_t remaining = 0;
        std::int64_t percent = 0;
        QString status;
        QString strTargetPath;
        QString jobId;

        ProgressReport() = default;
        explicit ProgressReport(const Job& job);
    };

    Job() = default;
    explicit Job(const QJsonObject& object);
    explicit Job(const QString& json);

    /// One line for the log.
    QString describe() const;
};

struct Event {
    enum Type {
        Error = 0,
        Success = 1,
        Show = 2,
        ShowVersions = 3,
        Share = 4,
        SyncShare = 5,
        Backup = 6,
        BackupJob = 7,
        Restore = 8,
        FileChanged = 9,
        Cloudfs = 10,
        JobReport = 11,
        CreateBackup = 12,
        AddToBackup = 13,
        Other = 14,
    };

    struct File {
        bool present = false;
        QString localPath;
        QString state;
    };

    QString rawJson;  // the event as the engine sent it, compact; what the log shows
    Type type = Other;
    QString sourceType;
    QString errorKey;
    QString errorMessage;
    QString userName;
    QString shareeEmail;
    QString sharerEmail;
    QString message;
    QString details;
    QString autologinToken;
    bool showArchived = false;
    QString cloudPath;
    QJsonArray localPaths;
    QString localPath;
    File file;
    QStringList objectIds;
    QString objectId;
    QString objectGuid;
    QString xShareToken;

    Event() = default;
    explicit Event(const QString& json);

    /// The type of a type word, compared in lower case; Other for any word not known.
    static Type typeOf(const QString& word);
};

/// Registers the records that travel in queued signals. Safe to call more than once.
void registerMetaTypes();

} // namespace qs::ui::Rest

Q_DECLARE_METATYPE(qs::ui::Rest::Event)
Q_DECLARE_METATYPE(qs::ui::Rest::Job::ProgressReport)
Q_DECLARE_METATYPE(qs::ui::Rest::Subscription)
Q_DECLARE_METATYPE(qs::ui::Rest::Share)
