#pragma once
// The seam between the S3 multipart sink and the AWS SDK for C++: an adaptor interface whose
// three requests report their outcome as JSON (never as an exception), the process-wide factory
// that makes adaptors for a credential set, and the one-time start that fills the factory.
//
// This build carries no AWS SDK (there is no package of it for this platform): initAwsSdk()
// leaves the factory empty, awsSdkAvailable() answers false and every sink uses its own S3
// client. The interface, the factory and the settings stay, so that a build with the SDK (or a
// test) installs an adaptor through awsSdkAdaptorFactory and the sink's SDK path and its
// fallback to the own client run unchanged.
//
// Results: {"uploadId"} (create) or {"ETag"} (part, complete, as S3 sent it with its quotes) on
// success; {"ExceptionName", "ExceptionMessage", "ShouldRetry"} on failure.
//
// Threads: an adaptor is used by the one thread that runs its sink's upload. The factory is
// written once, at the first awsSdkAvailable() call (tests may set it before any sink exists),
// and only read afterwards.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <iosfwd>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace qs {

class AwsSdkAdaptor {
public:
    virtual ~AwsSdkAdaptor();

    // Sends one part: the body's bytes (contentLength of them) with the part's MD5 (16 raw bytes).
    virtual nlohmann::json UploadPart(std::shared_ptr<std::iostream> body, long long contentLength,
                                      const std::string& bucket, const std::string& key, int partNumber,
                                      const std::string& uploadId, const std::vector<unsigned char>& contentMd5) = 0;
    // Completes the upload with the parts' ETags, numbered 1, 2, 3 ... in list order.
    virtual nlohmann::json CompleteMultipartUpload(const std::list<std::string>& etags, const std::string& bucket,
                                                   const std::string& key, const std::string& uploadId) = 0;
    virtual nlohmann::json CreateMultipartUpload(const std::string& bucket, const std::string& key) = 0;
};

// (access key id, secret key, session token: empty when there is none) -> a new adaptor.
using AwsSdkAdaptorFactory =
    std::function<std::shared_ptr<AwsSdkAdaptor>(std::string accessKeyId, std::string secretKey, std::string sessionToken)>;
extern AwsSdkAdaptorFactory awsSdkAdaptorFactory;

// Runs initAwsSdk() once per process on its first call; then whether an adaptor factory is set.
bool awsSdkAvailable();
// Starts the SDK when UseAwsSdk is on and sets the factory. Without the SDK in the build it only
// notes at TRACE, once, that uploads use the internal client.
void initAwsSdk();

// The SDK's time-outs in milliseconds, as the settings' names say (values below 1, or not
// numbers, give 5000).
struct AwsSdkTimeouts {
    long connectMs = 5000;
    long requestMs = 5000;
};
AwsSdkTimeouts awsSdkTimeouts();
// AwsSdkLogLevel as the SDK's level number: ERROR 2, WARNING 3, INFO 4, DEBUG 5, TRACE 6 (any
// letter case); anything else, "OFF" included, 0.
int awsSdkLogLevel();

} // namespace qs
