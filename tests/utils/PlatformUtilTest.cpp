// Labels: settings
#include "utils/PlatformUtil.h"
#include "utils/PlatformUtilPlatform.h"

#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

BOOST_AUTO_TEST_SUITE(PlatformUtilTest)

BOOST_AUTO_TEST_CASE(executableIdentity) {
    const qs::Path executable = qs::platform::getCurrentProcessExecutableName();
    BOOST_TEST(executable.is_absolute());
    // Tied to the name of the test binary: renaming that target means changing this line.
    BOOST_TEST(executable.filename() == "tests_utils");
    // Compares the identity of the files rather than the spelling of their paths, so a path that
    // reaches the binary through a link also passes.
    BOOST_TEST(boost::filesystem::equivalent(executable, "/proc/self/exe"));
    BOOST_TEST(qs::platform::currentProcessId() == static_cast<uint32_t>(::getpid()));
}

BOOST_AUTO_TEST_CASE(executableHashEqualsSha1sum) {
    const std::string hash = qs::platform::getExecutableHash();
    // sha1sum prints 40 hex digits followed by the file name; the cut keeps the digits only.
    const std::string expected =
        qs::test::runCommand("sha1sum '" + qs::platform::getCurrentProcessExecutableName().string() + "'").substr(0, 40);
    BOOST_TEST(hash == expected);
    // A repeated call has to give the same digest, whether it is computed again or taken from a
    // kept one.
    BOOST_TEST(qs::platform::getExecutableHash() == hash);
}

namespace {

// The digest of "hello\n", and below it that of "jello\n". Both texts are six bytes long, so a
// file changed from one to the other keeps its size.
const std::string helloSha1 = "f572d396fae9206628714fb2ce00f72e94f2258f";
const std::string jelloSha1 = "b2bbdbe6f97662251a01f230c8dc7c46da265102";
// Has the shape of a digest but belongs to none of the files written here, so getting it back
// proves that the store was used instead of the file's content.
const std::string forged = std::string(40, 'f');

// The store's record with its digest replaced, the identity left as the store wrote it.
void forgeDigest(const qs::Path& store) {
    const std::string record = qs::test::readFile(store);
    // A record is 40 digits, a space and the identity; anything of 41 characters or fewer has no
    // identity to keep, and the forgery would test nothing.
    BOOST_REQUIRE(record.size() > 41);
    qs::test::writeFile(store, forged + record.substr(40));
}

} // namespace

BOOST_AUTO_TEST_CASE(keptDigestServesOnlyTheVersionItWasTakenOf) {
    qs::test::TempDir dir;
    const qs::Path file = dir / "program";
    const qs::Path store = dir / "program.sha1";
    qs::test::writeFile(file, "hello\n");

    // There is no store yet, so this call digests the file and writes the record that the next
    // steps alter.
    BOOST_TEST(qs::platform::detail::sha1KeptIn(file, store) == helloSha1);
    BOOST_TEST(qs::test::readFile(store).substr(0, 41) == helloSha1 + " ");

    // The same version: the store is believed, the file not read again.
    forgeDigest(store);
    BOOST_TEST(qs::platform::detail::sha1KeptIn(file, store) == forged);

    // Rewritten in place with the same size and its modification time put back: a new version.
    struct stat before {};
    BOOST_REQUIRE(::stat(file.c_str(), &before) == 0);
    qs::test::writeFile(file, "jello\n");
    // Access and modification time can be set, but the inode's change time cannot: the kernel
    // moves it on with the write and with this very call. It is what still tells the two versions
    // apart.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    BOOST_REQUIRE(::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0);
    BOOST_TEST(qs::platform::detail::sha1KeptIn(file, store) == jelloSha1);
    // The stale record was also replaced, so the forged digest is gone from the store.
    BOOST_TEST(qs::test::readFile(store).substr(0, 40) == jelloSha1);
}

BOOST_AUTO_TEST_CASE(storeThatCannotBeUsedGivesTheFilesOwnDigest) {
    struct Case {
        const char* name;
        // Prepares the store after a first digest wrote it; returns the store path to use.
        std::function<qs::Path(const qs::test::TempDir&, const qs::Path& written)> prepare;
    };
    const Case cases[] = {
        {"garbage", [](const qs::test::TempDir&, const qs::Path& written) {
             qs::test::writeFile(written, "not a digest\n");
             return written;
         }},
        {"cut short", [](const qs::test::TempDir&, const qs::Path& written) {
             // Starts with a well-formed digest but has too few identity fields after it, so the
             // digest alone must not be enough.
             qs::test::writeFile(written, forged + " 1 2");
             return written;
         }},
        {"another file's", [](const qs::test::TempDir& dir, const qs::Path& written) {
             qs::test::writeFile(dir / "other", "other\n");
             qs::platform::detail::sha1KeptIn(dir / "other", dir / "other.sha1");
             // The record is complete and only its identity is wrong: it describes "other", not
             // "program". If the identity were not compared, the forged digest would come back.
             forgeDigest(dir / "other.sha1");
             boost::filesystem::rename(dir / "other.sha1", written);
             return written;
         }},
        {"a link to a forged record", [](const qs::test::TempDir& dir, const qs::Path& written) {
             // The identity in this record does fit the file, so the link is the only reason to
             // refuse it. Following the link would return the forged digest.
             forgeDigest(written);
             boost::filesystem::rename(written, dir / "elsewhere");
             boost::filesystem::create_symlink(dir / "elsewhere", written);
             return written;
         }},
        {"in a missing folder", [](const qs::test::TempDir& dir, const qs::Path&) { return dir / "missing" / "program.sha1"; }},
    };
    for (const Case& c : cases) {
        BOOST_TEST_CONTEXT(c.name) {
            // Each case gets a folder of its own, so a store spoiled by one cannot influence the
            // next.
            qs::test::TempDir dir;
            const qs::Path file = dir / "program";
            qs::test::writeFile(file, "hello\n");
            const qs::Path written = dir / "program.sha1";
            qs::platform::detail::sha1KeptIn(file, written);
            const qs::Path store = c.prepare(dir, written);
            BOOST_TEST(qs::platform::detail::sha1KeptIn(file, store) == helloSha1);
            // A usable store took the right digest in place of the bad one.
            if (boost::filesystem::exists(store.parent_path())) {
                // Looks at the entry itself, not at its target: the link has to be replaced by a
                // real file, not written through.
                BOOST_TEST(!boost::filesystem::is_symlink(store));
                BOOST_TEST(qs::test::readFile(store).substr(0, 40) == helloSha1);
            }
        }
    }
}

BOOST_AUTO_TEST_CASE(missingFileIsAnErrorNotAKeptDigest) {
    qs::test::TempDir dir;
    // "program" is never created. The record is complete and its identity is all zeros, which
    // would equal an identity left zeroed by a failed lookup, so the failure itself has to be
    // reported.
    qs::test::writeFile(dir / "program.sha1", forged + " 0 0 0 0.000000000 0.000000000\n");
    BOOST_CHECK_THROW(qs::platform::detail::sha1KeptIn(dir / "program", dir / "program.sha1"), boost::system::system_error);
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
    // The kernel's file ends with a line feed, which the returned name does not have.
    BOOST_TEST(*name + "\n" == qs::test::readFile("/proc/sys/kernel/hostname"));
}

BOOST_AUTO_TEST_CASE(networkInterfacesIncludeLoopback) {
    const auto interfaces = qs::platform::getNetworkInterfaces();
    const auto loopback = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.loopback; });
    // Stops the test here, since the lines below dereference the iterator.
    BOOST_REQUIRE(loopback != interfaces.end());
    BOOST_TEST(loopback->address == "127.0.0.1");
    BOOST_TEST(loopback->up);
}

BOOST_AUTO_TEST_SUITE_END()
