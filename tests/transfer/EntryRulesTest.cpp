// Labels: uploader backup
// Two local entries of one folder never share one cloud object: the second name that spells like
// an earlier one is refused with a job error naming both, and a name is never refused for itself.
#include "transfer/EntryRules.h"

#include <boost/test/unit_test.hpp>

BOOST_AUTO_TEST_SUITE(EntryRulesTest)

BOOST_AUTO_TEST_CASE(aSecondNameThatSpellsLikeAnEarlierOneIsRefused) {
    // Broken UTF-8 is the one way left for two names to spell alike: each broken sequence becomes
    // the spelling of its first byte, so both of these are "a(#240)b" in the cloud.
    const qs::Path first("/tree/a\xF0\x80" "b");
    const qs::Path second("/tree/a\xF0" "b");
    qs::FolderNames names;
    BOOST_TEST(!names.claim(first).has_value());
    BOOST_TEST(!names.claim(first).has_value(), "a name claimed again by itself stays free");
    const auto refused = names.claim(second);
    BOOST_REQUIRE(refused.has_value());
    BOOST_TEST(*refused == "Not backed up: \"a\xF0\x80" "b\" and \"a\xF0" "b\" have one cloud name \"a(#240)b\"");

    // Names that only look alike keep their own cloud names.
    for (const char* name : {"/tree/C:", "/tree/C-drive", "/tree/.x", "/tree/(dot)x", "/tree/back\\slash", "/tree/slash"}) {
        BOOST_TEST(!names.claim(qs::Path(name)).has_value(), name);
    }
}

BOOST_AUTO_TEST_SUITE_END()
