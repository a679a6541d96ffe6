// The desktop program started with a cloud link: the link reaches the program (its transfer list,
// or its own start), but the program's argument memory, which every local user reads through ps
// and /proc/<pid>/cmdline, no longer holds it: the other arguments stay, moved up, and nothing of
// the link's access key is left.
#include "UiTestSupport.h"

#include "ui/platform/Branding.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using namespace qs::ui;

namespace {

constexpr int kProgramLimitMs = 120000;

using test::programPath;

} // namespace

class ProgramArgumentsTest : public QObject {
    Q_OBJECT

    QString folder;

    QProcessEnvironment programEnvironment(const QString& home) const { return test::programEnvironment(home, folder); }

    // The lines of the UI log of the program run with that home that its process wrote.
    static QString logLinesOf(const QString& home, qint64 pid) {
        const QString log = QString::fromUtf8(test::readFile(home + QStringLiteral("/data/") + branding().manufacturerName +
                                                             QLatin1Char('/') + branding().appname + QStringLiteral("/log/ui.log")));
        QStringList found;
        for (const QString& line : log.split(QLatin1Char('\n'))) {
            // Columns: time (25 characters), process id (8), level, message.
            if (line.mid(25, 8).trimmed() == QString::number(pid)) {
                found << line;
            }
        }
        return found.join(QLatin1Char('\n'));
    }

private slots:
    void initTestCase() {
        folder = test::freshFolder(QStringLiteral("ProgramArguments"));
        QDir().mkpath(folder + QStringLiteral("/noengine"));
        loadBranding();
    }

    void aCloudLinkLeavesTheVisibleArgumentList() {
        const QString link = QStringLiteral("cloudfs://transfer?direction=0&objectname=report.pdf&accesskey=K3yOfTheLink&expires=9");
        const struct {
            const char* home;
            QStringList arguments;
            QByteArray visible;
            QString started;
        } rows[] = {
            {"linkalone", {link}, QByteArray(), QStringLiteral("cloudfs:// link arrived")},
            {"linkamong", {QStringLiteral("one"), link, QStringLiteral("two words")}, QByteArray("one\0two words\0", 14),
             QStringLiteral("Command line arguments:")},
        };
        for (const auto& row : rows) {
            const QString home = folder + QLatin1Char('/') + QLatin1String(row.home);
            QProcess program;
            program.setProcessEnvironment(programEnvironment(home));
            program.start(programPath(), row.arguments);
            QVERIFY(program.waitForStarted());
            const qint64 pid = program.processId();
            QTRY_VERIFY_WITH_TIMEOUT(logLinesOf(home, pid).contains(row.started), kProgramLimitMs);

            QByteArray cmdline = test::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
            QVERIFY2(!cmdline.contains("K3yOfTheLink") && !cmdline.contains("cloudfs"), cmdline.constData());
            const QByteArray self = QFile::encodeName(programPath()) + '\0';
            QVERIFY2(cmdline.startsWith(self), cmdline.constData());
            cmdline.remove(0, self.size());
            QVERIFY2(cmdline.startsWith(row.visible), row.home);
            QVERIFY2(cmdline.mid(row.visible.size()).count('\0') == cmdline.size() - row.visible.size(), row.home);

            QProcess ps;
            ps.start(QStringLiteral("ps"), {QStringLiteral("-o"), QStringLiteral("args="), QStringLiteral("-p"), QString::number(pid)});
            QVERIFY(ps.waitForFinished(kProgramLimitMs));
            const QByteArray args = ps.readAllStandardOutput();
            QVERIFY2(args.contains(QFile::encodeName(programPath())), args.constData());
            QVERIFY2(!args.contains("K3yOfTheLink") && !args.contains("cloudfs"), args.constData());
            program.kill();
            program.waitForFinished();
        }
    }

    // The link leaves before the program does anything else: here the X server it reaches while
    // its application object is made is a socket on 127.0.0.1 that never answers, so the program
    // waits there, and the argument list it shows meanwhile holds no link.
    void theLinkIsGoneBeforeTheDisplayIsReached() {
        QTcpServer display;
        QVERIFY(display.listen(QHostAddress::LocalHost));
        // Display n is the TCP port 6000 + n.
        QVERIFY(display.serverPort() > 6000);
        QProcessEnvironment env = programEnvironment(folder + QStringLiteral("/silentdisplay"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral("127.0.0.1:%1").arg(display.serverPort() - 6000));
        QProcess program;
        program.setProcessEnvironment(env);
        QSignalSpy reached(&display, &QTcpServer::newConnection);
        program.start(programPath(), {QStringLiteral("one"),
                                      QStringLiteral("cloudfs://transfer?direction=0&objectname=a.pdf&accesskey=K3yOfTheLink&expires=9"),
                                      QStringLiteral("two")});
        QVERIFY(program.waitForStarted());
        QVERIFY(reached.wait(kProgramLimitMs));
        const QByteArray cmdline = test::readFile(QStringLiteral("/proc/%1/cmdline").arg(program.processId()));
        program.kill();
        program.waitForFinished();
        QVERIFY2(!cmdline.contains("K3yOfTheLink") && !cmdline.contains("cloudfs"), cmdline.constData());
        QVERIFY2(cmdline.startsWith(QFile::encodeName(programPath()) + QByteArray("\0one\0two\0", 9)), cmdline.constData());
    }
};

QTEST_MAIN(ProgramArgumentsTest)
#include "ProgramArgumentsTest.moc"
