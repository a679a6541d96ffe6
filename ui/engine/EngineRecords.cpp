/*
 * Turns the JSON the engine sends into plain records for the UI. The constructors that take text
 * parse it into an object and delegate to the ones that take an object; Event parses its text
 * itself because it also keeps a copy of the whole document. Fields are filled under one rule: a
 * missing key leaves the field as it was, so the initial values of the members act as defaults.
 * Job goes further and derives totals from its counters, which Job::ProgressReport then condenses
 * into a percentage. registerMetaTypes() makes some of the records known to Qt by name.
 */
#include "ui/engine/EngineRecords.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QVariant>

#include <array>
#include <utility>

namespace qs::ui::Rest {

namespace {

// Malformed text, or a document whose top level is an array, gives an empty object. The record
// built from it then simply keeps its defaults; no error is reported.
QJsonObject objectOf(const QString& json) {
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

// A key that is present always overwrites: null or a number under it makes the field empty rather
// than leaving the old text.
void readText(const QJsonObject& object, const char* key, QString& field) {
    const QString name = QLatin1String(key);
    if (object.contains(name)) {
        field = object.value(name).toString();
    }
}

void readBool(const QJsonObject& object, const char* key, bool& field) {
    const QString name = QLatin1String(key);
    if (object.contains(name)) {
        field = object.value(name).toBool();
    }
}

// Does not convert text: "7" in quotes gives 0, as do a fraction such as 2.5 and a number outside
// the int range. Values that may arrive as text or exceed 32 bits go through counterOf() instead.
void readInt(const QJsonObject& object, const char* key, int& field) {
    const QString name = QLatin1String(key);
    if (object.contains(name)) {
        field = object.value(name).toInt();
    }
}

// Counters come as numbers or as numeric texts.
std::int64_t counterOf(const QJsonValue& value) {
    // The detour through QVariant is what accepts both forms: 42 and "42" both give 42. Text that
    // is no number gives 0.
    return value.toVariant().toLongLong();
}

// Object ids are 64-bit numbers: written out in full, never in exponent form.
QString idText(const QJsonValue& value) {
    // QString::number() on the double itself would keep six digits and turn 1234567890 into
    // "1.23457e+09", hence the cast to an integer first. An id that is already text passes through
    // unchanged.
    if (value.isDouble()) {
        return QString::number(static_cast<std::int64_t>(value.toDouble()));
    }
    return value.toString();
}

} // namespace

// Device

Device::Device(const QJsonObject& object) {
    read(object);
}

Device::Device(const QString& json) : Device(objectOf(json)) {}

// Merges into the current values: keys missing from the object leave the fields of an already
// filled Device alone.
void Device::read(const QJsonObject& object) {
    if (object.contains(QLatin1String("deviceId"))) {
        // Read as a double because toInt() would give 0 for an id beyond 32 bits.
        deviceId = static_cast<std::int64_t>(object.value(QLatin1String("deviceId")).toDouble());
    }
    readInt(object, "generation", generation);
    readText(object, "deviceName", deviceName);
    readText(object, "deviceGuid", deviceGuid);
    readText(object, "model", model);
    readText(object, "vendor", vendor);
    readBool(object, "runAsServiceAvailable", runAsServiceAvailable);
    readText(object, "drss", drss);
}

QString Device::resetConfigurationJson() const {
    QJsonObject document;
    // The cast to unsigned writes a negative generation as its 32-bit unsigned value, so -1 goes
    // out as 4294967295.
    document.insert(QStringLiteral("generation"), static_cast<double>(static_cast<unsigned>(generation)));
    // Always an empty list, whatever the drss field holds.
    document.insert(QStringLiteral("drss"), QJsonArray());
    return QString::fromUtf8(QJsonDocument(document).toJson());
}

// Subscription

Subscription::Subscription(const QJsonObject& object) {
    readInt(object, "subscriptionStateID", subscriptionStateID);
    readInt(object, "subscriptionID", subscriptionID);
    readText(object, "subscriptionName", subscriptionName);
    readText(object, "subscriptionDescriptor", subscriptionDescriptor);
    readInt(object, "subscriptionCategoryID", subscriptionCategoryID);
}

Subscription::Subscription(const QString& json) : Subscription(objectOf(json)) {}

// Share

Share::Share(const QJsonObject& object) {
    readText(object, "objectPath", objectPath);
    readText(object, "sharerEmail", sharerEmail);
    readText(object, "shareeEmail", shareeEmail);
    readBool(object, "isOwner", isOwner);
    readInt(object, "state", state);
}

Share::Share(const QString& json) : Share(objectOf(json)) {}

// Job

Job::Job(const QJsonObject& object) {
    // The input is nested: most counters and the status sit in "report", the target path in
    // "rule", the rest at the top level. A missing part becomes an empty object, so its fields
    // keep their defaults.
    const QJsonObject report = object.value(QLatin1String("report")).toObject();
    const QJsonObject rule = object.value(QLatin1String("rule")).toObject();
    readText(report, "jobId", jobId);
    readText(rule, "strTargetPath", strTargetPath);
    readText(object, "jobType", jobType);
    if (object.contains(QLatin1String("errors"))) {
        errors = counterOf(object.value(QLatin1String("errors")));
    }
    const std::array<std::pair<const char*, std::int64_t*>, 6> counters{{
        {"remaining", &remaining},
        {"skipped", &skipped},
        {"transferred", &transferred},
        {"remainingSize", &remainingSize},
        {"skippedSize", &skippedSize},
        {"transferredSize", &transferredSize},
    }};
    for (const auto& [key, field] : counters) {
        if (report.contains(QLatin1String(key))) {
            *field = counterOf(report.value(QLatin1String(key)));
        }
    }
    if (report.contains(QLatin1String("status"))) {
        status = report.value(QLatin1String("status")).toString().toLower();
    }
    // Without a "sent" of its own the job takes the transferred count, so this must stay after the
    // loop that fills the counters. The same holds for sentSize.
    sent = object.contains(QLatin1String("sent")) ? counterOf(object.value(QLatin1String("sent"))) : transferred;
    sentSize = object.contains(QLatin1String("sentSize")) ? counterOf(object.value(QLatin1String("sentSize"))) : transferredSize;
    if (report.contains(QLatin1String("objectReports"))) {
        objectReports = report.value(QLatin1String("objectReports")).toArray();
    }
    // Derived here, not read from the input: remaining 5, skipped 2 and transferred 3 give 10
    // items.
    totalItems = remaining + skipped + transferred;
    totalSize = remainingSize + skippedSize + transferredSize;
    // Sums the bytes transferred per object report; as_const keeps the loop from detaching the
    // shared array.
    for (const QJsonValue& element : std::as_const(objectReports)) {
        const QJsonObject objectReport = element.toObject();
        if (objectReport.contains(QLatin1String("transferredSize"))) {
            partiallyTransferredSize += counterOf(objectReport.value(QLatin1String("transferredSize")));
        }
    }
}

Job::Job(const QString& json) : Job(objectOf(json)) {}

QString Job::describe() const {
    return QStringLiteral("id:") + jobId + QStringLiteral(" status:") + status + QStringLiteral(" remaining:")
           + QString::number(remaining) + QStringLiteral(" skipped:") + QString::number(skipped)
           + QStringLiteral(" transferred:") + QString::number(transferred) + QStringLiteral(" remainingSize:")
           + QString::number(remainingSize) + QStringLiteral(" skippedSize:") + QString::number(skippedSize)
           + QStringLiteral(" transferredSize:") + QString::number(transferredSize)
           + QStringLiteral(" partiallyTransferredSize: ") + QString::number(partiallyTransferredSize);
}

// Skipped bytes count as done, and the integer division rounds down. With totalSize 1000,
// transferredSize 300, skippedSize 100 and partiallyTransferredSize 55 the result is 45500 / 1000
// = 45. An empty job reports 0 instead of dividing by zero.
Job::ProgressReport::ProgressReport(const Job& job)
    : totalItems(job.totalItems),
      totalSize(job.totalSize),
      transferred(job.transferred),
      remaining(job.remaining),
      percent(job.totalSize == 0 ? 0 : (job.transferredSize + job.skippedSize + job.partiallyTransferredSize) * 100 / job.totalSize),
      status(job.status),
      strTargetPath(job.strTargetPath),
      jobId(job.jobId) {}

// Event

Event::Type Event::typeOf(const QString& word) {
    // Entries must be in lower case, since the incoming word is lower-cased before the comparison;
    // "ShowVersions" matches "showversions". A word not listed gives Other.
    static const std::array<std::pair<const char*, Type>, 14> words{{
        {"error", Error},
        {"success", Success},
        {"show", Show},
        {"showversions", ShowVersions},
        {"share", Share},
        {"syncshare", SyncShare},
        {"backup", Backup},
        {"backupjob", BackupJob},
        {"restore", Restore},
        {"filechanged", FileChanged},
        {"cloudfs", Cloudfs},
        {"jobreport", JobReport},
        {"createbackup", CreateBackup},
        {"addtobackup", AddToBackup},
    }};
    const QString lower = word.toLower();
    for (const auto& [text, type] : words) {
        if (lower == QLatin1String(text)) {
            return type;
        }
    }
    return Other;
}

Event::Event(const QString& json) {
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    // Text that does not parse leaves rawJson untouched. Otherwise it holds the document written
    // out again in compact form, not the input byte for byte.
    if (!document.isNull()) {
        rawJson = QString::fromUtf8(document.toJson(QJsonDocument::Compact));
    }
    const QJsonObject object = document.object();

    if (object.contains(QLatin1String("type"))) {
        type = typeOf(object.value(QLatin1String("type")).toString());
    }
    readText(object, "sourceType", sourceType);
    readText(object, "errorKey", errorKey);
    readText(object, "errorMessage", errorMessage);
    readText(object, "userName", userName);
    if (object.contains(QLatin1String("details"))) {
        // "details" may be a text or an object, and both readings run without a branch: toString()
        // gives an empty text for an object, toObject() an empty object for a text. So
        // {"message":"x"} leaves details empty and sets message to x.
        const QJsonValue value = object.value(QLatin1String("details"));
        details = value.toString();
        const QJsonObject inner = value.toObject();
        readText(inner, "shareeEmail", shareeEmail);
        readText(inner, "sharerEmail", sharerEmail);
        readText(inner, "message", message);
    }
    readText(object, "autologinToken", autologinToken);
    readBool(object, "showArchived", showArchived);
    if (object.contains(QLatin1String("localPaths"))) {
        localPaths = object.value(QLatin1String("localPaths")).toArray();
    }
    readText(object, "cloudPath", cloudPath);
    readText(object, "localPath", localPath);
    const QJsonObject fileObject = object.value(QLatin1String("file")).toObject();
    // An empty object, or a value that is no object, counts as no file, so present is not set.
    if (!fileObject.isEmpty()) {
        file.present = true;
        readText(fileObject, "localPath", file.localPath);
        readText(fileObject, "state", file.state);
    }
    if (object.contains(QLatin1String("objectId"))) {
        objectId = idText(object.value(QLatin1String("objectId")));
    }
    readText(object, "objectGuid", objectGuid);
    readText(object, "xShareToken", xShareToken);
    const QJsonArray ids = object.value(QLatin1String("objectIds")).toArray();
    for (const QJsonValue& id : ids) {
        objectIds.append(idText(id));
    }
}

// Needed before values of these types travel through queued connections that look them up by name.
// The names omit qs::ui and so match signatures that spell the types as Rest::Event.
void registerMetaTypes() {
    qRegisterMetaType<Event>("Rest::Event");
    qRegisterMetaType<QVector<Event>>("QVector<Rest::Event>");
    qRegisterMetaType<Job::ProgressReport>("Rest::Job::ProgressReport");
    qRegisterMetaType<Subscription>("Rest::Subscription");
    qRegisterMetaType<QList<Share>>("QList<Rest::Share>");
}

} // namespace qs::ui::Rest
