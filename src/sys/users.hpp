// The user and group databases: the name of the user the process runs as, and a user's numeric ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq::sys {

struct UserIds {
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// The user database's name for the process's real user id.
Result<std::string> currentUserName();

// The user's id and the id of `group`, or of the user's primary group when `group` is empty.
Result<UserIds> GetUserIds(std::string_view user, std::string_view group);

}  // namespace vq::sys
