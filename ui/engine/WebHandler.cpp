/*
 * Carries a cloud link from its arrival to a running transfer and keeps the list model in step
 * with it. processCloudfsLink picks a start folder, then either asks for a local path at once or
 * goes through the credentials step; the answer returns through a dialog slot, which calls
 * startTransfer. A pending link is not stored between these steps: user name, password, link and
 * path travel in the signals and have to be handed back to the slots. Changes in an item end in
 * refreshAll, and running out of visible rows ends in shutdownWebHandler.
 */
#include "ui/engine/WebHandler.h"

#include "ui/engine/CloudLink.h"
#include "ui/platform/UiSettings.h"
#include "ui/engine/WebHandlerItem.h"

#include <QDebug>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>

namespace qs::ui {

namespace {

QString localPathOf(const QString& path) {
    return path.startsWith(QLatin1String("file:/")) ? QUrl(path).toLocalFile() : path;
}

bool askToQuitWhileRunning() {
    QMessageBox box(QMessageBox::Question, WebHandler::tr("Quit?"),
                    WebHandler::tr("Some transfers are still in progress.\nAre you sure you want to quit?"),
                    QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::NoButton);
    // exec() runs its own event loop, so transfers go on and may end while the question is open.
    const int answer = box.exec();
    qDebug() << "Quit question answered" << answer;
    return answer == QMessageBox::Yes;
}

} // namespace

WebHandler* WebHandler::instance() {
    static WebHandler* const handler = new WebHandler;
    return handler;
}

WebHandler::WebHandler() : quitQuestion_(askToQuitWhileRunning) {}

// The question must be callable: shutdownWebHandler calls it without testing for an empty
// function.
void WebHandler::setQuitQuestion(QuitQuestion question) {
    quitQuestion_ = std::move(question);
}

void WebHandler::processCloudfsLink(const QString& link) {
    qInfo() << "Got cloudfs link " << loggableLink(link);
    // A link without a direction counts as a download here.
    const QString direction = cloudLinkParametersLowerCase(link).value(QStringLiteral("direction"), QStringLiteral("0"));
    // downloadDialogAccepted stores the folder as it received it, possibly as a URL, so it is
    // converted before use as a start path.
    lastFolder_ = localPathOf(lastFolder_);
    const QString folder = lastFolder_.isEmpty()
                               ? QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)
                               : lastFolder_;
    // A plain path: the window's dialogs open there (or at its nearest existing parent).
    const QString startPath = folder;
    // True means the next signal has already been sent; going on would ask for the local path a
    // second time.
    if (requestCredentialsIfNeeded(startPath, link, direction)) {
        return;
    }
    if (direction == WebHandlerItem::uploadDirection) {
        emit chooseUploadItem({}, {}, startPath, link);
    } else {
        emit chooseDownloadFolder({}, {}, startPath, link);
    }
}

// Returns false only for a link that brings both "expires" and "accesskey" and whose object type
// is not 300. With both present but objecttype=300, the account's credentials are still needed. In
// that case it either goes on with the stored password or asks the window, and returns true both
// ways.
bool WebHandler::requestCredentialsIfNeeded(const QString& startPath, const QString& link, const QString& direction) {
    const QMap<QString, QString> parameters = cloudLinkParametersLowerCase(link);
    // Names only: the values hold the access key and the share token.
    qDebug() << "link parameters" << parameters.keys();
    const QString expires = parameters.value(QStringLiteral("expires"));
    const QString accessKey = parameters.value(QStringLiteral("accesskey"));
    const QString linkUser = parameters.value(QStringLiteral("username"));
    const bool personalKey = parameters.value(QStringLiteral("objecttype")) == QLatin1String("300");
    if (personalKey) {
        qDebug() << "Transfer requires personal key";
    }
    if (!expires.isEmpty() && !accessKey.isEmpty() && !personalKey) {
        return false;
    }
    if (expires.isEmpty() || accessKey.isEmpty()) {
        qDebug() << "Link acquired after autologin";
    }
    const QString storedPassword = userPassword();
    // The stored password belongs to the stored user name, so it is used only when the link names
    // exactly that user.
    if (linkUser == userName() && !storedPassword.isEmpty()) {
        credentialsAcquired(linkUser, storedPassword, startPath, link, direction);
    } else {
        emit requestCredentials(linkUser, startPath, link, direction);
    }
    return true;
}

void WebHandler::credentialsAcquired(QString username, QString password, QString startPath, QString link,
                                     QString direction) {
    if (direction == WebHandlerItem::uploadDirection) {
        emit chooseUploadItem(username, password, startPath, link);
    } else {
        emit chooseDownloadFolder(username, password, startPath, link);
    }
}

void WebHandler::downloadDialogAccepted(QString username, QString password, QString folder, QString link) {
    if (!folder.isEmpty()) {
        lastFolder_ = folder;
    }
    startTransfer(username, password, folder, link);
}

void WebHandler::uploadDialogAccepted(QString username, QString password, QString folder, QString link) {
    const QFileInfo file(localPathOf(folder));
    // For "/home/a/b.txt" the next dialog starts in "/home/a"; uploading a folder leaves the
    // remembered one as it was.
    if (file.isFile()) {
        lastFolder_ = file.absolutePath();
    }
    startTransfer(username, password, folder, link);
}

void WebHandler::startTransfer(QString username, QString password, QString path, QString link) {
    auto* item = new WebHandlerItem(link);
    path = localPathOf(path);
    // An empty or vanished path gets no row. With no other row visible, the program may then shut
    // down, just as after a rejected dialog.
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        delete item;
        shutdownIfNoVisibleTransfers();
        return;
    }
    connect(item, &WebHandlerItem::stateChanged, this, [this] {
        qDebug() << "wh state changed";
        refreshAll();
    });
    connect(item, &WebHandlerItem::progressChanged, this, &WebHandler::refreshAll);
    connect(item, &WebHandlerItem::locationNotOpened, this, [this](const QString& folder) {
        setNotice(tr("No file manager answered, so the folder %1 was not opened.").arg(folder));
    });
    // The order matters: initialize() takes an upload's name from the local path, and the start
    // reads the path and credentials set here.
    item->setLocalPath(path);
    item->setUsername(username);
    item->setPassword(password);
    item->initialize();
    item->startTransferProcess(link, path);
    // The row is inserted after the start, so a start that fails at once is listed already failed.
    // Signals sent before this point refresh only the older rows.
    beginInsertRows(QModelIndex(), 0, 0);
    items_.prepend(item);
    endInsertRows();
    refreshAll();
    emit raiseWindow();
}

void WebHandler::openButtonClicked(int index) {
    qDebug() << "Open " << index;
    WebHandlerItem* const row = item(index);
    if (!row) {
        return;
    }
    if (row->active()) {
        row->cancel();
    } else {
        // Clearing first lets a second failure on the same folder notify again, since setNotice
        // ignores an unchanged text.
        setNotice(QString());
        row->openWhenFinished();
    }
}

void WebHandler::retryClicked(int index) {
    WebHandlerItem* const row = item(index);
    // A row can be failed and still active: the engine may report an error before its process
    // exits.
    if (!row || !row->failed() || row->active() || !QFileInfo::exists(row->localPath())) {
        return;
    }
    qDebug() << "Retry " << index;
    // A new row in place of the failed one: an item runs once.
    row->setVisible(false);
    startTransfer(row->username(), row->password(), row->localPath(), row->link());
}

void WebHandler::setNotice(const QString& notice) {
    if (notice != notice_) {
        notice_ = notice;
        emit noticeChanged();
    }
}

void WebHandler::clearInactiveTransfers() {
    setNotice(QString());
    for (WebHandlerItem* row : qAsConst(items_)) {
        if (!row->active()) {
            // Hiding keeps the row numbers stable, so indexes the window holds still point to the
            // same items.
            row->setVisible(false);
        }
    }
    refreshAll();
    shutdownIfNoVisibleTransfers();
}

void WebHandler::shutdownIfNoVisibleTransfers() {
    if (visibleTransferCount() == 0) {
        shutdownWebHandler();
    }
}

void WebHandler::fileDialogRejected() {
    qDebug() << "file dialog rejected";
    shutdownIfNoVisibleTransfers();
}

// Refusing the question leaves the window and the transfers untouched. Otherwise the window is
// hidden and running transfers are cancelled before the shutdown is requested.
void WebHandler::shutdownWebHandler() {
    const bool anyActive = std::any_of(items_.cbegin(), items_.cend(), [](const WebHandlerItem* row) { return row->active(); });
    if (anyActive) {
        if (!quitQuestion_()) {
            qDebug() << "Cancelling shutdown";
            return;
        }
        qDebug() << "Proceed with shutdown";
    }
    emit hideWindow();
    for (WebHandlerItem* row : qAsConst(items_)) {
        // Tested again because a transfer may have ended while the question was open.
        if (row->active()) {
            row->cancel();
        }
    }
    emit shutdownRequest();
}

int WebHandler::visibleTransferCount() const {
    const int count = static_cast<int>(
        std::count_if(items_.cbegin(), items_.cend(), [](const WebHandlerItem* row) { return row->visible(); }));
    qDebug() << "visible transfer count" << count;
    return count;
}

// Out-of-range rows give null, which the click slots and data() rely on for stale indexes.
WebHandlerItem* WebHandler::item(int row) const {
    return row >= 0 && row < items_.size() ? items_.at(row) : nullptr;
}

void WebHandler::refreshAll() {
    // An empty list has no first or last index to report.
    if (!items_.isEmpty()) {
        emit dataChanged(index(0), index(static_cast<int>(items_.size()) - 1));
    }
}

int WebHandler::rowCount(const QModelIndex& parent) const {
    // The list is flat, so a valid parent has no children.
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

int WebHandler::columnCount(const QModelIndex&) const {
    return 1;
}

QVariant WebHandler::data(const QModelIndex& index, int role) const {
    const WebHandlerItem* const row = index.isValid() ? item(index.row()) : nullptr;
    if (!row) {
        return {};
    }
    switch (role) {
    case VisibleRole:
        return row->visible();
    case ObjectNameRole:
        // A link that names nothing: the row says so until the engine tells the name.
        return row->name().isEmpty() ? tr("(the link gives no name)") : row->name();
    case DirectionRole:
        return row->direction();
    case ProgressRole:
        return row->progress();
    case ProgressTextRole:
        return row->progressText();
    case IsActiveRole:
        return row->active();
    case FailedRole:
        return row->failed();
    default:
        return {};
    }
}

// A new role needs an entry here as well as a case in data(), or the window's delegates cannot
// reach it by name.
QHash<int, QByteArray> WebHandler::roleNames() const {
    return {{FailedRole, "whFailed"}, {VisibleRole, "whVisible"},         {ObjectNameRole, "whObjectName"},
            {DirectionRole, "whDirection"},     {ProgressRole, "whProgress"},
            {ProgressTextRole, "whProgressText"}, {IsActiveRole, "whIsActive"}};
}

} // namespace qs::ui
