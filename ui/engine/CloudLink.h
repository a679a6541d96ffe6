#pragma once
// The parameters of a "cloudfs://" link as the transfer list and its items read them, and the
// safe forms of a link's parts for logs and for the local file system.
//
// Links carry access keys and share tokens: nothing here puts a link or a parameter value into a
// text meant for a log.

#include <QMap>
#include <QString>

namespace qs::ui {

/// The query behind the link's first "?", split at "&" and each piece at its first "=", names and
/// values percent-decoded as UTF-8; a later piece with the same name replaces an earlier one. A
/// piece without "=" is a name with an empty value. Names keep their letter case.
QMap<QString, QString> cloudLinkParameters(const QString& link);

/// The same with every name in lower case (a later piece replaces an earlier one whose name
/// differs only in case).
QMap<QString, QString> cloudLinkParametersLowerCase(const QString& link);

/// A link as a log may show it: its scheme and the names of its parameters, never their values.
QString loggableLink(const QString& link);

/// An object name from a link as one plain name for a file or folder below a chosen folder: path
/// separators, control characters and the characters no file system takes become "_", and names
/// that would point elsewhere ("", ".", "..") become "_". The name is kept otherwise.
QString safeLocalName(const QString& name);

} // namespace qs::ui
