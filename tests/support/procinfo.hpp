// What /proc tells about a running process: its memory, its CPU time and its open descriptors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vqtest {

// The proportional set size in KiB (the resident size where the kernel does not report it); absent
// once the process is gone.
std::optional<long> memoryKb(pid_t pid);

// User and system CPU time used so far.
std::optional<std::chrono::milliseconds> cpuTime(pid_t pid);

// How many descriptors the process has open, and how many of them are sockets.
std::optional<int> openDescriptors(pid_t pid);
std::optional<int> openSockets(pid_t pid);
// Waits (boundedly) until the process has at most `sockets` sockets open; false when it has more at
// the bound, or /proc cannot tell. Pipes do not count: only sockets tell whether a connection was
// left behind.
bool socketsDropTo(pid_t pid, int sockets, std::chrono::milliseconds bound = std::chrono::seconds(10));
// The lowest descriptor number the process has free: with its soft limit set to that number, it
// cannot open anything at all.
std::optional<int> lowestFreeDescriptor(pid_t pid);

// The value of one "Key:" line of a /proc/<pid>/status text, the white space after the colon dropped;
// "?" when the text has no such line.
std::string statusField(std::string_view status, std::string_view key);

// Raises this process's soft descriptor limit to its hard limit (programs it starts inherit both);
// returns the limit now in force.
long raiseDescriptorLimit();

}  // namespace vqtest
