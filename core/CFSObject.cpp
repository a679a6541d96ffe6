#include "core/CFSObject.h"

#include "core/LocalNames.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <regex>
#include <string_view>
#include <utility>

namespace qs {

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the sequence a lead byte starts; 0 for a byte that cannot start one.
size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC0 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF7) {
        return 4;
    }
    return 0;
}

bool isValidSequence(const std::string& text, size_t pos, size_t length) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    uint32_t codePoint = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!isContinuation(byte)) {
            return false;
        }
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    constexpr std::array<uint32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < smallest[length]) {
        return false;
    }
    return codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF);
}

// Keeps valid UTF-8 and writes every byte that cannot start a sequence, and the lead byte of every
// broken sequence, as "(#N)"; the continuation bytes after a broken lead go with it.
std::string repairUtf8(const std::string& text) {
    std::string repaired;
    repaired.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        const size_t length = sequenceLength(lead);
        if (length == 0) {
            repaired += fmt::format("(#{})", lead);
            ++pos;
            continue;
        }
        // A sequence may only be judged once it is complete: a name ending inside one is refused.
        for (size_t i = 1; i < length; ++i) {
            if (pos + i >= text.size()) {
                throw utf8::not_enough_room();
            }
            if (!isContinuation(static_cast<unsigned char>(text[pos + i]))) {
                break;
            }
        }
        if (isValidSequence(text, pos, length)) {
            repaired.append(text, pos, length);
            pos += length;
            continue;
        }
        repaired += fmt::format("(#{})", lead);
        ++pos;
        while (pos < text.size() && isContinuation(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
    }
    return repaired;
}

std::string driveComponentsToNames(std::string text) {
    // Every drive component holds a colon: most names have none and need no pattern run (the scan
    // asks this for every part of every path it meets).
    if (text.find(':') == std::string::npos) {
        return text;
    }
    static const std::regex drive("(^.*/|^)([a-zA-Z]):(/.*$|$)", std::regex::ECMAScript);
    for (;;) {
        std::string replaced = std::regex_replace(text, drive, "$1$2-drive$3");
        if (replaced == text) {
            return text;
        }
        text = std::move(replaced);
    }
}

// The spellings of characters a cloud name can't hold, with the character each stands for: the
// one table that both ways read. childTrunkPath spells the refused characters and some dots,
// cloudNameOf also a local name's backslash, and a literal "(" that would read as a spelling (so
// that the way back is exact); localNameOf reads every spelling back.
constexpr std::pair<std::string_view, char> spellings[] = {
    {"(dot)", '.'},           {"(colon)", ':'},          {"(asterisk)", '*'},      {"(question_mark)", '?'},
    {"(double_quote)", '"'},  {"(less_than)", '<'},      {"(greater_than)", '>'},  {"(vertical_bar)", '|'},
    {"(caret)", '^'},         {"(backslash)", '\\'},     {"(left_parenthesis)", '('},
};

// The spelling of a character of the table.
constexpr std::string_view spellingOf(char character) {
    for (const auto& entry : spellings) {
        if (entry.second == character) {
            return entry.first;
        }
    }
    return {};
}

// The characters childTrunkPath spells wherever they stand.
constexpr std::string_view refusedCharacters = ":*?\"<>|^";
static_assert(std::ranges::all_of(refusedCharacters, [](char c) { return !spellingOf(c).empty(); }),
              "every refused character has a spelling");

struct Spelling {
    size_t length = 0;
    char character = 0;
};

// The spelling that starts at pos, or length 0. "(#N)" stands for a byte 128-255 that was no
// UTF-8 (written without leading zeros, as the repair writes it).
Spelling spellingAt(const std::string& text, size_t pos) {
    if (text[pos] != '(') {
        return {};
    }
    for (const auto& [spelt, character] : spellings) {
        if (text.compare(pos, spelt.size(), spelt) == 0) {
            return {spelt.size(), character};
        }
    }
    if (text.compare(pos, 2, "(#") != 0) {
        return {};
    }
    size_t end = pos + 2;
    unsigned value = 0;
    while (end < text.size() && end - pos < 5 && text[end] >= '0' && text[end] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[end] - '0');
        ++end;
    }
    if (end == pos + 2 || end >= text.size() || text[end] != ')' || text[pos + 2] == '0' || value < 128 ||
        value > 255) {
        return {};
    }
    return {end + 1 - pos, static_cast<char>(value)};
}

struct NamedCode {
    int code;
    const char* name;
};

constexpr NamedCode typeNames[] = {
    {CFSObject::TRUNK_ROOT, "TRUNK_ROOT"},
    {CFSObject::DIR, "DIR"},
    {CFSObject::SYNC_ROOT, "SYNC_ROOT"},
    {CFSObject::SYNC_SHARER_ROOT, "SYNC_SHARER_ROOT"},
    {CFSObject::SYNC_SHAREE_ROOT, "SYNC_SHAREE_ROOT"},
    {CFSObject::FILE, "FILE"},
    {CFSObject::ENC_FILE, "ENC_FILE"},
    {CFSObject::TRASH_ROOT, "TRASH_ROOT"},
    {CFSObject::SCHED_ROOT, "SCHED_ROOT"},
    {CFSObject::HOST, "HOST"},
};

constexpr NamedCode stateNames[] = {
    {CFSObject::INCOMPLETE, "INCOMPLETE"},
    {CFSObject::COMPLETE, "COMPLETE"},
    {CFSObject::SUPER_COMPLETE, "SUPER_COMPLETE"},
    {CFSObject::SYNC, "SYNC"},
    {CFSObject::LOCAL_DELETED, "LOCAL_DELETED"},
    {CFSObject::VERSION, "VERSION"},
    {CFSObject::TRASH, "TRASH"},
    {CFSObject::DEL_TRASH, "DEL_TRASH"},
    {CFSObject::LOCAL_DELETED_PURGED, "LOCAL_DELETED_PURGED"},
};

template <size_t N>
std::string codeText(const NamedCode (&names)[N], int code) {
    for (const auto& entry : names) {
        if (entry.code == code) {
            return fmt::format("{}({})", entry.name, code);
        }
    }
    return std::to_string(code);
}

} // namespace

namespace {

// Whether setTrunkPath keeps the text as it is: no "\\" to turn, and no last component that is a
// bare drive (which ends the text with its colon).
bool isTrunkPathAsStored(const std::string& text) {
    return text.find('\\') == std::string::npos && (text.empty() || text.back() != ':');
}

std::string trunkPathAsStored(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    const std::string name = Path(text).filename().string();
    if (name.size() == 2 && name[1] == ':') {
        text += '/';
    }
    return text;
}

bool isBareDrive(const std::string& text) {
    return text.size() == 2 && text[1] == ':';
}

// Whether setLocalPath keeps the text as it is: no bare drive, and either this system's own
// style (starting with "/") or no "/" to turn.
bool isLocalPathAsStored(const std::string& text) {
    return !isBareDrive(text) &&
           (CFSObject::localPathSeparator(text) == '/' || text.find('/') == std::string::npos);
}

std::string localPathAsStored(std::string text) {
    if (isBareDrive(text)) {
        text += '\\';
    }
    if (CFSObject::localPathSeparator(text) == '\\') {
        std::replace(text.begin(), text.end(), '/', '\\');
    }
    return text;
}

} // namespace

namespace {

// Puts the path into the field: as it is (moved when the caller gave it up) when `keeps` says it
// is already in its stored form, else in the form `stored` makes of its text.
template <typename P>
void assignStored(Path& field, P&& path, bool (*keeps)(const std::string&), std::string (*stored)(std::string)) {
    if (keeps(path.native())) {
        field = std::forward<P>(path);
    } else {
        field = stored(path.native());
    }
}

} // namespace

void CFSObject::setTrunkPath(Path_cref path) {
    assignStored(trunkPath_, path, isTrunkPathAsStored, trunkPathAsStored);
}

void CFSObject::setTrunkPath(Path&& path) {
    assignStored(trunkPath_, std::move(path), isTrunkPathAsStored, trunkPathAsStored);
}

void CFSObject::setLocalPath(Path_cref path) {
    assignStored(localPath_, path, isLocalPathAsStored, localPathAsStored);
}

void CFSObject::setLocalPath(Path&& path) {
    assignStored(localPath_, std::move(path), isLocalPathAsStored, localPathAsStored);
}

char CFSObject::localPathSeparator(const std::string& localPath) {
    return !localPath.empty() && localPath.front() == '/' ? '/' : '\\';
}

std::string CFSObject::typeToString(int code) {
    return codeText(typeNames, code);
}

std::string CFSObject::stateToString(int code) {
    std::string text = codeText(stateNames, code);
    if (code == LOCAL_DELETED) {
        text += " archived in cloud";
    } else if (code == LOCAL_DELETED_PURGED) {
        text += " deleted in cloud";
    }
    return text;
}

const char* CFSObject::eventToString(Event event) {
    static const std::array<const char*, 13> names = {
        "ignored",     "uploadQueue",      "uploading", "uploaded",      "uploadingError",    "downloadQueue",
        "downloading", "downloaded",       "downloadingError", "deleted", "deletedPurged", "uploadPreparation",
        "downloadPreparation",
    };
    const auto index = static_cast<uint32_t>(event);
    return index < names.size() ? names[index] : "unknown";
}

Path CFSObject::childTrunkPath(Path_cref parentTrunkPath, const std::string& name) {
    std::string text = repairUtf8(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    text = driveComponentsToNames(std::move(text));
    const std::string dot(spellingOf('.'));
    if (!text.empty() && text.front() == '.' && text.find('.', 1) == std::string::npos) {
        text.replace(0, 1, dot);
    }
    if (!text.empty() && text.back() == '.') {
        text.replace(text.size() - 1, 1, dot);
    }
    replaceAll(text, "/.", "/" + dot);
    replaceAll(text, "./", dot + "/");
    for (const char character : refusedCharacters) {
        replaceAll(text, std::string_view(&character, 1), spellingOf(character));
    }
    return parentTrunkPath / text;
}

Path CFSObject::childLocalPath(const std::string& cloudName) const {
    const std::string name = localNameOf(cloudName);
    const std::string local = localPath_.string();
    if (local.empty()) {
        return {};
    }
    if ((local == "\\" || local == "/") && name.size() == 7 && name.ends_with("-drive")) {
        return Path(name.substr(0, 1) + ":");
    }
    const char separator = CFSObject::localPathSeparator(local);
    return Path(local.back() == separator ? local + name : local + separator + name);
}

std::string CFSObject::cloudNameOf(const std::string& localName) {
    // Most names are their own cloud name: printable ASCII without a character that is spelt,
    // that names a drive or that parts a path, and without a dot at either end. A scan asks for
    // every entry's.
    constexpr std::string_view spelt = "\\/:*?\"<>|^(";
    const bool plain = !localName.empty() && localName.front() != '.' && localName.back() != '.' &&
                       std::all_of(localName.begin(), localName.end(), [&](char c) {
                           return c >= ' ' && c <= '~' && spelt.find(c) == std::string_view::npos;
                       });
    if (plain) {
        return localName;
    }
    std::string escaped;
    escaped.reserve(localName.size());
    for (size_t pos = 0; pos < localName.size(); ++pos) {
        const char c = localName[pos];
        if (c == '\\' || c == ':' || (c == '(' && spellingAt(localName, pos).length != 0)) {
            // One name of this system is never a drive: "C:" is spelt "C(colon)", not "C-drive",
            // so it comes back as "C:" and doesn't meet a folder's real "C-drive".
            escaped += spellingOf(c);
        } else {
            escaped += c;
        }
    }
    return childTrunkPath(Path(), escaped).string();
}

Path CFSObject::localChildTrunkPath(Path_cref parentTrunkPath, Path_cref relativeLocalPath) {
    Path trunk = parentTrunkPath;
    for (const Path& element : relativeLocalPath) {
        const std::string name = element.string();
        if (name.empty() || name == "/" || name == ".") {
            continue;
        }
        trunk /= cloudNameOf(name);
    }
    return trunk;
}

std::string CFSObject::localNameOf(const std::string& cloudName) {
    std::string local;
    local.reserve(cloudName.size());
    for (size_t pos = 0; pos < cloudName.size();) {
        const Spelling found = spellingAt(cloudName, pos);
        if (found.length == 0) {
            local += cloudName[pos++];
        } else {
            local += found.character;
            pos += found.length;
        }
    }
    if (local == cloudName) {
        return local;
    }
    try {
        // Listings read a service name once more through childTrunkPath, which spells a leading
        // dot that the name of one component kept (".a(dot)" becomes "(dot)a(dot)"): both forms
        // are the same name.
        const auto listed = [](const std::string& name) { return childTrunkPath(Path(), name).string(); };
        if (names::isPlainName(local) && listed(cloudNameOf(local)) == listed(cloudName)) {
            return local;
        }
    } catch (const utf8::not_enough_room&) {
        // A decoded byte left a sequence unfinished: no local name spells to this cloud name.
    }
    return cloudName;
}

} // namespace qs
