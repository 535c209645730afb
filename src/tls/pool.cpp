// CA pools from PEM text.
#include "tls/pool.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "tls/pem.hpp"

namespace vq {

size_t appendPemCertificates(std::string_view pem, std::vector<X509Ptr>& out) {
    size_t added = 0;
    PemReader reader(pem);
    while (std::optional<PemBlock> block = reader.next()) {
        if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
        if (X509Ptr cert = parseCertificate(block->bytes)) {
            out.push_back(std::move(cert));
            ++added;
        }
    }
    return added;
}

size_t addPemCertificates(std::string_view pem, X509_STORE* store) {
    std::vector<X509Ptr> certs;
    appendPemCertificates(pem, certs);
    size_t added = 0;
    for (const X509Ptr& cert : certs) {
        // Older libraries report a certificate that is already in the store as an error.
        if (X509_STORE_add_cert(store, cert.get()) == 1 ||
            ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE)
            ++added;
        ERR_clear_error();
    }
    return added;
}

}  // namespace vq
