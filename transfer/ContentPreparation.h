#pragma once
// What goes into the stored object of one file, derived before the service is asked to create
// the object:
// - whether the content is compressed (xz, from 140 bytes on, when UseCompression is on and the
//   extension is in the account's list, byte for byte) and which cipher enciphers it (AES256, or
//   DES-EDE3 where the job's CryptoAlgo or a missing personal key asks for it);
// - the stream S3 will hold: the file (or its volume shadow copy when the file is locked),
//   compressed when chosen, then enciphered in tokens of 512000 bytes with the key derived from
//   the MD5 of the (compressed) plaintext; its size, MD5 (the eTag) and SHA-1. The stream is kept
//   (transfer/PreparedContent.h) so that the file is compressed once, and a small one read once;
// - that MD5 wrapped with the account's basic phrase (with the user's key for ENC_FILE objects):
//   what the service keeps so that a download can rebuild the content key;
// - the recipe the service records (token and crypto method) and the S3 part size (never more
//   than 9998 parts).
//
// Failures throw the job errors (qs::http::BreakExecution) "File is missing", "Unable to open
// file for reading: {}", "File compression break due: {}", "Empty BasicPhrase", "Empty
// UserPhrase", "HashKey encryption error: {}", "Encode key hash generation failed" and "File
// encryption break due: {}". The content key and its source are never logged.
//
// Threads: the upload's worker, one call at a time.

#include "core/RestMethods.h"
#include "utils/Types.h"
#include "utils/Vstring.h"

#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace qs {

class PreparedContent;
struct UploadContext;

class ContentPreparation {
public:
    // What the preparation learnt about the stream S3 will hold.
    struct Prepared {
        uint64_t streamSize = 0;
        std::string eTag;
        crypto::Vstring sha1;
        crypto::Vstring encryptedHashKey;
    };

    // encrypt: the content is enciphered (every upload but one of a job without a key).
    ContentPreparation(UploadContext& upload, bool encrypt);
    ~ContentPreparation();
    ContentPreparation(const ContentPreparation&) = delete;
    ContentPreparation& operator=(const ContentPreparation&) = delete;

    // Derives everything above for the upload's file, once per run (again after reset). A folder
    // has no content. A locked file switches the upload to its shadow copy, taking the copy's size
    // and time into the object.
    void prepareIfNeeded();
    // Writes the recipe of the object into the two methods; returns whether the content is
    // compressed (false for folders and empty files).
    bool fillRecipe(rest::TokenMethod& tokenMethod, rest::CryptoMethod& cryptoMethod) const;
    // A stream of what S3 will hold: the kept stream, or the file itself.
    std::unique_ptr<std::istream> openContent() const;
    // Whether the stream is kept (openContent reads it, not the file).
    bool keepsContent() const { return content_ != nullptr; }
    // Forgets the kept stream: the next run prepares again.
    void reset();

    const Prepared& prepared() const { return prepared_; }
    uint64_t partSize() const { return partSize_; }

private:
    void makeShadowIfNeed();
    bool shouldCompress(Path_cref localPath, uintmax_t size);
    void raisePartSize(uint64_t size);
    void prepareContent();
    void wrapContentKey();

    UploadContext& upload_;
    const bool encrypt_;
    uint64_t partSize_;
    // MD5 of the (compressed) plaintext: the content key's source. Never logged.
    crypto::Vstring hashKey_;
    std::string cipherName_ = "AES256";
    bool compress_ = false;
    const uint64_t tokenSize_ = 512000;
    // The stream S3 will hold, when it was kept; null: it is the file itself.
    std::shared_ptr<PreparedContent> content_;
    Prepared prepared_;
    bool ready_ = false;
};

// Blocks in which an upload reads and writes its streams.
constexpr std::streamsize uploadBlockSize = 16 * 1024;

// Reads the whole stream in blocks, handing each block on; throws on a read error.
template <typename Consumer>
void drainUploadStream(std::istream& in, Consumer&& consumer) {
    std::vector<char> buffer(uploadBlockSize);
    while (true) {
        in.read(buffer.data(), uploadBlockSize);
        const std::streamsize got = in.gcount();
        if (got > 0) {
            consumer(buffer.data(), got);
        }
        if (!in) {
            if (in.bad()) {
                throw std::ios_base::failure("Read error");
            }
            return;
        }
    }
}

// The file opened for binary reading; throws "Can't open file {} for reading".
std::unique_ptr<std::istream> openUploadFile(Path_cref path);

} // namespace qs
