/*
 * Supplies the key and certificate of the HTTPS server as PEM texts. loadOrCreateTlsIdentity reads
 * them from a file with pemBlock, or has generateTlsIdentity make them in memory and saves them
 * before returning. OpenSSL failures during generation become exceptions through requireOk, and
 * the smart pointers free what was built so far.
 */
#include "localrest/TlsIdentity.h"

#include "localrest/OwnerOnlyFile.h"

#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace qs::http::server3 {

namespace {

// The free function is a template argument, so the pointers carry no extra data. It must return
// void, which is why BioPtr uses BIO_free_all: BIO_free returns an int and wouldn't match.
template <typename T, void (*Free)(T*)>
struct OpensslFree {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpensslFree<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpensslFree<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpensslFree<BIGNUM, BN_free>>;

// 315,360,000 seconds, which fits a 32-bit long. Leap days aren't counted, so the certificate ends
// two or three days short of ten calendar years.
constexpr long kTenYearsSeconds = 10L * 365 * 24 * 3600;

// The BIO hands out a pointer into its own buffer, without a terminating zero. The text is
// therefore copied by length while the BIO still exists.
std::string memoryBioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

void requireOk(bool ok, const char* step) {
    if (!ok) {
        throw std::runtime_error(fmt::format("Can't generate the local server's TLS identity ({})", step));
    }
}

TlsIdentity generateTlsIdentity() {
    KeyPtr key(EVP_RSA_gen(2048));
    requireOk(key != nullptr, "key");
    CertPtr certificate(X509_new());
    requireOk(certificate != nullptr, "certificate");
    // X.509 counts versions from zero, so 2 means version 3.
    requireOk(X509_set_version(certificate.get(), 2) == 1, "version");
    // A random serial keeps clients from mixing up two installations' certificates.
    BignumPtr serial(BN_new());
    // At most 63 bits keep the serial positive and within eight bytes.
    requireOk(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
    requireOk(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr, "serial");
    requireOk(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) != nullptr, "validity");
    requireOk(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kTenYearsSeconds) != nullptr, "validity");
    requireOk(X509_set_pubkey(certificate.get(), key.get()) == 1, "public key");
    // This points into the certificate, which keeps ownership. Using the same name as issuer below
    // makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    requireOk(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("*"), -1, -1, 0) == 1,
              "name");
    requireOk(X509_set_issuer_name(certificate.get(), name) == 1, "issuer");
    // Signing comes last because the signature covers every field set above. The call returns the
    // signature's length, 256 bytes for this key, and 0 on failure.
    requireOk(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signature");

    TlsIdentity identity;
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the key is written in clear and the file's mode
    // has to protect it.
    requireOk(keyBio && PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key text");
    identity.keyPem = memoryBioText(keyBio.get());
    BioPtr certificateBio(BIO_new(BIO_s_mem()));
    requireOk(certificateBio && PEM_write_bio_X509(certificateBio.get(), certificate.get()) == 1, "certificate text");
    identity.certificatePem = memoryBioText(certificateBio.get());
    return identity;
}

// Cuts out the first block with exactly this label, markers included, or returns an empty text
// when a marker is missing. "PRIVATE KEY" doesn't match "BEGIN RSA PRIVATE KEY", and further
// certificates in the file are ignored. The end is searched from the beginning marker on, so an
// earlier end marker can't be picked.
std::string pemBlock(const std::string& text, const std::string& label) {
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    const auto first = text.find(begin);
    const auto last = text.find(end, first == std::string::npos ? 0 : first);
    if (first == std::string::npos || last == std::string::npos) {
        return {};
    }
    return text.substr(first, last + end.size() - first) + "\n";
}

} // namespace

TlsIdentity loadOrCreateTlsIdentity(Path_cref file) {
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (error || !fs::exists(status)) {
        TlsIdentity identity = generateTlsIdentity();
        // An identity that can't be saved isn't used: the next start would present a different
        // certificate.
        if (!writeOwnerOnlyFile(file, identity.keyPem + identity.certificatePem)) {
            throw std::runtime_error(fmt::format("Can't write TLS identity file {}", file.string()));
        }
        return identity;
    }
    constexpr auto othersMayUse = fs::group_all | fs::others_all;
    // Mode 0644 has the bits 044 in common with this mask and is reset to 0600; 0400 has none and
    // stays.
    if ((status.permissions() & othersMayUse) != 0) {
        fs::permissions(file, fs::owner_read | fs::owner_write, error);
        if (error) {
            throw std::runtime_error(fmt::format("Can't restrict TLS identity file {} to its owner", file.string()));
        }
    }
    std::ifstream in(file.string(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Catches a file that can't be opened. An empty one gets past this and is refused below for
    // having no key.
    if (!in) {
        throw std::runtime_error(fmt::format("Can't read TLS identity file {}", file.string()));
    }
    TlsIdentity identity{pemBlock(text.str(), "PRIVATE KEY"), pemBlock(text.str(), "CERTIFICATE")};
    // Accepts a file supplied by the user with the key in the older RSA-only PEM form; the
    // generated file uses the general one.
    if (identity.keyPem.empty()) {
        identity.keyPem = pemBlock(text.str(), "RSA PRIVATE KEY");
    }
    if (identity.keyPem.empty() || identity.certificatePem.empty()) {
        throw std::runtime_error(fmt::format("TLS identity file {} holds no key and certificate", file.string()));
    }
    return identity;
}

} // namespace qs::http::server3
