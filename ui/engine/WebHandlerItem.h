#pragma once
// One cloud-link transfer: runs the engine program's "cli cloudfs -" as a child process, hands it
// the account's credentials and the link (its access key with it) on its standard input, never
// on its command line, where every local user reads them; reads the JSON progress objects it
// prints one per line, and keeps what the transfer list shows of it: name, direction, progress,
// status line and whether it still runs. It can cancel the transfer and show its result in the
// file manager.
//
// Calling order: construct with the link; connect to the two signals; set localPath, username
// and password; initialize(); startTransferProcess(). An item is never restarted.
//
// Outcome rules: a result "success" or a state "downloaded"/"uploaded" shows "Finished"; a result
// "error" shows its errorMessage at once; a child that can't be started, crashes or ends with a
// non-zero code shows the error it reported (an "Authentication failed" line or an error object)
// or "The transfer failed."; a canceled transfer keeps "Canceled". The first error reported is the
// one shown: what the engine says after it (an object it then can't find) is a consequence.
// failed() holds from the first error on, and only then: a row is failed when its transfer
// reported a failure (an error object, a failed start, a failing end), never for lack of news.
// A failed or canceled row keeps what it shows whatever the engine reports after it; canceling a
// failed row ends its child and keeps the reason. A failed row can be tried again as a new item
// (link()).
//
// GUI thread only. The link and the password are never written to the log.

#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>

namespace qs::ui {

class WebHandlerItem : public QObject {
    Q_OBJECT

public:
    static const QString downloadDirection;  // "0"
    static const QString uploadDirection;    // "1"

    explicit WebHandlerItem(const QString& link, QObject* parent = nullptr);
    ~WebHandlerItem() override;

    void initialize();
    /// Starts the engine for the link and the local path (the chosen folder of a download, the
    /// chosen file of an upload). Waits up to 30 s for the child to start.
    void startTransferProcess(const QString& link, const QString& path);
    /// Kills the child at once and shows "Canceled".
    void cancel();
    /// Shows localPath in the file manager once the child has ended; does nothing before. Where no
    /// program opens it, locationNotOpened follows (later: the desktop is not waited for).
    void openWhenFinished();

    bool visible() const { return visible_; }
    void setVisible(bool visible) { visible_ = visible; }
    QString name() const { return name_; }
    QString direction() const { return direction_; }
    bool isFolder() const { return isFolder_; }
    double progress() const { return progress_; }
    QString progressText() const { return progressText_; }
    bool active() const { return active_; }
    QString localPath() const { return localPath_; }
    void setLocalPath(const QString& path) { localPath_ = path; }
    QString username() const { return username_; }
    void setUsername(const QString& username) { username_ = username; }
    void setPassword(const QString& password) { password_ = password; }
    QString errorMessage() const { return errorMessage_; }
    /// The transfer ended, or is ending, with an error (not canceled).
    bool failed() const { return failed_; }
    QString link() const { return link_; }
    QString password() const { return password_; }
    /// The folder the file manager opens for the row: a downloaded folder itself, the folder that
    /// holds a file.
    QString locationFolder() const;
    /// The child's process id while it runs, else 0.
    qint64 processId() const;

    /// What a failed row says, for the transfer's direction: a sentence, never the engine's own
    /// text (engineText only picks among the sentences; the caller logs it).
    static QString failureText(const QString& direction, const QString& engineText);
    /// The one line of credentials for the engine's standard input: both values quoted, backslashes
    /// doubled and double quotes escaped, so the engine's reader gets them back unchanged.
    static QByteArray credentialsLine(const QString& username, const QString& password);
    /// The line that hands the link to the engine's standard input (after the credentials line):
    /// never on its command line, where every local user reads it.
    static QByteArray linkLine(const QString& link);
    /// "50% 1536B/3072B 3725s" with the size 3072 as "50% 1.50 KB/3.00 KB - 1h 2m 5s" in the
    /// language the settings name; empty without details.
    static QString detailsText(const QJsonObject& progress);
    /// Seconds as "1h 2m 5s", "2m 5s" or "59s"; empty for a text that is no number.
    static QString formatDuration(const QString& seconds);

signals:
    void progressChanged(QJsonObject obj);
    void stateChanged();
    /// No file manager took the folder of the row (the folder, in native form).
    void locationNotOpened(QString folder);

private:
    void readOutput();
    void handleTextLine(const QString& line);
    void applyProgress(const QJsonObject& progress);
    void finish();
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processError(QProcess::ProcessError error);
    void openLocation();
    void fail(const QString& message);

    QProcess* process_;
    bool visible_ = true;
    QString name_;
    QString direction_;
    bool isFolder_ = true;
    double progress_ = 0;
    QString progressText_;
    bool active_ = false;
    QString username_;
    QString password_;
    QString localPath_;
    QString errorMessage_;
    bool canceled_ = false;
    bool failed_ = false;
    QString link_;
};

} // namespace qs::ui
