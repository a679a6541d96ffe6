#pragma once
// Reads an uploaded object back from S3 with the credentials the service hands out for it and
// decodes it with the tools, from the stream format alone: the content key is the MD5 that the
// service keeps enciphered under the basic phrase (or the user's key), the stream is tokens of
// 512000 plaintext bytes each enciphered on its own (openssl), and compression is .lzma (xz).
// Header only: for the test programs that link the transfer layer. The settings must name the
// account (ServiceBaseUrl, UserName, Password) and a session must be set.

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "cloud/RestFiles.h"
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

// The stored bytes of the object's content.
inline http::reply getStoredObject(const CFSObject& object) {
    const auto fields = splitContentLocation(rest::getMultipartToken(object));
    const amazons3client::S3Client client(fields.bucket, fields.key, {fields.accessKeyId, fields.secretKey, fields.sessionToken});
    return client.getObject(0, std::nullopt);
}

// The original content of a stored object; fails the test when the tools refuse it.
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
