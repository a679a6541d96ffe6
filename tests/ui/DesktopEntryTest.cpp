// The program on a freedesktop.org desktop: what cmake --install puts in place (the program, the
// engine, a valid desktop entry for cloudfs:// links, the icon and the share emblems), the first
// start that makes the program the handler of cloudfs:// links in a fresh home (installed and from
// the build folder), and the autostart entry that follows the Advanced tab's switch.
#include "UiTestSupport.h"

#include "ui/views/AdvancedTab.h"
#include "ui/platform/Branding.h"
#include "ui/app/Controller.h"
#include "ui/platform/DesktopEntry.h"
#include "ui/engine/EngineRecords.h"
#include "ui/engine/RestClient.h"
#include "ui/views/SystemTray.h"
#include "ui/platform/UiPaths.h"
#include "ui/platform/UiSettings.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

using namespace qs::ui;

namespace {

constexpr int kProgramLimitMs = 60000;

struct Run {
    int exitCode = -1;
    QString output;
};

Run run(const QString& program, const QStringList& arguments, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(kProgramLimitMs * 2)) {
        process.kill();
        process.waitForFinished();
        return {-1, QStringLiteral("did not end")};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll()).trimmed()};
}

} // namespace

class DesktopEntryTest : public QObject {
    Q_OBJECT

    QString folder;
    QString prefix;

    // A fresh home for a run of the program, with the installed data folders where given.
    QProcessEnvironment homeEnvironment(const QString& home, const QString& dataDirs) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_DATA_DIRS"), dataDirs);
        env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        env.remove(QStringLiteral("DESKTOP_SESSION"));
        return env;
    }

    static QString logOf(const QString& home) {
        return QString::fromUtf8(test::readFile(home + QStringLiteral("/data/") + branding().manufacturerName +
                                                QLatin1Char('/') + branding().appname + QStringLiteral("/log/ui.log")));
    }

    // Starts the program in the home until its log says the line, then ends it.
    QString startUntil(const QString& program, const QProcessEnvironment& env, const QString& home, const QString& line) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(program, QStringList());
        if (!process.waitForStarted()) {
            return QStringLiteral("did not start");
        }
        // Whether it came or not, the log tells the caller.
        (void)QTest::qWaitFor([&] { return logOf(home).contains(line) || process.state() == QProcess::NotRunning; }, kProgramLimitMs);
        const QString log = logOf(home);
        process.kill();
        process.waitForFinished();
        return log;
    }

private slots:
    void initTestCase() {
        folder = test::freshFolder(QStringLiteral("DesktopEntry"));
        test::isolateUserFolders(folder);
        loadBranding();
        registerRestClientTypes();
        for (const char* tool : {"desktop-file-validate", "xdg-mime"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/install-deps.sh installs it)").arg(QLatin1String(tool))));
            }
        }
        prefix = folder + QStringLiteral("/prefix");
    }

    void execFieldQuotesWhatTheKeyReserves() {
        const struct {
            const char* path;
            const char* field;
        } rows[] = {
            {"/usr/bin/Quillstone", "/usr/bin/Quillstone"},
            {"/opt/My Apps/Quillstone", "\"/opt/My Apps/Quillstone\""},
            {"/opt/a$b/Quillstone", "\"/opt/a\\\\$b/Quillstone\""},
            {"/opt/100%/Quillstone", "/opt/100%%/Quillstone"},
            {"/opt/q\"uote/Quillstone", "\"/opt/q\\\\\"uote/Quillstone\""},
        };
        for (const auto& row : rows) {
            QCOMPARE(desktopExecField(QString::fromUtf8(row.path)), QString::fromUtf8(row.field));
        }
    }

    void installPutsProgramEngineEntryAndIcons() {
        const Run install = run(QStringLiteral("cmake"), {QStringLiteral("--install"), qEnvironmentVariable("QS_BINARY_DIR"),
                                                          QStringLiteral("--prefix"), prefix});
        QVERIFY2(install.exitCode == 0, qPrintable(install.output));
        for (const char* file : {"bin/Quillstone", "bin/Quillstone-Core", "share/applications/Quillstone.desktop",
                                 "share/icons/hicolor/scalable/apps/quillstone.svg",
                                 "share/icons/hicolor/scalable/emblems/quillstone-sharer.svg",
                                 "share/icons/hicolor/scalable/emblems/quillstone-sharee.svg"}) {
            QVERIFY2(QFileInfo::exists(prefix + QLatin1Char('/') + QLatin1String(file)), file);
        }
        const QString entry = prefix + QStringLiteral("/share/applications/Quillstone.desktop");
        const Run validate = run(QStringLiteral("desktop-file-validate"), {entry});
        QVERIFY2(validate.exitCode == 0 && validate.output.isEmpty(), qPrintable(validate.output));
        const QString text = QString::fromUtf8(test::readFile(entry));
        QVERIFY(text.contains(QStringLiteral("\nMimeType=x-scheme-handler/cloudfs;\n")));
        QVERIFY2(text.contains(QStringLiteral("\nExec=") + prefix + QStringLiteral("/bin/Quillstone %u\n")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("\nIcon=quillstone\n")));
    }

    // The installed program's first start in a fresh home makes it the cloudfs:// handler and says
    // so; the next start finds it so and changes nothing.
    void aFirstStartRegistersTheInstalledEntry() {
        QVERIFY(QFileInfo::exists(prefix + QStringLiteral("/bin/Quillstone")));
        const QString home = folder + QStringLiteral("/installed");
        const QProcessEnvironment env = homeEnvironment(home, prefix + QStringLiteral("/share"));
        // Another program holds the links before the first start.
        test::writeFile(home + QStringLiteral("/data/applications/other.desktop"),
                        "[Desktop Entry]\nType=Application\nName=Other\nExec=true %u\nMimeType=x-scheme-handler/cloudfs;\n");
        test::writeFile(home + QStringLiteral("/config/mimeapps.list"),
                        "[Default Applications]\nx-scheme-handler/cloudfs=other.desktop\n");
        QCOMPARE(run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                                  QStringLiteral("x-scheme-handler/cloudfs")}, env).output,
                 QStringLiteral("other.desktop"));

        const QString first = startUntil(prefix + QStringLiteral("/bin/Quillstone"), env, home,
                                         QStringLiteral("Registered as the handler of cloudfs:// links"));
        QVERIFY2(first.contains(QStringLiteral("Registered as the handler of cloudfs:// links (before: \"other.desktop\" )")), qPrintable(first));
        QVERIFY(!first.contains(QStringLiteral("No installed desktop entry")));
        QCOMPARE(run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                                  QStringLiteral("x-scheme-handler/cloudfs")}, env).output,
                 QStringLiteral("Quillstone.desktop"));

        const QString second = startUntil(prefix + QStringLiteral("/bin/Quillstone"), env, home,
                                          QStringLiteral("Already the handler of cloudfs:// links"));
        QCOMPARE(second.count(QStringLiteral("Registered as the handler")), 1);
        QVERIFY(second.contains(QStringLiteral("Already the handler of cloudfs:// links")));
    }

    // From the build folder, with no installed entry anywhere: the program writes an entry of the
    // user's own that starts it, valid, and registers that.
    void anUninstalledProgramRegistersAnEntryOfItsOwn() {
        const QString home = folder + QStringLiteral("/uninstalled");
        QDir().mkpath(home + QStringLiteral("/nothing"));
        const QProcessEnvironment env = homeEnvironment(home, home + QStringLiteral("/nothing"));
        const QString program = qEnvironmentVariable("QS_BINARY_DIR") + QStringLiteral("/bin/Quillstone");
        const QString log = startUntil(program, env, home, QStringLiteral("Registered as the handler of cloudfs:// links"));
        QVERIFY2(log.contains(QStringLiteral("Registered as the handler of cloudfs:// links")), qPrintable(log));
        const QString own = home + QStringLiteral("/data/applications/Quillstone.desktop");
        const Run validate = run(QStringLiteral("desktop-file-validate"), {own});
        QVERIFY2(validate.exitCode == 0 && validate.output.isEmpty(), qPrintable(validate.output));
        QVERIFY(QString::fromUtf8(test::readFile(own)).contains(QStringLiteral("\nExec=") + program + QStringLiteral(" %u\n")));
        QCOMPARE(run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                                  QStringLiteral("x-scheme-handler/cloudfs")}, env).output,
                 QStringLiteral("Quillstone.desktop"));
    }

    // The Advanced tab's switch, as the controller wires it: the autostart entry appears (valid,
    // starting this program) and goes; a folder that can't be written turns the switch back.
    void theAutostartEntryFollowsTheSwitch() {
        Controller controller;
        AdvancedTab* tab = AdvancedTab::instance();
        const QString entry = folder + QStringLiteral("/config/autostart/Quillstone.desktop");
        QCOMPARE(autostartEntryPath(), entry);
        QVERIFY(!tab->autoStartEnabled());

        emit tab->toggleAutoStart(true);
        QVERIFY(QFileInfo::exists(entry));
        const Run validate = run(QStringLiteral("desktop-file-validate"), {entry});
        QVERIFY2(validate.exitCode == 0 && validate.output.isEmpty(), qPrintable(validate.output));
        QVERIFY(QString::fromUtf8(test::readFile(entry)).contains(QStringLiteral("\nExec=") + desktopExecField(selfProgramPath()) +
                                                                  QLatin1Char('\n')));
        QCOMPARE(readSetting(QStringLiteral("qsAutoStart")), QStringLiteral("true"));

        emit tab->toggleAutoStart(false);
        QVERIFY(!QFileInfo::exists(entry));
        QCOMPARE(readSetting(QStringLiteral("qsAutoStart")), QStringLiteral("false"));

        // The switch shows the entry, not the setting: an entry made elsewhere shows as on.
        test::writeFile(entry, "[Desktop Entry]\nType=Application\nName=Quillstone\nExec=Quillstone\n");
        {
            Controller again;
            QVERIFY(tab->autoStartEnabled());
        }
        QFile::remove(entry);

        // No autostart folder can be made: the switch goes back to what the session does.
        QDir(folder + QStringLiteral("/config/autostart")).removeRecursively();
        test::writeFile(folder + QStringLiteral("/config/autostart"), "not a folder");
        tab->setProperty("autoStartEnabled", true);
        emit tab->toggleAutoStart(true);
        QVERIFY(!tab->autoStartEnabled());
        QFile::remove(folder + QStringLiteral("/config/autostart"));
    }

    // Shared folders get emblems that exist as files; a share the engine reports without a
    // path still counts for the "Accept new share" entry.
    void sharesGetEmblemsThatExistAndPathlessSharesStillCount() {
        Controller controller;
        controller.init();
        const QString sync = folder + QStringLiteral("/sync/Everywhere");
        QDir().mkpath(sync);
        setSyncDir(sync);
        Rest::Share mine;
        mine.objectPath = QStringLiteral("/Everywhere/Team");
        mine.isOwner = true;
        Rest::Share offered;
        offered.state = 1;
        SystemTray::instance()->setAcceptShareItemVisible(false);
        emit controller.restClient()->sigSyncShares({mine, offered});
        QVERIFY(SystemTray::instance()->acceptShareItemVisible());
        QVERIFY(QFileInfo(sync + QStringLiteral("/Team")).isDir());
        for (const bool owner : {true, false}) {
            const QString emblem = shareEmblemPath(owner);
            QVERIFY2(test::readFile(emblem).startsWith("<svg"), qPrintable(emblem));
        }
        QVERIFY(shareEmblemPath(true) != shareEmblemPath(false));
    }
};

QTEST_MAIN(DesktopEntryTest)
#include "DesktopEntryTest.moc"
