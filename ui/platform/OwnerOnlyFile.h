#pragma once
// Files only their owner may read: the UI log and the engine's service configuration both hold
// what other local users must not see. Created 0600 from the start (never widened and narrowed
// afterwards), and an existing file with wider bits is narrowed. And the one check of a folder
// that such files, or the program's socket, may go in.

#include <QByteArray>
#include <QString>

namespace qs::ui {

/// Appends the bytes to the file, creating it owner-only. False when it can't be opened or
/// written completely.
bool appendOwnerOnly(const QString& path, const QByteArray& bytes);

/// Replaces the file's content by the bytes through an owner-only temporary file in the same
/// folder and a rename, so a reader sees the old file or the new one, never a part. False (and
/// the old file untouched) on any failure.
bool replaceOwnerOnly(const QString& path, const QByteArray& bytes);

/// Why the path is not a folder (not a link to one) of this user: "it does not exist", "it is
/// not a folder", "it belongs to user id N"; empty when it is one. Its mode, when it is one.
QString notOwnFolderReason(const QString& path, unsigned* mode = nullptr);

} // namespace qs::ui
