// Labels: transfer ownground
// The kept stream of an upload: in memory up to its limit, beyond it in a file of the temporary
// folder that is made new (0600) and read only through its own descriptor. A file changed or
// removed at its name ends the reading with an error instead of sending other bytes (or waiting
// for ever on a pipe put there).
#include "transfer/PreparedContent.h"

#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

std::string readAll(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void fill(qs::PreparedContent& content, const std::string& data) {
    for (size_t offset = 0; offset < data.size(); offset += 7) {
        content.append(data.data() + offset, static_cast<std::streamsize>(std::min<size_t>(7, data.size() - offset)));
    }
    content.finish();
}

std::string sample() {
    std::string data;
    for (int i = 0; i < 1000; ++i) {
        data += static_cast<char>(i * 31 % 251);
    }
    return data;
}

} // namespace

BOOST_AUTO_TEST_SUITE(PreparedContentTest)

BOOST_AUTO_TEST_CASE(aLargeContentIsKeptInAPrivateFileReadAsOftenAsAsked) {
    qs::test::TempDir temp;
    const std::string data = sample();
    qs::Path file;
    {
        qs::PreparedContent content(temp.path(), 100);
        fill(content, data);
        BOOST_TEST_REQUIRE(!content.inMemory());
        file = content.filePath();
        BOOST_TEST(file.parent_path() == temp.path());
        BOOST_TEST(qs::test::fileMode(file) == 0600u);
        for (int round = 0; round < 2; ++round) {
            const auto in = content.open();
            BOOST_TEST(readAll(*in) == data);
        }
    }
    BOOST_TEST(!boost::filesystem::exists(file));
}

BOOST_AUTO_TEST_CASE(aFileChangedOrRemovedAtItsNameEndsTheReadingWithAnError) {
    const std::string data = sample();
    struct Case {
        const char* what;
        std::function<void(const qs::Path&)> change;
    };
    const std::vector<Case> cases{
        {"another file put in its place",
         [&](const qs::Path& file) {
             qs::test::writeFile(file.string() + ".other", std::string(data.size(), 'x'));
             boost::filesystem::rename(file.string() + ".other", file);
         }},
        {"a pipe put in its place",
         [](const qs::Path& file) {
             boost::filesystem::remove(file);
             BOOST_TEST_REQUIRE(::mkfifo(file.c_str(), 0600) == 0);
         }},
        {"removed", [](const qs::Path& file) { boost::filesystem::remove(file); }},
        {"cut short", [&](const qs::Path& file) { boost::filesystem::resize_file(file, data.size() / 2); }},
    };
    for (const Case& c : cases) {
        qs::test::TempDir temp;
        qs::PreparedContent content(temp.path(), 100);
        fill(content, data);
        c.change(content.filePath());
        const std::string expected = "Prepared content file " + content.filePath().string() + " was changed or removed";
        BOOST_TEST_CONTEXT(c.what) {
            BOOST_CHECK_EXCEPTION(content.open(), std::runtime_error,
                                  [&](const std::runtime_error& error) { return error.what() == expected; });
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()
