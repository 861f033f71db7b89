/*
 * Opens, polls, writes and reads one TCP stream through a single descriptor, fd_, where -1 means
 * not connected. Open must succeed before bytes can move. Send and Receive close the descriptor on
 * failure, so later calls return 0 at once until the next Open. Error numbers go to
 * NoteSocketError rather than into the return values.
 */
#include "remote_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine_error.h"

namespace ostrim {

bool TClientSocket::Open(const std::string& host, const std::string& address,
                         const std::string& service, int32_t port) {
    // fd_ is -1 from here on, so the final test of fd_ speaks for this attempt alone.
    Close();
    const std::string& node = host.empty() ? address : host;
    const std::string serviceText = service.empty() ? std::to_string(port) : service;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    // With neither host nor address the node is null, which getaddrinfo resolves to the loopback
    // address.
    const int r =
        getaddrinfo(node.empty() ? nullptr : node.c_str(), serviceText.c_str(), &hints, &found);
    if (r != 0) {
        NoteSocketError(r == EAI_SYSTEM ? errno : r);
        return false;
    }
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            NoteSocketError(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
            fd_ = fd;
            break;
        }
        NoteSocketError(errno);
        ::close(fd);
    }
    freeaddrinfo(found);
    return fd_ >= 0;
}

void TClientSocket::Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

size_t TClientSocket::Send(const void* data, size_t length) noexcept {
    if (fd_ < 0) return 0;
    for (;;) {
        const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
        // This can be less than length; the caller has to send the rest.
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) NoteSocketError(errno);
        Close();
        return 0;
    }
}

bool TClientSocket::WaitForData(int32_t milliseconds) noexcept {
    if (fd_ < 0) return true;  // the read that follows reports the closed socket
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, milliseconds < 0 ? -1 : milliseconds);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) NoteSocketError(errno);
        // Only a timeout, r == 0, gives false. A failed poll gives -1 and so true, and the caller
        // goes on to read.
        return r != 0;
    }
}

size_t TClientSocket::Receive(void* data, size_t length) noexcept {
    if (fd_ < 0) return 0;
    for (;;) {
        const ssize_t n = ::recv(fd_, data, length, 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) NoteSocketError(errno);
        // n == 0 is the peer's orderly end: the socket closes as after a failure, but no error is
        // noted.
        Close();
        return 0;
    }
}

}  // namespace ostrim
