// Pipes for the splice(2) relay, pooled per I/O thread.
#pragma once

#include <cstddef>
#include <system_error>
#include <vector>

namespace vq {

struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    size_t capacity = 0;  // bytes it holds at most
    bool mayGrow = false;
    explicit operator bool() const { return readEnd >= 0; }
};

void closePipe(Pipe& p);

// Lets a pipe that keeps filling up hold more, so a bulk transfer needs fewer system calls and
// wake-ups per byte; where the platform or the user's pipe allowance says no, it stays as it is.
// Each pipe tries once.
void growPipe(Pipe& p);

// Empty non-blocking pipes kept by one thread, so that a connection whose data starts to flow
// finds one without a system call and an idle connection holds none. A pipe comes back here only
// empty; beyond kKeep of them it is closed instead.
class PipePool {
public:
    PipePool() = default;
    PipePool(const PipePool&) = delete;
    PipePool& operator=(const PipePool&) = delete;
    ~PipePool();

    std::error_code take(Pipe& p);
    void giveBack(Pipe& p);

private:
    static constexpr size_t kKeep = 16;
    std::vector<Pipe> free_;
};

// The calling thread's pool. It lives in its own translation unit and must be called afresh after
// every suspension: a coroutine may resume on another thread, and a compiler that sees the
// thread-local access may reuse its address across the suspension.
PipePool& threadPipes();

}  // namespace vq
