/*
 * Turns job reports into the words and states shown to the user. summarizeBackups folds the job
 * list into one BackupsSummary, withEngineStatus may raise its working flag, and the text
 * functions and trayState read the result. trayState picks a TrayState, which trayStateName and
 * trayTooltip then translate for the scene and the tooltip. Nothing is kept between calls, but the
 * texts depend on the current locale and the installed translations.
 */
#include "ui/engine/BackupsStatus.h"

#include <QCoreApplication>
#include <QLocale>

namespace qs::ui {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("BackupsStatus", text);
}

QString files(qlonglong count) {
    return count == 1 ? tr("1 file") : tr("%1 files").arg(QLocale().toString(count));
}

// Units step by 1024 with one decimal: 1500000 bytes read as 1.4 MB, not 1.5 MB.
QString bytes(qlonglong size) {
    return QLocale().formattedDataSize(size, 1, QLocale::DataSizeTraditionalFormat);
}

} // namespace

// Compares every field of the struct; a field added there must be added here too, or summaries
// that differ only in it count as equal.
bool BackupsSummary::operator==(const BackupsSummary& other) const {
    return transferred == other.transferred && transferredSize == other.transferredSize && remaining == other.remaining
           && remainingSize == other.remainingSize && errors == other.errors && working == other.working
           && backupJobs == other.backupJobs;
}

bool jobHasWork(const Rest::Job& job) {
    static const QStringList runningWords{QStringLiteral("started"), QStringLiteral("restarted"), QStringLiteral("scanning"),
                                          QStringLiteral("running"), QStringLiteral("preparing"), QStringLiteral("paused")};
    // Any one sign is enough: a job with 0 remaining and no object in flight still has work while
    // its status is "preparing". The words match exactly, letter case included.
    return job.remaining > 0 || !job.objectReports.isEmpty() || runningWords.contains(job.status);
}

BackupsSummary summarizeBackups(const QList<Rest::Job>& jobs) {
    BackupsSummary summary;
    for (const Rest::Job& job : jobs) {
        // This stands before the type filter on purpose: a running job of another type sets
        // working, though its counts stay out of the sums below.
        summary.working = summary.working || jobHasWork(job);
        if (job.jobType != QLatin1String("backup") && job.jobType != QLatin1String("syncBackup")) {
            continue;
        }
        summary.backupJobs = true;
        summary.transferred += job.sent;
        summary.transferredSize += job.sentSize;
        summary.remaining += job.remaining;
        summary.remainingSize += job.remainingSize;
        summary.errors += job.errors;
    }
    return summary;
}

BackupsSummary withEngineStatus(BackupsSummary summary, const QString& appStatus) {
    // The status can only raise the flag: one other than "sync" leaves a summary with work as it
    // is.
    summary.working = summary.working || appStatus == QLatin1String("sync");
    return summary;
}

QString backupsProgressText(const BackupsSummary& summary) {
    // Work the jobs have not counted yet (the engine said it works before its jobs' report did) is
    // not "0 files remaining": the count is left out until there is one.
    if (summary.working && summary.remaining == 0) {
        return tr("Backing up: %1 (%2) sent").arg(files(summary.transferred), bytes(summary.transferredSize));
    }
    if (summary.working) {
        // All four values go into a single arg() call, so a percent sign inside an inserted text
        // is not taken for a placeholder.
        return tr("Backing up: %1 (%2) sent, %3 (%4) remaining")
            .arg(files(summary.transferred), bytes(summary.transferredSize), files(summary.remaining),
                 bytes(summary.remainingSize));
    }
    // The file count alone decides here; the size is not looked at. From here on no job has work,
    // so the sentence describes finished runs.
    const QString sent = summary.transferred == 0
                             ? tr("Nothing was sent")
                             : tr("%1 (%2) sent").arg(files(summary.transferred), bytes(summary.transferredSize));
    if (summary.errors > 0) {
        const QString errors = summary.errors == 1 ? tr("1 error") : tr("%1 errors").arg(QLocale().toString(summary.errors));
        // With 2 errors and 5 files sent this reads "Backups ended with 2 errors. 5 files (...)
        // sent"; the sent part is built first because both endings share it.
        return tr("Backups ended with %1. %2").arg(errors, sent);
    }
    return tr("All backups completed. %1").arg(sent);
}

QString trayProgressText(const BackupsSummary& summary) {
    if (summary.working && summary.remaining == 0) {
        return tr("Backing up");
    }
    if (summary.working) {
        return tr("Backing up: %1 (%2) remaining").arg(files(summary.remaining), bytes(summary.remainingSize));
    }
    // Reached only without work, so the tray and the progress page end on the same sentence.
    return backupsProgressText(summary);
}

// The first matching test wins, so the order is the priority: a paused engine shows Paused even
// while jobs report work or errors. No branch yields EngineNotAnswering, as none of these inputs
// tells that an engine is silent.
TrayState trayState(bool engineRunning, bool signedIn, const QString& appStatus, const BackupsSummary& summary) {
    // Signed out, the engine is ended on purpose: that is no fault to show.
    if (!signedIn) {
        return TrayState::SignedOut;
    }
    if (!engineRunning) {
        return TrayState::EngineStopped;
    }
    if (appStatus == QLatin1String("pause")) {
        return TrayState::Paused;
    }
    if (appStatus == QLatin1String("error")) {
        return TrayState::Error;
    }
    // "sync" is tested here as well, so the result is right for a summary that did not go through
    // withEngineStatus.
    if (summary.working || appStatus == QLatin1String("sync")) {
        return TrayState::Working;
    }
    return summary.errors > 0 ? TrayState::Error : TrayState::Idle;
}

QString trayStateName(TrayState state) {
    // Without a default label the compiler can warn when a new state has no case; the return after
    // the switch covers values outside the enum.
    switch (state) {
    case TrayState::Idle: return QStringLiteral("idle");
    case TrayState::Working: return QStringLiteral("working");
    case TrayState::Paused: return QStringLiteral("paused");
    case TrayState::Error: return QStringLiteral("error");
    case TrayState::EngineStopped: return QStringLiteral("stopped");
    case TrayState::EngineNotAnswering: return QStringLiteral("notanswering");
    case TrayState::SignedOut: return QStringLiteral("signedout");
    }
    return QStringLiteral("idle");
}

QString engineNotAnsweringText() {
    return tr("The backup engine is not answering");
}

QString trayTooltip(TrayState state, const QString& progressText) {
    QString line;
    switch (state) {
    case TrayState::Idle: line = tr("Up to date"); break;
    case TrayState::Working: line = tr("Backing up"); break;
    case TrayState::Paused: line = tr("Backups paused"); break;
    case TrayState::Error: line = tr("Some files could not be backed up"); break;
    case TrayState::EngineStopped: line = tr("The backup engine is not running"); break;
    case TrayState::EngineNotAnswering: line = engineNotAnsweringText(); break;
    case TrayState::SignedOut: line = tr("Not signed in"); break;
    }
    QString text = QStringLiteral("Quillstone: ") + line;
    // In these three states the tooltip stays one line, even when the caller passes a progress
    // text.
    if (!progressText.isEmpty() && state != TrayState::EngineStopped && state != TrayState::EngineNotAnswering &&
        state != TrayState::SignedOut) {
        text += QLatin1Char('\n') + progressText;
    }
    return text;
}

} // namespace qs::ui
