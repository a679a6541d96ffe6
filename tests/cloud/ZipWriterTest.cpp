// Labels: account
// The ZIP writer of the diagnostics archive, checked with the unzip tools: many entries written
// once, names made unique, and failures that say which file and why.
#include "cloud/ZipWriter.h"

#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <boost/test/unit_test.hpp>

#include <stdexcept>
#include <string>

namespace fs = boost::filesystem;
using qs::ZipWriter;
using qs::test::readFile;
using qs::test::runCommand;
using qs::test::shellQuote;
using qs::test::TempDir;
using qs::test::writeFile;

namespace {

std::string entryText(const qs::Path& archive, const std::string& name) {
    return runCommand("unzip -p " + shellQuote(archive) + " " + shellQuote(name));
}

// The message of the runtime_error the call throws; empty when it throws none.
template <typename Call>
std::string failureOf(Call call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

} // namespace

BOOST_AUTO_TEST_SUITE(ZipWriterTest)

BOOST_AUTO_TEST_CASE(many_entries_are_written_once_into_one_archive) {
    TempDir dir;
    const qs::Path archive = dir / "logs.zip";
    constexpr int files = 600;
    {
        ZipWriter zip(archive);
        for (int i = 0; i < files; ++i) {
            // Every file is named alike in its own folder; every third is handed over as bytes.
            const std::string content = "file " + std::to_string(i) + "\n" + std::string(static_cast<size_t>(i), 'x');
            if (i % 3 == 0) {
                zip.addBytes(content, "engine.log");
            } else {
                const qs::Path file = dir / "in" / std::to_string(i) / "engine.log";
                writeFile(file, content);
                zip.addFile(file, "engine.log");
            }
        }
        BOOST_TEST(zip.size() == static_cast<size_t>(files));
        // Nothing is written before close.
        BOOST_TEST(!fs::exists(archive));
        zip.close();
    }
    int exitCode = -1;
    const std::string test = runCommand("unzip -tq " + shellQuote(archive) + " 2>&1", &exitCode);
    BOOST_TEST(exitCode == 0, test);
    const std::string names = runCommand("zipinfo -1 " + shellQuote(archive));
    BOOST_TEST(std::count(names.begin(), names.end(), '\n') == files);
    BOOST_TEST(names.find("engine.log\n") == 0u);
    BOOST_TEST(names.find("\nengine (2).log\n") != std::string::npos);
    BOOST_TEST(names.find("\nengine (" + std::to_string(files) + ").log\n") != std::string::npos);
    BOOST_TEST(entryText(archive, "engine.log") == "file 0\n");
    BOOST_TEST(entryText(archive, "engine (2).log") == "file 1\nx");
    BOOST_TEST(entryText(archive, "engine (600).log") == "file 599\n" + std::string(599, 'x'));
    // Deflated at the best level: the repetition packs.
    BOOST_TEST(runCommand("zipinfo -v " + shellQuote(archive) + " 'engine (600).log'").find("deflated") !=
               std::string::npos);
}

BOOST_AUTO_TEST_CASE(failures_name_the_file_and_give_libzips_reason) {
    TempDir dir;
    const qs::Path archive = dir / "logs.zip";
    const qs::Path missing = dir / "gone.log";
    writeFile(dir / "kept.log", "kept");
    fs::create_directories(dir / "folder");

    ZipWriter zip(archive);
    const std::string notThere = failureOf([&] { zip.addFile(missing, "gone.log"); });
    BOOST_TEST(notThere == "Can't add \"" + missing.string() + "\" to the ZIP archive \"" + archive.string() +
                               "\": Can't open file: No such file or directory");
    const std::string folder = failureOf([&] { zip.addFile(dir / "folder", "folder"); });
    BOOST_TEST(folder.find("Can't add \"" + (dir / "folder").string() + "\"") == 0u, folder);
    BOOST_TEST(folder.find("not a regular file") != std::string::npos, folder);
    // A refused file leaves the writer usable.
    zip.addFile(dir / "kept.log", "kept.log");
    zip.close();
    BOOST_TEST(zip.size() == 1u);
    BOOST_TEST(entryText(archive, "kept.log") == "kept");

    // A file removed after it was added fails the archive, which is then not written.
    const qs::Path second = dir / "second.zip";
    writeFile(dir / "late.log", "late");
    ZipWriter late(second);
    late.addFile(dir / "late.log", "late.log");
    fs::remove(dir / "late.log");
    const std::string closing = failureOf([&] { late.close(); });
    BOOST_TEST(closing.find("Can't write the ZIP archive \"" + second.string() + "\": ") == 0u, closing);
    BOOST_TEST(closing.find("No such file or directory") != std::string::npos, closing);
    BOOST_TEST(!fs::exists(second));
}

BOOST_AUTO_TEST_CASE(an_unclosed_writer_leaves_the_old_file_and_an_empty_one_writes_the_end_record) {
    TempDir dir;
    const qs::Path archive = dir / "logs.zip";
    writeFile(archive, "older content");
    {
        ZipWriter zip(archive);
        zip.addBytes("never written", "a.log");
    }
    BOOST_TEST(readFile(archive) == "older content");

    ZipWriter empty(archive);
    empty.close();
    BOOST_TEST(readFile(archive) == std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

BOOST_AUTO_TEST_SUITE_END()
