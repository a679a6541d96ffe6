// The edition's names and addresses: the shipped resource, the defaults of a partner resource that
// leaves keys out, the test-environment and explicit overrides of the settings, and backend.ini.
#include "UiTestSupport.h"

#include "ui/platform/Branding.h"
#include "ui/platform/UiSettings.h"

#include <QSettings>

#include <functional>
#include <QtTest>

using namespace qs::ui;

namespace {

// A partner resource of the test's own, named Acme by Acme Inc.
const QByteArray kPartnerIni = "partner=9\n"
                               "appname=Acme\n"
                               "manufacturerName=AcmeInc\n"
                               "baseUrl=https://account.acme.example/web?x=1\n";

// Opens the settings store of the partner edition. The two names must stay equal to
// manufacturerName and appname in kPartnerIni, or the tests would write to a store that
// loadBranding() does not read. QSettings cannot be copied; returning the temporary directly works
// because it is constructed in the caller's place.
QSettings acmeStore() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("AcmeInc"), QStringLiteral("Acme"));
}

// The messages written while it runs, at every level.
QStringList messagesOf(const std::function<void()>& run) {
    // Qt takes the message handler as a plain function pointer, so the lambda cannot capture
    // anything and reaches the list through this static pointer.
    static QStringList* list = nullptr;
    QStringList written;
    list = &written;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        *list << text;
    });
    run();
    // The former handler comes back before the function returns, because the static pointer refers
    // to a local list. While it was replaced, messages were only collected and not passed on.
    qInstallMessageHandler(previous);
    return written;
}

} // namespace

// Runs loadBranding() on resources and settings the tests prepare, then compares the record that
// branding() returns. That record is shared by the whole process, so each test function loads it
// anew before reading it. Inputs come from three places: the partner resource, the store opened by
// acmeStore() and backend.ini in the program folder. They must be written before the load, and
// cleanup() takes the overrides away again.
class BrandingTest : public QObject {
    Q_OBJECT
    QString folder_;
    QString partnerIni_;

    // A null string removes the key, while an empty string that is not null would be stored as a
    // value. The local store writes its change out when it is destroyed on return, before the test
    // goes on to load.
    void setStored(const char* key, const QString& value) {
        QSettings store = acmeStore();
        if (value.isNull()) {
            store.remove(QLatin1String(key));
        } else {
            store.setValue(QLatin1String(key), value);
        }
    }

private slots:
    void initTestCase() {
        folder_ = test::freshFolder(QStringLiteral("Branding"));
        // The user folders are redirected before the first QSettings object is made, so that the
        // tests do not touch the settings of the person running them.
        test::isolateUserFolders(folder_);
        partnerIni_ = folder_ + QStringLiteral("/partner.ini");
        test::writeFile(partnerIni_, kPartnerIni);
        // backend.ini is looked for in the program's folder.
        qputenv("QS_UI_PROGRAM_DIR", QFile::encodeName(folder_ + QStringLiteral("/program")));
        QDir().mkpath(folder_ + QStringLiteral("/program"));
    }

    // QtTest calls this after each test function and after each data row, so a stored host or a
    // backend.ini cannot leak into the next load. Removing a file that does not exist only returns
    // false.
    void cleanup() {
        setStored("qsBackend", QString());
        setStored("qsBaseUrl", QString());
        QFile::remove(folder_ + QStringLiteral("/program/backend.ini"));
    }

    void theShippedResource() {
        loadBranding();
        const Branding& b = branding();
        QCOMPARE(b.partner, QStringLiteral("0"));
        QCOMPARE(b.appname, QStringLiteral("Quillstone"));
        QCOMPARE(b.displayName, QStringLiteral("Quillstone"));
        QCOMPARE(b.manufacturerName, QStringLiteral("Quillstone"));
        QCOMPARE(b.baseUrl, QStringLiteral("https://account.quillstone.com"));
        QCOMPARE(b.registerUrl, QStringLiteral("http://www.quillstone.com/m/ct?ici=304"));
        QCOMPARE(b.supportUrl, QStringLiteral("https://account.quillstone.com/m/ct?ici=863"));
        QCOMPARE(b.forgotPasswordUrl, QStringLiteral("https://account.quillstone.com/m/ct?ici=1848"));
        QCOMPARE(b.registerOption, QStringLiteral("true"));
        QCOMPARE(b.rootFolderName, QStringLiteral("My Quillstone"));
        QCOMPARE(b.syncFolderName, QStringLiteral("Everywhere"));
        // The resource names it backupFolderName, which is not read: the default is the same text.
        QCOMPARE(b.defaultJobName, QStringLiteral("Backup"));
        // The program folder holds no backend.ini at this point, so the backend name stays empty.
        QCOMPARE(b.ezuBackend, QString());
    }

    void missingKeysTakeTheirDefaults() {
        loadBranding(partnerIni_);
        const Branding& b = branding();
        QCOMPARE(b.partner, QStringLiteral("9"));
        QVERIFY(isPartner9());
        QCOMPARE(b.displayName, QStringLiteral("Acme"));
        QCOMPARE(b.registerUrl, QStringLiteral("https://www.acme.com"));
        // Both addresses fall back to the complete base address, including its path and query.
        QCOMPARE(b.supportUrl, b.baseUrl);
        QCOMPARE(b.forgotPasswordUrl, b.baseUrl);
        QCOMPARE(b.rootFolderName, QStringLiteral("My Acme"));
        QCOMPARE(b.syncFolderName, QStringLiteral("Everywhere"));
        QCOMPARE(b.defaultJobName, QStringLiteral("Backup"));

        const QString bare = folder_ + QStringLiteral("/bare.ini");
        test::writeFile(bare, "partner=x\n");
        loadBranding(bare);
        QCOMPARE(branding().partner, QStringLiteral("x"));
        // The previous load had set Acme. An empty name here shows that a load starts from a fresh
        // record and does not keep old values.
        QCOMPARE(branding().appname, QString());
        // The default is "My " followed by the application name, so an empty name leaves the
        // trailing space.
        QCOMPARE(branding().rootFolderName, QStringLiteral("My "));
        QVERIFY(!isPartner9());
    }

    void theEnvironmentSettingMovesTheWebAccountHost_data() {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("pretext");
        QTest::addColumn<QString>("baseUrl");
        const QString unchanged = QStringLiteral("https://account.acme.example/web?x=1");
        // Only the host is exchanged: account.acme.example becomes dev.quillstone.com, while
        // /web?x=1 stays. The DEV row shows that the case of the setting does not matter.
        QTest::newRow("Dev") << QStringLiteral("Dev") << QString() << QStringLiteral("https://dev.quillstone.com/web?x=1");
        QTest::newRow("DEV") << QStringLiteral("DEV") << QString() << QStringLiteral("https://dev.quillstone.com/web?x=1");
        QTest::newRow("qa") << QStringLiteral("qa") << QString() << QStringLiteral("https://qa.quillstone.com/web?x=1");
        // The pretext becomes a label in front of the environment's host, so acme and stg give
        // acme.stg.quillstone.com.
        QTest::newRow("stg with pretext") << QStringLiteral("stg") << QStringLiteral("acme")
                                          << QStringLiteral("https://acme.stg.quillstone.com/web?x=1");
        QTest::newRow("prod") << QStringLiteral("prod") << QString() << unchanged;
        // The name has to match as a whole: qa2 begins like qa but leaves the address as it was.
        QTest::newRow("qa2") << QStringLiteral("qa2") << QString() << unchanged;
        QTest::newRow("pretext alone") << QString() << QStringLiteral("acme") << unchanged;
    }
    void theEnvironmentSettingMovesTheWebAccountHost() {
        QFETCH(QString, backend);
        QFETCH(QString, pretext);
        QFETCH(QString, baseUrl);
        QByteArray ini = kPartnerIni;
        if (!pretext.isEmpty()) {
            // The line can simply be appended because kPartnerIni ends with a newline.
            ini += "companyPretext=" + pretext.toUtf8() + "\n";
        }
        test::writeFile(partnerIni_, ini);
        // The row without a backend passes a null string, which removes the setting and does not
        // store an empty one.
        setStored("qsBackend", backend);
        loadBranding(partnerIni_);
        QCOMPARE(branding().baseUrl, baseUrl);
        // The support address follows the final web-account root.
        QCOMPARE(branding().supportUrl, baseUrl);
        // Other tests load the same file, so the resource without the pretext is put back.
        test::writeFile(partnerIni_, kPartnerIni);
    }

    void anExplicitBaseUrlWinsOverTheEnvironment() {
        setStored("qsBackend", QStringLiteral("qa"));
        setStored("qsBaseUrl", QStringLiteral("http://127.0.0.1:9/acct"));
        // It runs before the log has its file: whatever it wrote would reach the terminal.
        const QStringList written = messagesOf([this] { loadBranding(partnerIni_); });
        QVERIFY2(written.isEmpty(), qPrintable(written.join(QLatin1Char('\n'))));
        QCOMPARE(branding().baseUrl, QStringLiteral("http://127.0.0.1:9/acct"));
    }

    void backendIniCompletesTheRecord() {
        test::writeFile(folder_ + QStringLiteral("/program/backend.ini"),
                        "ezuBackend=eu2\nezuBaseUrl=https://b.example\nezuLogoutUrl=https://b.example/out\n"
                        "ezuLogoutCallback=cb\nezuClientId=client-1\n");
        loadBranding(partnerIni_);
        QCOMPARE(branding().ezuBackend, QStringLiteral("eu2"));
        QCOMPARE(branding().ezuBaseUrl, QStringLiteral("https://b.example"));
        QCOMPARE(branding().ezuLogoutUrl, QStringLiteral("https://b.example/out"));
        QCOMPARE(branding().ezuLogoutCallback, QStringLiteral("cb"));
        QCOMPARE(branding().ezuClientId, QStringLiteral("client-1"));
        // Loading also writes the backend name into the partner's settings store, where it
        // outlasts the record in memory.
        QCOMPARE(acmeStore().value(QStringLiteral("ezuBackend")).toString(), QStringLiteral("eu2"));

        // An empty value keeps what the store holds.
        test::writeFile(folder_ + QStringLiteral("/program/backend.ini"), "ezuBackend=\n");
        loadBranding(partnerIni_);
        // Here the record and the store part: the record follows the file's empty value, while the
        // store still has eu2 from the first load.
        QCOMPARE(branding().ezuBackend, QString());
        QCOMPARE(acmeStore().value(QStringLiteral("ezuBackend")).toString(), QStringLiteral("eu2"));
    }

    void theServiceControlCopyTakesTheNamesItIsGiven() {
        loadBranding(partnerIni_);
        // The names are set after the load and replace just these two fields; the base address
        // checked below still comes from the partner resource.
        setBrandingNames(QStringLiteral("Other"), QStringLiteral("OtherInc"));
        QCOMPARE(branding().appname, QStringLiteral("Other"));
        QCOMPARE(branding().manufacturerName, QStringLiteral("OtherInc"));
        QCOMPARE(branding().baseUrl, QStringLiteral("https://account.acme.example/web?x=1"));
    }
};

// The guiless main creates a QCoreApplication, so the test runs without a display. The moc output
// is included after it because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(BrandingTest)
#include "BrandingTest.moc"
