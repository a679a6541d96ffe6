// How a local name becomes part of a trunk path (drive letters, colons, bytes that are not
// UTF-8), and the message form of a trunk path.
#include "core/CFSObject.h"
#include "utils/LogEntry.h"

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include <string>

using namespace qs;

namespace {

// The parent is a default object, so the expected text is the rewritten local name with no parent
// folder in front.
void trunkPathBasedReplaceRegEx(const std::string& in, const std::string& out) {
    const CFSObject object;
    BOOST_CHECK_EQUAL(CFSObject::childTrunkPath(object.getTrunkPath(), in).string(), out);
}

} // namespace

// A single letter with a colon that fills a whole path component becomes "C-drive", keeping its
// case, wherever it stands in the path. Any other colon, as in "C:x" or "ssdC:", becomes
// "(colon)".
BOOST_AUTO_TEST_CASE(TrunkPathBasedReplaceRegExTest) {
    trunkPathBasedReplaceRegEx("/x/C:", "/x/C-drive");
    trunkPathBasedReplaceRegEx("C:", "C-drive");
    trunkPathBasedReplaceRegEx("/x/C:/x", "/x/C-drive/x");
    trunkPathBasedReplaceRegEx("c:/x", "c-drive/x");
    trunkPathBasedReplaceRegEx("/x/C:/x/C:/x", "/x/C-drive/x/C-drive/x");
    trunkPathBasedReplaceRegEx("/x/C:x/x", "/x/C(colon)x/x");
    BOOST_CHECK_NO_THROW(trunkPathBasedReplaceRegEx("/x/ssdC:/x", "/x/ssdC(colon)/x"));
    CFSObject parent;
    parent.setTrunkPath("/My Computers/Viridi-Vid");
    CFSObject child;
    child.setTrunkPath(CFSObject::childTrunkPath(parent.getTrunkPath(), "Users"));
    BOOST_CHECK_EQUAL(child.getTrunkPath().string(), "/My Computers/Viridi-Vid/Users");
    // 0xC2 opens a two-byte UTF-8 sequence, but 'N' cannot continue it, so the stray byte is
    // written as its decimal value, 194.
    child.setTrunkPath(CFSObject::childTrunkPath(parent.getTrunkPath(), "A\xC2N"));
    BOOST_CHECK_EQUAL(child.getTrunkPath().string(), "/My Computers/Viridi-Vid/A(#194)N");
}

BOOST_AUTO_TEST_CASE(FormatTrunkpathTest) {
    CFSObject object;
    object.setLocalPath("/Users");
    object.setTrunkPath("/My Computers/Viridi-Vid/Users");
    const std::string errorMessage = fmt::format("{}", object.getTrunkPath());
    BOOST_CHECK_EQUAL(errorMessage, "\"/My Computers/Viridi-Vid/Users\"");
    // The path has 30 characters and the two quotation marks make 32.
    BOOST_CHECK_EQUAL(errorMessage.size(), 32u);
}
