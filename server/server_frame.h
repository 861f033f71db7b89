// Requests as the server reads them off a socket: the header checked against the
// configured caps before anything is allocated for the message, then the payload read and
// handed to the protocol codec (which inflates it, capped, on the Internet transport).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "remote_protocol.h"
#include "server_config.h"
#include "server_socket.h"

namespace noteweald::server {

// Requests and replies of these handshakes travel plain on either transport.
constexpr bool TravelsPlain(uint16_t code) noexcept {
    return code == ostrim::REQUEST_RECONNECT || code == ostrim::REQUEST_CONNECTPARAMS;
}

constexpr ostrim::TMessageLimits MessageLimits(const TServerLimits& limits) noexcept {
    return {limits.MaxMessageBytes, limits.MaxInflatedBytes};
}

enum class TFrameResult {
    Ok,
    Closed,    // the peer went away (also in the middle of a message)
    Woken,     // the server is stopping
    TimedOut,  // the deadline passed before the whole message came
    BadFrame,  // a header out of bounds or a payload that does not inflate within the cap
};

// Reads one request; its payload is inflated when internetTransport is set and the code
// is not a handshake's. problem says what was wrong with a bad frame.
TFrameResult ReadRequest(const TSocket& socket, const TWakeSignal& wake,
                         const TServerLimits& limits, bool internetTransport,
                         ostrim::TMessageReader& request, std::string& problem,
                         TDeadline deadline = std::nullopt);
// The same over bytes already in memory (the fuzz target's way in): the bytes must be
// exactly one message.
TFrameResult ParseRequest(std::span<const uint8_t> bytes, const TServerLimits& limits,
                          bool internetTransport, ostrim::TMessageReader& request,
                          std::string& problem);

// The number of whole items in a payload; 15002 when it does not end on an item's end.
size_t CountItems(std::span<const uint8_t> payload);

}  // namespace noteweald::server
