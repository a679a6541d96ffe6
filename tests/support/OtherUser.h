#pragma once
// A second local user for the tests that replay what another user of the same computer could do.
// Run as root, it creates a throwaway user (and its own group) and removes both at the end. A case
// that needs one is declared with *qs::test::needsOtherUser() on the line of its name: where no
// user can be added (not root, no useradd) Boost.Test skips it and says why, and CTest runs those
// cases as a test of their own ("<folder>.<suite>.otherUser") that it reports as skipped. As root,
// a user that can't be added fails the case.
// Users are added one at a time (a lock file in the test area): useradd refuses to run while
// another one holds the user database.

#include "tests/support/TestSupport.h"

#include <boost/test/tree/decorator.hpp>
#include <boost/test/tree/test_unit.hpp>
#include <boost/test/unit_test.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace qs::test {

class OtherUser {
public:
    explicit OtherUser(const std::string& stem = "qsog") : name_(fmt::format("{}{}", stem, ::getpid())) {
        reason_ = whyNoOtherUser();
        if (!reason_.empty()) {
            return;
        }
        int code = -1;
        runCommand(fmt::format("flock {} useradd -M -U -s /bin/sh {} >/dev/null 2>&1", lockFile(), name_), &code);
        if (code != 0) {
            reason_ = "useradd failed";
            return;
        }
        created_ = true;
        if (const struct passwd* entry = ::getpwnam(name_.c_str())) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
        }
    }
    ~OtherUser() {
        if (created_) {
            runCommand(fmt::format("flock {} userdel {} >/dev/null 2>&1", lockFile(), name_));
        }
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    bool available() const { return created_ && uid_ != 0; }
    const std::string& skipReason() const { return reason_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Runs a shell command line as this user; its standard output.
    std::string run(const std::string& commandLine, int* exitCode = nullptr) const {
        return runCommand(fmt::format("setpriv --reuid={} --regid={} --init-groups sh -c {}", uid_, gid_, quote(commandLine)),
                          exitCode);
    }

    // Gives the path (and what is below it) to this user.
    void own(const Path& path) const { runCommand(fmt::format("chown -R {}:{} {}", uid_, gid_, quote(path.string()))); }

    static std::string quote(const std::string& text) {
        std::string quoted = "'";
        for (const char c : text) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return quoted + "'";
    }

    // Empty when a second user can be added here, else why not.
    static std::string whyNoOtherUser() {
        if (::geteuid() != 0) {
            return "needs root to add a second local user";
        }
        for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin"}) {
            if (::access((std::string(folder) + "/useradd").c_str(), X_OK) == 0) {
                return {};
            }
        }
        return "needs useradd to add a second local user";
    }

private:
    static std::string lockFile() {
        const char* area = std::getenv("QS_TEST_TMP");
        return quote((area ? std::string(area) : std::string("/run")) + "/.qs-test-users.lock");
    }

    std::string name_;
    std::string reason_;
    bool created_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A folder made in `under` where every user may create names, as /tmp.
inline Path sharedFolder(const Path& under) {
    const Path shared = under / "shared";
    runCommand("mkdir -p " + OtherUser::quote(shared.string()) + " && chmod 1777 " + OtherUser::quote(shared.string()));
    return shared;
}

// A test case's ground: a scratch folder, a folder in it shared by every user as /tmp is, and the
// second user. The case starts with QS_REQUIRE_OTHER_USER(other).
struct SharedGround {
    TempDir dir;
    OtherUser other;
    Path shared = sharedFolder(dir.path());
};

} // namespace qs::test

namespace qs::test {

// The decorator of a case that needs the second user: the label "otheruser" (which the per-file
// CTest test leaves out) and the precondition that skips the case with the reason.
class NeedsOtherUser : public boost::unit_test::decorator::base {
    void apply(boost::unit_test::test_unit& unit) override {
        unit.add_label("otheruser");
        unit.add_precondition([](boost::unit_test::test_unit_id) {
            const std::string reason = OtherUser::whyNoOtherUser();
            boost::test_tools::assertion_result possible(reason.empty());
            possible.message() << reason;
            return possible;
        });
    }
    boost::unit_test::decorator::base_ptr clone() const override {
        return boost::unit_test::decorator::base_ptr(new NeedsOtherUser());
    }
};

inline NeedsOtherUser needsOtherUser() {
    return {};
}

} // namespace qs::test

// Stops the case as failed when the second user could not be added where it should have been.
#define QS_REQUIRE_OTHER_USER(user) BOOST_TEST_REQUIRE((user).available(), "no second user: " << (user).skipReason())
