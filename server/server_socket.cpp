#include "server_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace noteweald::server {
namespace {

void SetConnectionOptions(int fd) {
    const int on = 1;
    // Small requests and replies go out at once rather than waiting on delayed ACKs.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A client machine that vanished is noticed eventually even while its session idles.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

bool ResolveNumeric(const std::string& address, uint16_t port, sockaddr_storage& storage,
                    socklen_t& length) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || !found) return false;
    std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

}  // namespace

TSocket& TSocket::operator=(TSocket&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.Release();
    }
    return *this;
}

void TSocket::Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

TWakeSignal::TWakeSignal() {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_ = TSocket(fds[0]);
        write_ = TSocket(fds[1]);
    }
}

void TWakeSignal::Raise() noexcept {
    const char byte = 1;
    (void)!::write(write_.Fd(), &byte, 1);
}

bool TWakeSignal::Raised() const noexcept {
    pollfd p{read_.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

bool Listen(const std::string& address, uint16_t port, TSocket& listener, uint16_t& boundPort,
            std::string& error) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!ResolveNumeric(address, port, storage, length)) {
        error = "the address '" + address + "' cannot be used";
        return false;
    }
    TSocket fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        error = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    setsockopt(fd.Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.Fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(fd.Fd(), 64) != 0) {
        error = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
                std::strerror(errno);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    getsockname(fd.Fd(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
    boundPort =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listener = std::move(fd);
    return true;
}

TAcceptResult Accept(const TSocket& listener, const TWakeSignal& wake, int waitMilliseconds,
                     TSocket& connection, std::string& peerAddress) {
    pollfd p[2] = {{listener.Fd(), POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
    const int ready = ::poll(p, 2, waitMilliseconds);
    if (ready <= 0) return TAcceptResult::Nothing;
    if (p[1].revents != 0) return TAcceptResult::Woken;
    if ((p[0].revents & POLLIN) == 0) return TAcceptResult::Nothing;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    TSocket fd(
        ::accept4(listener.Fd(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
    if (!fd.Valid()) return TAcceptResult::Nothing;
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        host[0] = '\0';
    peerAddress = host;
    SetConnectionOptions(fd.Fd());
    connection = std::move(fd);
    return TAcceptResult::Accepted;
}

TIoResult ReadExact(const TSocket& socket, const TWakeSignal& wake, void* buffer, size_t count,
                    TDeadline deadline) {
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
        int waitMilliseconds = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return TIoResult::TimedOut;
            waitMilliseconds = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
        }
        pollfd p[2] = {{socket.Fd(), POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
        const int ready = ::poll(p, 2, waitMilliseconds);
        if (ready == 0) continue;  // the deadline is looked at again above
        if (ready < 0) {
            if (errno == EINTR) continue;
            return TIoResult::Closed;
        }
        if (p[1].revents != 0) return TIoResult::Woken;
        const ssize_t got = ::recv(socket.Fd(), out + done, count - done, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return TIoResult::Closed;
        done += static_cast<size_t>(got);
    }
    return TIoResult::Done;
}

TIoResult WriteAll(const TSocket& socket, const void* buffer, size_t count) {
    const auto* in = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t sent = ::send(socket.Fd(), in + done, count - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return TIoResult::Closed;
        done += static_cast<size_t>(sent);
    }
    return TIoResult::Done;
}

bool ConnectTo(const std::string& address, uint16_t port, TSocket& socket) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!ResolveNumeric(address, port, storage, length)) return false;
    TSocket fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return false;
    if (::connect(fd.Fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return false;
    SetConnectionOptions(fd.Fd());
    socket = std::move(fd);
    return true;
}

}  // namespace noteweald::server
