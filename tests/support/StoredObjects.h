#pragma once
// Reading back what an upload stored in the S3 storage of the tests, independently of the
// engine's own download path: the stored bytes are fetched with the credentials the service hands
// out for the object, and decoded from the stream format with the tools (openssl for the cipher
// tokens, xz for the .lzma container). Header only: only the test executables that link the
// transfer layer include it.

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestFiles.h"
#include "core/CFSObject.h"
#include "tests/support/OpensslTool.h"
#include "tests/support/S3TestStorage.h"
#include "tests/support/TestData.h"
#include "tests/support/TestSupport.h"
#include "transfer/S3Client.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/InjectPtr.h"

#include <boost/test/unit_test.hpp>

#include <string>

namespace qs::test {

// The stored object, read with the credentials the service hands out for it.
inline http::reply getStoredObject(const CFSObject& object) {
    const auto fields = splitContentLocation(rest::getMultipartToken(object));
    const amazons3client::S3Client client(fields.bucket, fields.key,
                                          {fields.accessKeyId, fields.secretKey, fields.sessionToken});
    return client.getObject(0, std::nullopt);
}

// The plain content of a stored file. The content key is the MD5 that the service keeps enciphered
// under the basic phrase (or the user's key); the stream is tokens of 512000 plaintext bytes, each
// enciphered on its own; compression is .lzma.
inline std::string decodeStoredObject(const CFSObject& object) {
    const rest::FileDownloadInfo info = rest::getFileDownloadInfo(object);
    const std::string stored = getStoredObject(object).body;
    std::string plain = stored;
    if (!info.isNotEncrypted()) {
        const auto phrase = crypto::toVstring(svc<AccountInfo>()->getBasicPhrase());
        crypto::Vstring password = phrase;
        if (info.isUserKey()) {
            const std::string personal = ClientInfo::getPersonalKey();
            password = crypto::toVstring(
                AccountInfo::makeUserPhrase(info.isUserBinKey() ? personal : ClientInfo::getPasswordHash()));
        }
        const auto hashKey = crypto::cryptBuffer(info.decryptionKey, crypto::EncProps(false, "AES256", password, phrase));
        const std::string cipher = info.isTripleDes() ? "DES-EDE3" : "AES256";
        const crypto::EncProps props(false, cipher, hashKey, hashKey);
        const size_t sealedToken = 512000 + (cipher == "AES256" ? 16 : 8);
        TempDir dir;
        writeFile(dir / "stored", stored);
        int exitCode = -1;
        runCommand("cd " + shellQuote(dir.path()) + " && split -a 4 -b " + std::to_string(sealedToken) +
                       " -d stored piece. && for f in piece.*; do openssl enc -d " + opensslEncOptions(props) +
                       " -in $f || exit 1; done > plain",
                   &exitCode);
        BOOST_REQUIRE_EQUAL(exitCode, 0);
        plain = readFile(dir / "plain");
    }
    if (info.isCompressed()) {
        TempDir dir;
        writeFile(dir / "packed", plain);
        int exitCode = -1;
        plain = runCommand("xz --format=lzma -dc " + shellQuote(dir / "packed"), &exitCode);
        BOOST_REQUIRE_EQUAL(exitCode, 0);
    }
    return plain;
}

} // namespace qs::test
