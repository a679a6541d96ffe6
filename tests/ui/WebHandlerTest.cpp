// The cloud-link transfer list and its transfer process: how a link is routed (its own access,
// stored credentials or the credentials dialog), the list model, the status texts the engine's
// progress lines give, and real transfers through the engine program of the build against the
// stand-in cloud service with moto as storage.
#include "tests/ui/UiTestSupport.h"
#include "ui/platform/Branding.h"
#include "ui/platform/PlatformHelpers.h"
#include "ui/platform/UiSettings.h"
#include "ui/engine/WebHandler.h"
#include "ui/engine/WebHandlerItem.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

using namespace qs::ui;

namespace {

// What a failed row says: a sentence, never the engine's own words.
const QString kRefusedKey =
    QStringLiteral("The download failed: the link is no longer valid. Open it again from the web page.");
const QString kRefusedSignIn =
    QStringLiteral("The download failed: the service did not accept the user name and password.");

QString readUrlFile(const QString& name) {
    return QString::fromUtf8(test::readFile(qEnvironmentVariable("QS_TEST_TMP") + QLatin1Char('/') + name)).trimmed();
}

// One tenant of the stand-in cloud service, spoken to over its control routes.
class CloudTenant {
public:
    CloudTenant() {
        network_.setProxy(QNetworkProxy::NoProxy);  // the services are on this machine
        const QString service = readUrlFile(QStringLiteral("fakecloud.url"));
        if (service.isEmpty()) {
            qFatal("The stand-in cloud service is not running (run the test through CTest)");
        }
        baseUrl = call(QStringLiteral("POST"), service + QStringLiteral("/_control/tenants"), {})
                      .value(QStringLiteral("baseUrl")).toString();
        s3Url = readUrlFile(QStringLiteral("s3.url"));
        control(QStringLiteral("storage/s3"), QJsonObject{{QStringLiteral("endpoint"), s3Url}});
    }

    QJsonObject control(const QString& route, const QJsonObject& body) {
        return call(QStringLiteral("POST"), baseUrl + QStringLiteral("/_control/") + route, body);
    }

    // The id of the account's object of that name; 0 when there is none.
    qint64 objectId(const QString& user, const QString& name) {
        const QJsonObject state = call(QStringLiteral("GET"), baseUrl + QStringLiteral("/_control/state"), {});
        for (const QJsonValue account : state.value(QStringLiteral("accounts")).toArray()) {
            if (account[QStringLiteral("userName")].toString() != user) {
                continue;
            }
            for (const QJsonValue object : account[QStringLiteral("objects")].toArray()) {
                if (object[QStringLiteral("name")].toString() == name) {
                    return object[QStringLiteral("objectId")].toVariant().toLongLong();
                }
            }
        }
        return 0;
    }

    QString baseUrl;
    QString s3Url;

private:
    QJsonObject call(const QString& method, const QString& url, const QJsonObject& body) {
        QNetworkRequest request{QUrl(url)};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply = method == QLatin1String("GET")
                                   ? network_.get(request)
                                   : network_.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray answer = reply->readAll();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        if (status < 200 || status > 299) {
            qFatal("The stand-in service refused %s %s: %d %s", qPrintable(method), qPrintable(url), status,
                   answer.constData());
        }
        return QJsonDocument::fromJson(answer).object();
    }

    QNetworkAccessManager network_;
};

QString objectUuid(qint64 id) {
    const QString hex = QStringLiteral("%1").arg(static_cast<quint64>(id), 16, 16, QLatin1Char('0'));
    return QStringLiteral("00000000-0000-0000-") + hex.left(4) + QLatin1Char('-') + hex.mid(4);
}

QString link(qint64 id, const QString& rest) {
    return QStringLiteral("cloudfs://transfer?objid=") + objectUuid(id) + QLatin1Char('&') + rest;
}

QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

} // namespace

class WebHandlerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        folder_ = test::freshFolder(QStringLiteral("WebHandler"));
        test::isolateUserFolders(folder_);
        QDir().mkpath(folder_ + QStringLiteral("/home"));
        qputenv("TMP", QFile::encodeName(folder_ + QStringLiteral("/tmp")));
        QDir().mkpath(folder_ + QStringLiteral("/tmp"));
        loadBranding();
        handler_ = WebHandler::instance();
        handler_->setQuitQuestion([this] { return quitAnswer_; });
    }

    // Which dialog a link leads to, and with which credentials.
    void linkRouting_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("storedUser");
        QTest::addColumn<QString>("expected");  // "folder", "file" or "credentials"
        QTest::addColumn<QString>("password");
        const QString access = QStringLiteral("expires=20990101000000&accesskey=abc");
        QTest::newRow("own access, download") << link(5, access + QStringLiteral("&objecttype=200")) << "" << "folder" << "";
        QTest::newRow("own access, upload") << link(5, access + QStringLiteral("&direction=1")) << "" << "file" << "";
        QTest::newRow("personal key asks")
            << link(5, access + QStringLiteral("&objectType=300&username=u")) << "" << "credentials" << "";
        QTest::newRow("stored user skips the dialog")
            << link(5, QStringLiteral("username=u&Direction=1")) << "u" << "file" << "secret";
        QTest::newRow("another user asks") << link(5, QStringLiteral("username=v")) << "u" << "credentials" << "";
        QTest::newRow("no access, no user asks") << link(5, QStringLiteral("direction=0")) << "" << "credentials" << "";
        QTest::newRow("other direction is a download")
            << link(5, access + QStringLiteral("&direction=7")) << "" << "folder" << "";
    }
    void linkRouting() {
        QFETCH(QString, link);
        QFETCH(QString, storedUser);
        QFETCH(QString, expected);
        QFETCH(QString, password);
        if (storedUser.isEmpty()) {
            removeUserName();
            removeUserPassword();
        } else {
            setUserName(storedUser);
            storeUserPassword(QStringLiteral("secret"));
        }
        QSignalSpy folder(handler_, &WebHandler::chooseDownloadFolder);
        QSignalSpy file(handler_, &WebHandler::chooseUploadItem);
        QSignalSpy credentials(handler_, &WebHandler::requestCredentials);
        QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        handler_->processCloudfsLink(link);
        QCOMPARE(folder.count() + file.count() + credentials.count(), 1);
        QSignalSpy& chosen = expected == QLatin1String("folder") ? folder : expected == QLatin1String("file") ? file : credentials;
        QCOMPARE(chosen.count(), 1);
        if (expected != QLatin1String("credentials")) {
            QCOMPARE(chosen.at(0).at(1).toString(), password);
            QCOMPARE(chosen.at(0).at(3).toString(), link);
        }
        const QString download = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        const int startPathAt = expected == QLatin1String("credentials") ? 1 : 2;
        // The dialogs open in the downloads folder itself (the window makes it a file URL).
        QCOMPARE(chosen.at(0).at(startPathAt).toString(), download);
    }

    // The credentials dialog's answer goes on to the dialog of the link's direction.
    void credentialsGoOnToTheDialog() {
        QSignalSpy file(handler_, &WebHandler::chooseUploadItem);
        handler_->credentialsAcquired(QStringLiteral("v"), QStringLiteral("pw"), QStringLiteral("file:///x"),
                                      QStringLiteral("l"), QStringLiteral("1"));
        QCOMPARE(file.count(), 1);
        QCOMPARE(file.at(0), (QVariantList{"v", "pw", "file:///x", "l"}));
    }

    void statusTexts() {
        QCOMPARE(WebHandlerItem::formatDuration(QStringLiteral("3725")), QStringLiteral("1h 2m 5s"));
        QCOMPARE(WebHandlerItem::formatDuration(QStringLiteral("3600")), QStringLiteral("1h 0m 0s"));
        QCOMPARE(WebHandlerItem::formatDuration(QStringLiteral("125")), QStringLiteral("2m 5s"));
        QCOMPARE(WebHandlerItem::formatDuration(QStringLiteral("59")), QStringLiteral("59s"));
        QCOMPARE(WebHandlerItem::formatDuration(QStringLiteral("soon")), QString());

        writeSetting(QStringLiteral("qsLanguage"), QStringLiteral("en_US"));
        const QString text =
            WebHandlerItem::detailsText(json("{\"details\":\"50% 1536B/3072B 3725s\",\"size\":3072}"));
        const QLocale english(QStringLiteral("en_US"));
        QCOMPARE(text, QStringLiteral("50% ") + english.formattedDataSize(1536, 2, QLocale::DataSizeTraditionalFormat) +
                           QLatin1Char('/') + english.formattedDataSize(3072, 2, QLocale::DataSizeTraditionalFormat) +
                           QStringLiteral(" - 1h 2m 5s"));
        QCOMPARE(text, QStringLiteral("50% 1.50 kB/3.00 kB - 1h 2m 5s"));
        QCOMPARE(WebHandlerItem::detailsText(json("{\"details\":\"\",\"size\":3}")), QString());
        QCOMPARE(WebHandlerItem::detailsText(json("{\"details\":\"odd\",\"size\":3}")), QStringLiteral("odd"));
    }

    // The engine reads the line like a command line: quotes group, a backslash escapes.
    void credentialsLineEscapes() {
        QCOMPARE(WebHandlerItem::credentialsLine(QStringLiteral("u"), QStringLiteral("p\"w\\d")),
                 QByteArray("\"Username=u\" \"Password=p\\\"w\\\\d\" " "\n"));
        QCOMPARE(WebHandlerItem::credentialsLine(QStringLiteral("a b"), QStringLiteral("\\\"")),
                 QByteArray("\"Username=a b\" \"Password=\\\\\\\"\" " "\n"));
    }

    // The progress objects of the engine and what the row shows of them, fed as the child's
    // lines would be; a child that never started leaves the item free of a running process.
    void progressObjects() {
        WebHandlerItem item(link(5, QStringLiteral("direction=0&objectname=n&objectType=200")));
        item.initialize();
        QCOMPARE(item.progressText(), QStringLiteral("Initializing"));
        QVERIFY(item.active());
        QVERIFY(!item.isFolder());
        QCOMPARE(item.name(), QStringLiteral("n"));
        QSignalSpy state(&item, &WebHandlerItem::stateChanged);
        struct Row {
            const char* line;
            double progress;
            const char* text;
            int stateSignals;
        } rows[] = {
            {"{\"state\":\"downloading\",\"progress\":40,\"details\":\"\",\"size\":10}", 0.4, "Downloading", 0},
            {"{\"state\":\"Downloading\",\"progress\":60}", 0.6, "Downloading", 0},
            {"{\"state\":\"downloadPreparation\"}", 0.0, "Downloading", 0},
            {"{\"state\":\"downloaded\",\"progress\":3}", 1.0, "Finished", 1},
            {"{\"result\":\"SUCCESS\"}", 1.0, "Finished", 1},
        };
        for (const Row& row : rows) {
            state.clear();
            emit item.progressChanged(json(row.line));
            QCOMPARE(item.progress(), row.progress);
            QCOMPARE(item.progressText(), QString::fromUtf8(row.text));
            QCOMPARE(state.count(), row.stateSignals);
        }
        item.cancel();
        QCOMPARE(item.progressText(), QStringLiteral("Canceled"));
        QVERIFY(!item.active());
    }

    // The first error is the one shown: the engine's later complaints follow from it, and what
    // it reports after it (progress, even a success) makes the row look neither running nor
    // finished. The row reads as failed in the list, also once its child is ended.
    void theFirstErrorStaysAndTheRowLooksFailed() {
        WebHandlerItem item(link(5, QStringLiteral("direction=0&objectname=n&objectType=200")));
        item.initialize();
        QVERIFY(!item.failed());
        emit item.progressChanged(json("{\"state\":\"downloading\",\"progress\":10}"));
        QVERIFY(!item.failed());
        QSignalSpy state(&item, &WebHandlerItem::stateChanged);
        emit item.progressChanged(json("{\"result\":\"error\",\"errorMessage\":\"Download failed. Access key refused\"}"));
        QCOMPARE(state.count(), 1);
        for (const char* later : {"{\"result\":\"error\",\"errorMessage\":\"Object 1018 not found\"}",
                                  "{\"state\":\"downloading\",\"progress\":50,\"details\":\"50% 5B/10B 3s\",\"size\":10}",
                                  "{\"state\":\"downloaded\",\"progress\":100}", "{\"result\":\"success\"}"}) {
            emit item.progressChanged(json(later));
            QCOMPARE(item.progressText(), kRefusedKey);
            QCOMPARE(item.errorMessage(), kRefusedKey);
            QVERIFY2(item.failed(), later);
        }
        QCOMPARE(item.progress(), 0.1);
        item.cancel();
        QVERIFY(!item.active());
        QVERIFY(item.failed());
        QCOMPARE(item.progressText(), kRefusedKey);
    }

    // The folder icon shows a folder: the downloaded-into folder itself, the folder of an
    // uploaded file.
    void theFolderIconOpensAFolder() {
        WebHandlerItem upload(link(5, QStringLiteral("direction=1&objectname=x&objectType=200")));
        test::writeFile(folder_ + QStringLiteral("/sent.txt"), "x");
        upload.setLocalPath(folder_ + QStringLiteral("/sent.txt"));
        QCOMPARE(upload.locationFolder(), folder_);
        WebHandlerItem download(link(5, QStringLiteral("direction=0&objectname=x")));
        download.setLocalPath(folder_);
        QCOMPARE(download.locationFolder(), folder_);
    }

    // An upload shows the local file's name; a missing object type means a folder.
    void namesAndKinds() {
        WebHandlerItem upload(link(5, QStringLiteral("direction=1&objectname=cloud-name&objectType=250")));
        upload.setLocalPath(folder_ + QStringLiteral("/local.txt"));
        upload.initialize();
        QCOMPARE(upload.name(), QStringLiteral("local.txt"));
        QVERIFY(!upload.isFolder());
        QVERIFY(WebHandlerItem(link(5, QStringLiteral("direction=0"))).isFolder());
        QVERIFY(WebHandlerItem(link(5, QStringLiteral("objectType=400"))).isFolder());
        QVERIFY(WebHandlerItem(link(5, QStringLiteral("objecttype=200"))).isFolder());  // letter case counts
    }

    // A path that names nothing drops the transfer and, with nothing shown, asks for a shutdown.
    void missingPathIsDropped() {
        QSignalSpy shutdown(handler_, &WebHandler::shutdownRequest);
        QSignalSpy raised(handler_, &WebHandler::raiseWindow);
        const int rows = handler_->rowCount();
        handler_->downloadDialogAccepted({}, {}, QStringLiteral("file://") + folder_ + QStringLiteral("/nowhere"),
                                         link(5, QStringLiteral("direction=0")));
        QCOMPARE(rows, 0);
        QCOMPARE(handler_->rowCount(), 0);
        QCOMPARE(raised.count(), 0);
        QCOMPARE(shutdown.count(), 1);
        QCOMPARE(handler_->lastFolder(), QStringLiteral("file://") + folder_ + QStringLiteral("/nowhere"));
    }

    // An engine that can't be started shows as failed, not as "Initializing" for ever.
    void engineThatDoesNotStart() {
        setBrandingNames(QStringLiteral("NoSuchProgram"), branding().manufacturerName);
        const QString appname = QStringLiteral("Quillstone");
        QSignalSpy raised(handler_, &WebHandler::raiseWindow);
        handler_->downloadDialogAccepted(QStringLiteral("u"), QStringLiteral("p"), folder_,
                                         link(5, QStringLiteral("direction=0&objectname=x")));
        setBrandingNames(appname, branding().manufacturerName);
        QCOMPARE(raised.count(), 1);
        WebHandlerItem* item = handler_->item(0);
        QVERIFY(item);
        QTRY_VERIFY(!item->active());
        QCOMPARE(item->progressText(), QStringLiteral("The transfer failed because the engine program could not be started."));
        QCOMPARE(handler_->data(handler_->index(0), WebHandler::ProgressTextRole).toString(), item->progressText());
        QCOMPARE(handler_->data(handler_->index(0), WebHandler::IsActiveRole).toBool(), false);
        QCOMPARE(handler_->data(handler_->index(0), WebHandler::ObjectNameRole).toString(), QStringLiteral("x"));
        QCOMPARE(handler_->data(handler_->index(0), WebHandler::DirectionRole).toString(), QStringLiteral("0"));
        QCOMPARE(handler_->data(handler_->index(9), WebHandler::VisibleRole), QVariant());
        QCOMPARE(handler_->data(handler_->index(0), Qt::DisplayRole), QVariant());
        QCOMPARE(handler_->roleNames().value(WebHandler::VisibleRole), QByteArray("whVisible"));
        QCOMPARE(handler_->roleNames().size(), 7);
        QCOMPARE(handler_->data(handler_->index(0), WebHandler::FailedRole).toBool(), true);
        QCOMPARE(handler_->lastFolder(), folder_);
    }

    // The folder icon of an ended row, on a desktop (stand-ins on PATH) that names no file manager
    // and then on one that opens the folder: the click returns at once, the window says what did not
    // open, and the next click that opens takes the sentence away.
    void theFolderIconSaysWhenNothingOpens() {
        QVERIFY(handler_->item(0) && !handler_->item(0)->active());
        const QString bin = folder_ + QStringLiteral("/desktop");
        QDir().mkpath(bin);
        const auto install = [&bin](const QString& name, const QByteArray& script) {
            test::writeFile(bin + QLatin1Char('/') + name, script);
            QFile::setPermissions(bin + QLatin1Char('/') + name, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        };
        install(QStringLiteral("xdg-mime"), "#!/bin/sh\nexit 0\n");
        install(QStringLiteral("xdg-open"), "#!/bin/sh\necho \"$@\" > \"$0.args\"\n");
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin));
        QSignalSpy notice(handler_, &WebHandler::noticeChanged);
        handler_->openButtonClicked(0);
        QCOMPARE(notice.count(), 0);
        QVERIFY(notice.wait(kDesktopQueryMs + 30000));
        QCOMPARE(handler_->notice(), QStringLiteral("No file manager answered, so the folder %1 was not opened.").arg(folder_));
        QVERIFY(!QFile::exists(bin + QStringLiteral("/xdg-open.args")));

        install(QStringLiteral("xdg-mime"), "#!/bin/sh\necho files.desktop\n");
        handler_->openButtonClicked(0);
        QCOMPARE(handler_->notice(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(bin + QStringLiteral("/xdg-open.args")), kDesktopQueryMs + 30000);
        qputenv("PATH", path);
        QCOMPARE(test::readFile(bin + QStringLiteral("/xdg-open.args")), QByteArray(QUrl::fromLocalFile(folder_).toEncoded() + '\n'));
    }

    // Up with credentials on standard input (a password with a quote and a backslash), back down
    // with a link that carries no type, a wrong password, and a cancel.
    void transferAgainstService() {
        CloudTenant cloud;
        const QString password = QStringLiteral("p\"w\\d");
        const QJsonObject seeded = cloud.control(
            QStringLiteral("seed"),
            QJsonObject{{QStringLiteral("accounts"),
                         QJsonArray{QJsonObject{{QStringLiteral("userName"), QStringLiteral("u")},
                                                {QStringLiteral("password"), password},
                                                {QStringLiteral("objects"),
                                                 QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Shared")},
                                                                        {QStringLiteral("ref"), QStringLiteral("shared")}}}}}}}});
        const qint64 shared = seeded[QStringLiteral("accounts")][QStringLiteral("u")][QStringLiteral("refs")]
                                    [QStringLiteral("shared")].toVariant().toLongLong();
        QVERIFY(shared > 0);
        writeSetting(QStringLiteral("qsCoreParams"),
                     QStringLiteral("ServiceBaseUrl=") + cloud.baseUrl + QStringLiteral(" \"AppRoot=") + folder_ +
                         QStringLiteral("/engine\" S3Endpoint=") + cloud.s3Url + QStringLiteral(" UploadConnectionTestUrl=") +
                         cloud.s3Url);
        setUserName(QStringLiteral("u"));
        storeUserPassword(password);

        // The window's dialogs answer at once with these choices.
        QString uploadChoice;
        QString downloadChoice;
        const auto upload = connect(handler_, &WebHandler::chooseUploadItem, this,
                                    [&](QString user, QString pw, QString, QString l) {
                                        handler_->uploadDialogAccepted(user, pw, QUrl::fromLocalFile(uploadChoice).toString(), l);
                                    });
        const auto download = connect(handler_, &WebHandler::chooseDownloadFolder, this,
                                      [&](QString user, QString pw, QString, QString l) {
                                          handler_->downloadDialogAccepted(user, pw, QUrl::fromLocalFile(downloadChoice).toString(), l);
                                      });

        QByteArray content;
        for (int i = 0; i < 300000; ++i) {
            content.append(static_cast<char>((static_cast<qint64>(i) * 7919) % 251));
        }
        uploadChoice = folder_ + QStringLiteral("/pick/report.bin");
        test::writeFile(uploadChoice, content);
        QStringList upTexts;
        runTransfer(link(shared, QStringLiteral("direction=1&username=u&objectname=Shared")), upTexts);
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY2(upTexts.contains(QStringLiteral("Uploading")), qPrintable(upTexts.join(QLatin1Char('|'))));
        QCOMPARE(upTexts.last(), QStringLiteral("Finished"));
        QCOMPARE(handler_->item(0)->name(), QStringLiteral("report.bin"));
        QCOMPARE(handler_->lastFolder(), folder_ + QStringLiteral("/pick"));
        const qint64 uploaded = cloud.objectId(QStringLiteral("u"), QStringLiteral("report.bin"));
        QVERIFY(uploaded > 0);

        // No object type: the object's name, made safe, is appended to the chosen folder.
        downloadChoice = folder_ + QStringLiteral("/into");
        QDir().mkpath(downloadChoice);
        QStringList downTexts;
        runTransfer(link(uploaded, QStringLiteral("direction=0&username=u&objectname=..%2Fcopy.bin")), downTexts);
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY2(downTexts.contains(QStringLiteral("Downloading")), qPrintable(downTexts.join(QLatin1Char('|'))));
        QCOMPARE(downTexts.last(), QStringLiteral("Finished"));
        QCOMPARE(test::readFile(downloadChoice + QStringLiteral("/.._copy.bin")), content);
        QVERIFY(!QFileInfo::exists(folder_ + QStringLiteral("/copy.bin")));

        // A file object goes into the chosen folder under its cloud name.
        QStringList fileTexts;
        runTransfer(link(uploaded, QStringLiteral("direction=0&username=u&objectname=report.bin&objectType=200")),
                    fileTexts);
        if (QTest::currentTestFailed()) {
            return;
        }
        QCOMPARE(fileTexts.last(), QStringLiteral("Finished"));
        QCOMPARE(test::readFile(downloadChoice + QStringLiteral("/report.bin")), content);

        // A link that names nothing: the object keeps its cloud name in the chosen folder, and the
        // row, nameless only until the engine told the name, shows it.
        downloadChoice = folder_ + QStringLiteral("/nameless");
        QDir().mkpath(downloadChoice);
        QStringList namelessTexts;
        runTransfer(link(uploaded, QStringLiteral("direction=0&username=u")), namelessTexts);
        if (QTest::currentTestFailed()) {
            return;
        }
        QCOMPARE(namelessTexts.last(), QStringLiteral("Finished"));
        QCOMPARE(QDir(downloadChoice).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList{QStringLiteral("report.bin")});
        QCOMPARE(test::readFile(downloadChoice + QStringLiteral("/report.bin")), content);
        QCOMPARE(handler_->data(handler_->index(0), WebHandler::ObjectNameRole).toString(), QStringLiteral("report.bin"));
        downloadChoice = folder_ + QStringLiteral("/into");

        // A wrong password: the engine's error object, also after the child ended.
        storeUserPassword(QStringLiteral("wrong"));
        QStringList wrongTexts;
        runTransfer(link(uploaded, QStringLiteral("direction=0&username=u&objectType=200")), wrongTexts);
        if (QTest::currentTestFailed()) {
            return;
        }
        QCOMPARE(wrongTexts.last(), kRefusedSignIn);
        // The failed row reads as failed and can be tried again: a new row, the failed one hidden.
        WebHandlerItem* wrong = handler_->item(0);
        QVERIFY(wrong->failed());
        QCOMPARE(handler_->data(handler_->index(0), WebHandler::FailedRole).toBool(), true);
        const int before = handler_->rowCount();
        handler_->retryClicked(0);
        QCOMPARE(handler_->rowCount(), before + 1);
        QVERIFY(!wrong->visible());
        WebHandlerItem* again = handler_->item(0);
        QVERIFY(again != wrong);
        QCOMPARE(again->link(), wrong->link());
        QTRY_VERIFY_WITH_TIMEOUT(!again->active(), 120000);
        QCOMPARE(again->progressText(), kRefusedSignIn);
        QVERIFY(again->failed());
        // A finished row is no failure and is not tried again.
        handler_->retryClicked(2);
        QCOMPARE(handler_->rowCount(), before + 1);

        // Canceled while the child runs: killed, and "Canceled" stays.
        storeUserPassword(password);
        handler_->processCloudfsLink(link(uploaded, QStringLiteral("direction=0&username=u&objectType=200")));
        WebHandlerItem* running = handler_->item(0);
        QVERIFY(running->active());
        QVERIFY(running->processId() > 0);
        // Closing the window while it runs asks first; No keeps everything as it was.
        QSignalSpy hidden(handler_, &WebHandler::hideWindow);
        QSignalSpy shutdown(handler_, &WebHandler::shutdownRequest);
        quitAnswer_ = false;
        handler_->shutdownWebHandler();
        quitAnswer_ = true;
        QCOMPARE(hidden.count(), 0);
        QCOMPARE(shutdown.count(), 0);
        QVERIFY(running->active());
        handler_->openButtonClicked(0);
        QCOMPARE(running->progressText(), QStringLiteral("Canceled"));
        QVERIFY(!running->active());
        QTRY_COMPARE(running->processId(), qint64(0));
        QCOMPARE(running->progressText(), QStringLiteral("Canceled"));

        disconnect(upload);
        disconnect(download);
    }

    // A link whose access key the engine can't decipher (cut short on its way, say): the row says
    // what is wrong with the link instead of asking to try the same link again.
    void anUnreadableAccessKeyIsNamed() {
        CloudTenant cloud;
        cloud.control(QStringLiteral("seed"),
                      QJsonObject{{QStringLiteral("accounts"),
                                   QJsonArray{QJsonObject{{QStringLiteral("userName"), QStringLiteral("r")},
                                                          {QStringLiteral("password"), QStringLiteral("pw")}}}}});
        writeSetting(QStringLiteral("qsCoreParams"), QStringLiteral("ServiceBaseUrl=") + cloud.baseUrl +
                                                         QStringLiteral(" \"AppRoot=") + folder_ +
                                                         QStringLiteral("/engine-r\" S3Endpoint=") + cloud.s3Url);
        setUserName(QStringLiteral("r"));
        storeUserPassword(QStringLiteral("pw"));
        const QString into = folder_ + QStringLiteral("/into-r");
        QDir().mkpath(into);
        const auto download = connect(handler_, &WebHandler::chooseDownloadFolder, this,
                                      [&](QString user, QString pw, QString, QString l) {
                                          handler_->downloadDialogAccepted(user, pw, QUrl::fromLocalFile(into).toString(), l);
                                      });
        QStringList texts;
        runTransfer(link(4243, QStringLiteral("direction=0&username=r&objectType=200&expires=20990101000000&accesskey=SeCrEtAcCeSsKeY")),
                    texts);
        disconnect(download);
        QVERIFY(!texts.isEmpty());
        QCOMPARE(texts.last(), QStringLiteral("The download failed: the link's access key can't be read. Open the link again from the web page."));
        QVERIFY(handler_->item(0)->failed());
    }

    // The link, access key included, reaches the engine on its standard input: the engine's
    // command line, which every local user reads (ps, /proc), holds no part of it.
    void theLinkStaysOffTheEngineCommandLine() {
        CloudTenant cloud;
        cloud.control(QStringLiteral("seed"),
                      QJsonObject{{QStringLiteral("accounts"),
                                   QJsonArray{QJsonObject{{QStringLiteral("userName"), QStringLiteral("k")},
                                                          {QStringLiteral("password"), QStringLiteral("pw")}}}}});
        writeSetting(QStringLiteral("qsCoreParams"), QStringLiteral("ServiceBaseUrl=") + cloud.baseUrl +
                                                         QStringLiteral(" \"AppRoot=") + folder_ +
                                                         QStringLiteral("/engine-k\" S3Endpoint=") + cloud.s3Url);
        setUserName(QStringLiteral("k"));
        storeUserPassword(QStringLiteral("pw"));
        // Every request of the engine waits at the gate: the engine stays there to be looked at.
        cloud.control(QStringLiteral("faults"), QJsonObject{{QStringLiteral("path"), QStringLiteral("/")},
                                                            {QStringLiteral("hold"), QStringLiteral("look")},
                                                            {QStringLiteral("times"), QJsonValue::Null}});
        const QString into = folder_ + QStringLiteral("/into-k");
        QDir().mkpath(into);
        const auto download = connect(handler_, &WebHandler::chooseDownloadFolder, this,
                                      [&](QString user, QString pw, QString, QString l) {
                                          handler_->downloadDialogAccepted(user, pw, QUrl::fromLocalFile(into).toString(), l);
                                      });
        const QString key = QStringLiteral("SeCrEtAcCeSsKeY");
        handler_->processCloudfsLink(link(4242, QStringLiteral("direction=0&username=k&objectType=200&accesskey=") + key));
        disconnect(download);
        WebHandlerItem* item = handler_->item(0);
        const qint64 pid = item->processId();
        QVERIFY(pid > 0);
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        QVERIFY(commandLine.open(QIODevice::ReadOnly));
        const QByteArray seen = commandLine.readAll();
        QProcess ps;
        ps.start(QStringLiteral("ps"), {QStringLiteral("-o"), QStringLiteral("args="), QStringLiteral("-p"), QString::number(pid)});
        QVERIFY(ps.waitForFinished(30000));
        const QByteArray listed = ps.readAllStandardOutput();
        handler_->openButtonClicked(0);
        cloud.control(QStringLiteral("gates/look"), {});
        QTRY_COMPARE_WITH_TIMEOUT(item->processId(), qint64(0), 60000);
        for (const QByteArray& shown : {seen, listed}) {
            // Read while the engine ran, not from what is left of it.
            QVERIFY2(shown.contains("cloudfs"), shown.constData());
            QVERIFY2(!shown.contains(key.toUtf8()), shown.constData());
            QVERIFY2(!shown.contains("cloudfs://"), shown.constData());
        }
    }

    // Clearing hides the ended rows; with nothing shown the window hides and a shutdown is asked.
    // A shutdown with running transfers asks first, and No keeps everything.
    void clearAndShutdown() {
        QVERIFY(handler_->rowCount() > 0);
        QSignalSpy hide(handler_, &WebHandler::hideWindow);
        QSignalSpy shutdown(handler_, &WebHandler::shutdownRequest);
        handler_->clearInactiveTransfers();
        QCOMPARE(handler_->visibleTransferCount(), 0);
        QCOMPARE(hide.count(), 1);
        QCOMPARE(shutdown.count(), 1);
        QCOMPARE(handler_->data(handler_->index(0), WebHandler::VisibleRole).toBool(), false);
    }

private:
    // Takes a link through the list as the window would and waits for its child to end; the
    // status texts shown on the way (repeats dropped, details cut off) go to texts.
    void runTransfer(const QString& cloudLink, QStringList& texts) {
        texts.clear();
        const int rows = handler_->rowCount();
        const auto record = [&] {
            const QString shown = handler_->item(0)->progressText();
            const QString word = shown.section(QLatin1Char(' '), 0, 0);
            const bool running = word == QLatin1String("Uploading") || word == QLatin1String("Downloading");
            const QString text = running ? word : shown;
            if (texts.isEmpty() || texts.last() != text) {
                texts << text;
            }
        };
        const auto watch = connect(handler_, &QAbstractItemModel::dataChanged, this, record);
        handler_->processCloudfsLink(cloudLink);
        QCOMPARE(handler_->rowCount(), rows + 1);
        WebHandlerItem* item = handler_->item(0);
        QTRY_VERIFY_WITH_TIMEOUT(!item->active(), 120000);
        record();
        disconnect(watch);
    }

    QString folder_;
    WebHandler* handler_ = nullptr;
    bool quitAnswer_ = true;
};

QTEST_MAIN(WebHandlerTest)
#include "WebHandlerTest.moc"
