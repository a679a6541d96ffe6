// The view objects: the account tab's usage and subscription texts, the folder path rule of the
// wizard, the version comparison of the update offer, the switches' start values from the settings
// store, and the property rule (QML writes notify only on a change, the controller's setters always).
#include "tests/ui/UiTestSupport.h"
#include "ui/views/AdvancedTab.h"
#include "ui/platform/Branding.h"
#include "ui/app/Controller.h"
#include "ui/views/GeneralTab.h"
#include "ui/views/MainItem.h"
#include "ui/views/SystemTray.h"
#include "ui/platform/UiSettings.h"
#include "ui/views/Update.h"
#include "ui/views/Wizard.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

using namespace qs::ui;

// Drives the objects behind the QML windows directly, without loading a scene: a slot calls
// setters or writes properties, then checks the resulting texts and flags and counts the signals
// with QSignalSpy. Most of the objects are process-wide instances, so their state carries over
// from one slot to the next. Qt Test runs slots in declaration order, and several checks of a
// start value hold only while no earlier slot has changed that value.
class ViewObjectsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Kept in a member because folderPathRule builds its files and folders below it.
        folder_ = test::freshFolder(QStringLiteral("ViewObjects"));
        test::isolateUserFolders(folder_);
        loadBranding();
    }

    void usageTexts_data() {
        QTest::addColumn<quint64>("used");
        QTest::addColumn<quint64>("capacity");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("share");
        QTest::addColumn<bool>("available");
        const quint64 gib = quint64(1) << 30;
        // A capacity of 0 means the numbers have not arrived yet, so even a non-zero usage shows
        // the waiting text and a share of 0.
        QTest::newRow("unknown capacity") << quint64(5) << quint64(0) << "Getting usage..." << 0.0 << false;
        QTest::newRow("a tenth") << gib << 10 * gib << "10.00% of 10 GB used" << 0.1 << true;
        // 1.5 GiB used of 1 GiB is 0.5 GiB too much, hence 50.00% over. The share for the progress
        // bar stops at 1.0 instead of reaching 1.5.
        QTest::newRow("half over") << gib + gib / 2 << gib << "50.00% over capacity" << 1.0 << true;
        // The capacity is cut down to whole gibibytes for display, so 1.5 GiB reads as 1 GB.
        QTest::newRow("whole gibibytes only") << quint64(0) << gib + gib / 2 << "0.00% of 1 GB used" << 0.0 << true;
        // Exactly full still uses the normal wording; the "over capacity" text needs usage above
        // the capacity.
        QTest::newRow("exactly full") << 2 * gib << 2 * gib << "100.00% of 2 GB used" << 1.0 << true;
        QTest::newRow("a third rounds") << gib << 3 * gib << "33.33% of 3 GB used" << 1.0 / 3 << true;
    }
    void usageTexts() {
        QFETCH(quint64, used);
        QFETCH(quint64, capacity);
        QFETCH(QString, text);
        QFETCH(double, share);
        QFETCH(bool, available);
        GeneralTab* tab = GeneralTab::instance();
        tab->setUsage(123, 1000);  // something else first, so every row changes the texts
        QSignalSpy changed(tab, &GeneralTab::dataChanged);
        tab->setUsage(used, capacity);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(tab->usageString(), text);
        // qFuzzyCompare is a relative comparison and doesn't work when one side is 0, as in two of
        // the rows, so both sides are shifted by 1.
        QVERIFY(qFuzzyCompare(1.0 + tab->usagePercentage(), 1.0 + share));
        QCOMPARE(tab->usageAvailable(), available);
    }

    void subscriptionAndUpdateTexts() {
        GeneralTab* tab = GeneralTab::instance();
        tab->setSubscription(QStringLiteral("Pro"));
        QCOMPARE(tab->subscriptionString(), QStringLiteral("Pro Account"));
        tab->setSubscription(QString());
        QCOMPARE(tab->subscriptionString(), QStringLiteral("Getting subscription type..."));
        // This holds only until the first setUpdateAvailable call in the process. Until then the
        // state is unknown, which is different from knowing that there is no update.
        QVERIFY(!tab->updateStatusKnown());
        QSignalSpy changed(tab, &GeneralTab::dataChanged);
        tab->setUpdateAvailable(false);
        QVERIFY(tab->updateStatusKnown());
        QVERIFY(!tab->updateAvailable());
        tab->setUpdateAvailable(true);
        QVERIFY(tab->updateAvailable());
        // One signal per call, and the first counts too: going from unknown to "no update" has to
        // reach the window.
        QCOMPARE(changed.count(), 2);
    }

    void folderPathRule() {
        const QString existing = folder_ + QStringLiteral("/Docs");
        QDir().mkpath(existing);
        const QString file = folder_ + QStringLiteral("/a-file");
        test::writeFile(file, "x");
        const QString readOnly = folder_ + QStringLiteral("/locked");
        QDir().mkpath(readOnly);
        // Read and enter rights without write rights: the folder exists and can be listed, but
        // nothing can be put into it.
        QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner);
        const bool runsAsRoot = QFileInfo(readOnly).isWritable();  // root writes everywhere

        struct Row {
            QString given;
            QString uniform;
            bool next;
        } rows[] = {
            {QUrl::fromLocalFile(existing).toString(), QDir::toNativeSeparators(existing), true},
            {existing, existing, true},
            {file, file, false},
            {folder_ + QStringLiteral("/missing"), folder_ + QStringLiteral("/missing"), false},
            {QString(), QString(), false},
            {readOnly, readOnly, runsAsRoot},
        };
        Wizard* wizard = Wizard::instance();
        for (const Row& row : rows) {
            // A new spy for each row, so the count below belongs to that row alone.
            QSignalSpy nextChanged(wizard, &Wizard::folderNextEnabledChanged);
            // The call does two things: it returns the path as a plain local one, turning a file
            // URL into a path, and it updates folderNextEnabled for that path. The flag needs an
            // existing, writable folder, so a file, a missing path and an empty text switch it
            // off.
            QCOMPARE(wizard->uniformFolderPath(row.given), row.uniform);
            QCOMPARE(wizard->folderNextEnabled(), row.next);
            QCOMPARE(nextChanged.count(), 1);  // also when nothing changed
        }
        QSignalSpy pathChanged(wizard, &Wizard::folderPathPropertyChanged);
        // The setter stores the plain path, not the URL it was given.
        wizard->setFolderPath(QUrl::fromLocalFile(existing).toString());
        QCOMPARE(wizard->folderPath(), existing);
        QCOMPARE(pathChanged.count(), 1);
    }

    // The number is major * 1000000 + minor * 1000 + patch, so "8.10.2" gives 8000000 + 10000 + 2
    // = 8010002. Missing parts count as 0.
    void versionNumbers_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("number");
        QTest::newRow("plain") << "2.0.0" << qint64(2000000);
        QTest::newRow("two-digit minor") << "8.10.2" << qint64(8010002);
        QTest::newRow("bare major") << "9" << qint64(9000000);
        // A part that is no number counts as 0 but keeps its place, so the 3 stays the patch
        // number and does not move up to minor.
        QTest::newRow("no number part") << "1.x.3" << qint64(1000003);
        QTest::newRow("empty part kept") << "1..3" << qint64(1000003);
        QTest::newRow("fourth part ignored") << "1.2.3.4" << qint64(1002003);
        QTest::newRow("empty") << "" << qint64(0);
    }
    void versionNumbers() {
        QFETCH(QString, version);
        QFETCH(qint64, number);
        QCOMPARE(Update::versionNumber(version), number);
    }

    void latestVersionAndEnvironment() {
        Update update;
        QVERIFY(!update.isLatestKnown());
        // Both arguments have to be usable: version 0.0.0 is refused here despite its address, and
        // 8.10.2 is refused next because the address is empty.
        update.setLatest(QStringLiteral("0.0.0"), QStringLiteral("https://example.com/p"));
        QVERIFY(!update.isLatestKnown());
        update.setLatest(QStringLiteral("8.10.2"), QString());
        QVERIFY(!update.isLatestKnown());
        update.setLatest(QStringLiteral("8.10.2"), QStringLiteral("https://example.com/p"));
        QVERIFY(update.isLatestKnown());
        // The comparison uses the numbers, 8010002 against 8009099. Compared as text, "8.9.99"
        // would come out as the newer one.
        QVERIFY(update.isNewerThan(QStringLiteral("8.9.99")));
        QVERIFY(!update.isNewerThan(QStringLiteral("8.10.2")));
        QVERIFY(!update.isNewerThan(QStringLiteral("9")));

        update.setEnvTag(QStringLiteral("win"));
        QCOMPARE(update.envTag(), QStringLiteral("windows"));
        // The match is case-sensitive: the lower-case "win" becomes "windows" and the "Win" at the
        // end stays.
        update.setEnvTag(QStringLiteral("win64-Win"));
        QCOMPARE(update.envTag(), QStringLiteral("windows64-Win"));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(Update::upgradeApiKey())
                    .hasMatch());
    }

    // The switches read the store once, when the tab is first asked for.
    void advancedSwitchesStartFromSettings() {
        writeSetting(QStringLiteral("qsShellExtension"), QStringLiteral("false"));
        // Neither "no" nor "FALSE" is the exact text "false", so these two switches stay on; only
        // the shell extension is switched off.
        writeSetting(QStringLiteral("qsFinderExtension"), QStringLiteral("no"));
        writeSetting(QStringLiteral("qsAutoStart"), QStringLiteral("true"));
        writeSetting(QStringLiteral("qsVerboseLogging"), QStringLiteral("FALSE"));
        AdvancedTab* tab = AdvancedTab::instance();
        // The spy has to be attached before the Controller exists, because the one signal expected
        // comes from the controller's short life in the block below.
        QSignalSpy changed(tab, &AdvancedTab::autoStartEnabledChanged);
        {
            Controller controller;
        }
        QCOMPARE(changed.count(), 1);
        QVERIFY(!tab->shellExtensionEnabled());
        QVERIFY(tab->finderExtensionEnabled());
        // The session's autostart entry decides, not the remembered setting: there is no entry.
        QVERIFY(!tab->autoStartEnabled());
        QVERIFY(tab->verboseLoggingEnabled());

        QSignalSpy toggled(tab, &AdvancedTab::toggleShellExtension);
        // Stands in for a click on the switch: the tab emits the toggle signal with the wanted
        // value as its argument.
        tab->debugProperty(true);
        QCOMPARE(toggled.count(), 1);
        QCOMPARE(toggled.at(0).at(0).toBool(), true);
    }

    // A write from QML (through the property system) notifies only on a change; the setters always.
    void propertyRule() {
        MainItem* item = MainItem::instance();
        QSignalSpy names(item, &MainItem::userNameChanged);
        QVERIFY(item->setProperty("userName", QStringLiteral("ada")));
        // setProperty returns true for this repeated write as well, so only the signal count shows
        // that nothing was announced.
        QVERIFY(item->setProperty("userName", QStringLiteral("ada")));
        QCOMPARE(names.count(), 1);
        item->setUserName(QStringLiteral("ada"));
        QCOMPARE(names.count(), 2);
        QVERIFY(item->setProperty("windowVisible", true));
        QVERIFY(item->windowVisible());

        // The flags are the build's: a Linux build says Linux, and the scene can't say otherwise.
        QCOMPARE(item->property("q_os_linux").toBool(), true);
        QCOMPARE(item->property("q_os_win").toBool(), false);
        QCOMPARE(item->property("q_os_mac").toBool(), false);
        // setProperty returns false here, as it does for a property without a write accessor.
        QVERIFY(!item->setProperty("q_os_win", true));
        QCOMPARE(item->property("q_os_win").toBool(), false);

        Wizard* wizard = Wizard::instance();
        // The switch starts on, so writing true below changes nothing and stays silent, while
        // writing false is announced once.
        QVERIFY(wizard->rememberMe());
        QSignalSpy remember(wizard, &Wizard::rememberMePropertyChanged);
        QVERIFY(wizard->setProperty("rememberMeProperty", true));
        QCOMPARE(remember.count(), 0);
        QVERIFY(wizard->setProperty("rememberMeProperty", false));
        QCOMPARE(remember.count(), 1);
    }

    // Folder dialogs open where the window points: the folder shown, else its nearest existing
    // parent, else the home folder.
    void dialogsStartInTheFolderShown() {
        // homePath() follows the HOME that initTestCase redirected, so the folders are made inside
        // the scratch folder.
        const QString base = QDir::homePath() + QStringLiteral("/dialogs");
        QDir().mkpath(base + QStringLiteral("/My Quillstone"));
        const struct {
            QString shown;
            QString opens;
        } rows[] = {
            {base + QStringLiteral("/My Quillstone"), base + QStringLiteral("/My Quillstone")},
            {base + QStringLiteral("/My Quillstone/not yet/deeper"), base + QStringLiteral("/My Quillstone")},
            {QUrl::fromLocalFile(base + QStringLiteral("/My Quillstone")).toString(), base + QStringLiteral("/My Quillstone")},
            {QStringLiteral("relative/folder"), QDir::homePath()},
            {QString(), QDir::homePath()},
        };
        for (const auto& row : rows) {
            // Two missing levels, as in "My Quillstone/not yet/deeper", are climbed until "My
            // Quillstone" is found. A relative path is not resolved against the working directory;
            // it leads to the home folder like an empty one.
            const QUrl url(Wizard::instance()->dialogStartUrl(row.shown));
            QVERIFY2(url.isLocalFile(), qPrintable(url.toString()));
            // toLocalFile() decodes the URL, so the space in "My Quillstone" has to survive the
            // way into the URL and back.
            QCOMPARE(url.toLocalFile(), row.opens);
        }
    }

    void trayProgressItem() {
        SystemTray* tray = SystemTray::instance();
        QVERIFY(!tray->progressItemVisible());
        QSignalSpy changed(tray, &SystemTray::dataChanged);
        // State and tooltip are passed back unchanged, so only the progress text is new. A text
        // that isn't empty makes the item visible, and the whole call gives one signal.
        tray->setStatus(QStringLiteral("Backing up 3 of 10 files."), tray->state(), tray->tooltip());
        QCOMPARE(changed.count(), 1);
        QVERIFY(tray->progressItemVisible());
        QCOMPARE(tray->property("backupsProgressProperty").toString(), QStringLiteral("Backing up 3 of 10 files."));
        tray->setProgressItemVisible(false);
        QVERIFY(!tray->progressItemVisible());
        // Hiding the item is announced through the same signal, which brings the count to two.
        QCOMPARE(changed.count(), 2);
    }

private:
    QString folder_;
};

QTEST_MAIN(ViewObjectsTest)
#include "ViewObjectsTest.moc"
