// Stack traces of the running thread name the functions on the stack. This platform keeps the
// debug information in the executable itself, so the executable is the symbols file; without it
// the case leaves a warning instead of failing.
#include "core/ProcessState.h"
#include "core/StackTrace.h"
#include "utils/LogEntry.h"
#include "utils/PlatformUtil.h"
#include "utils/Util.h"

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <string>

using std::string;

namespace {

// Kept out of line and out of sibling calls (see the build file), so each is a frame of its own.
__attribute__((noinline)) std::string f1() {
    return qs::currentStackTrace();
}

__attribute__((noinline)) std::string f2() {
    return f1();
}

__attribute__((noinline)) std::string f3() {
    return qs::stack_trace(qs::platform::currentThreadId().value(), 0);
}

} // namespace

BOOST_AUTO_TEST_CASE(stacktraceTest) {
    const qs::Path symbols = qs::platform::getCurrentProcessExecutableName();
    if (!qs::util::existsRegularFile(symbols)) {
        BOOST_WARN_MESSAGE(false, fmt::format("Symbols file {} not found", symbols));
        return;
    }
    const string stackstr = f2();
    BOOST_TEST_MESSAGE(stackstr);
    BOOST_CHECK(stackstr.find("f1") != string::npos);
    const string stackstr2 = f3();
    BOOST_TEST_MESSAGE(stackstr2);
    BOOST_CHECK(stackstr2.find("f3") != string::npos);
}
