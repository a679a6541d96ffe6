// Labels: db
#include "core/CFSObject.h"
#include "core/LocalNames.h"

#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>

#include <boost/test/data/test_case.hpp>
#include <boost/test/unit_test.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

using qs::CFSObject;
using qs::Path;

namespace {

// Exercises how file names travel between a local disk and the cloud, and the checks that keep a
// local path within its folder. The tables near the top feed the data-driven cases, where one row
// is one test run, while later cases build their rows in place. A name goes out through a cloud
// spelling and must come back unchanged, and the path setters repair separators and bare drives
// before a getter shows the result. The folder and look-alike cases work on real files and links
// in a temporary directory, so their results depend on what the disk holds at that moment.
struct NameCase {
    std::string name;
    std::string trunk;
};

// Boost's data-driven cases print the sample of a failing run, so the row type needs a stream
// operator. The input name is enough to find the row.
std::ostream& operator<<(std::ostream& out, const NameCase& c) {
    return out << c.name;
}

// A component that is exactly one letter and a colon becomes a drive, so "C:" gives "C-drive",
// while "C:x" and "ssdC:" get their colon spelt. A trailing dot is spelt, but a leading one only
// when the component has no other dot: ".profile" changes and ".config.old" does not. A bad byte
// is written in decimal: in E2 82 X the sequence breaks at X, so E2 becomes (#226), 82 is dropped
// and X stays.
const NameCase nameCases[] = {
    // Drive components.
    {"/x/C:", "/x/C-drive"},
    {"c:/x", "c-drive/x"},
    {"C:", "C-drive"},
    {"/x/C:/x", "/x/C-drive/x"},
    {"/x/C:/x/C:/x", "/x/C-drive/x/C-drive/x"},
    {"C:\\Users\\me", "C-drive/Users/me"},
    {"/x/C:x/x", "/x/C(colon)x/x"},
    {"/x/ssdC:/x", "/x/ssdC(colon)/x"},
    // Dots that start or end a component.
    {".", "(dot)"},
    {"..", ".(dot)"},
    {"a.", "a(dot)"},
    {"a.b.", "a.b(dot)"},
    {".profile", "(dot)profile"},
    {".config.old", ".config.old"},
    {"x/.git/y", "x/(dot)git/y"},
    {"dir./file", "dir(dot)/file"},
    {"plain.txt", "plain.txt"},
    // Characters the cloud refuses.
    {"a*b?c\"d<e>f|g^h", "a(asterisk)b(question_mark)c(double_quote)d(less_than)e(greater_than)f(vertical_bar)g(caret)h"},
    // Invalid UTF-8: bytes that cannot start a sequence, broken sequences (continuations dropped),
    // overlong forms, surrogates and code points above U+10FFFF.
    {"A\xC2N", "A(#194)N"},
    {"A\x80\xFF" "B", "A(#128)(#255)B"},
    {"\xE2\x82X", "(#226)X"},
    {"\xC0\x80z", "(#192)z"},
    {"\xE0\x80\x80z", "(#224)z"},
    {"\xED\xA0\x80z", "(#237)z"},
    {"\xF4\x90\x80\x80z", "(#244)z"},
    {"Дом/ü€\xF0\x9F\x98\x80", "Дом/ü€\xF0\x9F\x98\x80"},
    {"", ""},
};

// A known code gives its name with the number in brackets. The last two rows are codes without a
// name, which fall back to the bare number, also when negative.
const std::pair<int, const char*> typeTexts[] = {
    {0, "TRUNK_ROOT(0)"}, {100, "DIR(100)"},     {125, "SYNC_ROOT(125)"},
    {200, "FILE(200)"},   {300, "ENC_FILE(300)"}, {800, "HOST(800)"},
    {5, "5"},             {-1, "-1"},
};

// Some state texts carry a note after the number, so the whole string is compared and not just the
// name. 123 has no name and comes back as digits.
const std::pair<int, const char*> stateTexts[] = {
    {0, "INCOMPLETE(0)"},
    {110, "SUPER_COMPLETE(110)"},
    {175, "LOCAL_DELETED(175) archived in cloud"},
    {300, "VERSION(300)"},
    {850, "LOCAL_DELETED_PURGED(850) deleted in cloud"},
    {123, "123"},
};

// A setter's input and the path it stores.
struct SetterCase {
    // What the setter is handed, before any repair.
    const char* given;
    // What the getter must return afterwards; equal to the input in the rows where nothing needs
    // fixing.
    const char* stored;
};

std::ostream& operator<<(std::ostream& out, const SetterCase& c) {
    return out << c.given;
}

// Texts kept as they are, and texts that still need their separators or drive fixed.
const SetterCase localPathCases[] = {
    {"/home/me/file", "/home/me/file"},
    {"/a\\b", "/a\\b"},
    {"/C:", "/C:"},
    {"name", "name"},
    {"C:\\x", "C:\\x"},
    {"c:\\", "c:\\"},
    {":", ":"},
    {"/", "/"},
    {"\\", "\\"},
    {"", ""},
    {"C:", "C:\\"},
    {"C:/a/b", "C:\\a\\b"},
    {"x:/", "x:\\"},
    {"relative/part", "relative\\part"},
    {"a\\b/c", "a\\b\\c"},
};

// Trunk paths use forward slashes, the reverse of a local drive path. A last component of one
// letter and a colon gains a closing slash, so "/x/C:" is stored as "/x/C:/", while "/x/ab:" and
// "/x/:" are no drives and stay. The row "/x\C:" needs both repairs at once: the separator is
// turned, and the drive it uncovers is then closed.
const SetterCase trunkPathCases[] = {
    {"/a/b", "/a/b"},
    {"/a:b", "/a:b"},
    {"/x/C:/", "/x/C:/"},
    {"/x/ab:", "/x/ab:"},
    {"/x/:", "/x/:"},
    {":", ":"},
    {"/", "/"},
    {"", ""},
    {"\\a\\b", "/a/b"},
    {"/x/C:", "/x/C:/"},
    {"C:", "C:/"},
    {"/x\\C:", "/x/C:/"},
    {"/x/C:\\y", "/x/C:/y"},
};

} // namespace

BOOST_AUTO_TEST_SUITE(CFSObjectTest)

BOOST_DATA_TEST_CASE(childTrunkPathMakesCloudSafeNames, boost::unit_test::data::make(nameCases), c) {
    // With an empty parent the result is the converted name alone, with no separator put in front
    // of it.
    BOOST_TEST(CFSObject::childTrunkPath(Path(), c.name).string() == c.trunk);
}

// A sequence broken by a following byte is spelt, as in the table above, but a name that ends in
// the middle of a sequence throws. Callers must expect the exception for such names.
BOOST_AUTO_TEST_CASE(childTrunkPathAppendsToTheParentAndRefusesACutOffName) {
    // The backslash splits the name into components here, so one call can add several levels below
    // the parent.
    BOOST_TEST(CFSObject::childTrunkPath(Path("/Devices/pc"), "C:\\data").string() == "/Devices/pc/C-drive/data");
    BOOST_CHECK_EXCEPTION(CFSObject::childTrunkPath(Path("/x"), "name\xC3"), qs::utf8::not_enough_room,
                          [](const auto& e) { return std::string(e.what()) == "Not enough space"; });
    // E2 announces three bytes and only two are there, so a partly complete sequence is refused
    // like a lone lead byte.
    BOOST_CHECK_THROW(CFSObject::childTrunkPath(Path("/x"), "name\xE2\x82"), qs::utf8::not_enough_room);
}

// The mapping from "C-drive" back to "C:" applies when the object's own local path is the bare
// root, written with either slash.
BOOST_AUTO_TEST_CASE(childLocalPathMapsDrivesBelowTheDeviceRoot) {
    CFSObject root;
    root.setLocalPath("/");
    // The drive replaces the root instead of being appended to it: the result is "C:" and not
    // "/C:".
    BOOST_TEST(root.childLocalPath("C-drive").string() == "C:");
    BOOST_TEST(root.childLocalPath("Program").string() == "/Program");
    root.setLocalPath("\\");
    BOOST_TEST(root.childLocalPath("D-drive").string() == "D:");
    // Two letters before "-drive" make an ordinary name, which is joined with the same separator
    // that the root was given with.
    BOOST_TEST(root.childLocalPath("XY-drive").string() == "\\XY-drive");

    CFSObject folder;
    folder.setLocalPath("C:/Users");
    // The setter has already turned "C:/Users" into "C:\Users", and the child is joined with a
    // backslash to match.
    BOOST_TEST(folder.childLocalPath("me").string() == "C:\\Users\\me");
    folder.setLocalPath("/home/me");
    // Below a deeper folder the name is an ordinary one, so a real folder called "C-drive" keeps
    // its name.
    BOOST_TEST(folder.childLocalPath("C-drive").string() == "/home/me/C-drive");

    // Without a local path the child has none either. Returning the bare name would give a path
    // relative to the working folder.
    CFSObject noLocal;
    BOOST_TEST(noLocal.childLocalPath("C-drive").empty());
    BOOST_TEST(noLocal.childLocalPath("x").empty());
}

BOOST_AUTO_TEST_CASE(settersNormaliseSeparatorsAndBareDrives) {
    CFSObject object;
    object.setLocalPath("C:");
    BOOST_TEST(object.getLocalPath().string() == "C:\\");
    object.setLocalPath("C:/a/b");
    BOOST_TEST(object.getLocalPath().string() == "C:\\a\\b");
    object.setLocalPath("/home/me/file");
    BOOST_TEST(object.getLocalPath().string() == "/home/me/file");
    object.setTrunkPath("\\a\\b");
    BOOST_TEST(object.getTrunkPath().string() == "/a/b");
    object.setTrunkPath("/x/C:");
    BOOST_TEST(object.getTrunkPath().string() == "/x/C:/");
}

// Both forms of each setter, on an object that held a longer path before (its memory is reused).
BOOST_DATA_TEST_CASE(localPathSetterStoresExactly, boost::unit_test::data::make(localPathCases), c) {
    CFSObject object;
    object.setLocalPath("/a/much/longer/path/than/any/of/the/cases/here");
    const Path given(c.given);
    object.setLocalPath(given);
    BOOST_TEST(object.getLocalPath().string() == c.stored);
    // The long path is put back so that the second form also overwrites something longer; a
    // leftover tail would show in the comparison.
    object.setLocalPath("/a/much/longer/path/than/any/of/the/cases/here");
    // A temporary can bind to a form that takes over its memory, which the const variable above
    // cannot.
    object.setLocalPath(Path(c.given));
    BOOST_TEST(object.getLocalPath().string() == c.stored);
}

BOOST_DATA_TEST_CASE(trunkPathSetterStoresExactly, boost::unit_test::data::make(trunkPathCases), c) {
    CFSObject object;
    object.setTrunkPath("/a/much/longer/path/than/any/of/the/cases/here");
    // Const, so this call can only copy from the path; the temporary further down covers the other
    // form.
    const Path given(c.given);
    object.setTrunkPath(given);
    BOOST_TEST(object.getTrunkPath().string() == c.stored);
    object.setTrunkPath("/a/much/longer/path/than/any/of/the/cases/here");
    object.setTrunkPath(Path(c.given));
    BOOST_TEST(object.getTrunkPath().string() == c.stored);
}

BOOST_AUTO_TEST_CASE(codesAndTheirTexts) {
    for (const auto& [code, text] : typeTexts) {
        BOOST_TEST(CFSObject::typeToString(code) == text);
    }
    for (const auto& [code, text] : stateTexts) {
        BOOST_TEST(CFSObject::stateToString(code) == text);
    }
    BOOST_TEST(std::string(CFSObject::eventToString(CFSObject::Ignored)) == "ignored");
    BOOST_TEST(std::string(CFSObject::eventToString(CFSObject::DownloadingError)) == "downloadingError");
    BOOST_TEST(std::string(CFSObject::eventToString(CFSObject::DownloadPreparation)) == "downloadPreparation");
    // Values without a matching event must still give a text, on both sides of the valid range.
    BOOST_TEST(std::string(CFSObject::eventToString(static_cast<CFSObject::Event>(13))) == "unknown");
    BOOST_TEST(std::string(CFSObject::eventToString(static_cast<CFSObject::Event>(-1))) == "unknown");
}

BOOST_AUTO_TEST_CASE(predicatesFollowTypeAndState) {
    // A new object has type, state and id 0, and zero is itself a named type and state, so an
    // object that was never filled in reads as an incomplete trunk root.
    const CFSObject fresh;
    BOOST_TEST(!fresh.isFile());
    BOOST_TEST(!fresh.isActual());
    BOOST_TEST(!fresh.isLeaf());
    BOOST_TEST(fresh.getType() == CFSObject::TRUNK_ROOT);
    BOOST_TEST(fresh.getState() == CFSObject::INCOMPLETE);
    BOOST_TEST(fresh.getId() == 0);

    CFSObject object;
    // File types are the range from 200 up to but not including 400. The rows sit on both sides of
    // each edge: 199 and 400 are out, 200 and 399 are in.
    const std::pair<int, bool> fileTypes[] = {{199, false}, {200, true}, {300, true}, {399, true}, {400, false}};
    for (const auto& [type, isFile] : fileTypes) {
        object.setType(type);
        BOOST_TEST(object.isFile() == isFile, "type " << type);
        // While the leaf flag is not set, being a leaf follows from being a file.
        BOOST_TEST(object.isLeaf() == isFile, "type " << type);
    }
    // The loop left type 400, which is no file, so the flag alone makes this object a leaf.
    object.setLeaf(true);
    BOOST_TEST(object.isLeaf());
    // Each row is a state, whether it is actual and whether it is recoverable. 175 and 300
    // separate the two questions: their content can be recovered although it is not the current
    // one. 0, 800 and 850 are neither.
    const std::tuple<int, bool, bool> states[] = {{0, false, false},   {100, true, true}, {110, true, true},
                                                  {125, true, true},   {175, false, true}, {300, false, true},
                                                  {800, false, false}, {850, false, false}};
    for (const auto& [state, actual, recoverable] : states) {
        object.setState(state);
        BOOST_TEST(object.isActual() == actual, "state " << state);
        BOOST_TEST(object.isRecoverable() == recoverable, "state " << state);
    }

    // Copies are deep.
    CFSObject original;
    original.setTrunkPath("/a");
    original.setShareToken("t");
    CFSObject copy = original;
    // Changing the copy must leave the original's path and token alone, which would fail if the
    // two shared storage.
    copy.setTrunkPath("/b");
    copy.setShareToken("u");
    BOOST_TEST(original.getTrunkPath().string() == "/a");
    BOOST_TEST(original.getShareToken() == "t");
}

// Every local name comes back from its cloud name exactly, also one that itself holds a
// spelling, and no two of them spell alike.
BOOST_AUTO_TEST_CASE(localNamesComeBackFromTheirCloudNames) {
    // An opening bracket is spelt only where it would start a spelling, which keeps the mapping
    // reversible: "(dot)x" becomes "(left_parenthesis)dot)x", but "Photo (1).jpg" is untouched. In
    // "((dot)" just the second bracket begins a spelling, so the first stays. A single name has no
    // drive rule: "C:" gives "C(colon)", which keeps it apart from a real "C-drive".
    const std::pair<std::string, std::string> rows[] = {
        {".hidden", "(dot)hidden"},
        {"...three-dots", "...three-dots"},
        {"a.b.", "a.b(dot)"},
        {"trailing.", "trailing(dot)"},
        {"quote\"x.txt", "quote(double_quote)x.txt"},
        {"a:b*c?d<e>f|g^h", "a(colon)b(asterisk)c(question_mark)d(less_than)e(greater_than)f(vertical_bar)g(caret)h"},
        {"back\\slash.txt", "back(backslash)slash.txt"},
        {"(dot)x", "(left_parenthesis)dot)x"},
        {"lit(colon)(backslash)", "lit(left_parenthesis)colon)(left_parenthesis)backslash)"},
        {"(left_parenthesis)", "(left_parenthesis)left_parenthesis)"},
        {"(#200)", "(left_parenthesis)#200)"},
        {"Photo (1).jpg", "Photo (1).jpg"},
        {"((dot)", "((left_parenthesis)dot)"},
        {"C:", "C(colon)"},
        {"C-drive", "C-drive"},
        {"c:x", "c(colon)x"},
        {"Дом ü€\xF0\x9F\x98\x80", "Дом ü€\xF0\x9F\x98\x80"},
    };
    // A set drops duplicates, so its size equals the number of rows only if no two cloud names are
    // the same.
    std::set<std::string> spelt;
    for (const auto& [local, cloud] : rows) {
        BOOST_TEST(CFSObject::cloudNameOf(local) == cloud, local);
        BOOST_TEST(CFSObject::localNameOf(cloud) == local, cloud);
        spelt.insert(cloud);
    }
    BOOST_TEST(spelt.size() == std::size(rows));
    // ".x" and a real "(dot)x", "back\slash" and "slash": apart in the cloud.
    BOOST_TEST(CFSObject::cloudNameOf(".x") != CFSObject::cloudNameOf("(dot)x"));
    // In a local path taken this way the backslash is a character of the name and is spelt,
    // whereas childTrunkPath splits at it. The leading slash does not replace the parent.
    BOOST_TEST(CFSObject::localChildTrunkPath("/D/pc", "/home/u/back\\slash.txt").string() ==
               "/D/pc/home/u/back(backslash)slash.txt");
    // The dot rule is applied to each component by itself: ".config.old" is kept, and "a." gets
    // its last dot spelt.
    BOOST_TEST(CFSObject::localChildTrunkPath("/D/pc", "/home/.config.old/a.").string() == "/D/pc/home/.config.old/a(dot)");
}

// A cloud name whose spellings would make no plain name, or which another client wrote so that it
// does not spell back, stays as it is; the local path of a child uses the local name.
BOOST_AUTO_TEST_CASE(cloudNamesThatMakeNoPlainLocalNameStayAsTheyAre) {
    // Decoded blindly, "(dot)" and "(dot)(dot)" would name the folder itself and its parent,
    // "(#47)" would be a slash and "(#0)" a null byte. "x(left_parenthesis)" would become "x(",
    // whose bracket starts no spelling and so would not be spelt again on the way back.
    for (const std::string& cloud :
         std::vector<std::string>{"(dot)", "(dot)(dot)", "(dot).", "(#47)", "(#0)", "(#065)", "a(#195)", "x(left_parenthesis)"}) {
        const std::string local = CFSObject::localNameOf(cloud);
        BOOST_TEST(qs::names::isPlainName(local), cloud);
        // Either the name was left alone or its decoded form spells back to it. The second half is
        // evaluated only for a name that changed.
        BOOST_TEST((local == cloud || CFSObject::cloudNameOf(local) == cloud), cloud);
    }
    BOOST_TEST(CFSObject::localNameOf("(dot)").find('.') == std::string::npos);
    // A number in brackets comes back as that single byte, 200 being C8. The literal is split
    // because "b" is a hex digit and would be read as part of the escape.
    BOOST_TEST(CFSObject::localNameOf("a(#200)b") == "a\xC8" "b");
    CFSObject folder;
    folder.setLocalPath("/home/me");
    BOOST_TEST(folder.childLocalPath("(dot)bashrc").string() == "/home/me/.bashrc");
    BOOST_TEST(folder.childLocalPath("back(backslash)slash").string() == "/home/me/back\\slash");
    // Decoding this to ".." would make the child's path point at the parent of the folder.
    BOOST_TEST(folder.childLocalPath("(dot)(dot)").string() == "/home/me/(dot)(dot)");
    // A listing spells the leading dot that one component kept.
    BOOST_TEST(CFSObject::cloudNameOf(".dir.") == ".dir(dot)");
    // Two cloud names lead to the same local path here: ".dir." itself is sent as ".dir(dot)", yet
    // the form with both dots spelt is decoded too.
    BOOST_TEST(folder.childLocalPath("(dot)dir(dot)").string() == "/home/me/.dir.");
    BOOST_TEST(folder.childLocalPath(".dir(dot)").string() == "/home/me/.dir.");
}

BOOST_AUTO_TEST_CASE(plainNamesAndContainment) {
    namespace names = qs::names;
    // The explicit length keeps the null byte in the string; without it the literal would end
    // there and be the plain name "a".
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3)}) {
        BOOST_TEST(!names::isPlainName(bad), bad);
    }
    // Only a whole name of one or two dots is refused, so "..." and ".hidden" pass, and a
    // backslash is an ordinary character.
    for (const std::string& good : std::vector<std::string>{"a", "...", ".hidden", "back\\slash", "(dot)", "a b"}) {
        BOOST_TEST(names::isPlainName(good), good);
    }
    qs::test::TempDir dir;
    // The folder lies one level down so that the temporary directory around it can serve as the
    // outside.
    const Path root = dir / "root";
    boost::filesystem::create_directories(root / "in");
    // This link leads to the parent of root, so a path through it looks inside by its text but
    // ends outside.
    boost::filesystem::create_directory_symlink(dir.path(), root / "out-link");
    BOOST_TEST(names::isInsideFolder(root, root / "in" / "x"));
    // Parts that do not exist yet are accepted, since a download target is checked before it is
    // there.
    BOOST_TEST(names::isInsideFolder(root, root / "not-yet" / "x"));
    BOOST_TEST(!names::isInsideFolder(root, root / ".." / "x"));
    // Two steps up from "in" pass root and end beside it, in "root2".
    BOOST_TEST(!names::isInsideFolder(root, root / "in" / ".." / ".." / "root2"));
    BOOST_TEST(!names::isInsideFolder(root, root / "out-link" / "x"));
    // "rootx" starts with the same letters, so a plain comparison of text prefixes would accept
    // it; whole components must match.
    BOOST_TEST(!names::isInsideFolder(root, dir / "rootx"));
    BOOST_TEST(!names::isInsideFolder(root, dir / "ROOT" / "x"));
    // The folder is not inside itself unless the caller asks for that with FolderItself::Accepted.
    BOOST_TEST(!names::isInsideFolder(root, root));
    BOOST_TEST(names::isInsideFolder(root, root, names::FolderItself::Accepted));
    // Right below the folder: a missing or plain entry is inside, a link only where it leads.
    boost::filesystem::create_directory_symlink(root / "in", root / "in-link");
    BOOST_TEST(names::isInsideFolder(root, root / "missing"));
    BOOST_TEST(names::isInsideFolder(root, root / "in"));
    BOOST_TEST(names::isInsideFolder(root, root / "in-link"));
    BOOST_TEST(!names::isInsideFolder(root, root / "out-link"));
    BOOST_TEST(!names::isInsideFolder(root, root / ".."));
    // Going up from "in" gives root, which is outside when "in" is the folder being checked.
    BOOST_TEST(!names::isInsideFolder(root / "in", root / "in" / ".."));
    // No root known refuses everything.
    BOOST_TEST(!names::isInsideFolder(Path(), root / "in", names::FolderItself::Accepted));
    BOOST_TEST(!names::isInsideFolder(root, Path(), names::FolderItself::Accepted));
    // The text alone: a link is not looked at (the caller's walk refuses it), ".." anywhere is out.
    struct Lexical {
        Path path;
        bool inside;
    };
    // Nothing is read from the disk, so "out-link" passes here although isInsideFolder refuses it.
    // A ".." is refused even where the path would come back inside, as in "in/../x", while "." and
    // doubled slashes do no harm.
    for (const Lexical& c : std::vector<Lexical>{{root / "in" / "x", true},
                                                 {root / "out-link" / "x", true},
                                                 {root / "in" / ".." / "x", false},
                                                 {root / "in" / "..", false},
                                                 {root / "in" / "." / "x", true},
                                                 {Path(root.string() + "//in"), true},
                                                 {Path(root.string() + "/../x"), false},
                                                 {root / ".." / "root" / "x", false},
                                                 {dir / "rootx" / "x", false},
                                                 {dir / "ROOT" / "x", false},
                                                 {root, false},
                                                 {Path(), false}}) {
        BOOST_TEST(names::isLexicallyInside(root, c.path) == c.inside, c.path);
    }
    // Joining an empty name leaves a trailing slash on the folder, which must not count as another
    // component.
    BOOST_TEST(names::isLexicallyInside(root / "", root / "in"));
    // A folder given with ".." in it (a target named relative to the working folder) is taken as
    // written: only what lies below it may not climb.
    const Path written = dir / "in" / ".." / "root";
    BOOST_TEST(names::isLexicallyInside(written, written / "in" / "x"));
    BOOST_TEST(!names::isLexicallyInside(written, written / "in" / ".." / ".." / "x"));
    BOOST_TEST(names::isLexicallyInside(root, root, names::FolderItself::Accepted));
    BOOST_TEST(!names::isLexicallyInside(Path(), root / "in", names::FolderItself::Accepted));
}

// One path against the names beside it on its way down: the first name of a key in byte order keeps
// its place; a later look-alike is named with it, whatever the spelling (case, NFC/NFD, a letter
// whose fold is ASCII).
// Only names that share a key with another name can be look-alikes: the rest of a listing is
// taken without a closer look. Case, normal form and the Kelvin sign fold to one key; other
// lengths and other letters do not.
BOOST_AUTO_TEST_CASE(namesSharingAKeyAreTheOnlyLookAlikeCandidates) {
    // The same visible name in two forms: one code point for the accented letter here, and a plain
    // "e" followed by a combining accent below.
    const std::string nfc = "Caf\xc3\xa9.txt";
    const std::string nfd = "Cafe\xcc\x81.txt";
    // The letter after "Z" is the Kelvin sign, U+212A, which folds to an ordinary "k", so this
    // name shares its key with "zk.txt".
    const std::string kelvin = "Z\xe2\x84\xaa.txt";
    const std::vector<std::string> names{"plain.txt", "Same.txt", nfc,       "zk.txt", "same.txt", "same.txt.bak",
                                         nfd,         kelvin,     "SAME.TXT", "other"};
    // The result holds positions in the input, in rising order and not grouped by key. The groups
    // are 1, 4 and 8 for "same.txt", 2 and 6 for the accented name, and 3 and 7 for the Kelvin
    // sign; "same.txt.bak" at 5 differs in length.
    BOOST_TEST(qs::names::namesSharingAKey(names) == (std::vector<size_t>{1, 2, 3, 4, 6, 7, 8}),
               boost::test_tools::per_element());
    BOOST_TEST(qs::names::namesSharingAKey({"a", "b", "ab"}).empty());
    BOOST_TEST(qs::names::namesSharingAKey({}).empty());
}

BOOST_AUTO_TEST_CASE(lookAlikesOnThePathBelowAFolder) {
    namespace names = qs::names;
    qs::test::TempDir dir;
    const Path root = dir / "root";
    const std::string nfc = "Caf\xc3\xa9.txt";
    const std::string nfd = "Cafe\xcc\x81.txt";
    const std::string kelvin = "Z\xe2\x84\xaa.txt";
    // The names must exist side by side, so the case needs a file system that tells upper from
    // lower case and keeps both normal forms apart.
    for (const std::string& name : {std::string("Same.txt"), std::string("same.txt"), nfc, nfd, kelvin, std::string("zk.txt"),
                                    std::string("plain.txt"), std::string("Docs/a"), std::string("docs/x")}) {
        qs::test::writeFile(root / name, "x");
    }
    struct Case {
        Path path;
        // First the name on the path that comes too late, then the one that keeps its place; empty
        // when the path has no conflict.
        std::optional<std::pair<Path, Path>> expected;
    };
    // Byte order decides who stays: "S" is 53 and "s" is 73 in hex, so "Same.txt" wins. The
    // decomposed name wins because its "e" (65) sorts before the byte C3, and "Z" (5A) sorts
    // before "z" (7A). For "docs/x" the conflict is reported at the folder, not at the file in it.
    // A missing name and a path outside root give nothing.
    const std::vector<Case> cases{
        {root / "same.txt", std::make_pair(root / "same.txt", root / "Same.txt")},
        {root / "Same.txt", std::nullopt},
        {root / nfc, std::make_pair(root / nfc, root / nfd)},
        {root / nfd, std::nullopt},
        {root / "zk.txt", std::make_pair(root / "zk.txt", root / kelvin)},
        {root / "docs" / "x", std::make_pair(root / "docs", root / "Docs")},
        {root / "Docs" / "a", std::nullopt},
        {root / "plain.txt", std::nullopt},
        {root / "not-yet.txt", std::nullopt},
        {dir / "elsewhere" / "same.txt", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = names::lookAlikeBelow(root, c.path);
        BOOST_TEST(found.has_value() == c.expected.has_value(), c.path);
        // Presence was compared just above without stopping the test, so both values are checked
        // again before they are read.
        if (found && c.expected) {
            BOOST_TEST(found->path == c.expected->first, c.path);
            BOOST_TEST(found->kept == c.expected->second, c.path);
        }
    }
}

BOOST_AUTO_TEST_SUITE_END()
