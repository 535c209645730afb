// Lets test failures show configuration records as their indented JSON.
#pragma once

#include <ostream>

#include "model/records.hpp"

namespace vq::model {

inline void PrintTo(const Config& c, std::ostream* os) { *os << c.String(); }
inline void PrintTo(const FileConfig& c, std::ostream* os) { *os << encodeJson(c); }

}  // namespace vq::model
