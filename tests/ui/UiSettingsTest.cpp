// The settings store: flag, port and text conventions, every access reopening the store, the
// remembered password and the proxy password kept scrambled, the owner-only file.
#include "UiTestSupport.h"

#include "ui/platform/Branding.h"
#include "ui/platform/PasswordScrambler.h"
#include "ui/platform/UiSettings.h"

#include <QSettings>
#include <QtTest>

using namespace qs::ui;

namespace {

// The store as another process would see it.
QSettings outsideStore() {
    // QSettings can be neither copied nor moved; this works because the returned object is built
    // directly in the caller's variable. The names come from branding(), so loadBranding() has to
    // run first or the object would point at another store.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, branding().manufacturerName, branding().appname);
}

} // namespace

// Writes settings through the program's own functions or through a separate QSettings object, then
// reads them back through the other side or through the typed accessors. The store is one file in
// a scratch folder, shared by the slots, so a key left behind stays visible to later ones. The
// password slots also look at the raw stored text, to tell what is kept on disk from what the
// accessor returns.
class UiSettingsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The redirect has to come before anything opens the store; otherwise the writes below
        // would land in the real settings of the user running the suite.
        test::isolateUserFolders(test::freshFolder(QStringLiteral("UiSettings")));
        loadBranding();
        QCOMPARE(branding().appname, QStringLiteral("Quillstone"));
    }

    // Only the exact lower-case text that contradicts the default changes a flag. With default on,
    // "false" switches it off while "False" and an empty text leave it on; with default off,
    // "true" switches it on while "True" does not.
    void flagsFollowTheTextsTrueAndFalse_data() {
        QTest::addColumn<QVariant>("stored");  // an invalid variant: key absent
        QTest::addColumn<bool>("defaultOn");
        QTest::addColumn<bool>("on");
        QTest::newRow("default on, absent") << QVariant() << true << true;
        QTest::newRow("default on, empty") << QVariant(QString()) << true << true;
        QTest::newRow("default on, False") << QVariant(QStringLiteral("False")) << true << true;
        QTest::newRow("default on, false") << QVariant(QStringLiteral("false")) << true << false;
        QTest::newRow("default off, absent") << QVariant() << false << false;
        QTest::newRow("default off, True") << QVariant(QStringLiteral("True")) << false << false;
        QTest::newRow("default off, true") << QVariant(QStringLiteral("true")) << false << true;
    }
    void flagsFollowTheTextsTrueAndFalse() {
        QFETCH(QVariant, stored);
        QFETCH(bool, defaultOn);
        QFETCH(bool, on);
        const QString key = QStringLiteral("qsVerboseLogging");
        // QVariant(QString()) is valid and stores an empty text, while QVariant() is invalid and
        // removes the key. This keeps the "empty" and "absent" rows apart.
        if (stored.isValid()) {
            writeSetting(key, stored.toString());
        } else {
            removeSetting(key);
        }
        QCOMPARE(flagSetting(key, defaultOn), on);
        // verboseLoggingEnabled() reads this same key with a default of on, so its result can only
        // be compared in the default-on rows.
        if (defaultOn) {
            QCOMPARE(verboseLoggingEnabled(), on);
        }
    }

    void portsOutsideTheirRangeFallBack_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("startingPort");
        QTest::addColumn<int>("servicePort");
        // The slot writes a null string for this row and does not remove the key.
        QTest::newRow("absent") << QString() << 0 << 17017;
        QTest::newRow("0") << QStringLiteral("0") << 0 << 17017;
        QTest::newRow("70000") << QStringLiteral("70000") << 0 << 17017;
        QTest::newRow("abc") << QStringLiteral("abc") << 0 << 17017;
        QTest::newRow("65536") << QStringLiteral("65536") << 0 << 17017;
        QTest::newRow("65535") << QStringLiteral("65535") << 65535 << 65535;
        QTest::newRow("1") << QStringLiteral("1") << 1 << 1;
    }
    void portsOutsideTheirRangeFallBack() {
        QFETCH(QString, stored);
        QFETCH(int, startingPort);
        QFETCH(int, servicePort);
        writeSetting(QStringLiteral("qsStartingPort"), stored);
        writeSetting(QStringLiteral("qsServicePort"), stored);
        // The valid range is 1 to 65535. A value outside it is replaced by the fallback, not
        // clamped: 65536 gives 0 here, the fallback passed in, and 17017 from servicePort().
        QCOMPARE(portSetting(QStringLiteral("qsStartingPort"), 0), startingPort);
        // The full qualification is needed because the fetched local variable servicePort hides
        // the function of that name.
        QCOMPARE(qs::ui::servicePort(), servicePort);
    }

    void everyAccessSeesTheStoreAsItIsNow() {
        // Written outside (another process, another part of the program): the next read sees it.
        {
            // The inner block matters: the QSettings destructor writes pending changes to disk, so
            // the value is in the file before language() reads it.
            QSettings outside = outsideStore();
            outside.setValue(QStringLiteral("qsLanguage"), QStringLiteral("de_DE"));
        }
        QCOMPARE(language(), QStringLiteral("de_DE"));
        {
            QSettings outside = outsideStore();
            outside.remove(QStringLiteral("qsLanguage"));
        }
        QCOMPARE(language(), QStringLiteral("default"));
        // Written here: on disk at once.
        writeSetting(QStringLiteral("qsCoreParams"), QStringLiteral("a=b"));
        QCOMPARE(outsideStore().value(QStringLiteral("qsCoreParams")).toString(), QStringLiteral("a=b"));
        setWebPort(17018);
        QCOMPARE(outsideStore().value(QStringLiteral("qsWebPort")).toInt(), 17018);
        removeWebPort();
        QVERIFY(!outsideStore().contains(QStringLiteral("qsWebPort")));
        // This value does not fit in 32 bits, so it has to travel as a 64-bit number both ways;
        // toInt() would fail on it.
        setUiLastSeen(1765000000123);
        QCOMPARE(outsideStore().value(QStringLiteral("qsUILastSeen")).toLongLong(), 1765000000123LL);
        // The store holds scrambled secrets: only its owner may read it.
        QCOMPARE(QFileInfo(outsideStore().fileName()).permissions() & 0x0077, QFileDevice::Permissions());
        QVERIFY(QFileInfo(outsideStore().fileName()).permission(QFileDevice::ReadOwner));
    }

    void theRememberedPasswordIsScrambledWithTheUserNamesKey() {
        setUserName(QStringLiteral("demo@example.com"));
        // 100 rounds of MD5 over the name, first 16 hexadecimal digits: the same on every machine.
        QCOMPARE(userScramblingKey(), 0x66e807a359061d48ULL);

        storeUserPassword(QStringLiteral("pa ss"));
        const QString first = readSetting(QStringLiteral("qsUserPassword"));
        QVERIFY(!first.contains(QStringLiteral("pa ss")));
        QCOMPARE(userPassword(), QStringLiteral("pa ss"));
        storeUserPassword(QStringLiteral("pa ss"));
        // Storing the same password again gives a different text, because a fresh random prefix is
        // scrambled along with it. Equal stored texts therefore can't be used to detect equal
        // passwords.
        QVERIFY(readSetting(QStringLiteral("qsUserPassword")) != first);
        QCOMPARE(userPassword(), QStringLiteral("pa ss"));
        // The stored text unscrambles with the name's key to 8 random characters and the password.
        const QString plain = PasswordScrambler(0x66e807a359061d48ULL).unscrambleText(first);
        // "pa ss" has 5 characters, so 13 come out in total.
        QCOMPARE(plain.size(), 8 + 5);
        QVERIFY(plain.endsWith(QStringLiteral("pa ss")));

        // Another user name: the old password no longer reads.
        setUserName(QStringLiteral("other@example.com"));
        // Reading with the wrong key gives an empty string, not garbled characters, so a caller
        // can treat it as no password stored.
        QCOMPARE(userPassword(), QString());
        removeUserName();
        removeUserPassword();
        QCOMPARE(userPassword(), QString());

        // No user name: the fixed key, which the setting qsScramblingKey replaces.
        QCOMPARE(userScramblingKey(), scramblingKeyDefault());
        storeUserPassword(QStringLiteral("secret"));
        QCOMPARE(userPassword(), QStringLiteral("secret"));
        writeSetting(QStringLiteral("qsScramblingKey"), QStringLiteral("00112233445566ff"));
        QCOMPARE(scramblingKeyDefault(), 0x00112233445566ffULL);
        // "secret" was scrambled with the fixed key, so replacing that key makes it unreadable
        // without touching the stored text.
        QCOMPARE(userPassword(), QString());
        writeSetting(QStringLiteral("qsScramblingKey"), QStringLiteral("not a key"));
        // A text that is no hexadecimal key is ignored and the fixed key applies again, which
        // makes the same stored password readable once more.
        QCOMPARE(userPassword(), QStringLiteral("secret"));
        removeSetting(QStringLiteral("qsScramblingKey"));

        // A stored text too short to hold the prefix reads as no password.
        writeSetting(QStringLiteral("qsUserPassword"), QStringLiteral("12345678"));
        QCOMPARE(userPassword(), QString());
        removeUserPassword();
    }

    void aProxyPasswordSetInTheClearIsScrambledOnFirstRead() {
        writeSetting(QStringLiteral("qsProxyPassword"), QStringLiteral("proxy-secret"));
        QCOMPARE(proxyPassword(), QStringLiteral("proxy-secret"));
        const QString stored = readSetting(QStringLiteral("qsProxyPassword"));
        QVERIFY(!stored.contains(QStringLiteral("proxy-secret")));
        QCOMPARE(proxyPassword(), QStringLiteral("proxy-secret"));
        // The second read leaves the stored text as it was. If it scrambled again, the text would
        // differ or the password would come back doubly scrambled.
        QCOMPARE(readSetting(QStringLiteral("qsProxyPassword")), stored);
        writeSetting(QStringLiteral("qsProxyPassword"), QString());
        QCOMPARE(proxyPassword(), QString());
    }

    void smallHelpers() {
        QCOMPARE(randomText(0), QString());
        // A negative length is treated like zero and gives an empty text.
        QCOMPARE(randomText(-1), QString());
        const QString text = randomText(64);
        QCOMPARE(text.size(), 64);
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9]+$")).match(text).hasMatch());
        QVERIFY(randomText(16) != randomText(16));

        // The "/data" part comes from the XDG_DATA_HOME that initTestCase set.
        QVERIFY(appDataDir().endsWith(QStringLiteral("/data/Quillstone/Quillstone")));
        QVERIFY(QDir::isAbsolutePath(appDataDir()));
        QCOMPARE(logDir(), appDataDir() + QStringLiteral("/log/"));
        QVERIFY(!isPartner9());
        setSyncDir(QStringLiteral("/home/me/My Quillstone/Everywhere"));
        QCOMPARE(syncDir(), QStringLiteral("/home/me/My Quillstone/Everywhere"));
    }
};

QTEST_GUILESS_MAIN(UiSettingsTest)
#include "UiSettingsTest.moc"
