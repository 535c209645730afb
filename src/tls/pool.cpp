// CA pools from PEM text.
#include "tls/pool.hpp"

#include "tls/pem.hpp"

namespace vq::tls {

size_t appendPemCertificates(std::string_view pem, std::vector<X509Ptr>& out) {
    size_t added = 0;
    PemReader reader(pem);
    while (std::optional<PemBlock> block = reader.next()) {
        if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
        // A block that does not parse is skipped without an error, so the count is the caller's
        // only sign. Certificates already in `out` stay and are not counted.
        if (X509Ptr cert = parseCertificate(block->bytes)) {
            out.push_back(std::move(cert));
            ++added;
        }
    }
    return added;
}

}  // namespace vq::tls
