// CA pools from PEM text: the certificates of a text added to a list.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tls/openssl.hpp"

namespace vq::tls {

// Appends every certificate of the PEM text (blocks of type "CERTIFICATE" without headers that parse as
// X.509; other blocks are skipped) and returns how many there were.
size_t appendPemCertificates(std::string_view pem, std::vector<X509Ptr>& out);

}  // namespace vq::tls
