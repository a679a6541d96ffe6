#pragma once
// Local names that are not UTF-8, as old archives and other systems leave them, each with the form
// messages and the log show of it; and the folder the tests of such names back up. Header only.

#include "tests/support/TestSupport.h"

#include "utils/Types.h"

#include <map>
#include <string>
#include <vector>

namespace qs::test {

struct BadName {
    std::string name;
    // Its bad bytes as "\xHH".
    std::string shown;
};

inline const std::vector<BadName>& badNames() {
    static const std::vector<BadName> names = {
        // Latin-1: a lead byte cut short by the end of the name.
        {"caf\xe9", "caf\\xe9"},
        // A byte that leads nothing.
        {"\xff", "\\xff"},
        // A continuation byte with no lead.
        {"\x80" "lone.txt", "\\x80lone.txt"},
        // The overlong form of "/".
        {"over\xc0\xaf.txt", "over\\xc0\\xaf.txt"},
        // A sequence broken inside the name.
        {"na\xefve", "na\\xefve"},
    };
    return names;
}

// The valid files beside the bad names: before and after them in byte order, and below a folder.
inline const std::map<std::string, std::string>& filesBesideBadNames() {
    static const std::map<std::string, std::string> files = {
        {"a.txt", "first"}, {"ok.txt", "a"}, {"sub/fine.txt", "b"}, {"zz.txt", "last"}};
    return files;
}

// Writes the valid files and one file of each bad name into the folder.
inline void writeBadNameFolder(const Path& folder) {
    for (const auto& [name, content] : filesBesideBadNames()) {
        writeFile(folder / name, content);
    }
    for (const BadName& bad : badNames()) {
        writeFile(folder / bad.name, "the name is not UTF-8");
    }
}

} // namespace qs::test
