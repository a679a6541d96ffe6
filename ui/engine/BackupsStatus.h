#pragma once
// What the tray and the progress page say about the backups, from the engine's job reports
// (GET /rest/jobs) and its application status (/rest/info's "appStatus": "check", "sync", "error",
// "pause"). Pure functions over plain values; safe on any thread.
//
// A job has work while it reports remaining objects, objects in flight, or a status of a running
// job (started, restarted, scanning, running, preparing, paused). "Completed" is said only when no
// job has work: a job that reports 0 remaining while it is still preparing or uploading its last
// file is not done.

#include "ui/engine/EngineRecords.h"

#include <QList>
#include <QMetaType>
#include <QString>

namespace qs::ui {

struct BackupsSummary {
    // Sums over the backup jobs (plain and sync). "Transferred" is what the runs sent themselves,
    // not the files they found in the cloud as they were.
    qlonglong transferred = 0;
    qlonglong transferredSize = 0;
    qlonglong remaining = 0;
    qlonglong remainingSize = 0;
    // Job errors of the backup jobs' last runs: files left out or not sent.
    qlonglong errors = 0;
    // Some job, of any kind, has work.
    bool working = false;
    // Some backup job was reported at all.
    bool backupJobs = false;

    bool operator==(const BackupsSummary& other) const;
    bool operator!=(const BackupsSummary& other) const { return !(*this == other); }
};

/// The summary of the jobs of one GET /rest/jobs reply.
BackupsSummary summarizeBackups(const QList<Rest::Job>& jobs);

/// The summary as the tray shows it: the engine's status ("sync": some job is active) and its job
/// list are read apart, so a status that already reports work makes the summary one with work.
BackupsSummary withEngineStatus(BackupsSummary summary, const QString& appStatus);

/// Whether one job reports work left or in progress.
bool jobHasWork(const Rest::Job& job);

/// The progress line of the tray and the progress page: the counts and bytes while there is work;
/// once there is none, "All backups completed." with what was sent ("Nothing was sent" when the
/// runs sent nothing), or, when errors of the jobs still stand, their count instead of "completed".
QString backupsProgressText(const BackupsSummary& summary);

/// The tray menu's progress line: as backupsProgressText, without the transferred counts while
/// there is work (a menu line is one line, and a long one made the menu wider than small screens).
QString trayProgressText(const BackupsSummary& summary);

enum class TrayState { Idle, Working, Paused, Error, EngineStopped, EngineNotAnswering, SignedOut };

/// The tray's state: signed out first (nothing is backed up, whatever the engine says, and the engine
/// is ended on purpose), then the engine not running, then the engine's pause and error, then work,
/// then the errors of the jobs' last runs.
TrayState trayState(bool engineRunning, bool signedIn, const QString& appStatus, const BackupsSummary& summary);

/// The state as the word the QML scene picks its icon by: "idle", "working", "paused", "error",
/// "stopped", "notanswering", "signedout".
QString trayStateName(TrayState state);

/// The tray menu's line while the engine runs but does not answer.
QString engineNotAnsweringText();

/// The tray icon's tooltip: the program's name, the state, and the progress line when there is one.
QString trayTooltip(TrayState state, const QString& progressText);

} // namespace qs::ui

Q_DECLARE_METATYPE(qs::ui::BackupsSummary)
