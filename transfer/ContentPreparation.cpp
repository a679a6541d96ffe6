/*
 * Readies one file for upload: its digests, its size, its wrapped content key and, in some cases,
 * a kept copy of the bytes to send. prepareIfNeeded() makes sure the file can be read, decides on
 * compression and starts the passes. The first pass hashes the plain or compressed bytes and that
 * hash becomes the content key; wrapContentKey() then wraps it and settles the cipher. With
 * encryption on, a second pass enciphers the same bytes. fillRecipe() and openContent() read the
 * state these steps leave, so they belong after them.
 */
#include "transfer/ContentPreparation.h"

#include "cloud/AccountInfo.h"
#include "cloud/ClientInfo.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/VShadow.h"
#include "transfer/PassProgress.h"
#include "transfer/PreparedContent.h"
#include "transfer/ScopedTimer.h"
#include "transfer/UploadContext.h"
#include "transfer/Uploader.h"
#include "utils/CryptoAlgorithms.h"
#include "utils/CryptoFilter.h"
#include "utils/ErrorInfo.h"
#include "utils/HashInterface.h"
#include "utils/InjectPtr.h"
#include "utils/LzmaFilter.h"
#include "utils/Util.h"

#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/read.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qs {

namespace {

constexpr uint64_t maxUploadParts = 9998;
constexpr uint64_t minCompressedSize = 140;

// The set-up that wraps the content keys: the account's phrases stay the same from file to file.
crypto::EncProps wrapKeyProps(const std::string& password, const std::string& salt) {
    static crypto::KeptEncProps kept;
    return kept.get(true, crypto::cipherAES256, password, salt);
}

// Counts the bytes that pass through it: in front of the file, what the file gave.
class ReadCounter : public boost::iostreams::multichar_input_filter {
public:
    explicit ReadCounter(uint64_t& count) : count_(&count) {}

    template <typename Source>
    std::streamsize read(Source& source, char* data, std::streamsize n) {
        const std::streamsize got = boost::iostreams::read(source, data, n);
        // At the end of the data Boost.Iostreams returns -1. Cast to unsigned and added, it would
        // take one off the count, so 10 bytes would read as 9.
        if (got > 0) {
            *count_ += static_cast<uint64_t>(got);
        }
        return got;
    }

private:
    // A pointer, because the filter chain holds a copy of the filter: the count has to land in the
    // caller's variable.
    uint64_t* count_;
};

} // namespace

std::unique_ptr<std::istream> openUploadFile(Path_cref path) {
    auto stream = std::make_unique<std::ifstream>(path.string(), std::ios::binary);
    if (!*stream) {
        throw std::runtime_error(fmt::format("Can't open file {} for reading", path));
    }
    return stream;
}

ContentPreparation::ContentPreparation(UploadContext& upload, bool encrypt)
    : upload_(upload), encrypt_(encrypt), partSize_(static_cast<uint64_t>(multipartPartSizeSetting.toInt()) << 20) {}

ContentPreparation::~ContentPreparation() = default;

// Makes the next prepareIfNeeded() do the work again. The results in prepared_ stay until
// prepareContent() clears them.
void ContentPreparation::reset() {
    content_.reset();
    ready_ = false;
}

void ContentPreparation::makeShadowIfNeed() {
    CFSObject::Opt& cloudObject = upload_.cloudObject;
    // Why the file itself can't be read is what the user must hear (a permission, a lock); the
    // snapshot is only a second try, and its own failure (none on this system) says nothing about
    // the file.
    const int probe = ::open(cloudObject->getLocalPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // The probe is only for the permission to read; the passes open the file anew.
    if (probe >= 0) {
        ::close(probe);
        return;
    }
    // Copied at once, since later calls may overwrite errno before the message is needed.
    const std::string openError = std::strerror(errno);
    std::unique_ptr<VShadowFile>& shadow = upload_.shadow;
    try {
        // The old snapshot goes before the new one is made; in a plain assignment both would exist
        // for a moment.
        shadow.reset();
        shadow = std::make_unique<VShadowFile>(cloudObject->getLocalPath());
        // Size and time have to describe the snapshot: prepareIfNeeded() bases the compression
        // choice and the part size on the size set here.
        cloudObject->setSize(util::fileSize(shadow->getShadowPath()));
        cloudObject->setLastModified(util::lastWriteTime(shadow->getShadowPath()));
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Upload {} from shadow copy {}", cloudObject->getLocalPath(),
                     shadow->getShadowPath());
    } catch (...) {
        // Also drops a snapshot that was made but whose size or time couldn't be read.
        shadow.reset();
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Unable create shadow copy: {}", currentExceptionInfo());
        throw upload_.report(fmt::format("Unable to open file for reading: {}", openError), logs::INFO,
                             QS_SOURCE_LOCATION());
    }
}

// A file of 139 bytes is left as it is and one of 140 goes on to the extension check. The
// extension is looked up without its dot, "txt" for "a.txt", and as an empty string when there is
// none.
bool ContentPreparation::shouldCompress(Path_cref localPath, uintmax_t size) {
    if (size < minCompressedSize || !useCompressionSetting.toBool()) {
        return false;
    }
    std::string ext = localPath.extension().string();
    if (!ext.empty() && ext.front() == '.') {
        ext.erase(0, 1);
    }
    return svc<AccountInfo>()->isCompressionExt(ext);
}

// Without kept content the file itself is what gets sent. After a preparation that is the case for
// an empty file, or for one that is neither compressed nor encrypted and is above the memory
// limit.
std::unique_ptr<std::istream> ContentPreparation::openContent() const {
    if (content_) {
        return content_->open();
    }
    return openUploadFile(upload_.readPath());
}

// Returns whether the content is compressed and sets both methods on every path. It reads
// compress_, which prepareIfNeeded() decides, and its choice of key and cipher has to stay in step
// with wrapContentKey().
bool ContentPreparation::fillRecipe(rest::TokenMethod& tokenMethod, rest::CryptoMethod& cryptoMethod) const {
    const CFSObject& object = *upload_.cloudObject;
    if (!object.isFile()) {
        tokenMethod = rest::TokenNone;
        cryptoMethod = rest::CryptoNone;
        return false;
    }
    if (object.getSize() == 0) {
        tokenMethod = rest::TokenUnknown;
        cryptoMethod = rest::CryptoUnknown;
        return false;
    }
    cryptoMethod = rest::CryptoNone;
    if (!encrypt_) {
        tokenMethod = compress_ ? rest::TokenNoneCompressed : rest::TokenNone;
        return compress_;
    }
    tokenMethod = compress_ ? rest::TokenX500KCompressed : rest::TokenX500K;
    const bool tripleDes = upload_.backupSet && upload_.backupSet->encryptionAlgorithm() == "DES-EDE3";
    if (object.getType() == CFSObject::ENC_FILE) {
        // An empty personal key means 3DES even when the backup set doesn't ask for it, because
        // wrapContentKey() then falls back to the password hash and DES-EDE3.
        cryptoMethod =
            tripleDes || ClientInfo::getPersonalKey().empty() ? rest::CryptoUserBin3DESKey : rest::CryptoUserBinKey;
    } else {
        cryptoMethod = tripleDes ? rest::CryptoQSV3DESKey : rest::CryptoQuillBinKey;
    }
    return compress_;
}

// Both divisions round up, and size must be at least 1 or the subtraction wraps. With parts of 1
// MiB, a 20 GiB file would need 20480 of them, so the part size becomes 21474836479 / 9998 + 1 =
// 2147914 bytes, which gives 9998 parts.
void ContentPreparation::raisePartSize(uint64_t size) {
    if ((size - 1) / partSize_ + 1 > maxUploadParts) {
        partSize_ = (size - 1) / maxUploadParts + 1;
    }
}

void ContentPreparation::prepareContent() {
    const CFSObject::Opt& cloudObject = upload_.cloudObject;
    const uint64_t size = cloudObject->getSize();
    // Old results go first, so a failed run can't leave the digests or bytes of an earlier one
    // behind.
    prepared_ = Prepared{};
    content_.reset();
    if (size == 0) {
        // A size of 0 is not always an empty file (those of /proc give their text only when
        // read): one byte read says which.
        char probe = 0;
        auto file = openUploadFile(upload_.readPath());
        file->read(&probe, 1);
        upload_.checkReadToEnd(static_cast<uint64_t>(file->gcount()));
        // An empty file ends here with default results: no digest, no content key and no kept
        // bytes.
        return;
    }
    const Path tmpDir = svc<SettingsManager>()->getTmpDir(true);
    ScopedTimer timer([this](std::chrono::duration<double> elapsed) {
        QS_LOG_EXTRA(logs::TRACE, upload_.logContext, "Upload {} prepared in {:.3f}s",
                     upload_.cloudObject->getLocalPath(), elapsed.count());
    });
    // Starts from the setting again, so the larger parts of an earlier big file don't carry over.
    // The setting is in MiB: 5 becomes 5242880 bytes. The cast comes before the shift so that it
    // is done in 64 bits.
    partSize_ = static_cast<uint64_t>(multipartPartSizeSetting.toInt()) << 20;
    raisePartSize(size);

    // First pass: the digest of the (compressed) plaintext, which is the source of the content
    // key. The compressed bytes are kept so that the file is compressed only once; so are the
    // raw bytes of a small file, so that it is read only once.
    std::shared_ptr<PreparedContent> stage;
    uint64_t streamSize = 0;
    crypto::Vstring md5;
    crypto::Vstring sha1;
    try {
        PassProgress counter(&upload_, CFSObject::phasePreparationPass1, size);
        crypto::HashInterface md5Pass("MD5");
        std::optional<crypto::HashInterface> sha1Pass;
        // With encryption on, the SHA1 to report is that of the enciphered bytes, which only the
        // second pass sees.
        if (!encrypt_) {
            sha1Pass.emplace("SHA1");
        }
        // No stage is kept for a large uncompressed file; the second pass, if there is one, then
        // reads the file again.
        if (compress_ || size <= PreparedContent::defaultMemoryLimit) {
            stage = std::make_shared<PreparedContent>(tmpDir);
        }
        boost::iostreams::filtering_istream in;
        // Filters are pushed from the reader's end towards the file, so the compressor comes
        // before the counter and the counter sees raw file bytes.
        if (compress_) {
            in.push(iostreams::lzma_compressor(
                iostreams::lzma_params(static_cast<uint32_t>(lzmaLevelSetting.toInt()), false), uploadBlockSize));
        }
        uint64_t fileBytes = 0;
        in.push(ReadCounter(fileBytes));
        auto file = openUploadFile(upload_.readPath());
        in.push(*file);
        drainUploadStream(in, [&](const char* data, std::streamsize n) {
            md5Pass.update(data, static_cast<size_t>(n));
            if (sha1Pass) {
                sha1Pass->update(data, static_cast<size_t>(n));
            }
            if (stage) {
                stage->append(data, n);
            }
            counter.updateProgress(static_cast<uintmax_t>(n), false);
        });
        in.reset();
        // Takes the raw count: streamSize below counts what left the chain, which is the
        // compressed size when compress_ is set.
        upload_.checkReadToEnd(fileBytes);
        if (stage) {
            stage->finish();
        }
        streamSize = counter.done();
        if (compress_) {
            if (streamSize == 0) {
                throw std::runtime_error("Compressed object size is zero");
            }
            publishUploadText(fmt::format("Compressed size {}B", streamSize));
        }
        md5 = md5Pass.digest();
        if (!encrypt_) {
            sha1 = sha1Pass->digest();
            if (streamSize == 0) {
                throw std::runtime_error("Object size is zero");
            }
            prepared_.eTag = md5.toHexString();
        }
        // The key depends on the bytes after compression, so the same file gets a different key
        // once it is compressed.
        hashKey_ = md5;
        if (hashKey_.empty()) {
            throw std::runtime_error("Can't create hash");
        }
    } catch (const http::BreakExecution& e) {
        if (upload_.objectChanged) {
            // The file changed or went while it was read: reported, with its places, as such.
            throw;
        }
        throw upload_.report(fmt::format("File compression break due: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
    } catch (const std::exception& e) {
        throw upload_.report(fmt::format("File compression break due: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
    }

    // Has to stand between the passes: it needs hashKey_ from the first and sets the cipherName_
    // that the second enciphers with.
    wrapContentKey();

    if (!encrypt_) {
        prepared_.sha1 = sha1;
        prepared_.streamSize = streamSize;
        // May be null for a large uncompressed file; openContent() then reads the file.
        content_ = stage;
        return;
    }

    // Second pass: encipher the first pass's output to learn the size and digests of what S3
    // will hold, keeping those bytes for the S3 write.
    try {
        PassProgress counter(&upload_, CFSObject::phasePreparationPass2, size);
        crypto::HashInterface md5Pass("MD5");
        crypto::HashInterface sha1Pass("SHA1");
        auto enciphered = std::make_shared<PreparedContent>(tmpDir);
        boost::iostreams::filtering_istream in;
        // First in the chain, so the digests, the size and the kept bytes below are all those of
        // the enciphered stream.
        in.push(crypto::CryptoFilter(crypto::EncProps(true, cipherName_, hashKey_, hashKey_), tokenSize_));
        uint64_t fileBytes = 0;
        // Only a read of the file itself is checked for completeness. The stage was filled from a
        // read that had already passed the check, and its bytes may be compressed, so their count
        // wouldn't fit the file.
        if (!stage) {
            in.push(ReadCounter(fileBytes));
        }
        std::unique_ptr<std::istream> source = stage ? stage->open() : openUploadFile(upload_.readPath());
        in.push(*source);
        drainUploadStream(in, [&](const char* data, std::streamsize n) {
            md5Pass.update(data, static_cast<size_t>(n));
            sha1Pass.update(data, static_cast<size_t>(n));
            enciphered->append(data, n);
            counter.updateProgress(static_cast<uintmax_t>(n), false);
        });
        in.reset();
        if (!stage) {
            upload_.checkReadToEnd(fileBytes);
        }
        enciphered->finish();
        prepared_.sha1 = sha1Pass.digest();
        prepared_.eTag = md5Pass.digest().toHexString();
        prepared_.streamSize = counter.done();
        if (prepared_.streamSize == 0) {
            throw std::runtime_error("Object size is zero");
        }
        publishUploadText(fmt::format("Encrypted size {}B", prepared_.streamSize));
        // Set last, so a failure anywhere in this pass leaves content_ empty.
        content_ = enciphered;
    } catch (const http::BreakExecution& e) {
        if (upload_.objectChanged) {
            // The file changed or went while it was read: reported, with its places, as such.
            throw;
        }
        throw upload_.report(fmt::format("File encryption break due: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
    } catch (const std::exception& e) {
        throw upload_.report(fmt::format("File encryption break due: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
    }
}

// Encrypts hashKey_ with a phrase and stores the result in prepared_. An ENC_FILE uses a phrase
// made from the user's own key, other files the account's basic phrase. It also runs for
// unencrypted uploads, so these fail too when the basic phrase is empty.
void ContentPreparation::wrapContentKey() {
    const std::string basicPhrase = svc<AccountInfo>()->getBasicPhrase();
    if (basicPhrase.empty()) {
        throw upload_.report("Empty BasicPhrase", logs::INFO, QS_SOURCE_LOCATION());
    }
    const bool tripleDes = upload_.backupSet && upload_.backupSet->encryptionAlgorithm() == "DES-EDE3";
    if (upload_.cloudObject->getType() == CFSObject::ENC_FILE) {
        std::string userKey;
        if (tripleDes) {
            userKey = ClientInfo::getPasswordHash();
            cipherName_ = "DES-EDE3";
        } else {
            userKey = ClientInfo::getPersonalKey();
            // Without a personal key the password hash takes its place, and the cipher changes
            // with it to match what fillRecipe() reports.
            if (userKey.empty()) {
                userKey = ClientInfo::getPasswordHash();
                cipherName_ = "DES-EDE3";
            }
        }
        const std::string userPhrase = AccountInfo::makeUserPhrase(userKey);
        if (userPhrase.empty()) {
            throw upload_.report("Empty UserPhrase", logs::INFO, QS_SOURCE_LOCATION());
        }
        try {
            // The key is wrapped with AES-256 whatever cipherName_ says; that name applies only to
            // the content.
            prepared_.encryptedHashKey = crypto::cryptBuffer(hashKey_, wrapKeyProps(userPhrase, basicPhrase));
        } catch (const std::exception& e) {
            throw upload_.report(fmt::format("HashKey encryption error: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
        }
    } else {
        if (encrypt_ && tripleDes) {
            cipherName_ = "DES-EDE3";
        }
        try {
            prepared_.encryptedHashKey = crypto::cryptBuffer(hashKey_, wrapKeyProps(basicPhrase, basicPhrase));
        } catch (const std::exception& e) {
            throw upload_.report(fmt::format("HashKey encryption error: {}", e.what()), logs::INFO, QS_SOURCE_LOCATION());
        }
    }
    if (prepared_.encryptedHashKey.empty()) {
        throw upload_.report("Encode key hash generation failed", logs::INFO, QS_SOURCE_LOCATION());
    }
}

// Does nothing for objects that aren't files or are already prepared; reset() makes it run again.
void ContentPreparation::prepareIfNeeded() {
    CFSObject::Opt& cloudObject = upload_.cloudObject;
    if (!cloudObject->isFile() || ready_) {
        return;
    }
    // Checked before the open probe, so that a missing file is reported as missing and doesn't
    // lead to a snapshot attempt.
    if (!util::existsPath(cloudObject->getLocalPath())) {
        throw upload_.report("File is missing", logs::INFO, QS_SOURCE_LOCATION());
    }
    // Comes before the compression choice because it may replace the object's size.
    makeShadowIfNeed();
    compress_ = shouldCompress(cloudObject->getLocalPath(), cloudObject->getSize());
    prepareContent();
    // Set only after everything succeeded, so a call after a failure starts over.
    ready_ = true;
}

} // namespace qs
