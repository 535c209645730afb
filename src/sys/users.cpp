// User and group lookups through the reentrant database calls.
#include "sys/users.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace vq::sys {
namespace {

// Runs one reentrant lookup, growing its buffer while the entry does not fit. Gives 0 with found
// set when the entry exists, 0 with found clear when it does not, or the lookup's errno.
template <class Entry, class Lookup>
int lookupEntry(Lookup lookup, Entry& entry, std::vector<char>& buffer, bool& found) {
    buffer.resize(1024);
    while (true) {
        Entry* result = nullptr;
        int rc = lookup(&entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == EINTR) continue;
        found = rc == 0 && result != nullptr;
        // "Not found" comes back as 0 or as one of these, depending on the system.
        if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return 0;
        return rc;
    }
}

// The databases hand out numeric ids of an unsigned type of at most 32 bits, so every id they give
// is an unsigned 32-bit number as it stands.
static_assert(std::is_unsigned_v<uid_t> && sizeof(uid_t) <= sizeof(uint32_t));
static_assert(std::is_unsigned_v<gid_t> && sizeof(gid_t) <= sizeof(uint32_t));

}  // namespace

Result<std::string> currentUserName() {
    uid_t uid = ::getuid();
    passwd entry{};
    std::vector<char> buffer;
    bool found = false;
    int rc = lookupEntry([uid](passwd* e, char* b, size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); },
                         entry, buffer, found);
    std::string id = std::to_string(uid);
    if (rc != 0) return systemError("user: lookup userid " + id, rc);
    if (!found) return Error("user: unknown userid " + id);
    return std::string(entry.pw_name);
}

Result<UserIds> GetUserIds(std::string_view user, std::string_view group) {
    std::string userName(user);
    passwd pw{};
    std::vector<char> pwBuffer;
    bool found = false;
    int rc = lookupEntry(
        [&](passwd* e, char* b, size_t n, passwd** r) { return ::getpwnam_r(userName.c_str(), e, b, n, r); }, pw,
        pwBuffer, found);
    if (rc != 0) return systemError("user: lookup username " + userName, rc);
    if (!found) return Error("user: unknown user " + userName);

    if (group.empty()) return UserIds{pw.pw_uid, pw.pw_gid};

    std::string groupName(group);
    struct group gr {};
    std::vector<char> grBuffer;
    rc = lookupEntry([&](struct group* e, char* b, size_t n,
                         struct group** r) { return ::getgrnam_r(groupName.c_str(), e, b, n, r); },
                     gr, grBuffer, found);
    if (rc != 0) return systemError("group: lookup groupname " + groupName, rc);
    if (!found) return Error("group: unknown group " + groupName);
    return UserIds{pw.pw_uid, gr.gr_gid};
}

}  // namespace vq::sys
