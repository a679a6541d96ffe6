#pragma once
// The identity of this client as the state database needs it: the account user name, the API key
// of the edition, the device id of this installation and the client version text. A service
// reached through qs::svc<qs::ClientInfo>(); the static getters read the settings anew on every
// call, so they may be called from any thread and follow setting changes at once.
//
// This is the part of the client identity that the database service uses; credentials, the
// endpoint table, host information and logout extend it.

#include "utils/PImpl.h"

#include <cstdint>
#include <string>

namespace qs {

class ClientInfo {
public:
    // The compiled-in core version.
    static constexpr const char* coreVersion = "2.0";

    ClientInfo();
    virtual ~ClientInfo();
    ClientInfo(const ClientInfo&) = delete;
    ClientInfo& operator=(const ClientInfo&) = delete;

    // The account name: the value of UserName without its leading "/"-separated routing
    // segments (environment or backend names); empty before log-in.
    static std::string getUserName();
    // The edition's API key. Empty until one is set (the endpoint table provides it).
    static std::string getApiKey();
    static void setApiKey(std::string key);
    // "{uiVersion} ({core})" when uiVersion is set, else versionFinal when set, else the core
    // version.
    static std::string getVersion();

    // The id the service gave this device; 0 while unknown.
    uint64_t getDeviceId() const;
    void setDeviceId(uint64_t id);

private:
    class Impl;
    PImpl<Impl> impl_;
};

} // namespace qs
