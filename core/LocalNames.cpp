#include "core/LocalNames.h"

#include "utils/Util.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/locale.hpp>

#include <algorithm>
#include <locale>
#include <optional>
#include <string_view>
#include <cstdint>
#include <utility>

namespace qs::names {

namespace fs = boost::filesystem;

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool isPlainCloudName(const std::string& name) {
    return isPlainName(name) && name.find('\\') == std::string::npos;
}

namespace {

// The path with symbolic links and ".." resolved as far as the path exists.
Path resolved(Path_cref path) {
    boost::system::error_code error;
    const Path absolute = path.is_absolute() ? path : fs::absolute(path, error);
    if (error) {
        return path.lexically_normal();
    }
    Path result = util::weaklyCanonical(absolute, error);
    return error ? absolute.lexically_normal() : result;
}

// Where target goes on below base, compared component by component and exact (on this system
// "Docs" and "docs" are two folders): the position after base's last component, or nothing
// when target does not begin with base. A trailing "." of base (a final separator) is no
// component.
std::optional<Path::iterator> afterFolder(Path_cref base, Path_cref target) {
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (*b == "." && std::next(b) == base.end()) {
            break;
        }
        if (t == target.end() || *b != *t) {
            return std::nullopt;
        }
    }
    return t;
}

// Whether what follows the folder in target (from rest on) makes it lie inside: anything but
// nothing or a final ".", or the folder itself when accepted.
bool insideFrom(Path_cref target, Path::iterator rest, FolderItself itself) {
    const bool deeper = rest != target.end() && !(*rest == "." && std::next(rest) == target.end());
    return deeper || itself == FolderItself::Accepted;
}

} // namespace

bool isInsideFolder(Path_cref folder, Path_cref path, FolderItself itself) {
    if (folder.empty() || path.empty()) {
        return false;
    }
    // A plain name right below the folder stays inside unless the entry is a link (it may lead
    // anywhere): one look at the entry instead of resolving both paths, for every file a
    // restore writes.
    if (path.has_parent_path() && path.parent_path() == folder && isPlainName(path.filename().string())) {
        boost::system::error_code error;
        const fs::file_type type = fs::symlink_status(path, error).type();
        if (type == fs::file_not_found || (!error && type != fs::symlink_file && type != fs::status_error)) {
            return true;
        }
    }
    const Path base = resolved(folder);
    const Path target = resolved(path);
    const auto rest = afterFolder(base, target);
    return rest && insideFrom(target, *rest, itself);
}

namespace {

// Whether the text is one or more plain names joined by single separators ("a/b"): nothing
// empty, ".", or "..".
bool plainNamesOnly(std::string_view text) {
    while (true) {
        const size_t end = text.find('/');
        const std::string_view name = text.substr(0, end);
        if (name.empty() || name == "." || name == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(end + 1);
    }
}

} // namespace

bool isLexicallyInside(Path_cref folder, Path_cref path, FolderItself itself) {
    if (folder.empty() || path.empty()) {
        return false;
    }
    // Most paths a restore checks are the folder's own text, one separator and plain names: inside
    // by their text alone, without taking either path apart.
    const std::string& base = folder.native();
    const std::string& text = path.native();
    if (base.back() != '/' && text.size() > base.size() + 1 && text[base.size()] == '/' && text.starts_with(base) &&
        plainNamesOnly(std::string_view(text).substr(base.size() + 1))) {
        return true;
    }
    // The folder is taken as written, ".." and all (a target given as "../out" stays so); only
    // what lies below it must not climb.
    const auto rest = afterFolder(folder, path);
    if (!rest || std::find(*rest, path.end(), Path("..")) != path.end()) {
        return false;
    }
    return insideFrom(path, *rest, itself);
}

std::string cloudNameKey(const std::string& name) {
    if (isAscii(name)) {
        std::string key = name;
        for (char& c : key) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return key;
    }
    static const std::locale unicode = boost::locale::generator()("en_US.UTF-8");
    try {
        return boost::locale::normalize(boost::locale::fold_case(name, unicode), boost::locale::norm_nfc, unicode);
    } catch (const std::exception&) {
        // Not valid UTF-8: no other spelling of it exists.
        return name;
    }
}

std::map<std::string, std::string> lookAlikesIn(const std::vector<std::string>& names) {
    std::map<std::string, std::string> firstOfKey;
    for (const auto& name : names) {
        auto [at, fresh] = firstOfKey.try_emplace(cloudNameKey(name), name);
        if (!fresh && name < at->second) {
            at->second = name;
        }
    }
    std::map<std::string, std::string> lookAlikes;
    for (const auto& name : names) {
        const std::string& first = firstOfKey.at(cloudNameKey(name));
        if (first != name) {
            lookAlikes.emplace(name, first);
        }
    }
    return lookAlikes;
}

namespace {

// FNV-1a of a key's bytes, folding ASCII capitals on the way.
uint64_t digestOf(std::string_view text) {
    uint64_t digest = 14695981039346656037ULL;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return digest;
}

// A digest of the name's key. An ASCII name's key is its lower case, digested as it is read;
// only another name's key is made first.
uint64_t keyDigest(const std::string& name) {
    return isAscii(name) ? digestOf(name) : digestOf(cloudNameKey(name));
}

} // namespace

std::vector<size_t> namesSharingAKey(const std::vector<std::string>& names) {
    // Every name's key digest with its position, sorted: names whose keys may be equal are
    // neighbours. Only a run of equal digests (mostly a real look-alike) is looked at through the
    // keys themselves, so a listing costs no key and no table entry per name.
    std::vector<std::pair<uint64_t, size_t>> digests;
    digests.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        digests.emplace_back(keyDigest(names[i]), i);
    }
    std::sort(digests.begin(), digests.end());
    std::vector<size_t> positions;
    for (size_t start = 0; start < digests.size();) {
        size_t end = start + 1;
        while (end < digests.size() && digests[end].first == digests[start].first) {
            ++end;
        }
        if (end - start > 1) {
            std::vector<std::string> keys;
            for (size_t i = start; i < end; ++i) {
                keys.push_back(cloudNameKey(names[digests[i].second]));
            }
            for (size_t i = start; i < end; ++i) {
                for (size_t j = start; j < end; ++j) {
                    if (i != j && keys[i - start] == keys[j - start]) {
                        positions.push_back(digests[i].second);
                        break;
                    }
                }
            }
        }
        start = end;
    }
    std::sort(positions.begin(), positions.end());
    return positions;
}

std::optional<LookAlike> lookAlikeBelow(Path_cref top, Path_cref path) {
    auto t = top.begin();
    auto p = path.begin();
    for (; t != top.end(); ++t, ++p) {
        if (p == path.end() || *t != *p) {
            return std::nullopt;
        }
    }
    Path folder = top;
    for (; p != path.end(); ++p) {
        const std::string name = p->string();
        const std::string key = cloudNameKey(name);
        // An ASCII name's key is its lower case: only an ASCII name of its length, or a name
        // that is not ASCII, can share it.
        const bool ascii = isAscii(name);
        std::optional<std::string> kept;
        boost::system::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string other = it->path().filename().string();
            // Only an earlier name keeps its place.
            if (other >= name || (kept && other >= *kept)) {
                continue;
            }
            if (ascii && other.size() != name.size() && isAscii(other)) {
                continue;
            }
            if (cloudNameKey(other) == key) {
                kept = other;
            }
        }
        if (kept) {
            return LookAlike{folder / name, folder / *kept};
        }
        folder /= name;
    }
    return std::nullopt;
}

} // namespace qs::names
