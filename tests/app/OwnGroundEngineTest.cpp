// Labels: ownground ownground4
// Fixtures: fakecloud
// The engine program on a computer shared with other users, run as a child process while a second
// local user does what it can to the ground the engine stands on: a shared temporary folder, a
// shared working directory, the process list.
#include "tests/support/ChildProcess.h"
#include "tests/support/EngineCli.h"
#include "tests/support/FakeCloud.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OtherUser.h"
#include "tests/support/ProcessSupport.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qs::test::OtherUser;

std::string engine() {
    return OtherUser::quote(qs::test::enginePath());
}

// The names in a folder that belong to the given user.
std::vector<std::string> namesOwnedBy(const qs::Path& folder, uid_t owner) {
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) == 0 && status.st_uid == owner) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// A hook that leaves a mark in the shared folder named after the user id it ran as.
std::string markingHook(const qs::Path& shared) {
    return "#!/bin/sh\ntouch " + (shared / "hook-ran-as-").string() + "$(id -u)\n";
}

// Whether one of the marking hooks ran as this test's user (root).
bool hookRanAsRoot(const qs::Path& shared) {
    return boost::filesystem::exists(shared / "hook-ran-as-0");
}

// The other user plants the marking hook at that path, its folders made as needed.
void plantHook(const OtherUser& other, const qs::Path& path, const qs::Path& shared) {
    int code = -1;
    other.run("mkdir -p " + OtherUser::quote(path.parent_path().string()) + " && printf '%s' " +
                  OtherUser::quote(markingHook(shared)) + " > " + OtherUser::quote(path.string()) + " && chmod 755 " +
                  OtherUser::quote(path.string()),
              &code);
    BOOST_TEST_REQUIRE(code == 0);
}

int lastPid() {
    std::ifstream input("/proc/sys/kernel/ns_last_pid");
    int pid = 0;
    input >> pid;
    return pid;
}

std::string fileText(const std::string& path) {
    std::ifstream input(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

// Starts the engine with these arguments and reads its visible command line once it waits for
// its input (system call 0, read, on descriptor 0); then lets it end. Its wait status in status.
std::string argumentsWhileWaiting(const std::vector<std::string>& arguments, int& status) {
    int input[2];
    BOOST_TEST_REQUIRE(::pipe(input) == 0);
    const std::string program = qs::test::enginePath();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    BOOST_TEST_REQUIRE(child >= 0);
    if (child == 0) {
        ::dup2(input[0], 0);
        ::close(input[0]);
        ::close(input[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(input[0]);
    const std::string syscallFile = "/proc/" + std::to_string(child) + "/syscall";
    const bool waiting = qs::test::waitUntil([&] { return fileText(syscallFile).starts_with("0 0x0 "); }, std::chrono::seconds(60));
    const std::string seen = fileText("/proc/" + std::to_string(child) + "/cmdline");
    ::close(input[1]);
    ::waitpid(child, &status, 0);
    BOOST_TEST_REQUIRE(waiting);
    return seen;
}

} // namespace

BOOST_AUTO_TEST_SUITE(OwnGroundEngineTest)

BOOST_FIXTURE_TEST_CASE(aRunWithoutRootTakesNoPlantedFolderAndLeavesNone, qs::test::SharedGround,
                        *qs::test::needsOtherUser()) {
    QS_REQUIRE_OTHER_USER(other);
    // The other user's folders for the next process ids, each with a device-information hook that
    // leaves a mark when it runs.
    const int from = lastPid() + 1;
    const std::string script = "import os, sys\n"
                               "shared, first, hook = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
                               "for pid in range(first, first + 6000):\n"
                               "    folder = os.path.join(shared, 'Quillstone_%d' % pid, 'var', 'hooks')\n"
                               "    os.makedirs(folder)\n"
                               "    path = os.path.join(folder, 'deviceinfo')\n"
                               "    open(path, 'w').write(hook)\n"
                               "    os.chmod(path, 0o755)\n";
    int code = -1;
    other.run("python3 -c " + OtherUser::quote(script) + " " + OtherUser::quote(shared.string()) + " " +
                  std::to_string(from) + " " + OtherUser::quote(markingHook(shared)),
              &code);
    BOOST_TEST_REQUIRE(code == 0);

    for (const std::string command : {"cli hash md5 </dev/null", "cli getdeviceinfo </dev/null"}) {
        qs::test::runCommand("TMPDIR=" + OtherUser::quote(shared.string()) + " " + engine() + " " + command +
                                 " >/dev/null 2>&1",
                             &code);
        BOOST_TEST(code == 0, command);
    }
    BOOST_TEST(!hookRanAsRoot(shared));
    // Every run made its own folder and took it away again.
    BOOST_TEST(namesOwnedBy(shared, ::geteuid()).empty());
}

// The planned ends that skip the exit handlers (help, usage, a state folder another engine holds)
// take the run's own folder away too.
BOOST_AUTO_TEST_CASE(everyEndOfARunWithoutRootTakesItsFolderAway) {
    qs::test::TempDir dir;
    const qs::Path temp = dir.path() / "tmp";
    const qs::Path var = dir.path() / "var";
    boost::filesystem::create_directories(temp);
    boost::filesystem::create_directories(var);
    BOOST_TEST_REQUIRE(::chmod(var.c_str(), 0700) == 0);
    // Another engine's hold on the state folder.
    const int held = ::open((var / "engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    BOOST_TEST_REQUIRE(held >= 0);
    BOOST_TEST_REQUIRE(::flock(held, LOCK_EX | LOCK_NB) == 0);
    struct Case {
        std::string arguments;
        int code;
    };
    const std::vector<Case> cases{
        {"--help", 0},
        {"--version", 0},
        {"cli", 0},
        {"-kill", 2},
        {"cli hash md5", 0},
        {"-e " + OtherUser::quote("VarDir=" + var.string()), 1},
    };
    for (const Case& c : cases) {
        int code = -1;
        const std::string err = qs::test::runCommand("TMPDIR=" + OtherUser::quote(temp.string()) + " " + engine() + " " +
                                                         c.arguments + " </dev/null 2>&1 >/dev/null",
                                                     &code);
        BOOST_TEST(code == c.code, c.arguments << ": " << err);
        BOOST_TEST(boost::filesystem::is_empty(temp), c.arguments);
        boost::filesystem::remove_all(temp);
        boost::filesystem::create_directories(temp);
    }
    ::close(held);
}

BOOST_FIXTURE_TEST_CASE(aFolderOfAnotherUserStopsTheEngineWithItsOwnerNamed, qs::test::SharedGround,
                        *qs::test::needsOtherUser()) {
    QS_REQUIRE_OTHER_USER(other);
    plantHook(other, shared / "state" / "hooks" / "deviceinfo", shared);
    int code = -1;
    for (const std::string setting : {"VarDir", "LogDir", "AppRoot"}) {
        const std::string err = qs::test::runCommand(engine() + " " + OtherUser::quote(setting + "=" + (shared / "state").string()) +
                                                         " cli hash md5 </dev/null 2>&1 >/dev/null",
                                                     &code);
        BOOST_TEST(code == 1, setting);
        BOOST_TEST(err.find("Refusing folder " + (shared / "state").string()) != std::string::npos, err);
        BOOST_TEST(err.find("belongs to user " + other.name()) != std::string::npos, err);
    }
    BOOST_TEST(!hookRanAsRoot(shared));
}

// A folder of the engine's own inside a folder that another user may write is theirs to swap
// (or to make first): refused, naming that folder and its owner, whether it exists or not.
BOOST_FIXTURE_TEST_CASE(aFolderInsideAnotherUsersWritableFolderIsRefused, qs::test::SharedGround,
                        *qs::test::needsOtherUser()) {
    QS_REQUIRE_OTHER_USER(other);
    const qs::Path theirs = shared / "theirs";
    int code = -1;
    other.run("mkdir " + OtherUser::quote(theirs.string()) + " && chmod 0777 " + OtherUser::quote(theirs.string()), &code);
    BOOST_TEST_REQUIRE(code == 0);
    // A folder of root in it, one that is not there yet, and a link of our own that leads there.
    boost::filesystem::create_directory(theirs / "root-owned");
    boost::filesystem::create_directory_symlink(theirs / "root-owned", dir / "linked");
    for (const std::string setting : {"TmpDir", "VarDir", "LogDir", "AppRoot"}) {
        // The folder given, and the one the refusal names (where the link leads).
        const std::pair<qs::Path, qs::Path> folders[] = {{theirs / "root-owned", theirs / "root-owned"},
                                                         {theirs / "missing" / "tmp", theirs / "missing" / "tmp"},
                                                         {dir / "linked", theirs / "root-owned"}};
        for (const auto& [folder, named] : folders) {
            const std::string err = qs::test::runCommand(engine() + " " + OtherUser::quote(setting + "=" + folder.string()) +
                                                             " cli hash md5 </dev/null 2>&1 >/dev/null",
                                                         &code);
            BOOST_TEST(code == 1, setting << " " << folder);
            BOOST_TEST(err.find("Refusing folder " + named.string() + ": " + theirs.string() + " belongs to user " +
                                other.name()) != std::string::npos,
                       err);
        }
    }
    BOOST_TEST(!boost::filesystem::exists(theirs / "missing"));
}

// The other user's link in a folder every user may write (as /tmp), leading to a folder only root
// may enter, names the engine's temporary, state, log or configuration folder, as its last part or
// a middle one.
// A backup run (which empties its temporary folder at log-in) is refused at start with exit code 1
// and a sentence naming the link and its owner; the files in that folder stay.
BOOST_FIXTURE_TEST_CASE(aLinkOfAnotherUserOnTheWayToAnEngineFolderIsRefusedAtStart, qs::test::SharedGround,
                        *qs::test::needsOtherUser()) {
    QS_REQUIRE_OTHER_USER(other);
    qs::test::FakeCloud cloud;
    cloud.addAccount("ada@example.com", "pw");
    const qs::Path closed = dir / "closed";
    qs::test::writeFile(closed / "keep.txt", "keep\n");
    qs::test::writeFile(closed / ".hidden", "hidden\n");
    qs::test::writeFile(closed / "inner" / "keep.txt", "inner\n");
    for (const qs::Path& folder : {closed, closed / "inner"}) {
        BOOST_TEST_REQUIRE(::chmod(folder.c_str(), 0700) == 0);
    }
    const qs::Path link = shared / "link";
    int code = -1;
    other.run("ln -s " + OtherUser::quote(closed.string()) + " " + OtherUser::quote(link.string()), &code);
    BOOST_TEST_REQUIRE(code == 0);
    for (const std::string setting : {"TmpDir", "VarDir", "LogDir", "ConfigDir"}) {
        for (const qs::Path& folder : {link, link / "inner"}) {
            BOOST_TEST_CONTEXT(setting << "=" << folder) {
                qs::test::TempDir run;
                std::vector<std::string> arguments =
                    qs::test::engineRunArguments("-e", run.path(), cloud.baseUrl(), "groundhost");
                arguments.insert(arguments.end(), {"UserName=ada@example.com", "Password=pw", setting + "=" + folder.string()});
                qs::test::ChildProcess engine(arguments);
                BOOST_TEST(engine.wait(std::chrono::seconds(120)) == 1);
                const std::string err = engine.errors();
                BOOST_TEST(err.find("Refusing folder " + folder.string() + ": the link " + link.string() +
                                    " on the way belongs to user " + other.name()) != std::string::npos,
                           err);
                BOOST_TEST(fileText((closed / "keep.txt").string()) == "keep\n");
                BOOST_TEST(fileText((closed / ".hidden").string()) == "hidden\n");
                BOOST_TEST(fileText((closed / "inner" / "keep.txt").string()) == "inner\n");
                BOOST_TEST(qs::test::namesIn(closed) == std::vector<std::string>({".hidden", "inner", "keep.txt"}));
            }
        }
    }
}

BOOST_FIXTURE_TEST_CASE(configurationNoneReadsNothingFromTheWorkingDirectory, qs::test::SharedGround,
                        *qs::test::needsOtherUser()) {
    QS_REQUIRE_OTHER_USER(other);
    // A configuration in a folder named "none" of the shared working directory: the other user's
    // account, service and state folder with a hook.
    int code = -1;
    other.run("cd " + OtherUser::quote(shared.string()) +
                  " && mkdir -p none && printf 'UserName planted@example.com\\nPassword planted\\n"
                  "ServiceBaseUrl http://127.0.0.1:9\\nVarDir " + (shared / "theirs").string() +
                  "\\n' > none/Quillstone-Core.config",
              &code);
    BOOST_TEST_REQUIRE(code == 0);
    plantHook(other, shared / "theirs" / "hooks" / "nettest", shared);
    const std::string err = qs::test::runCommand("cd " + OtherUser::quote(shared.string()) + " && " + engine() +
                                                     " -c none cli ls / </dev/null 2>&1",
                                                 &code);
    BOOST_TEST(code == 1, err);
    // Without a configuration file there is no account: the run ends there.
    BOOST_TEST(err.find("Empty username") != std::string::npos, err);
    BOOST_TEST(!hookRanAsRoot(shared));
    BOOST_TEST(namesOwnedBy(shared, ::geteuid()).empty());

    // Given as the configuration folder, the other user's file is refused, by name and owner.
    const std::string refused = qs::test::runCommand(engine() + " -c " + OtherUser::quote((shared / "none").string()) +
                                                         " cli ls / </dev/null 2>&1 >/dev/null",
                                                     &code);
    BOOST_TEST(refused.find("Refusing configuration file " + (shared / "none" / "Quillstone-Core.config").string()) !=
                   std::string::npos,
               refused);
    BOOST_TEST(refused.find("belongs to user " + other.name()) != std::string::npos, refused);
    BOOST_TEST(!hookRanAsRoot(shared));
}

// A configuration file of root, even one only root may read, is refused when a folder above it
// belongs to another user: that user could swap it between the check and the read.
BOOST_AUTO_TEST_CASE(configurationInAFolderOfAnotherUserIsRefused, *qs::test::needsOtherUser()) {
    qs::test::TempDir dir;
    OtherUser other;
    QS_REQUIRE_OTHER_USER(other);
    const qs::Path theirs = dir.path() / "theirs";
    boost::filesystem::create_directories(theirs);
    BOOST_TEST_REQUIRE(::chmod(theirs.c_str(), 0755) == 0);
    other.own(theirs);
    const qs::Path file = theirs / "Quillstone-Core.config";
    qs::test::writeFile(file, "UserName planted@example.com\nPassword planted\nServiceBaseUrl http://127.0.0.1:9\n");
    BOOST_TEST_REQUIRE(::chmod(file.c_str(), 0600) == 0);
    int code = -1;
    const std::string err = qs::test::runCommand(engine() + " -c " + OtherUser::quote(file.string()) + " AppRoot=" +
                                                     OtherUser::quote((dir.path() / "root").string()) +
                                                     " cli ls / </dev/null 2>&1 >/dev/null",
                                                 &code);
    BOOST_TEST(code == 1, err);
    BOOST_TEST(qs::test::linesContaining(qs::test::splitLines(err), "Refusing configuration file " + file.string()) == 1u,
               err);
    BOOST_TEST(err.find(theirs.string() + " belongs to user " + other.name()) != std::string::npos, err);
    // The run stops there: it does not go on without the file.
    BOOST_TEST(err.find("Empty username") == std::string::npos, err);
}

// A hook that another user could have placed or changed is skipped, and said so once, naming the
// file and why; it never runs.
BOOST_AUTO_TEST_CASE(eachSkippedHookLeavesOneWarning, *qs::test::needsOtherUser()) {
    OtherUser other;
    QS_REQUIRE_OTHER_USER(other);
    struct Case {
        const char* what;
        std::function<void(const qs::Path& hook)> spoil;
        std::function<std::string(const qs::Path& hook)> reason;
    };
    const std::vector<Case> cases{
        {"hooks folder of another user",
         [&](const qs::Path& hook) { BOOST_TEST_REQUIRE(::chown(hook.parent_path().c_str(), other.uid(), other.gid()) == 0); },
         [&](const qs::Path& hook) { return hook.parent_path().string() + " belongs to user " + other.name(); }},
        {"hook of another user", [&](const qs::Path& hook) { other.own(hook); },
         [&](const qs::Path& hook) { return hook.string() + " belongs to user " + other.name(); }},
        {"hook everyone may write", [](const qs::Path& hook) { ::chmod(hook.c_str(), 0777); },
         [](const qs::Path& hook) { return hook.string() + " (owner root) can be written by every user"; }},
    };
    for (const Case& c : cases) {
        qs::test::TempDir dir;
        const qs::Path var = dir.path() / "var";
        const qs::Path hook = var / "hooks" / "deviceinfo";
        qs::test::writeFile(hook, markingHook(dir.path()));
        BOOST_TEST_REQUIRE(::chmod(hook.c_str(), 0755) == 0);
        BOOST_TEST_REQUIRE(::chmod(var.c_str(), 0700) == 0);
        c.spoil(hook);
        int code = -1;
        const std::string err = qs::test::runCommand(engine() + " AppRoot=" + OtherUser::quote(dir.path().string()) +
                                                         " VarDir=" + OtherUser::quote(var.string()) +
                                                         " cli getdeviceinfo </dev/null 2>&1 >/dev/null",
                                                     &code);
        BOOST_TEST(code == 0, c.what << ": " << err);
        const std::vector<std::string> lines = qs::test::splitLines(err);
        BOOST_TEST(qs::test::linesContaining(lines, "WARNING") == 1u, c.what << ": " << err);
        BOOST_TEST(err.find("WARNING: Hook " + hook.string() + " skipped: " + c.reason(hook)) != std::string::npos,
                   c.what << ": " << err);
        BOOST_TEST(!boost::filesystem::exists(dir.path() / "hook-ran-as-0"), c.what);
    }
}

// The self-check run makes a scratch folder of its own: another user's "UT" in the shared
// temporary folder is neither emptied nor removed.
BOOST_FIXTURE_TEST_CASE(selfCheckLeavesAnotherUsersFolderAlone, qs::test::SharedGround, *qs::test::needsOtherUser()) {
    QS_REQUIRE_OTHER_USER(other);
    int code = -1;
    other.run("mkdir " + OtherUser::quote((shared / "UT").string()) + " && echo theirs > " +
                  OtherUser::quote((shared / "UT" / "work").string()),
              &code);
    BOOST_TEST_REQUIRE(code == 0);
    const std::string out = qs::test::runCommand("TMPDIR=" + OtherUser::quote(shared.string()) + " " + engine() +
                                                     " cli unittest --run_test=remove_allTest </dev/null 2>&1",
                                                 &code);
    BOOST_TEST(code == 0, out);
    BOOST_TEST(fileText((shared / "UT" / "work").string()) == "theirs\n");
    BOOST_TEST(namesOwnedBy(shared, ::geteuid()).empty());
}

BOOST_AUTO_TEST_CASE(noPasswordInTheVisibleCommandLine) {
    // Two passwords of different lengths: what others see of the two runs is the same.
    std::vector<std::string> seen;
    qs::test::TempDir dir;
    for (const std::string password : {"sekrit-9931", "sekrit-9931-and-a-much-longer-tail"}) {
        int status = -1;
        std::string arguments =
            argumentsWhileWaiting({"AppRoot=" + dir.path().string(), "UserName=someone@example.com", "--password=" + password,
                                   "cli", "hash", "md5"},
                                  status);
        BOOST_TEST(arguments.find("sekrit-9931") == std::string::npos, arguments);
        BOOST_TEST(arguments.find("someone@example.com") == std::string::npos, arguments);
        BOOST_TEST(arguments.find(std::string("UserName=") + '\0' + "--password=" + '\0' + "cli") != std::string::npos,
                   arguments);
        BOOST_TEST(WIFEXITED(status));
        BOOST_TEST(WEXITSTATUS(status) == 0);
        // The block keeps its size: the freed bytes stay behind as empty texts at its end.
        arguments.erase(arguments.find_last_not_of('\0') + 1);
        seen.push_back(arguments.substr(arguments.find('\0')));
    }
    BOOST_TEST(seen.front() == seen.back());
}

// A cloud link (its access key with it) and a session token given to cloudfs on the command line
// leave it the same way; the engine waits for the other one on standard input meanwhile.
BOOST_AUTO_TEST_CASE(noCloudLinkOrTokenInTheVisibleCommandLine) {
    qs::test::TempDir dir;
    const std::string target = (dir / "target").string();
    for (const bool linkGiven : {true, false}) {
        std::vector<std::string> seen;
        for (const std::string secret : {"accesskey=SEKRIT9931", "accesskey=SEKRIT9931-and-a-much-longer-tail"}) {
            BOOST_TEST_CONTEXT((linkGiven ? "link " : "token ") << secret) {
                const std::vector<std::string> words =
                    linkGiven ? std::vector<std::string>{"-t", "-", "cloudfs://host/?" + secret}
                              : std::vector<std::string>{"-t", secret, "-"};
                std::vector<std::string> arguments{"AppRoot=" + dir.path().string(), "cli", "cloudfs"};
                arguments.insert(arguments.end(), words.begin(), words.end());
                arguments.push_back(target);
                int status = -1;
                std::string visible = argumentsWhileWaiting(arguments, status);
                BOOST_TEST(visible.find("SEKRIT9931") == std::string::npos, visible);
                BOOST_TEST(visible.find(target) != std::string::npos, visible);
                visible.erase(visible.find_last_not_of('\0') + 1);
                seen.push_back(visible.substr(visible.find('\0')));
            }
        }
        BOOST_TEST(seen.front() == seen.back());
    }
}

BOOST_AUTO_TEST_SUITE_END()
