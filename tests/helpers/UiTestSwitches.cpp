// The test switches of the desktop program's test builds: every QtTest suite of tests/ui and the
// test program testbin/Quillstone (target Quillstone-test) link this file; the shipped program
// does not, and reads none of these. Each switch is read from the environment at every use, so a
// suite may change it between cases, and handed to the program through ui/TestSeams.h.
//
//   QS_UI_PROGRAM_DIR    the program's folder (where it finds the engine and backend.ini)
//   QS_UI_SELF           the program an elevated copy runs
//   QS_UI_ELEVATE        the program that runs a command with administrator rights (set but
//                        empty: none)
//   QS_SERVICE_MANAGER   "standin" or "systemd" in place of detecting the service manager
//   QS_SERVICE_DIR       the folder of the service's unit file
//
// The engine's test build reads the two service switches too (tests/helpers/EngineTestSwitches.cpp).

#include "ui/platform/TestSeams.h"

#include <QtGlobal>

namespace {

const bool installed = [] {
    qs::ui::PlatformSeams& seams = qs::ui::platformSeams();
    seams.programDir = [] { return qEnvironmentVariable("QS_UI_PROGRAM_DIR"); };
    seams.selfProgram = [] { return qEnvironmentVariable("QS_UI_SELF"); };
    seams.elevationProgram = []() -> std::optional<QString> {
        if (!qEnvironmentVariableIsSet("QS_UI_ELEVATE")) {
            return std::nullopt;
        }
        return qEnvironmentVariable("QS_UI_ELEVATE");
    };
    seams.systemdManager = []() -> std::optional<bool> {
        const QString manager = qEnvironmentVariable("QS_SERVICE_MANAGER");
        if (manager == QLatin1String("standin")) {
            return false;
        }
        if (manager == QLatin1String("systemd")) {
            return true;
        }
        return std::nullopt;
    };
    seams.serviceDir = [] { return qEnvironmentVariable("QS_SERVICE_DIR"); };
    return true;
}();

} // namespace
