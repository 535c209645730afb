// Reports as values.
#include "base/report.hpp"

namespace vq {

Report Report::success(std::string_view format, FormatArgs args) {
    return {.kind = Kind::Success, .format = std::string(format), .args = args};
}

Report Report::warning(std::string_view format, FormatArgs args, Status cause) {
    return {.kind = Kind::Warning, .format = std::string(format), .args = args, .cause = std::move(cause)};
}

Report Report::abort(int status, std::string_view format, FormatArgs args, Status cause) {
    return {
        .kind = Kind::Abort, .format = std::string(format), .args = args, .cause = std::move(cause), .status = status};
}

}  // namespace vq
