// A QtTest program for the test of how CTest reports the desktop suites (skip_report_test.py): a
// case that skips itself when QS_PROBE_SKIP is set, one that fails when QS_PROBE_FAIL is set.
#include <QtTest>

class SkipProbe : public QObject {
    Q_OBJECT

private slots:
    void skipsWhenAsked() {
        if (qEnvironmentVariableIsSet("QS_PROBE_SKIP")) {
            QSKIP("asked to skip");
        }
    }
    void failsWhenAsked() { QVERIFY(!qEnvironmentVariableIsSet("QS_PROBE_FAIL")); }
};

QTEST_GUILESS_MAIN(SkipProbe)
#include "SkipProbe.moc"
