// Labels: foundation
// A crash on a thread other than the test's own ends the test program at once, with its signal
// and the name of the case that ran; no later case runs on the crashed thread, and nothing waits
// for CTest's time limit.
#include "tests/support/ChildProcess.h"

#include <boost/test/unit_test.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

// Run only when named (by the case below, in a child process of this program).
BOOST_AUTO_TEST_SUITE(CrashingCases, *boost::unit_test::disabled())

BOOST_AUTO_TEST_CASE(abortOnAWorker) {
    std::thread([]() { std::abort(); }).join();
}

BOOST_AUTO_TEST_CASE(runsAfterTheCrash) {
    std::cout << "after the crash" << std::endl;
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(CrashEndsTheRunTest)

BOOST_AUTO_TEST_CASE(aWorkerThreadsAbortEndsTheProgramAtOnce) {
    const auto self = boost::filesystem::read_symlink("/proc/self/exe");
    qs::test::ChildProcess run({self.string(), "--run_test=CrashingCases"});
    const int code = run.wait(qs::test::patience);
    const std::string said = run.output() + run.errors();
    BOOST_TEST(code == 128 + SIGABRT, said);
    BOOST_TEST(said.find("fatal signal SIGABRT in test case CrashingCases/abortOnAWorker") != std::string::npos, said);
    BOOST_TEST(said.find("after the crash") == std::string::npos, said);
}

BOOST_AUTO_TEST_SUITE_END()
