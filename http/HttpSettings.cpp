#include "http/HttpSettings.h"

namespace qs::http::settings {

bool netLogOn() {
    return false;
}

int socketTimeout() {
    return 30;
}

bool internalDns() {
    return false;
}

} // namespace qs::http::settings
