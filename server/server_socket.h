// The server's side of TCP: a listening socket, accepted connections with the options
// every connection gets, and reads and writes that a stop request can interrupt.
//
// Thread contract: a TSocket is used by one thread; TWakeSignal is safe for concurrent
// use (any thread may raise it, every waiting thread sees it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace noteweald::server {

// Owns a descriptor.
class TSocket {
  public:
    TSocket() = default;
    explicit TSocket(int fd) noexcept : fd_(fd) {}
    ~TSocket() { Close(); }
    TSocket(TSocket&& other) noexcept : fd_(other.Release()) {}
    TSocket& operator=(TSocket&& other) noexcept;
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;

    int Fd() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    int Release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Close() noexcept;

  private:
    int fd_ = -1;
};

// A pipe whose read end turns readable once raised and stays so: every poll that
// includes it returns from then on.
class TWakeSignal {
  public:
    TWakeSignal();
    void Raise() noexcept;
    int Fd() const noexcept { return read_.Fd(); }
    bool Raised() const noexcept;

  private:
    TSocket read_, write_;
};

// Binds and listens on a numeric address; false with a message on failure. The bound
// port is returned (the one asked for, or the one the system chose for port 0).
bool Listen(const std::string& address, uint16_t port, TSocket& listener, uint16_t& boundPort,
            std::string& error);

enum class TAcceptResult { Accepted, Woken, Nothing };
// Waits up to waitMilliseconds for a connection or the wake signal.
TAcceptResult Accept(const TSocket& listener, const TWakeSignal& wake, int waitMilliseconds,
                     TSocket& connection, std::string& peerAddress);

// The moment a read gives up waiting; none waits as long as the connection stands.
using TDeadline = std::optional<std::chrono::steady_clock::time_point>;

enum class TIoResult { Done, Closed, Woken, TimedOut };
// Reads exactly count bytes, however the stream splits them, unless the deadline passes
// first.
TIoResult ReadExact(const TSocket& socket, const TWakeSignal& wake, void* buffer, size_t count,
                    TDeadline deadline = std::nullopt);
// Writes every byte (no SIGPIPE for a peer that went away).
TIoResult WriteAll(const TSocket& socket, const void* buffer, size_t count);

// The loopback test clients' side: a blocking connection to a numeric address.
bool ConnectTo(const std::string& address, uint16_t port, TSocket& socket);

}  // namespace noteweald::server
