// File status and whole-file reading, with errors worded and coded as the system reports them.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace vq::sys {

struct FileStatus {
    bool directory = false;
    bool charDevice = false;
};

// The status of the path, following symbolic links. Fails with "stat <path>: <reason>" and the errno.
Result<FileStatus> statFile(const std::string& path);

// No configuration, include or credential file comes near this size; a name such as /dev/zero or
// /dev/urandom ends with an error at it instead of taking all memory.
inline constexpr size_t kMaxFileSize = size_t{64} << 20;

// The whole content of the file. Fails with "open <path>: <reason>" or "read <path>: <reason>" and the
// errno: EFBIG beyond kMaxFileSize, ENOMEM when the memory for the content cannot be had.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace vq::sys
