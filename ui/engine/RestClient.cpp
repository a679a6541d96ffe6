/*
 * Turns the program's wishes into HTTP requests to the backup engine on this computer, and the
 * engine's JSON answers into Qt signals. Requests with a session go through Impl::call(), which
 * queues them, deals with a 401 and hands the answer to a handler; that handler updates the state
 * in Impl and emits the result. Port and session must be set before the first request. The device
 * configuration calls also need the current device, which sltGetPartnerDevices() or
 * requestDeviceGuid() finds first. Likewise the capacity read by sltGetInfo() must be there before
 * sltGetAccountUsage() can report usage.
 */
#include "ui/engine/RestClient.h"

#include "ui/platform/Branding.h"
#include "ui/engine/EngineSession.h"
#include "ui/platform/UiSettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <memory>

namespace qs::ui {

namespace {

constexpr int kUnauthorized = 401;

// A restore with one of these statuses is passed over when looking for the active one; a status
// not listed, such as "scanning", counts as active. "finished" and "scheduled" are missing from
// the list below because the progress report treats them differently: the first has its own
// signal, the second goes on to the size test.
const QStringList kInactiveRestoreStatuses{QStringLiteral("finished"), QStringLiteral("disabled"), QStringLiteral("failed"),
                                           QStringLiteral("empty"),    QStringLiteral("stopped"),  QStringLiteral("scheduled")};
// Statuses for which the progress report logs a line and emits no signal.
const QStringList kStoppedRestoreStatuses{QStringLiteral("disabled"), QStringLiteral("failed"), QStringLiteral("empty"),
                                          QStringLiteral("stopped")};

// Text that is not valid JSON gives a null document rather than an error. The handlers build on
// that: a refused request reaches them as an empty response and ends up in the same branch as an
// unreadable one.
QJsonDocument documentOf(const HttpClient::Response& response) {
    return QJsonDocument::fromJson(response.toUtf8());
}

// Empty for invalid JSON and also when the answer is an array, so isEmpty() in the handlers means
// "no usable answer", an answer of {} included.
QJsonObject objectOf(const HttpClient::Response& response) {
    return documentOf(response).object();
}

// Empty for invalid JSON or an object. A failed request therefore looks the same as an empty list.
QJsonArray arrayOf(const HttpClient::Response& response) {
    return documentOf(response).array();
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Encodes "/" too, so a name stays within one segment of the path: "a b/c" becomes "a%20b%2Fc".
QString pathSegment(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Event ids are the decimal text of the engine's counter: "10" comes after "9".
bool eventIdBefore(const QString& a, const QString& b) {
    // The flags turn false for text that is not a number, for empty text and for a number beyond
    // 64 bits; such ids are compared as text.
    bool aNumber = false;
    bool bNumber = false;
    const qulonglong aValue = a.toULongLong(&aNumber);
    const qulonglong bValue = b.toULongLong(&bNumber);
    if (aNumber && bNumber) {
        return aValue < bValue;
    }
    // Numbers go before other ids. Comparing a mixed pair as text would break the strict order
    // std::sort requires: "9" < "10" by value, "10" < "1x" and "1x" < "9" by text form a circle.
    if (aNumber != bNumber) {
        return aNumber;
    }
    return a < b;
}

// Letter case is ignored. A matching start of the name is enough by itself, while vendor and model
// count as a pair and must both match.
bool isPartnerStorageDevice(const Rest::Device& device) {
    const QString name = device.deviceName.toLower();
    return name.startsWith(QLatin1String("ezu")) || name.startsWith(QLatin1String("harrowbox-"))
           || (device.vendor.toLower() == QLatin1String("px") && device.model.toLower() == QLatin1String("ezu"));
}

// Builds one entry for the "drss" array of a device configuration. The device name serves as the
// job's name and as the cloud folder: "Office-PC" gives the path "/My Computers/Office-PC/". The
// caller chooses the id, so that it can find this job again in the engine's answer; localPath is
// written as given.
QJsonObject restoreJob(const QString& id, const QString& deviceName, const QString& localPath) {
    const QString cloudPath = QStringLiteral("/My Computers/") + deviceName + QLatin1Char('/');
    QJsonObject includeRule{{QStringLiteral("verb"), 1},
                            {QStringLiteral("predicate"), 5},
                            {QStringLiteral("length"), 0},
                            {QStringLiteral("path"), cloudPath}};
    QJsonObject restOfTree{{QStringLiteral("verb"), 5}, {QStringLiteral("predicate"), 0}, {QStringLiteral("length"), 0}};
    return {{QStringLiteral("schedule"), 7},
            {QStringLiteral("enabled"), true},
            {QStringLiteral("iDirection"), 2},
            {QStringLiteral("overwriteDirective"), 1},
            {QStringLiteral("id"), id},
            {QStringLiteral("name"), deviceName},
            {QStringLiteral("strTargetPath"), localPath},
            {QStringLiteral("drs"), QJsonArray{includeRule, restOfTree}}};
}

} // namespace

// State that outlives a single request. The handlers keep a plain pointer to this struct, so it
// has to stay at one address as long as the RestClient lives.
struct RestClient::Impl {
    // Used to emit signals and as the context of the timers: a pause still running when the
    // RestClient is destroyed then ends without its callback.
    RestClient* self = nullptr;
    HttpClient* requestQueue = nullptr;
    QJsonObject autologinInfo;
    // A deviceId of 0 means the device is not known yet. Device lookups replace the whole value;
    // configuration answers are read into it and refresh fields such as the generation.
    Rest::Device currentDevice;
    Rest::Subscription subscription;
    // Comes from the engine's information; 0 means unknown, and usage is then not reported.
    quint64 capacity = 0;
    // Also from the engine's information. It is the key by which this computer is picked out of
    // the account's devices.
    QString currentDeviceName;
    quint16 port = 0;
    QByteArray session;
    // Where a changed session can be read after a refusal; when empty, no second try is possible.
    QString sessionFile;
    // The engine refused the session and reading it again gave no other: reported once; the
    // event poll waits for a new session.
    bool sessionRefused = false;
    // The number of attempts and the pause between them, shared by the search for the device name
    // and the configuration reset.
    Retry retry;
    // Refused writes within the reset now running. sltResetDeviceConfiguration() sets it to 0; the
    // repeats enter through resetDeviceConfiguration() and so keep the count.
    int resetAttempts = 0;

    void deviceNotFound() const {
        qCritical().noquote() << QStringLiteral("Device ") + currentDeviceName + QStringLiteral(" is not found in account devices");
    }

    // The device configuration calls need this computer's device; without it they send nothing.
    bool deviceKnown() const {
        if (currentDevice.deviceId == 0) {
            deviceNotFound();
            return false;
        }
        return true;
    }

    // Contains the id of the current device, so check deviceKnown() before using it: id 0 would
    // address no real device.
    QString deviceConfigurationPath() const {
        return QStringLiteral("/backend/devices/deviceconfiguration/") + QString::number(currentDevice.deviceId);
    }

    // True when the file now holds another session than the one refused.
    bool reloadSession() {
        if (sessionFile.isEmpty()) {
            return false;
        }
        const QByteArray fresh = readEngineSession(sessionFile, true);
        // The same session would be refused again, and an empty one gives nothing to send.
        if (fresh.isEmpty() || fresh == session) {
            return false;
        }
        qInfo() << "The engine has a new session; sending again";
        session = fresh;
        // Lets the event poll run again and a later refusal be reported anew.
        sessionRefused = false;
        return true;
    }

    // Several queued requests can be refused for the same session; the flag reduces them to one
    // message to the user. It is set before the signal, so a slot that polls for events at once is
    // already held back. A new session, from the file or from setSession(), clears it.
    void reportRefusedSession() {
        if (sessionRefused) {
            return;
        }
        sessionRefused = true;
        qCritical() << "The engine refused the session of this program (401)";
        emit self->sigError(RestClient::tr("The backup engine refused this program's session. "
                                           "Restart the program to connect to it again."));
    }

    // One request to the engine with its session. A 401 gets one more try when the engine's
    // session file has changed (the engine restarted); otherwise it is reported.
    void call(HttpClient::Method method, const QString& path, const QByteArray& body, ResponseHandler done,
              bool repeated = false) {
        // Shared, because both callbacks run after call() has returned and must see the same flag:
        // onError sets it, onFinished reads it. This relies on onError coming first. Errors other
        // than 401 leave it false, and their response goes to the handler unchanged.
        auto refused = std::make_shared<bool>(false);
        HttpClient::Request request;
        request.method = method;
        request.url = self->engineUrl(path);
        request.body = body;
        // Read when the request is built, so the repeat after reloadSession() carries the new
        // session.
        request.authorization = session;
        request.onError = [refused](const HttpClient::Error& error) {
            if (error.httpStatus == kUnauthorized) {
                *refused = true;
            }
        };
        request.onFinished = [this, method, path, body, done, repeated, refused](const HttpClient::Response& response) {
            if (*refused) {
                // The repeat is sent with repeated = true, and a second 401 then skips
                // reloadSession(), which prevents an endless loop. The first round returns without
                // calling done; the repeat calls it, so the handler does not run twice for one
                // request.
                if (!repeated && reloadSession()) {
                    call(method, path, body, done, true);
                    return;
                }
                reportRefusedSession();
            }
            // A caller that does not care about the answer passes an empty handler, as
            // sltGetRestoreEvent() does.
            if (done) {
                // A refusal says nothing about what was asked: the handler sees no answer.
                done(*refused ? HttpClient::Response() : response);
            }
        };
        requestQueue->enqueue(std::move(request));
    }

    void get(const QString& path, ResponseHandler done) { call(HttpClient::Get, path, {}, std::move(done)); }
    void post(const QString& path, const QByteArray& body, ResponseHandler done) {
        call(HttpClient::Post, path, body, std::move(done));
    }
    void put(const QString& path, const QByteArray& body, ResponseHandler done) {
        call(HttpClient::Put, path, body, std::move(done));
    }
    void remove(const QString& path, ResponseHandler done) { call(HttpClient::Delete, path, {}, std::move(done)); }

    // Calls itself until the device name is known, carrying the device list along so that it is
    // fetched once. nameAttempt counts the information requests already answered. With 3 attempts
    // it asks at 0 without a pause, at 1 and 2 after pauseMs, and at 3 goes on without a name. If
    // sltGetInfo() has already stored the name, the list is handled at once.
    void partnerDevicesFinished(const HttpClient::Response& response, int nameAttempt) {
        if (currentDeviceName.isEmpty() && nameAttempt < retry.attempts) {
            // The device name comes from the engine's information; ask for it, paced after a miss.
            const int pause = nameAttempt == 0 ? 0 : retry.pauseMs;
            QTimer::singleShot(pause, self, [this, response, nameAttempt] {
                get(QStringLiteral("/rest/info"), [this, response, nameAttempt](const HttpClient::Response& info) {
                    const QJsonObject object = objectOf(info);
                    // A missing key or an empty name leaves currentDeviceName empty, which leads
                    // to the next attempt.
                    if (object.contains(QLatin1String("devicename"))) {
                        currentDeviceName = object.value(QLatin1String("devicename")).toString();
                    }
                    partnerDevicesFinished(response, nameAttempt + 1);
                });
            });
            return;
        }
        if (currentDeviceName.isEmpty()) {
            qCritical() << "The engine reported no device name after" << nameAttempt << "requests";
        }
        qDebug().noquote() << response;
        const QJsonArray devices = arrayOf(response);
        QStringList partnerDevices;
        if (!devices.isEmpty()) {
            qDebug() << "Found devices:";
        }
        for (const QJsonValue& element : devices) {
            const QJsonObject object = element.toObject();
            // An element that is not an object comes out empty here and is passed over.
            if (object.isEmpty()) {
                continue;
            }
            const Rest::Device device(object);
            qDebug() << device.deviceName << device.deviceId;
            // The comparison is exact, letter case included. The loop goes on after a match,
            // because partner devices may still follow; of two devices with this name the later
            // one stays.
            if (device.deviceName == currentDeviceName) {
                qDebug() << device.deviceName << "identified as current device";
                currentDevice = device;
            }
            if (isPartnerStorageDevice(device)) {
                partnerDevices << device.deviceName;
            }
        }
        // A device found by an earlier call is kept when this list lacks it, so the message
        // appears when none is known at all.
        if (currentDevice.deviceId == 0) {
            deviceNotFound();
        }
        // Sent for an empty list too: whoever asked learns that there are no partner devices.
        emit self->sigPartnerDevices(partnerDevices);
    }

    // An answer with "drss" is the configuration document and means the write was accepted;
    // anything else, an empty answer included, counts as a refusal. With 3 attempts, the first and
    // second refusal each start a new round after the pause, and the third ends the reset. In that
    // case finished is not called and no signal tells of the end.
    void resetWriteFinished(const HttpClient::Response& response, const ResponseHandler& finished) {
        if (objectOf(response).contains(QLatin1String("drss"))) {
            finished(response);
            return;
        }
        ++resetAttempts;
        if (resetAttempts >= retry.attempts) {
            qCritical() << "The device configuration reset was refused" << resetAttempts << "times; giving up";
            return;
        }
        // Another read gives the current generation for the next write.
        QTimer::singleShot(retry.pauseMs, self, [this, finished] { emit self->sigRetryResetDeviceConfiguration(finished); });
    }

    // There are three outcomes: no usable answer gives no signal, a document with the new job
    // gives its id, and a document without it gives an empty id. Receivers must therefore check
    // the id before asking for progress.
    void restoreWriteFinished(const HttpClient::Response& response, const QString& newJobId) {
        qDebug() << "put deviceconfiguration finished" << response;
        const QJsonObject object = objectOf(response);
        if (object.isEmpty()) {
            return;
        }
        // The document holds every job of the device: the new one is found by its id.
        QString id;
        for (const QJsonValue& job : object.value(QLatin1String("drss")).toArray()) {
            if (job.toObject().value(QLatin1String("id")).toString() == newJobId) {
                id = newJobId;
            }
        }
        emit self->sigCreateRestoreFinished(id);
    }
};

RestClient::RestClient(QObject* parent) : QObject(parent), impl_(std::make_unique<Impl>()) {
    // Done before any signal can be sent, since queued connections need the argument types to be
    // registered.
    registerRestClientTypes();
    impl_->self = this;
    impl_->requestQueue = new HttpClient(this);
    // Closes the retry loop of the reset: resetWriteFinished() emits the signal after its pause,
    // and the next round starts within that emit, with the handler passed straight on.
    connect(this, &RestClient::sigRetryResetDeviceConfiguration, this, &RestClient::resetDeviceConfiguration,
            Qt::DirectConnection);
}

// Defined here, where Impl is complete; std::unique_ptr needs the full type to delete it.
RestClient::~RestClient() = default;

QJsonObject RestClient::autologinInfo() const {
    return impl_->autologinInfo;
}

qint64 RestClient::deviceId() const {
    return impl_->currentDevice.deviceId;
}

QString RestClient::deviceGuid() const {
    return impl_->currentDevice.deviceGuid;
}

Rest::Device RestClient::currentDevice() const {
    return impl_->currentDevice;
}

Rest::Subscription RestClient::subscription() const {
    return impl_->subscription;
}

// 0 until sltGetInfo() has received a numeric capacity.
quint64 RestClient::capacity() const {
    return impl_->capacity;
}

QString RestClient::currentDeviceName() const {
    return impl_->currentDeviceName;
}

// The port is read when a request's URL is built, so a change applies to later requests, not to
// those already queued.
void RestClient::setPort(quint16 port) {
    impl_->port = port;
}

quint16 RestClient::port() const {
    return impl_->port;
}

// Clearing the refusal lets sltGetEvents() poll again and a new refusal be reported. An empty
// sessionFile turns off the second try after a 401.
void RestClient::setSession(const QByteArray& session, const QString& sessionFile) {
    impl_->session = session;
    impl_->sessionFile = sessionFile;
    impl_->sessionRefused = false;
}

// The queue is a child of this object and is deleted with it; callers must not delete it.
HttpClient* RestClient::requestQueue() const {
    return impl_->requestQueue;
}

// Also applies to a loop already running, which reads the values at its next step. With 0 attempts
// the device name is not asked for, and a reset ends at its first refusal.
void RestClient::setRetry(const Retry& retry) {
    impl_->retry = retry;
}

// The path is filled in last: arg() would otherwise take a "%2F" or "%20" from an encoded name for
// a place marker and replace part of it.
QString RestClient::engineUrl(const QString& path) const {
    return QStringLiteral("http://%1:%2%3").arg(QStringLiteral("127.0.0.1")).arg(impl_->port).arg(path);
}

// Session, information and jobs

void RestClient::sltLogin(QString userName, QString userPassword) {
    const QJsonObject body{{QStringLiteral("user"), userName},
                           {QStringLiteral("pass"), userPassword},
                           {QStringLiteral("rememberMe"), false}};
    qDebug() << "attempt to login with" << userName;
    // The log line tells that the request ended, not that the login succeeded; the answer is not
    // looked at.
    impl_->post(QStringLiteral("/rest/user"), compact(body),
                [](const HttpClient::Response&) { qDebug() << "POST /rest/user finished"; });
}

void RestClient::sltOAuthLogin(QString refreshToken) {
    const QJsonObject body{{QStringLiteral("refresh_token"), refreshToken}, {QStringLiteral("channel"), QStringLiteral("Ezu")}};
    // The token is a credential: the log says only that one was used.
    qDebug() << "attempt to login with a refresh token";
    impl_->post(QStringLiteral("/rest/oauth"), compact(body),
                [](const HttpClient::Response&) { qDebug() << "POST /rest/oauth finished"; });
}

void RestClient::sltLogout() {
    impl_->remove(QStringLiteral("/rest/user"),
                  [](const HttpClient::Response&) { qDebug() << "DELETE rest/user finished. Logged out"; });
}

// Emits no signal; the result is read through autologinInfo(). An empty answer leaves the earlier
// information in place.
void RestClient::sltAutoLogin() {
    impl_->get(QStringLiteral("/rest/autologin"), [this](const HttpClient::Response& response) {
        const QJsonObject object = objectOf(response);
        if (!object.isEmpty()) {
            impl_->autologinInfo = object;
        }
    });
}

void RestClient::sltStopCore() {
    impl_->remove(QStringLiteral("/rest/process"),
                  [](const HttpClient::Response&) { qDebug() << "DELETE rest/process finished. Core stopped."; });
}

// Sends the same request as sltStopCore(), and calls removeWebPort() once it has ended, whatever
// the answer holds.
void RestClient::sltStopCoreAndExit() {
    impl_->remove(QStringLiteral("/rest/process"), [](const HttpClient::Response&) {
        qDebug() << "DELETE rest/process finished. exiting the application";
        removeWebPort();
    });
}

void RestClient::sltGetInfo() {
    impl_->get(QStringLiteral("/rest/info"), [this](const HttpClient::Response& response) { sltGetInfoFinished(response); });
}

// The groups of fields are handled independently, so an answer with a few of them still updates
// those. An empty answer emits nothing and leaves the stored values as they are.
void RestClient::sltGetInfoFinished(HttpClient::Response response) {
    const QJsonObject info = objectOf(response);
    if (info.isEmpty()) {
        return;
    }
    const QString appStatus = info.value(QLatin1String("appStatus")).toString();
    if (!appStatus.isEmpty()) {
        emit sigAppStatus(appStatus);
    }
    if (appStatus == QLatin1String("check")) {
        emit sigCheck();
    } else if (appStatus == QLatin1String("sync")) {
        emit sigSync();
    } else if (appStatus == QLatin1String("error")) {
        // The status comes without a message, hence the empty text; a receiver has to tell this
        // from the refusal message, which uses the same signal.
        emit sigError(QString());
    }
    // The capacity is considered only together with accountUsedSize: without that field it is
    // reported as missing even if present. A capacity that is there but not a number emits nothing
    // and keeps the old value.
    if (info.contains(QLatin1String("accountUsedSize"))) {
        if (!info.contains(QLatin1String("capacity"))) {
            emit sigNoCapacityInfo();
        } else if (info.value(QLatin1String("capacity")).isDouble()) {
            impl_->capacity = static_cast<quint64>(info.value(QLatin1String("capacity")).toDouble());
        }
    } else {
        emit sigNoCapacityInfo();
    }
    if (info.contains(QLatin1String("user"))) {
        emit sigUserInfo(info.value(QLatin1String("user")).toString());
    }
    if (info.contains(QLatin1String("devicename"))) {
        // Stored as well as sent, which spares partnerDevicesFinished() its own requests for the
        // name.
        impl_->currentDeviceName = info.value(QLatin1String("devicename")).toString();
        emit sigDeviceName(impl_->currentDeviceName);
    }
    if (info.contains(QLatin1String("version")) && info.contains(QLatin1String("gitCommit"))) {
        emit sigCoreVersion(info.value(QLatin1String("version")).toString(), info.value(QLatin1String("gitCommit")).toString());
    }
    if (info.contains(QLatin1String("envTag"))) {
        emit sigEnvTag(info.value(QLatin1String("envTag")).toString());
    }
}

void RestClient::sltRetrieveJobs() {
    qDebug() << "Retrieving jobs for device";
    impl_->get(QStringLiteral("/rest/jobs"),
               [this](const HttpClient::Response& response) { retrieveJobsRequestFinished(response); });
}

// Looks for the "syncRestore" job and takes the path of its first rule. With several such jobs the
// last one wins. A job without rules still counts as found, so receivers can get true with an
// empty path; an unreadable answer gives false.
void RestClient::retrieveJobsRequestFinished(HttpClient::Response response) {
    const QJsonDocument document = documentOf(response);
    qDebug().noquote() << "Jobs retrieved" << QString::fromUtf8(document.toJson(QJsonDocument::Compact));
    QString syncPath;
    bool found = false;
    for (const QJsonValue& element : document.array()) {
        const QJsonObject job = element.toObject();
        if (job.value(QLatin1String("jobType")).toString() != QLatin1String("syncRestore")) {
            continue;
        }
        qDebug() << "syncRestore job found.";
        const QJsonArray rules = job.value(QLatin1String("rule")).toObject().value(QLatin1String("drs")).toArray();
        syncPath = rules.first().toObject().value(QLatin1String("path")).toString();
        qDebug() << "syncRestore local path." << syncPath;
        found = true;
    }
    if (found) {
        qDebug() << " Sync job is present. Path:" << syncPath;
        emit sigRetrieveJobs(true, syncPath);
    } else {
        qDebug() << " No sync job";
        emit sigRetrieveJobs(false, syncPath);
    }
}

void RestClient::sltGetBackupsProgress() {
    impl_->get(QStringLiteral("/rest/jobs"), [this](const HttpClient::Response& response) {
        QList<Rest::Job> jobs;
        for (const QJsonValue& element : arrayOf(response)) {
            jobs.append(Rest::Job(element.toObject()));
        }
        // The job list as a whole is condensed into one summary, so one answer leads to one of the
        // two signals and not to a signal per job.
        const BackupsSummary summary = summarizeBackups(jobs);
        if (!summary.backupJobs) {
            emit sigNoBackupsProgress();
            return;
        }
        emit sigBackupsProgress(summary);
    });
}

void RestClient::sltCreateDefaultJobs(QString root) {
    const Branding& brand = branding();
    // cleanPath() removes the doubled slash when root already ends in one: "D:/" plus "/Name"
    // becomes "D:/Name".
    const QString rootFolder = QDir::cleanPath(root + QLatin1Char('/') + brand.rootFolderName);
    const QString syncFolder = rootFolder + QLatin1Char('/') + brand.syncFolderName;
    const QString backupFolder = rootFolder + QLatin1Char('/') + brand.defaultJobName;
    // The folders, with any missing parents, are made before the engine is told about them.
    QDir().mkpath(syncFolder);
    QDir().mkpath(backupFolder);
    const QJsonObject body{{QStringLiteral("syncFolderName"), brand.syncFolderName},
                           {QStringLiteral("localSyncPath"), QDir::toNativeSeparators(syncFolder)},
                           {QStringLiteral("backupJobName"), brand.defaultJobName},
                           {QStringLiteral("localBackupPath"), QDir::toNativeSeparators(backupFolder)}};
    // Receives the path with forward slashes, while the engine is sent the native form.
    setSyncDir(syncFolder);
    qDebug().noquote() << "attempt to create default jobs" << QString::fromUtf8(compact(body));
    // The signal means that the request has ended; the answer is not examined.
    impl_->put(QStringLiteral("/rest/defaultjobs"), compact(body),
               [this](const HttpClient::Response&) { emit sigCreateDefaultJobsFinished(); });
}

void RestClient::sltSendCloudfsLink(QString link) {
    const QJsonObject body{{QStringLiteral("type"), QStringLiteral("cloudfs")}, {QStringLiteral("message"), link}};
    qDebug() << "attempt to send message: " << link;
    // The program quits in the handler: quitting right after queueing would end the event loop
    // before the request was sent.
    impl_->post(QStringLiteral("/rest/event"), compact(body), [](const HttpClient::Response&) {
        qDebug() << "cloudfs link sent";
        QCoreApplication::quit();
    });
}

void RestClient::sltGetEvents() {
    if (impl_->sessionRefused) {
        // Polling rests until a new session is set; asking again would only be refused again.
        qDebug() << "Event poll held: the engine refused the session";
        return;
    }
    impl_->get(QStringLiteral("/rest/events?delete=true"), [this](const HttpClient::Response& response) {
        const QJsonObject queue = objectOf(response);
        // The keys of a QJsonObject come in text order, which puts "10" before "9"; sorting by
        // number restores the order in which the engine counted the events.
        QStringList ids = queue.keys();
        std::sort(ids.begin(), ids.end(), eventIdBefore);
        QVector<Rest::Event> events;
        events.reserve(ids.size());
        for (const QString& id : std::as_const(ids)) {
            const QJsonObject event = queue.value(id).toObject();
            events.append(Rest::Event(QString::fromUtf8(QJsonDocument(event).toJson())));
        }
        // Also sent with an empty list, for instance when the request failed.
        emit sigEvents(events);
    });
}

void RestClient::sltJobReportEvent(Rest::Event event) {
    qDebug().noquote() << "job report event:" << event.rawJson;
}

// Devices, restores, shares and account

void RestClient::sltGetAccountUsage() {
    qDebug() << "backend/account/usage";
    impl_->get(QStringLiteral("/backend/account/usage"),
               [this](const HttpClient::Response& response) { sltGetAccountUsageFinished(response); });
}

// Combines the used size from this answer with the capacity kept from sltGetInfo(): 250 used and a
// stored capacity of 1000 are sent as (250, 1000). Without a known capacity or a numeric size it
// reports that there is no information, and without the field it stays silent.
void RestClient::sltGetAccountUsageFinished(HttpClient::Response response) {
    qDebug() << "backend/account/usage" << "finished";
    const QJsonObject usage = objectOf(response);
    if (!usage.contains(QLatin1String("activeSize"))) {
        return;
    }
    const QJsonValue activeSize = usage.value(QLatin1String("activeSize"));
    if (impl_->capacity == 0 || !activeSize.isDouble()) {
        emit sigNoCapacityInfo();
        return;
    }
    emit sigCapacityInfo(static_cast<qulonglong>(activeSize.toDouble()), impl_->capacity);
}

void RestClient::requestSubscription() {
    impl_->get(QStringLiteral("/backend/account/subscription"), [this](const HttpClient::Response& response) {
        qDebug().noquote() << response;
        const QJsonObject object = objectOf(response);
        if (object.isEmpty()) {
            return;
        }
        const Rest::Subscription subscription(object);
        qDebug() << subscription.subscriptionName << subscription.subscriptionDescriptor;
        // Stored before the signal, so a slot that calls subscription() gets the new value.
        impl_->subscription = subscription;
        emit sigSubscription(subscription);
    });
}

// Passes the text on unparsed, empty after a refusal; the receiver has to cope with that.
void RestClient::sltGetAccountInformation() {
    impl_->get(QStringLiteral("/backend/account/information"), [this](const HttpClient::Response& response) {
        qDebug().noquote() << response;
        emit sigAccountInformation(response);
    });
}

void RestClient::sltGetUpgradeInfo(QString apiKey, QString envTag) {
    qDebug() << "/backend/client/upgrades/";
    impl_->get(QStringLiteral("/backend/client/upgrades/") + pathSegment(apiKey) + QLatin1Char('/') + pathSegment(envTag),
               [this](const HttpClient::Response& response) { sltGetUpgradeInfoFinished(response); });
}

// Keeps two cases apart: an empty answer says nothing about upgrades and emits nothing, while an
// object lacking the version or the packageUrl is reported as std::nullopt, meaning no upgrade.
void RestClient::sltGetUpgradeInfoFinished(HttpClient::Response response) {
    qDebug() << "/backend/client/upgrades/" << "finished";
    const QJsonObject object = objectOf(response);
    if (object.isEmpty()) {
        return;
    }
    if (object.contains(QLatin1String("version")) && object.contains(QLatin1String("packageUrl"))) {
        emit sigUpgradeInfo(std::make_pair(object.value(QLatin1String("version")).toString(),
                                           object.value(QLatin1String("packageUrl")).toString()));
    } else {
        emit sigUpgradeInfo(std::nullopt);
    }
}

void RestClient::sltGetPartnerDevices() {
    impl_->get(QStringLiteral("/backend/devices"),
               [this](const HttpClient::Response& response) { sltGetPartnerDevicesFinished(response); });
}

void RestClient::sltGetPartnerDevicesFinished(HttpClient::Response response) {
    impl_->partnerDevicesFinished(response, 0);
}

// A second way to set the current device, by name and without the full list. The returned name
// must equal the one asked for, letter case included; otherwise the known device stays and no
// signal is sent.
void RestClient::requestDeviceGuid(const QString& name) {
    impl_->get(QStringLiteral("/backend/devices/") + pathSegment(name), [this, name](const HttpClient::Response& response) {
        qDebug().noquote() << response;
        const QJsonObject object = objectOf(response);
        if (object.isEmpty()) {
            return;
        }
        const Rest::Device device(object);
        qDebug() << device.deviceName << device.deviceId;
        if (device.deviceName != name) {
            return;
        }
        qDebug() << device.deviceName << "identified as current device";
        impl_->currentDevice = device;
        emit sigDeviceGuid(device.deviceName, device.deviceGuid, device.runAsServiceAvailable);
    });
}

// Refreshes the stored device without a signal; an empty answer changes nothing.
void RestClient::sltGetDeviceConfiguration() {
    if (!impl_->deviceKnown()) {
        return;
    }
    impl_->get(impl_->deviceConfigurationPath(), [this](const HttpClient::Response& response) {
        const QJsonObject object = objectOf(response);
        if (!object.isEmpty()) {
            impl_->currentDevice.read(object);
        }
    });
}

void RestClient::sltResetDeviceConfiguration() {
    impl_->resetAttempts = 0;
    // The handler runs for an accepted write, so this signal stands for success.
    resetDeviceConfiguration([this](const HttpClient::Response&) { emit sigResetDeviceConfigurationFinished(); });
}

// One round of reading and writing. The read puts the current generation into the device, and
// resetConfigurationJson() builds the new document from it, so the write must wait for the read.
// If the read gives nothing, the round ends without a retry; retries follow refused writes.
void RestClient::resetDeviceConfiguration(ResponseHandler finished) {
    if (!impl_->deviceKnown()) {
        return;
    }
    const QString path = impl_->deviceConfigurationPath();
    impl_->get(path, [this, path, finished](const HttpClient::Response& response) {
        const QJsonObject object = objectOf(response);
        if (object.isEmpty()) {
            return;
        }
        Rest::Device& device = impl_->currentDevice;
        device.read(object);
        qDebug() << "resetting device" << device.deviceName << device.deviceId << device.generation;
        impl_->put(path, device.resetConfigurationJson().toUtf8(), [this, finished](const HttpClient::Response& written) {
            impl_->resetWriteFinished(written, finished);
        });
    });
}

void RestClient::sltCreateRestore(QString localPath, QString deviceName) {
    if (!impl_->deviceKnown()) {
        return;
    }
    // mkdir() makes a single level, so the parent folder must already exist. A folder that is
    // already there stays as it is.
    QDir().mkdir(localPath);
    const QString path = impl_->deviceConfigurationPath();
    impl_->get(path, [this, path, localPath, deviceName](const HttpClient::Response& response) {
        // The document is changed in place and written back, so fields this code does not touch
        // are kept.
        QJsonObject document = objectOf(response);
        if (document.isEmpty()) {
            return;
        }
        Rest::Device& device = impl_->currentDevice;
        // Has to come before the generation is written below, which is taken from the device.
        device.read(document);
        qDebug() << "attempt to create restore" << deviceName << localPath
                 << QStringLiteral("/My Computers/") + deviceName + QLatin1Char('/');
        // Made here rather than taken from the answer, so that restoreWriteFinished() can
        // recognise the new job among the others.
        const QString jobId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The device's other restore and sync jobs stay: the document written holds them all.
        QJsonArray jobs = document.value(QLatin1String("drss")).toArray();
        jobs.append(restoreJob(jobId, deviceName, localPath));
        // JSON numbers are doubles in Qt. The step through unsigned keeps the value from going out
        // negative: -1 is written as 4294967295.
        document.insert(QStringLiteral("generation"), static_cast<double>(static_cast<unsigned>(device.generation)));
        document.insert(QStringLiteral("gHostID"), static_cast<double>(device.deviceId));
        document.insert(QStringLiteral("nativeImplementation"), true);
        document.insert(QStringLiteral("strHostName"), device.deviceName);
        document.insert(QStringLiteral("drss"), jobs);
        const QByteArray text = QJsonDocument(document).toJson();
        qDebug().noquote() << text;
        impl_->put(path, text, [this, jobId](const HttpClient::Response& written) { impl_->restoreWriteFinished(written, jobId); });
    });
}

void RestClient::sltGetActiveRestores() {
    impl_->get(QStringLiteral("/rest/jobs"),
               [this](const HttpClient::Response& response) { sltGetActiveRestoresFinished(response); });
}

// Reports the first restore whose status is not in the inactive list. For R1 "finished", R2
// "scanning" and R3 "scanning", R2 is sent and R3 is passed over. Two empty strings mean there is
// no active restore, and a failed request gives the same result.
void RestClient::sltGetActiveRestoresFinished(HttpClient::Response response) {
    qDebug().noquote() << response;
    const QJsonArray jobs = arrayOf(response);
    bool reported = false;
    for (const QJsonValue& element : jobs) {
        const Rest::Job job(element.toObject());
        if (job.jobType != QLatin1String("restore")) {
            continue;
        }
        qDebug() << job.status;
        if (kInactiveRestoreStatuses.contains(job.status)) {
            qDebug() << "found inactive restore job:" << job.jobId;
        } else if (!reported) {
            reported = true;
            emit sigActiveRestores(job.jobId, job.strTargetPath);
        }
    }
    if (!reported) {
        emit sigActiveRestores(QString(), QString());
    }
}

// The engine is asked for its whole job list, so the id is carried along to pick out the one
// restore.
void RestClient::sltGetRestoreProgress(QString restoreId) {
    impl_->get(QStringLiteral("/rest/jobs"), [this, restoreId](const HttpClient::Response& response) {
        sltGetRestoreProgressFinished(restoreId, response);
    });
}

// Emits nothing when the restore is not in the list or has stopped, so a caller waiting for the
// end cannot rely on a signal for those cases.
void RestClient::sltGetRestoreProgressFinished(QString restoreId, HttpClient::Response response) {
    const QJsonArray jobs = arrayOf(response);
    if (jobs.isEmpty()) {
        qDebug() << "no jobs found";
    }
    for (const QJsonValue& element : jobs) {
        const QJsonObject object = element.toObject();
        if (object.value(QLatin1String("jobType")).toString() != QLatin1String("restore")) {
            qDebug() << "no restore jobs found";
            continue;
        }
        const Rest::Job job(object);
        if (job.jobId != restoreId) {
            qDebug() << "assumed job is not active:" << job.describe();
            continue;
        }
        qDebug() << "picked up active job:" << job.describe();
        const Rest::Job::ProgressReport report(job);
        // The status decides before the size does. A finished restore of zero bytes is thus
        // reported as finished and does not fall into the branch for a size still unknown.
        if (report.status == QLatin1String("scanning")) {
            qDebug() << "restore is scanning";
            emit sigRestoreScanning(report);
        } else if (report.status == QLatin1String("finished")) {
            qDebug() << "restore finished";
            emit sigRestoreFinished(report);
        } else if (report.status == QLatin1String("preparing")) {
            qDebug() << "restore is preparing";
            emit sigRestorePreparing(report);
        } else if (kStoppedRestoreStatuses.contains(report.status)) {
            qDebug() << "inactive restore status:" << report.status;
        } else if (report.totalSize == 0) {
            // Without a total size there is nothing to measure progress against, so the restore is
            // shown as scanning. Receivers of sigRestoreProgress can therefore count on a total
            // other than 0.
            qDebug() << "restore is starting" << kStoppedRestoreStatuses << report.status;
            emit sigRestoreScanning(report);
        } else {
            qDebug() << "restore is active" << kStoppedRestoreStatuses << report.status;
            emit sigRestoreProgress(report);
        }
    }
}

void RestClient::sltGetRestoreEvent() {
    // The answer is dropped, though a 401 is still handled in call().
    impl_->get(QStringLiteral("/backend/devices/events/restore"), {});
}

void RestClient::sltGetSyncShares() {
    impl_->get(QStringLiteral("/backend/shares"), [this](const HttpClient::Response& response) {
        qDebug() << "/backend/shares finished";
        qDebug().noquote() << response;
        const QJsonArray shares = arrayOf(response);
        // Emits nothing for an empty list, so a receiver is not told when the last share has gone.
        if (shares.isEmpty()) {
            return;
        }
        QList<Rest::Share> list;
        for (const QJsonValue& element : shares) {
            list.append(Rest::Share(element.toObject()));
        }
        emit sigSyncShares(list);
    });
}

void RestClient::sltGetUserpic(QString strUrl) {
    // Another host: the engine's session is not sent along. The body is image bytes, kept as bytes.
    HttpClient::Request request;
    request.url = strUrl;
    // Bytes that cannot be decoded give a null image, which is sent all the same; receivers should
    // check isNull().
    request.onBytes = [this](const QByteArray& bytes) { emit sigUserpic(QImage::fromData(bytes)); };
    // Goes straight to the queue and not through call(), so a 401 from that host does not mark the
    // engine's session as refused.
    impl_->requestQueue->enqueue(std::move(request));
}

// Qt needs these registrations to copy the types through queued connections. Calling it again does
// no harm, as a registered type keeps its id. A new type used as a signal argument belongs here
// too.
void registerRestClientTypes() {
    Rest::registerMetaTypes();
    qRegisterMetaType<Rest::Event>();
    qRegisterMetaType<QVector<Rest::Event>>();
    qRegisterMetaType<Rest::Job::ProgressReport>();
    qRegisterMetaType<Rest::Subscription>();
    qRegisterMetaType<QList<Rest::Share>>();
    qRegisterMetaType<UpgradeInfo>();
    qRegisterMetaType<BackupsSummary>();
    qRegisterMetaType<ResponseHandler>();
}

} // namespace qs::ui
