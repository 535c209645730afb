// Whole-buffer writes to a descriptor.
#pragma once

#include <string_view>

namespace vq {

// Writes all of the bytes, retrying after interruptions and short writes. Gives 0, or the errno of
// the write that failed (EIO for one that took nothing, which would otherwise be retried forever).
// It makes no call but write(2), so a child between fork and exec may use it as well.
int writeAll(int fd, std::string_view bytes);

}  // namespace vq
