/*
 * Reads and writes the user's settings through a short-lived Store per access, and scrambles the
 * two secrets on their way in and out. The account password uses a key derived from the stored
 * user name, the proxy password the fixed key, so the user name must be stored before its
 * password. Writes end in Store::commit, which flushes the file and narrows its permissions. The
 * sync folder is the exception: it lives in memory only and is gone when the process ends.
 */
#include "ui/platform/UiSettings.h"

#include "ui/platform/Branding.h"
#include "ui/platform/PasswordScrambler.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QDir>

namespace qs::ui {

namespace {

constexpr int kDefaultServicePort = 17017;
// Where no user name is stored (and for the proxy password), the key comes from the setting
// qsScramblingKey; this is its default.
constexpr std::uint64_t kScramblingKeyDefault = 0x5163a7e29d04b8f1ULL;
// Stored secrets carry this many random characters in front, so equal secrets never store alike.
constexpr int kSecretPrefixLength = 8;

const QString kUserName = QStringLiteral("qsUserName");
const QString kUserPassword = QStringLiteral("qsUserPassword");
const QString kProxyPassword = QStringLiteral("qsProxyPassword");

// The store's file is narrowed to its owner after every write: it holds the scrambled secrets.
class Store {
public:
    Store() : settings_(QSettings::NativeFormat, QSettings::UserScope, branding().manufacturerName, branding().appname) {}
    QSettings* operator->() { return &settings_; }
    // sync comes first because it may create the file; permissions set before it would miss a file
    // that does not exist yet.
    void commit() {
        settings_.sync();
        QFile::setPermissions(settings_.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

private:
    QSettings settings_;
};

QString syncDirValue;

// The first MD5 round hashes the UTF-8 name, the other 99 the previous 16-byte digest. The first
// 16 hexadecimal digits, that is 8 bytes, become the 64-bit key. Changing the rounds, the cut or
// the encoding would make passwords already stored unreadable. The name is taken exactly, so "Ann"
// and "ann" give different keys.
std::uint64_t keyFromUserName(const QString& name) {
    QByteArray digest = name.toUtf8();
    for (int round = 0; round < 100; ++round) {
        digest = QCryptographicHash::hash(digest, QCryptographicHash::Md5);
    }
    return digest.toHex().left(16).toULongLong(nullptr, 16);
}

// The prefix is joined on before scrambling: "abc" goes in as 11 characters. An empty secret still
// goes in as 8, so it differs from a setting that is absent.
QString scrambleSecret(const QString& secret, std::uint64_t key) {
    PasswordScrambler scrambler(key);
    return scrambler.scrambleText(randomText(kSecretPrefixLength) + secret);
}

// Empty when the text is too short to hold a prefix or does not unscramble with the key.
QString unscrambleSecret(const QString& stored, std::uint64_t key, bool* ok = nullptr) {
    if (ok) {
        *ok = false;
    }
    if (stored.size() <= kSecretPrefixLength) {
        return {};
    }
    PasswordScrambler scrambler(key);
    const QString plain = scrambler.unscrambleText(stored);
    if (scrambler.lastError() != PasswordScrambler::NoError || plain.size() < kSecretPrefixLength) {
        return {};
    }
    // A plain text of exactly 8 characters gets here as well: it is a valid empty secret, reported
    // as ok with an empty result.
    if (ok) {
        *ok = true;
    }
    return plain.mid(kSecretPrefixLength);
}

} // namespace

QString readSetting(const QString& key) {
    Store store;
    return store->value(key).toString();
}

void writeSetting(const QString& key, const QString& value) {
    Store store;
    store->setValue(key, value);
    store.commit();
}

void removeSetting(const QString& key) {
    Store store;
    store->remove(key);
    store.commit();
}

// A missing key reads as an empty text, which matches neither word, so the default holds.
bool flagSetting(const QString& key, bool defaultOn) {
    const QString value = readSetting(key);
    return defaultOn ? value != QLatin1String("false") : value == QLatin1String("true");
}

// An unset key fails the conversion, and "70000" converts but lies out of range; both give the
// fallback.
int portSetting(const QString& key, int fallback) {
    bool ok = false;
    const int port = readSetting(key).toInt(&ok);
    return ok && port >= 1 && port <= 65535 ? port : fallback;
}

bool verboseLoggingEnabled() {
    return flagSetting(QStringLiteral("qsVerboseLogging"), true);
}

int servicePort() {
    return portSetting(QStringLiteral("qsServicePort"), kDefaultServicePort);
}

QString language() {
    Store store;
    return store->value(QStringLiteral("qsLanguage"), QStringLiteral("default")).toString();
}

QString userName() {
    return readSetting(kUserName);
}

void setUserName(const QString& name) {
    writeSetting(kUserName, name);
}

void removeUserName() {
    removeSetting(kUserName);
}

std::uint64_t scramblingKeyDefault() {
    bool ok = false;
    const QString text = readSetting(QStringLiteral("qsScramblingKey")).trimmed();
    const std::uint64_t key = text.toULongLong(&ok, 16);
    // The length is checked besides the conversion: "ff" is valid hexadecimal but too short, so
    // the built-in key is used.
    return ok && text.size() == 16 ? key : kScramblingKeyDefault;
}

// Uses the name stored at the moment of the call. If the name is changed or removed after
// storeUserPassword, the password was scrambled with one key and is read with another, so it has
// to be stored again.
std::uint64_t userScramblingKey() {
    const QString name = userName();
    return name.isEmpty() ? scramblingKeyDefault() : keyFromUserName(name);
}

QString userPassword() {
    const QString stored = readSetting(kUserPassword);
    // Returns before the name is read and hashed 100 times for nothing.
    if (stored.size() <= kSecretPrefixLength) {
        return {};
    }
    return unscrambleSecret(stored, userScramblingKey());
}

void storeUserPassword(const QString& password) {
    writeSetting(kUserPassword, scrambleSecret(password, userScramblingKey()));
}

void removeUserPassword() {
    removeSetting(kUserPassword);
}

QString proxyPassword() {
    const QString stored = readSetting(kProxyPassword);
    if (stored.isEmpty()) {
        return {};
    }
    // The flag is needed because the returned text alone can't tell a valid empty secret from one
    // that failed to unscramble. A failure is taken as plain text, so this read can also write to
    // the store.
    bool scrambled = false;
    const QString plain = unscrambleSecret(stored, scramblingKeyDefault(), &scrambled);
    if (scrambled) {
        return plain;
    }
    // Set by hand in the clear: take it, and keep it scrambled from now on.
    storeProxyPassword(stored);
    return stored;
}

// The fixed key, not the user's, keeps the proxy password readable when the user name changes.
void storeProxyPassword(const QString& password) {
    writeSetting(kProxyPassword, scrambleSecret(password, scramblingKeyDefault()));
}

void setUiLastSeen(std::int64_t millisecondsSinceEpoch) {
    Store store;
    // The cast selects QVariant's qint64 constructor; on 64-bit Linux std::int64_t is long, which
    // QVariant has no constructor for.
    store->setValue(QStringLiteral("qsUILastSeen"), static_cast<qint64>(millisecondsSinceEpoch));
    store.commit();
}

void setWebPort(quint16 port) {
    Store store;
    store->setValue(QStringLiteral("qsWebPort"), port);
    store.commit();
}

void removeWebPort() {
    removeSetting(QStringLiteral("qsWebPort"));
}

// Only composes the path and creates nothing; installLogHandler makes the log folder below it.
// cleanPath leaves no trailing slash, so logDir adds its own.
QString appDataDir() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir::cleanPath(QDir(base).absoluteFilePath(branding().manufacturerName + QLatin1Char('/') + branding().appname));
}

QString logDir() {
    return appDataDir() + QStringLiteral("/log/");
}

QString syncDir() {
    return syncDirValue;
}

void setSyncDir(const QString& path) {
    syncDirValue = path;
}

bool isPartner9() {
    return branding().partner == QLatin1String("9");
}

QString randomText(int count) {
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString text;
    for (int i = 0; i < count; ++i) {
        // bounded excludes its upper end, so the index stays within 0 to 61 for the 62 characters.
        text += alphabet.at(QRandomGenerator::global()->bounded(alphabet.size()));
    }
    return text;
}

} // namespace qs::ui
