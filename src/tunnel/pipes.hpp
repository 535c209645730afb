// Pipes for the splice(2) relay, pooled per I/O thread.
#pragma once

#include <cstddef>
#include <vector>

namespace vq::tunnel {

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

    // A pipe from the pool, else a new one; an empty Pipe when none can be had (no free descriptor).
    Pipe take();
    void giveBack(Pipe& p);

private:
    static constexpr size_t kKeep = 16;
    std::vector<Pipe> free_;
};

// The calling thread's pool, asked afresh in every handler: the handlers of one connection run on one
// thread at a time, but a strand of a context that several threads run may move them from one to another.
PipePool& threadPipes();

}  // namespace vq::tunnel
