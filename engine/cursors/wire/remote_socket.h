// The one blocking TCP connection of a remote session. Failures are reported, never
// raised: the session judges them from the byte counts and the connected state, and
// raises its own engine errors naming the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrim {

class TClientSocket {
  public:
    TClientSocket() = default;
    ~TClientSocket() { Close(); }
    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;

    // Connects to the host (else the address) at the service (else the port), trying each
    // address the name gives. Sets TCP_NODELAY, so that a message of several chunks does
    // not wait on the peer's delayed acknowledgement, and keep-alive, so that a dead peer
    // is noticed during the long waits for a reply. False when no address connects.
    bool Open(const std::string& host, const std::string& address, const std::string& service,
              int32_t port);
    void Close() noexcept;
    bool Connected() const noexcept { return fd_ >= 0; }

    // Sends up to length bytes in one call (never raising SIGPIPE); the bytes sent, 0 on
    // failure, after which the socket is closed.
    size_t Send(const void* data, size_t length) noexcept;
    // Waits up to milliseconds for bytes to read (or the end of the stream); false when
    // none came in that time.
    bool WaitForData(int32_t milliseconds) noexcept;
    // Reads what is there, up to length bytes; 0 at the end of the stream or on failure,
    // after which the socket is closed.
    size_t Receive(void* data, size_t length) noexcept;

  private:
    int fd_ = -1;
};

}  // namespace ostrim
