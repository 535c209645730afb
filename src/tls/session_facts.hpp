// What a finished TLS handshake tells of the session and its peer, as a listener passes it on to its
// backend (the PROXY protocol header's TLVs).
#pragma once

#include <string>

#include "tls/openssl.hpp"

namespace vq::tls {

struct SessionFacts {
    std::string alpn;          // the protocol the handshake chose, empty for none
    std::string serverName;    // the name the client asked for (SNI), empty for none
    std::string version;       // "TLSv1.3", say
    std::string commonName;    // the peer certificate's subject CN, empty without one
    bool certificate = false;  // the peer has a certificate in the session
    bool resumed = false;      // the session was resumed, so the certificate came on an earlier connection
    bool verified = false;     // the certificate passed the check of the peer's certificates
};

SessionFacts sessionFacts(const SSL* ssl);

}  // namespace vq::tls
