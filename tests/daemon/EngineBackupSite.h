#pragma once
// What the engine backup tests share beyond the engine site of tests/support/BackupSite.h: the
// names they use and the small tree most of them back up.
#include "tests/support/BackupSite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestData.h"

#include <boost/filesystem/operations.hpp>
#include <boost/test/unit_test.hpp>

#include <csignal>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using nlohmann::json;
using qs::Path;

namespace engine_backup_test {

using namespace std::chrono_literals;
using qs::test::BackupSite;
using qs::test::Tree;
constexpr auto kLimit = BackupSite::kLimit;
inline const std::string kUser = BackupSite::kUser;
inline const std::string kHost = BackupSite::kHost;

inline uint64_t totalSize(const Tree& files) {
    uint64_t size = 0;
    for (const auto& [name, content] : files) {
        size += content.size();
    }
    return size;
}

inline const Tree smallTree() {
    return {{"empty.txt", ""},
            {"a/one.txt", qs::test::looseText(4000, 1)},
            {"a/b/two.bin", qs::test::randomBytes(300000, 2)},
            {"c/three.txt", qs::test::looseText(1200000, 3)}};
}

} // namespace engine_backup_test
