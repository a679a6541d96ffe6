#pragma once
// The desktop program's per-user preferences and remembered credentials: the platform's native
// settings store of the signed-in user (on Linux an INI file under the XDG configuration folder),
// named after the branding's organisation (manufacturerName) and application (appname).
//
// Every call opens the store afresh and drops it right after, so a value written anywhere is seen
// by the next read anywhere, also one written by another process. Conventions:
// - flags are the texts "true" and "false"; a flag that defaults to on is on unless its text is
//   exactly "false", one that defaults to off is on only when its text is exactly "true";
// - ports are read as text; anything but a whole number in 1..65535 gives the key's default;
// - the two stored secrets (qsUserPassword, qsProxyPassword) are scrambled (PasswordScrambler)
//   and the store's file is kept owner-only.
//
// Called on the GUI thread; the folders and syncDir are process-wide values.

#include <QString>

#include <cstdint>

namespace qs::ui {

QString readSetting(const QString& key);
void writeSetting(const QString& key, const QString& value);
void removeSetting(const QString& key);

/// A flag setting under the conventions above.
bool flagSetting(const QString& key, bool defaultOn);
/// A port setting: the stored number when it is in 1..65535, else the fallback.
int portSetting(const QString& key, int fallback);

bool verboseLoggingEnabled();      // qsVerboseLogging, default on
int servicePort();                 // qsServicePort, default 17017
QString language();                // qsLanguage, default "default"

QString userName();
void setUserName(const QString& name);
void removeUserName();

/// The remembered password, empty when none is stored or it no longer unscrambles (another user
/// name was stored since).
QString userPassword();
void storeUserPassword(const QString& password);
void removeUserPassword();

/// The proxy password (qsProxyPassword). The store keeps it scrambled; a plain text found there
/// (set by hand) is read once as it stands and stored scrambled in its place.
QString proxyPassword();
void storeProxyPassword(const QString& password);

void setUiLastSeen(std::int64_t millisecondsSinceEpoch);
void setWebPort(quint16 port);
void removeWebPort();

/// The user's writable application data folder for this organisation and application, absolute,
/// with forward slashes; the engine's AppRoot.
QString appDataDir();
/// appDataDir() + "/log/".
QString logDir();

QString syncDir();
void setSyncDir(const QString& path);

/// True when the branding's partner identifier is exactly "9".
bool isPartner9();

/// count characters drawn from A-Z, a-z and 0-9; empty for a count below 1.
QString randomText(int count);

/// The key that scrambles the remembered password: derived from the stored user name, or the
/// fixed key (scramblingKeyDefault) when none is stored.
std::uint64_t userScramblingKey();
/// The fixed scrambling key: the setting qsScramblingKey (16 hexadecimal digits) when it holds
/// one, else the program's built-in default.
std::uint64_t scramblingKeyDefault();

} // namespace qs::ui
