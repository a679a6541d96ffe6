// The UI log: its line layout, the size check every 100th record with rotation to ui.log.bak, the
// verbose switch, owner-only files, and records from several threads at once.
#include "UiTestSupport.h"

#include "ui/platform/Branding.h"
#include "ui/platform/UiLog.h"
#include "ui/platform/UiSettings.h"

#include <QtTest>

#include <thread>
#include <vector>

using namespace qs::ui;

class UiLogTest : public QObject {
    Q_OBJECT
    QString log_;
    QString backup_;

    QStringList lines(const QString& path) const {
        QStringList result = QString::fromUtf8(test::readFile(path)).split(QLatin1Char('\n'));
        if (!result.isEmpty() && result.last().isEmpty()) {
            result.removeLast();
        }
        return result;
    }

    // A fresh log under the given qsMaxLogSize text (null: unset) and verbose flag.
    void install(const QString& maxLogSize, bool verbose = true) {
        qInstallMessageHandler(nullptr);
        QFile::remove(log_);
        QFile::remove(backup_);
        if (maxLogSize.isNull()) {
            removeSetting(QStringLiteral("qsMaxLogSize"));
        } else {
            writeSetting(QStringLiteral("qsMaxLogSize"), maxLogSize);
        }
        writeSetting(QStringLiteral("qsVerboseLogging"), verbose ? QStringLiteral("true") : QStringLiteral("false"));
        installLogHandler(QStringLiteral("ui"));
    }

private slots:
    void initTestCase() {
        test::isolateUserFolders(test::freshFolder(QStringLiteral("UiLog")));
        loadBranding();
        log_ = logDir() + QStringLiteral("ui.log");
        backup_ = logDir() + QStringLiteral("ui.log.bak");
    }

    void cleanup() { qInstallMessageHandler(nullptr); }

    void linesAreLaidOutInFixedColumns() {
        install(QString());
        qInfo("hello %d", 1);
        qCritical() << "quoted" << QStringLiteral("text");
        qWarning("w");
        qDebug("d");
        qInstallMessageHandler(nullptr);
        const QStringList written = lines(log_);
        QCOMPARE(written.size(), 5);
        QCOMPARE(written.at(0), QStringLiteral("Check log size"));
        const QString pid = QString::number(QCoreApplication::applicationPid()).leftJustified(8);
        const QRegularExpression time(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} {2}$"));
        QVERIFY2(time.match(written.at(1).left(25)).hasMatch(), qPrintable(written.at(1)));
        QCOMPARE(written.at(1).mid(25), pid + QStringLiteral("    Info: hello 1"));
        QCOMPARE(written.at(2).mid(25), pid + QStringLiteral("Critical: quoted \"text\""));
        QCOMPARE(written.at(3).mid(25), pid + QStringLiteral(" Warning: w"));
        QCOMPARE(written.at(4).mid(25), pid + QStringLiteral("   Debug: d"));
        QCOMPARE(levelWord(QtFatalMsg), QStringLiteral("Fatal: "));
        // Only the owner may read the log and its folder.
        QCOMPARE(QFileInfo(log_).permissions() & 0x0077, QFileDevice::Permissions());
        QCOMPARE(QFileInfo(logDir()).permissions() & 0x0077, QFileDevice::Permissions());
    }

    void theFirstRecordRotatesAFullLog() {
        install(QString());
        {
            QFile big(log_);
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize(60000000));
        }
        test::writeFile(backup_, "an older backup");
        qInfo("first");
        qInstallMessageHandler(nullptr);
        // The size check's line went into the old file; the new one holds the record alone.
        QCOMPARE(QFileInfo(backup_).size(), qint64(60000000 + 15));
        const QStringList written = lines(log_);
        QCOMPARE(written.size(), 1);
        QVERIFY(written.at(0).endsWith(QStringLiteral("Info: first")));
    }

    void theSizeIsCheckedEveryHundredRecords() {
        // qsMaxLogSize 1: the limit is 0, so every check rotates.
        install(QStringLiteral("1"));
        for (int i = 0; i < 250; ++i) {
            qInfo("record %d", i);
        }
        qInstallMessageHandler(nullptr);
        // Checks before records 0, 100 and 200, each line going into the file it rotates away:
        // the log holds 200..249, the backup 100..199 and the last check line.
        QStringList written = lines(log_);
        QCOMPARE(written.size(), 50);
        QVERIFY(written.first().endsWith(QStringLiteral("record 200")));
        QVERIFY(written.last().endsWith(QStringLiteral("record 249")));
        QStringList backup = lines(backup_);
        QCOMPARE(backup.size(), 101);
        QVERIFY(backup.first().endsWith(QStringLiteral("record 100")));
        QVERIFY(backup.at(99).endsWith(QStringLiteral("record 199")));
        QCOMPARE(backup.last(), QStringLiteral("Check log size"));
        QCOMPARE(QFileInfo(backup_).permissions() & 0x0077, QFileDevice::Permissions());
    }

    void theLimitIsHalfTheSetting() {
        // 1000000 gives 500000: a log of 499999 bytes stays, one of 500000 rotates.
        for (const auto& [size, rotates] : {std::pair{499999, false}, std::pair{500000, true}}) {
            install(QStringLiteral("1000000"));
            {
                QFile big(log_);
                QVERIFY(big.open(QIODevice::WriteOnly));
                // The check line itself adds 15 bytes before the size is taken.
                QVERIFY(big.resize(size - 15));
            }
            qInfo("x");
            qInstallMessageHandler(nullptr);
            QCOMPARE(QFile::exists(backup_), rotates);
        }
    }

    void debugRecordsFollowTheVerboseSwitch() {
        install(QStringLiteral("1"), false);
        // Not written, and not counted: the second size check comes with the 101st written record,
        // so it moves all 100 info records away and the new log holds the debug record alone.
        for (int i = 0; i < 150; ++i) {
            qDebug("quiet %d", i);
        }
        for (int i = 0; i < 100; ++i) {
            qInfo("loud %d", i);
        }
        QVERIFY(!test::readFile(log_).contains("quiet"));
        QVERIFY(!QFile::exists(backup_) || !test::readFile(backup_).contains("loud"));
        setVerboseLogging(true);
        qDebug("now heard");
        qInstallMessageHandler(nullptr);
        QVERIFY(test::readFile(backup_).contains("loud 99"));
        QVERIFY(!test::readFile(backup_).contains("quiet"));
        const QStringList written = lines(log_);
        QCOMPARE(written.size(), 1);
        QVERIFY(written.at(0).endsWith(QStringLiteral("Debug: now heard")));
    }

    // The secrets a record may carry, at every level, as the program's parts write them: none
    // reaches the file, and what is not secret stays readable.
    void noSecretReachesTheFile() {
        install(QString());
        const QString key = QStringLiteral("AK7f3e9c1d2b");
        const QString session = QStringLiteral("S3ss10nT0k3n42");
        const QString password = QStringLiteral("Pa55w0rd!x");
        const QStringList records{
            // The arguments of a later start, as Qt prints a list.
            QStringLiteral("1 (\"/usr/bin/Quillstone\", \"cloudfs://transfer?direction=0&objectname=a.pdf&accesskey=") + key +
                QStringLiteral("&expires=99\")"),
            QStringLiteral("attempt to send message:  cloudfs://transfer?accesskey=") + key,
            QStringLiteral("Trying to open URL: https://web.example/account/autologin?tab=1&user=ada&session=") + session +
                QStringLiteral("&hmacsession=") + session,
            QStringLiteral("{\"userName\":\"ada\",\"password\":\"") + password + QStringLiteral("\",\"sessionToken\":\"") +
                session + QStringLiteral("\"}"),
            QStringLiteral("Authorization: ") + session,
            QStringLiteral("gio open https://web.example/?x-session=") + session + QStringLiteral(" failed"),
        };
        for (const QString& record : records) {
            qDebug().noquote() << record;
            qInfo().noquote() << record;
            qWarning().noquote() << record;
            qCritical().noquote() << record;
        }
        qInstallMessageHandler(nullptr);
        const QString written = QString::fromUtf8(test::readFile(log_));
        // Every record written, after the size check's own line.
        QCOMPARE(lines(log_).size(), 1 + records.size() * 4);
        for (const QString& secret : {key, session, password}) {
            QVERIFY2(!written.contains(secret), qPrintable(secret + QStringLiteral(" in ") + written));
        }
        QVERIFY(written.contains(QStringLiteral("cloudfs://transfer?(parameters hidden)")));
        QVERIFY(written.contains(QStringLiteral("\"userName\":\"ada\"")));
        QVERIFY(written.contains(QStringLiteral("tab=1&user=ada")));
    }

    void recordsFromSeveralThreadsStayWhole() {
        install(QString());
        constexpr int kThreads = 6;
        constexpr int kRecords = 200;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kRecords; ++i) {
                    qInfo("thread %d record %d", t, i);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        qInstallMessageHandler(nullptr);
        QStringList written = lines(log_);
        written.removeAll(QStringLiteral("Check log size"));
        QCOMPARE(written.size(), kThreads * kRecords);
        QSet<QString> seen;
        for (const QString& line : std::as_const(written)) {
            const int at = line.indexOf(QStringLiteral("Info: "));
            QVERIFY2(at > 0, qPrintable(line));
            seen.insert(line.mid(at));
        }
        QCOMPARE(seen.size(), kThreads * kRecords);
    }
};

QTEST_GUILESS_MAIN(UiLogTest)
#include "UiLogTest.moc"
