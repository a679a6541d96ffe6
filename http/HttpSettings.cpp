#include "http/HttpSettings.h"

#include "core/Setting.h"

#include <boost/algorithm/string/predicate.hpp>

namespace qs::http::settings {

namespace {

Setting netLog{"NetLog", "no", "Logging network conversation", Setting::Allowed{{"no", "yes", "Full"}}};
Setting socketTimeoutSetting{"SocketTimeout", 30, "Socket connect, send and receive timeout in seconds", 1, 300};
Setting internalDnsSetting{"InternalDns", "no", "Use only internal DNS client"};

} // namespace

bool netLogOn() {
    const std::string value = netLog.value();
    return boost::iequals(value, "yes") || boost::iequals(value, "Full");
}

int socketTimeout() {
    return socketTimeoutSetting.toInt();
}

bool internalDns() {
    return internalDnsSetting.toBoolCached();
}

} // namespace qs::http::settings
