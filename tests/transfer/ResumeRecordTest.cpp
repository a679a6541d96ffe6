// Labels: uploader
// What a multipart resume record keeps of a content location: the place (bucket and key) that a
// later run compares with the service's fresh credentials, never the credentials themselves.
// Resuming through the record is in UploaderResumeTest.
#include "transfer/ResumeRecord.h"

#include <boost/test/unit_test.hpp>

#include <string>

using qs::ResumeRecord;

BOOST_AUTO_TEST_SUITE(ResumeRecordTest)

BOOST_AUTO_TEST_CASE(recordKeepsThePlaceAndBlanksTheCredentials) {
    struct Row {
        std::string location;
        std::string kept;
    };
    const Row rows[] = {
        {"MULTI_PART|s1|bkt|dir/key|AKID|SECRET|VE9LRU4=", "MULTI_PART|s1|bkt|dir/key|||"},
        {"MULTI_PART|s1|bkt|dir/key|AKID|SECRET|VE9LRU4=|eighth", "MULTI_PART|s1|bkt|dir/key||||eighth"},
        {"MULTI_PART||bkt|dir/key|AKID|SECRET|VE9LRU4=|8|9", "MULTI_PART||bkt|dir/key||||8|9"},
        {"MULTI_PART|s1|bkt|dir/key|AKID", "MULTI_PART|s1|bkt|dir/key|"},
        {"MULTI_PART|s1|bkt", "MULTI_PART|s1|bkt"},
        {"", ""},
    };
    for (const Row& row : rows) {
        BOOST_TEST(ResumeRecord::withoutCredentials(row.location) == row.kept, row.location);
        // Blanking is idempotent: a record rewritten from its own text stays the same.
        BOOST_TEST(ResumeRecord::withoutCredentials(row.kept) == row.kept, row.location);
    }
}

BOOST_AUTO_TEST_SUITE_END()
