#include "http/HttpSettings.h"

#include "core/Setting.h"

#include <boost/algorithm/string/predicate.hpp>

namespace qs::http::settings {

namespace {

Setting netLog{"NetLog", "no", "Logging network conversation", Setting::Allowed{{"no", "yes", "Full"}}};
Setting socketTimeoutSetting{"SocketTimeout", 30, "Socket connect, send and receive timeout in seconds", 1, 300};
Setting internalDnsSetting{"InternalDns", "no", "Use only internal DNS client"};
// A peer that sends a byte now and then never lets a socket step's time limit run out: this rule
// bounds the whole exchange instead.
Setting lowSpeedBytesSetting{"LowSpeedBytes", 1024,
                             "An HTTP exchange that moves fewer bytes than this in LowSpeedSeconds is ended as timed out "
                             "(0: never)",
                             0, 1 << 30};
Setting lowSpeedSecondsSetting{"LowSpeedSeconds", 60, "Seconds over which LowSpeedBytes is measured", 1, 3600};

} // namespace

bool netLogOn() {
    const std::string value = netLog.value();
    return boost::iequals(value, "yes") || boost::iequals(value, "Full");
}

int socketTimeout() {
    return socketTimeoutSetting.toInt();
}

int lowSpeedBytes() {
    return lowSpeedBytesSetting.toInt();
}

int lowSpeedSeconds() {
    return lowSpeedSecondsSetting.toInt();
}

bool internalDns() {
    return internalDnsSetting.toBoolCached();
}

} // namespace qs::http::settings
