// What a finished TLS handshake tells of the session and its peer.
#include "tls/session_facts.hpp"

#include <openssl/x509.h>

#include "tls/peer_check.hpp"

namespace vq::tls {
namespace {

std::string commonNameOf(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    ASN1_STRING* data = at < 0 ? nullptr : X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    if (!data) return {};
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

}  // namespace

SessionFacts sessionFacts(const SSL* ssl) {
    SessionFacts facts;
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    if (alpn) facts.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) facts.serverName = name;
    facts.version = SSL_get_version(ssl);
    facts.resumed = SSL_session_reused(const_cast<SSL*>(ssl)) == 1;
    // The session's certificate: the one presented now or, resumed, when the session began.
    if (X509* cert = SSL_get_peer_certificate(ssl)) {
        facts.certificate = true;
        facts.commonName = commonNameOf(cert);
        X509_free(cert);
    }
    facts.verified = facts.certificate && peerCertificateChecked(ssl);
    return facts;
}

}  // namespace vq::tls
