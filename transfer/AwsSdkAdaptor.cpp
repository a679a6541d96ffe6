/*
 * Tells whether an SDK adaptor can be made and turns the SDK's settings into numbers. The first
 * awsSdkAvailable() call runs the start-up, which sets no factory here; each call then looks at
 * the shared factory again, so one installed later is still found.
 */
#include "transfer/AwsSdkAdaptor.h"

#include "core/Setting.h"
#include "utils/LogEntry.h"

#include <boost/algorithm/string/predicate.hpp>

#include <array>
#include <mutex>

namespace qs {

namespace {

Setting awsSdkLogLevelSetting{"AwsSdkLogLevel", "OFF", "AWS SDK Logging level",
                              Setting::Allowed{{"OFF", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"}}};
Setting awsSdkConnectionTimeout{"AwsSdkConnectionTimeout", 5000, "AWS SDK connection timeout ms", 1};
Setting awsSdkRequestTimeout{"AwsSdkRequestTimeout", 5000,
                             "AWS SDK request timeout ms. See requestTimeoutMs of the SDK's client configuration: "
                             "https://sdk.amazonaws.com/cpp/api/LATEST/aws-cpp-sdk-core/html/"
                             "struct_aws_1_1_client_1_1_client_configuration.html",
                             1};
Setting useAwsSdk{"UseAwsSdk", "true", "Use AWS SDK for uploads"};

} // namespace

AwsSdkAdaptorFactory awsSdkAdaptorFactory;

AwsSdkAdaptor::~AwsSdkAdaptor() = default;

void initAwsSdk() {
    // A factory that is already set is left alone, so one installed by a test survives the
    // start-up.
    if (!useAwsSdk.toBoolCached() || awsSdkAdaptorFactory) {
        return;
    }
    QS_LOG_TRACE("AWS SDK is not part of this build: S3 uploads use the internal client");
}

bool awsSdkAvailable() {
    static std::once_flag started;
    // Threads that arrive during the first call wait here until the start-up is over, so none
    // reads the factory too early.
    std::call_once(started, initAwsSdk);
    return static_cast<bool>(awsSdkAdaptorFactory);
}

AwsSdkTimeouts awsSdkTimeouts() {
    // Milliseconds already: the value goes to the transport as it stands.
    return {static_cast<long>(awsSdkConnectionTimeout.toInt()), static_cast<long>(awsSdkRequestTimeout.toInt())};
}

int awsSdkLogLevel() {
    static constexpr std::array<const char*, 5> names = {"ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
    const std::string value = awsSdkLogLevelSetting.value();
    for (size_t i = 0; i < names.size(); ++i) {
        if (boost::iequals(value, names[i])) {
            // Index 0 (ERROR) gives 2 and index 4 (TRACE) gives 6, so the order of the names
            // matters.
            return static_cast<int>(i) + 2;
        }
    }
    return 0;
}

} // namespace qs
