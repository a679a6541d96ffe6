#pragma once
// The program's one list of cloud-link transfers, shown by the transfer window as a list model
// (newest first). It takes every "cloudfs://" link, decides whether the link carries its own access
// or needs the account's credentials, has the window ask for credentials and for the local folder
// or file, and creates and starts one WebHandlerItem per transfer. Items are never removed, only
// hidden. When no transfer is left to show it hides the window and asks for a shutdown
// (shutdownRequest), which the controller honours only for a run started just for links.
//
// One instance per process (instance()), never deleted; GUI thread only. Links and passwords are
// never logged.

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include <functional>

namespace qs::ui {

class WebHandlerItem;

class WebHandler : public QAbstractListModel {
    Q_OBJECT
    /// A sentence for the window about the last folder icon clicked when nothing opened it; empty
    /// otherwise.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

public:
    enum Role {
        VisibleRole = Qt::UserRole + 1,
        ObjectNameRole,
        DirectionRole,
        ProgressRole,
        ProgressTextRole,
        IsActiveRole,
        FailedRole,
    };

    static WebHandler* instance();

    /// Takes one link (from the controller).
    void processCloudfsLink(const QString& link);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    /// The transfer shown in that row (0 is the newest), or null.
    WebHandlerItem* item(int row) const;
    int visibleTransferCount() const;
    QString lastFolder() const { return lastFolder_; }
    QString notice() const { return notice_; }

    /// Asks whether to quit while transfers run; tests and other front ends replace the question.
    /// Returns true to go on with the shutdown.
    using QuitQuestion = std::function<bool()>;
    void setQuitQuestion(QuitQuestion question);

signals:
    void raiseWindow();
    void hideWindow();
    void shutdownRequest();
    void chooseDownloadFolder(QString username, QString password, QString startPath, QString link);
    void chooseUploadItem(QString username, QString password, QString startPath, QString link);
    void requestCredentials(QString username, QString startPath, QString link, QString direction);
    void noticeChanged();

public slots:
    void openButtonClicked(int index);
    /// Starts a failed row's transfer again as a new row; the failed row goes from the list.
    void retryClicked(int index);
    void clearInactiveTransfers();
    void shutdownWebHandler();
    void shutdownIfNoVisibleTransfers();
    void downloadDialogAccepted(QString username, QString password, QString folder, QString link);
    void uploadDialogAccepted(QString username, QString password, QString folder, QString link);
    void startTransfer(QString username, QString password, QString path, QString link);
    void fileDialogRejected();
    void credentialsAcquired(QString username, QString password, QString startPath, QString link, QString direction);

private:
    WebHandler();

    bool requestCredentialsIfNeeded(const QString& startPath, const QString& link, const QString& direction);
    void refreshAll();
    void setNotice(const QString& notice);

    QList<WebHandlerItem*> items_;
    QString lastFolder_;
    QString notice_;
    QuitQuestion quitQuestion_;
};

} // namespace qs::ui
