#pragma once
// The key and self-signed certificate of the local HTTPS server. Nothing is compiled in: the
// first HTTPS start generates a 2048-bit RSA key and a certificate for the common name "*" (ten
// years) and keeps both, as PEM texts, in one file that only the owner may read or write; later
// starts read that file. The file's owner-only mode is restored when it was found wider.
//
// Throws std::runtime_error naming the file when it can't be read, written or holds no usable
// key and certificate. Call from one thread at a time per file.

#include "utils/Types.h"

#include <string>

namespace qs::http::server3 {

struct TlsIdentity {
    std::string keyPem;
    std::string certificatePem;
};

TlsIdentity loadOrCreateTlsIdentity(Path_cref file);

} // namespace qs::http::server3
