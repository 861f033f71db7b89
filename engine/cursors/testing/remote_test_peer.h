// A scripted server for the remote client's tests: it listens on 127.0.0.1 at a free port
// and runs one script per connection it accepts, in order. A script reads the client's
// messages, compares them with the bytes it expects and writes canned replies. What does
// not match is recorded (and ends that connection), to be checked once the peer is done.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrim::testkit {

using TBytes = std::vector<uint8_t>;

// ---- message bytes, written out by hand --------------------------------------------------

template <class T>
TBytes LittleEndian(T value) {
    TBytes b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    return b;
}
inline TBytes U8(uint8_t v) {
    return {v};
}
inline TBytes U16(uint16_t v) {
    return LittleEndian(v);
}
inline TBytes U32(uint32_t v) {
    return LittleEndian(v);
}
inline TBytes I32(int32_t v) {
    return LittleEndian(v);
}
inline TBytes I64(int64_t v) {
    return LittleEndian(v);
}
inline TBytes Text(std::string_view s) {
    return TBytes(s.begin(), s.end());
}

// The items, each with its u32 length.
inline TBytes Items(const std::vector<TBytes>& items) {
    TBytes payload;
    for (const auto& item : items) {
        const TBytes length = U32(static_cast<uint32_t>(item.size()));
        payload.insert(payload.end(), length.begin(), length.end());
        payload.insert(payload.end(), item.begin(), item.end());
    }
    return payload;
}

inline TBytes Deflate(const TBytes& plain) {
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    TBytes out(size);
    const uint8_t none = 0;
    if (compress2(out.data(), &size, plain.empty() ? &none : plain.data(),
                  static_cast<uLong>(plain.size()), 9) != Z_OK)
        throw std::runtime_error("deflate");
    out.resize(size);
    return out;
}

inline TBytes Inflate(const TBytes& packed) {
    for (uLongf size = 1024;; size *= 4) {
        TBytes out(size);
        const int r =
            uncompress(out.data(), &size, packed.data(), static_cast<uLong>(packed.size()));
        if (r == Z_OK) {
            out.resize(size);
            return out;
        }
        if (r != Z_BUF_ERROR || size > (1u << 28))
            throw std::runtime_error("payload does not inflate");
    }
}

// Header (u32 total, u16 code, u32 payload length) and payload.
inline TBytes Framed(uint16_t code, const TBytes& payload) {
    TBytes m = U32(static_cast<uint32_t>(payload.size() + 10));
    const TBytes c = U16(code);
    const TBytes p = U32(static_cast<uint32_t>(payload.size()));
    m.insert(m.end(), c.begin(), c.end());
    m.insert(m.end(), p.begin(), p.end());
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

inline TBytes Message(uint16_t code, const std::vector<TBytes>& items, bool compressed = false) {
    const TBytes payload = Items(items);
    return Framed(code, compressed ? Deflate(payload) : payload);
}

inline std::string Hex(const TBytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size() && i < 96; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
        s += ' ';
    }
    if (b.size() > 96) s += "... (" + std::to_string(b.size()) + " bytes)";
    return s;
}

// ---- the peer -----------------------------------------------------------------------------

class TPeerLink {
  public:
    explicit TPeerLink(int fd) : fd_(fd) {}

    // One whole message as sent; with inflate the payload is inflated and the header
    // rewritten to match, as the client does with replies.
    TBytes Read(bool inflate = false) {
        TBytes m(10);
        ReadExactly(m.data(), 10);
        uint32_t total;
        std::memcpy(&total, m.data(), 4);
        if (total < 10 || total > (1u << 26)) throw std::runtime_error("bad header from client");
        m.resize(total);
        ReadExactly(m.data() + 10, total - 10);
        if (!inflate) return m;
        uint16_t code;
        std::memcpy(&code, m.data() + 4, 2);
        return Framed(code, Inflate(TBytes(m.begin() + 10, m.end())));
    }
    // Reads a message and records a difference from what was expected.
    void Expect(const TBytes& expected, bool inflate = false) {
        const TBytes got = Read(inflate);
        if (got != expected)
            throw std::runtime_error("expected " + Hex(expected) + "\n     got " + Hex(got));
    }
    void Write(const TBytes& bytes) { Write(bytes.data(), bytes.size()); }
    void Write(const uint8_t* data, size_t size) {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("peer write failed");
            sent += static_cast<size_t>(n);
        }
    }
    // Waits until the client has closed its side (no more bytes come).
    bool ClientClosed() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        uint8_t b;
        return ::recv(fd_, &b, 1, 0) == 0;
    }

  private:
    void ReadExactly(uint8_t* out, size_t n) {
        size_t have = 0;
        while (have < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("client sent nothing");
            const ssize_t r = ::recv(fd_, out + have, n - have, 0);
            if (r <= 0) throw std::runtime_error("client closed the connection");
            have += static_cast<size_t>(r);
        }
    }
    int fd_;
};

class TScriptedPeer {
  public:
    using TScript = std::function<void(TPeerLink&)>;

    explicit TScriptedPeer(std::vector<TScript> scripts) : scripts_(std::move(scripts)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 4) != 0)
            throw std::runtime_error("peer cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~TScriptedPeer() {
        Join();
        ::close(listener_);
    }

    int Port() const noexcept { return port_; }
    // Waits for every script to end; then the failures can be read.
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string Failures() {
        Join();
        std::lock_guard<std::mutex> guard(mutex_);
        return failures_;
    }

  private:
    void Run() {
        for (size_t i = 0; i < scripts_.size(); ++i) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                Fail("connection " + std::to_string(i + 1) + " never came");
                return;
            }
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                Fail("accept failed");
                return;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            TPeerLink link(fd);
            try {
                scripts_[i](link);
            } catch (const std::exception& e) {
                Fail("connection " + std::to_string(i + 1) + ": " + e.what());
            }
            ::close(fd);
        }
    }
    void Fail(const std::string& what) {
        std::lock_guard<std::mutex> guard(mutex_);
        failures_ += what + "\n";
    }

    std::vector<TScript> scripts_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string failures_;
};

}  // namespace ostrim::testkit
