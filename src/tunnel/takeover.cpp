// The control socket's two sides: the new copy that asks for the listeners, and the running copy that
// hands them over, stops accepting and drains.
#include "tunnel/takeover.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sys/unix_socket.hpp"

namespace vq::tunnel {
namespace {

// Both sides answer within this bound, or the handover is given up.
constexpr int kControlSeconds = 10;
constexpr std::string_view kAsk = "takeover", kEnd = "end", kTaken = "taken";

// One listener in a message's text: "<port> <address>\n", the address as written in the configuration.
std::string keyOf(const std::string& addr, int32_t port) { return std::to_string(port) + " " + addr; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
}

// Receives the listeners up to the closing message: key and socket side by side.
Status receiveListeners(int conn, std::vector<std::string>& keys, std::vector<int>& fds) {
    for (;;) {
        Result<sys::Received> got = sys::receiveWithFds(conn);
        if (!got) return got.error();
        fds.insert(fds.end(), got->fds.begin(), got->fds.end());
        if (got->text.empty()) return Error("the running copy ended the handover");
        if (got->text == kEnd) break;
        std::vector<std::string> batch = lines(got->text);
        if (batch.size() != got->fds.size()) return Error("the running copy sent a malformed message");
        keys.insert(keys.end(), batch.begin(), batch.end());
    }
    return std::nullopt;
}

Status sendListeners(int conn, const std::vector<ListenerSet::Entry>& entries) {
    for (size_t first = 0; first < entries.size(); first += sys::kMaxPassedFds) {
        std::string text;
        std::vector<int> fds;
        for (size_t i = first; i < entries.size() && i < first + sys::kMaxPassedFds; ++i) {
            text += keyOf(entries[i].addr, entries[i].port) + "\n";
            fds.push_back(entries[i].descriptor());
        }
        text.pop_back();
        if (Status failed = sys::sendWithFds(conn, text, fds)) return failed;
    }
    return sys::sendWithFds(conn, std::string(kEnd), {});
}

// One asker: refused unless it runs as this process's user or as root. True once it has the
// listeners.
bool handOver(int conn, ListenerSet& listeners, Reporter& reporter) {
    Result<uint32_t> uid = sys::peerUid(conn);
    if (!uid || (*uid != ::geteuid() && *uid != 0)) {
        reporter.report(Report::warning("Refused a takeover from user id %s.", {uid ? std::to_string(*uid) : "unknown"},
                                        uid.status()));
        return false;
    }
    sys::boundUnixIo(conn, kControlSeconds);
    Result<sys::Received> ask = sys::receiveWithFds(conn);
    if (ask) closeAll(ask->fds);
    if (!ask || ask->text != kAsk) return false;
    Status failed = sendListeners(conn, listeners.entries());
    Result<sys::Received> reply = failed ? Result<sys::Received>(*failed) : sys::receiveWithFds(conn);
    if (reply) closeAll(reply->fds);
    if (!failed && reply && reply->text == kTaken) return true;
    if (!failed) failed = reply ? Error("the new copy ended the handover") : reply.error();
    reporter.report(Report::warning("Failed to hand the listeners over; still serving them.", {}, failed));
    return false;
}

// Ends with the stop signal that the daemon's main thread waits for, so that the process ends the way
// a stop does.
void drain(ListenerSet& listeners, int32_t drainSeconds) {
    using Clock = std::chrono::steady_clock;
    const auto limit = Clock::now() + std::chrono::seconds(drainSeconds);
    // Polled: connections end on the loops' threads, and this thread has nothing else to do.
    while (listeners.openConnections.load() > 0 && (drainSeconds == 0 || Clock::now() < limit))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(::getpid(), SIGTERM);
}

}  // namespace

void ListenerSet::add(Entry e) {
    std::lock_guard hold(mu_);
    entries_.push_back(std::move(e));
}

std::vector<ListenerSet::Entry> ListenerSet::entries() const {
    std::lock_guard hold(mu_);
    return entries_;
}

std::shared_ptr<void> ListenerSet::countConnection() {
    ++openConnections;
    startedConnections.fetch_add(1, std::memory_order_relaxed);
    changed();
    return std::shared_ptr<void>(nullptr, [this](void*) {
        --openConnections;
        changed();
    });
}

void ListenerSet::wakeOnChange(std::function<void()> wake) {
    std::lock_guard hold(mu_);
    wake_ = std::move(wake);
    waking_ = true;
}

// Sequentially consistent after the counts changed, as the watcher's read of the counts is after its
// wakeOnChange: one of the two sees the other.
void ListenerSet::changed() {
    if (!waking_.load() || !waking_.exchange(false)) return;
    std::function<void()> wake;
    {
        std::lock_guard hold(mu_);
        wake = std::move(wake_);
        wake_ = nullptr;
    }
    if (wake) wake();
}

void ListenerSet::stopAccepting() {
    stopping_ = true;
    for (const Entry& e : entries()) e.stop();
}

bool takeOverListeners(const std::string& path, model::Config& config, Reporter& reporter) {
    Result<int> conn = sys::connectUnix(path, kControlSeconds);
    // No copy runs (no socket, or a stale one): the tunnels start as they always have.
    if (!conn) return true;
    std::vector<std::string> keys;
    std::vector<int> fds;
    Status failed = sys::sendWithFds(*conn, std::string(kAsk), {});
    if (!failed) failed = receiveListeners(*conn, keys, fds);
    if (!failed) failed = sys::sendWithFds(*conn, std::string(kTaken), {});
    ::close(*conn);
    if (failed) {
        closeAll(fds);
        reporter.report(Report::warning("Failed to take the listeners over from the running copy.", {}, failed));
        return false;
    }
    std::vector<model::Tunnel> none;
    for (size_t i = 0; i < keys.size(); ++i) {
        bool used = false;
        for (model::Tunnel& t : config.Tunnels ? *config.Tunnels : none) {
            if (keyOf(t.Listen.Addr, t.Listen.Port) != keys[i]) continue;
            // A socket the launcher opened for a listener of this configuration alone stays in use.
            if (t.Listen.Descriptor == 0) {
                t.Listen.Descriptor = fds[i];
                used = true;
            }
            break;
        }
        if (!used) ::close(fds[i]);
    }
    return true;
}

void serveControl(const std::string& path, ListenerSet& listeners, int32_t drainSeconds, Reporter& reporter) {
    Result<int> server = sys::listenUnix(path);
    if (!server) {
        reporter.report(Report::warning("Failed to open the control socket %s.", {path}, server.status()));
        return;
    }
    std::thread([&listeners, server = *server, drainSeconds, &reporter] {
        for (;;) {
            int conn = ::accept(server, nullptr, nullptr);
            if (conn < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            bool handed = handOver(conn, listeners, reporter);
            ::close(conn);
            if (!handed) continue;
            // The path is the new copy's now: only this end of it goes.
            ::close(server);
            listeners.stopAccepting();
            reporter.report(Report::success("Listeners handed over to a new copy; finishing open connections."));
            drain(listeners, drainSeconds);
            return;
        }
    }).detach();
}

void leaveControl(const std::string& path, const ListenerSet& listeners) {
    if (!listeners.stopping()) ::unlink(path.c_str());
}

}  // namespace vq::tunnel
