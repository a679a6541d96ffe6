// The encrypted password text, keyed by the decimal text of the password's MD5, gives the
// password back.
#include "utils/HashInterface.h"
#include "utils/PasswordText.h"

#include <boost/test/unit_test.hpp>

#include <string>

BOOST_AUTO_TEST_CASE(PersonalKeyEncryption) {
    using namespace qs::crypto;
    const std::string pass = "580719264830571962048375";
    const std::string encPass = encryptPassword(pass, md5Hex(pass));
    BOOST_CHECK(pass != encPass);
    const std::string decodedPass = decryptPassword(encPass, md5Hex(pass));
    BOOST_CHECK(decodedPass == pass);
}
