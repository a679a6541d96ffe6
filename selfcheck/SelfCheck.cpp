/*
 * Finds a base folder with enough room, runs the registered Boost.Test cases in a new folder there
 * and ends the process with their result. runUnitTests tries the system temporary folder first and
 * the start folder second. runModule holds the cleanup guard while the cases run, so the scratch
 * folder is already removed when the result comes back and the process exits.
 */
#include "selfcheck/SelfCheck.h"

#include "core/DefaultFolders.h"
#include "core/ProcessState.h"
#include "core/SettingsManager.h"
#include "selfcheck/PrivateFolder.h"
#include "utils/LogEntry.h"
#include "utils/StringUtil.h"
#include "utils/Util.h"

#include <boost/cstdlib.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>

namespace qs {

namespace {

// Room the suites need for their scratch files (the largest stream case alone holds 150 MB).
constexpr uintmax_t minimumAvailableBytes = 100ull * 1024 * 1024;

// A usable scratch folder with the free space of its base, which is kept for the message at the
// start of the run.
struct ScratchFolder {
    Path path;
    uintmax_t available = 0;
};

// Making the folder comes first, as it proves that the base can be written to; the space check
// follows, and a folder made in a base that is too full is removed again. An empty base, as
// systemTempFolder gives on failure, yields nothing.
std::optional<ScratchFolder> prepareCandidate(Path_cref base) {
    if (base.empty()) {
        return std::nullopt;
    }
    const std::optional<Path> made = selfcheck::makeScratchFolder(base);
    if (!made) {
        return std::nullopt;
    }
    const uintmax_t available = util::freeSpace(base).available;
    // Exactly 104,857,600 free bytes still pass.
    if (available < minimumAvailableBytes) {
        util::removeAll(*made);
        return std::nullopt;
    }
    return ScratchFolder{*made, available};
}

Path systemTempFolder() {
    // With an error code the lookup reports a missing or unusable temporary folder without
    // throwing, so the start folder still gets its turn.
    boost::system::error_code error;
    Path temp = boost::filesystem::temp_directory_path(error);
    return error ? Path() : temp;
}

void flushStandardStreams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

// Every case registered itself during static initialisation; the module adds nothing.
bool initSelfCheckModule() {
    boost::unit_test::framework::master_test_suite().p_name.value = "MasterTest";
    // True tells Boost.Test that initialisation succeeded; false would end the run before any
    // case.
    return true;
}

// Puts the working folder back and removes the scratch folder, also when the Boost.Test main
// leaves by an exception.
class ScratchCleanup {
public:
    ScratchCleanup(Path scratch, Path previous) : scratch_(std::move(scratch)), previous_(std::move(previous)) {}
    ~ScratchCleanup() {
        boost::system::error_code error;
        // The working folder moves out before the scratch folder is deleted. The error-code form
        // is used because a destructor that throws during unwinding would terminate the process.
        boost::filesystem::current_path(previous_, error);
        util::removeAll(scratch_);
    }
    // A copy would remove the folder a second time, and too early if it died first.
    ScratchCleanup(const ScratchCleanup&) = delete;
    ScratchCleanup& operator=(const ScratchCleanup&) = delete;

private:
    Path scratch_;
    Path previous_;
};

int runModule(int argc, char* argv[], const ScratchFolder& scratch, Path_cref startFolder) {
    // Armed first, so that the folder goes also when it cannot be entered.
    ScratchCleanup cleanup(scratch.path, startFolder);
    platform::appRootOverride = scratch.path;
    // This form throws on failure; the guard then cleans up and runUnitTests prints the reason.
    boost::filesystem::current_path(scratch.path);
    return boost::unit_test::unit_test_main(&initSelfCheckModule, argc, argv);
}

} // namespace

int runUnitTests(int argc, char* argv[]) {
    boost::system::error_code error;
    const Path startFolder = boost::filesystem::current_path(error);
    const Path tempFolder = systemTempFolder();
    std::optional<ScratchFolder> scratch = prepareCandidate(tempFolder);
    if (!scratch) {
        scratch = prepareCandidate(startFolder);
    }
    if (!scratch) {
        printLine("ERROR: Both directories {}(TMPDIR) and {}(Workdir) are read-only or have lack of free space and "
                  "can't be used for temporary data.",
                  tempFolder, startFolder);
        printLine("       Set TMPDIR environment to a write-allowed directory: $ TMPDIR=/tmp_write_allowed quillstone "
                  "cli unittest");
        printLine("       or run test in a write-allowed directory: $ cd /tmp_write_allowed && quillstone cli unittest.");
        printLine("       Ensure it has at least 100MB of free drive space");
        return 1;
    }
    printLine("Temporary path: {} free space: {}", scratch->path,
              humanReadableSize(static_cast<double>(scratch->available)));
    // Stays the result when runModule throws, so a run that broke off is not reported as passed.
    int result = boost::exit_exception_failure;
    try {
        result = runModule(argc, argv, *scratch, startFolder);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
    }
    flushStandardStreams();
    platform::exitImmediately(result);
}

} // namespace qs
