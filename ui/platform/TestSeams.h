#pragma once
// Where tests replace what the desktop program finds on the machine: its own folder, its own
// executable, the program that elevates a command and the service manager with its unit folder.
// The shipped program leaves every seam empty and reads no environment for them; the tests'
// builds fill them (tests/helpers/UiTestSwitches.cpp). An empty function means "the real thing".
//
// GUI thread only; set before the first use.

#include <QString>

#include <functional>
#include <optional>

namespace qs::ui {

struct PlatformSeams {
    std::function<QString()> programDir;
    std::function<QString()> selfProgram;
    /// A value: that program (empty: none); no value: the real search.
    std::function<std::optional<QString>()> elevationProgram;
    /// A value: systemd (true) or the stand-in manager (false); no value: detect.
    std::function<std::optional<bool>()> systemdManager;
    /// The unit folder; empty: the system's.
    std::function<QString()> serviceDir;
};

PlatformSeams& platformSeams();

} // namespace qs::ui
