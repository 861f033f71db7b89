// Requests and replies as the server reads and writes them: the message header checked
// against the configured caps before anything is allocated, the payload inflated (capped)
// on the Internet transport, items read against what each one may hold, and replies
// built and compressed the same way. The wire format and its checks are the remote
// protocol codec's; this is the server's use of it over its sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server_config.h"
#include "server_socket.h"

namespace noteweald::server {

inline constexpr uint16_t kRequestReconnect = 0;
inline constexpr uint16_t kRequestConnectParams = 82;

// Requests and replies of these handshakes travel plain on either transport.
constexpr bool TravelsPlain(uint16_t code) noexcept {
    return code == kRequestReconnect || code == kRequestConnectParams;
}

struct TRequest {
    uint16_t Code = 0;
    std::vector<uint8_t> Payload;  // the items, inflated
};

enum class TFrameResult {
    Ok,
    Closed,    // the peer went away (also in the middle of a message)
    Woken,     // the server is stopping
    BadFrame,  // a header out of bounds or a payload that does not inflate within the cap
};

// Reads one request; a compressed payload is inflated when internetTransport is set and
// the code is not a handshake's. problem says what was wrong with a bad frame.
TFrameResult ReadRequest(const TSocket& socket, const TWakeSignal& wake,
                         const TServerLimits& limits, bool internetTransport, TRequest& request,
                         std::string& problem);
// The same over bytes already in memory (the fuzz target's way in).
TFrameResult ParseRequest(const uint8_t* data, size_t size, const TServerLimits& limits,
                          bool internetTransport, TRequest& request, std::string& problem);

// A request's items in order. A missing item, or one of another size than its reader
// takes, raises 15002 as the client does for replies; a text longer than its limit
// raises 15002 too.
class TRequestItems {
  public:
    explicit TRequestItems(const std::vector<uint8_t>& payload) : payload_(payload) {}

    uint8_t U8();
    bool Flag() { return U8() != 0; }
    uint16_t U16();
    uint32_t U32();
    int64_t I64();
    std::string Text(size_t limit = 255);
    // The number of items from the read position on, or raises 15002 when the payload
    // is not a whole number of items.
    size_t CountRemaining() const;

  private:
    std::string_view Next();

    const std::vector<uint8_t>& payload_;
    size_t position_ = 0;
};

// A reply being built; Message gives its bytes, the payload compressed when asked.
class TReply {
  public:
    void AddU8(uint8_t value) { AddBytes(&value, 1); }
    void AddU16(uint16_t value);
    void AddU32(uint32_t value);
    void AddI64(int64_t value);
    void AddText(std::string_view text) { AddBytes(text.data(), text.size()); }
    void AddBytes(const void* data, size_t length);
    void Clear() { payload_.clear(); }
    std::vector<uint8_t> Message(uint16_t code, bool compress) const;

  private:
    std::vector<uint8_t> payload_;
};

}  // namespace noteweald::server
