// Labels: settings
#include "utils/PlatformUtil.h"

#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include <algorithm>

#include <unistd.h>

BOOST_AUTO_TEST_SUITE(PlatformUtilTest)

BOOST_AUTO_TEST_CASE(executableIdentity) {
    const qs::Path executable = qs::platform::getCurrentProcessExecutableName();
    BOOST_TEST(executable.is_absolute());
    BOOST_TEST(executable.filename() == "tests_utils");
    BOOST_TEST(boost::filesystem::equivalent(executable, "/proc/self/exe"));
    BOOST_TEST(qs::platform::currentProcessId() == static_cast<uint32_t>(::getpid()));
}

BOOST_AUTO_TEST_CASE(executableHashEqualsSha1sum) {
    const std::string hash = qs::platform::getExecutableHash();
    const std::string expected =
        qs::test::runCommand("sha1sum '" + qs::platform::getCurrentProcessExecutableName().string() + "'").substr(0, 40);
    BOOST_TEST(hash == expected);
    BOOST_TEST(qs::platform::getExecutableHash() == hash);
}

BOOST_AUTO_TEST_CASE(productNamesAndSystemDescription) {
    const auto product = qs::platform::getProductInfo();
    BOOST_TEST(product.productName == "Quillstone");
    BOOST_TEST(product.internalName == "Quillstone");
    BOOST_TEST(product.originalFilename == "Quillstone-Core.exe");

    const auto system = qs::platform::getSystemInfo();
    BOOST_REQUIRE(system.has_value());
    BOOST_TEST(system->name == "Linux");
    BOOST_TEST(!system->version.empty());
    BOOST_TEST(!system->arch.empty());
    BOOST_TEST(!system->description.empty());

    const auto build = qs::platform::getBuildInfo();
    BOOST_TEST(!build.version.empty());
    BOOST_TEST(build.buildTag.starts_with("linux-"));
    BOOST_TEST(build.gitCommit.size() == 7u);
}

BOOST_AUTO_TEST_CASE(hostNameIsTheKernels) {
    const auto name = qs::platform::getHostName();
    BOOST_REQUIRE(name.has_value());
    BOOST_TEST(*name + "\n" == qs::test::readFile("/proc/sys/kernel/hostname"));
}

BOOST_AUTO_TEST_CASE(networkInterfacesIncludeLoopback) {
    const auto interfaces = qs::platform::getNetworkInterfaces();
    const auto loopback = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.loopback; });
    BOOST_REQUIRE(loopback != interfaces.end());
    BOOST_TEST(loopback->address == "127.0.0.1");
    BOOST_TEST(loopback->up);
}

BOOST_AUTO_TEST_SUITE_END()
