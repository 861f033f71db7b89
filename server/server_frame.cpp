/*
 * Turns bytes from a socket or from memory into a loaded request. Both ways in read the fixed-size
 * header first, hold its lengths against the configured caps, and only then build the message
 * buffer, which is moved into the reader with word on whether to inflate. Failures come back as a
 * frame result, and problem is written only for a bad frame. Counting items stands apart: it walks
 * a payload by its length prefixes and raises an engine error instead.
 */
#include "server_frame.h"

#include <cstring>
#include <vector>

#include "engine_error.h"

namespace noteweald::server {
namespace {

bool Inflates(bool internetTransport, uint16_t code) noexcept {
    return internetTransport && !TravelsPlain(code);
}

TFrameResult LoadMessage(ostrim::TWipedBytes&& message, const TServerLimits& limits,
                         bool internetTransport, ostrim::TMessageReader& request,
                         std::string& problem) {
    // Read while message still holds its bytes, since Load takes them over. Both callers have made
    // sure that a whole header is there.
    const uint16_t code = ostrim::ReadMessageHeader(message.data()).Code;
    try {
        request.Load(std::move(message), Inflates(internetTransport, code), MessageLimits(limits));
    } catch (const ostrim::EOSTRIMEngineError&) {
        problem = "the payload does not inflate within " + std::to_string(limits.MaxInflatedBytes) +
                  " bytes";
        return TFrameResult::BadFrame;
    }
    return TFrameResult::Ok;
}

// For reads that did not end in Done; whatever is neither a wake nor a timeout counts as the peer
// being gone.
TFrameResult Unfinished(TIoResult io) noexcept {
    if (io == TIoResult::Woken) return TFrameResult::Woken;
    return io == TIoResult::TimedOut ? TFrameResult::TimedOut : TFrameResult::Closed;
}

// True means refused, the reverse of MessageHeaderValid; a good header leaves problem untouched.
bool HeaderProblem(const ostrim::TMessageHeader& header, const TServerLimits& limits,
                   std::string& problem) {
    if (ostrim::MessageHeaderValid(header, MessageLimits(limits))) return false;
    problem = "a header announcing " + std::to_string(header.TotalLength) + " bytes with a " +
              std::to_string(header.PayloadLength) + "-byte payload";
    return true;
}

}  // namespace

TFrameResult ReadRequest(const TSocket& socket, const TWakeSignal& wake,
                         const TServerLimits& limits, bool internetTransport,
                         ostrim::TMessageReader& request, std::string& problem,
                         TDeadline deadline) {
    uint8_t head[ostrim::kMessageHeaderSize];
    TIoResult io = ReadExact(socket, wake, head, sizeof head, deadline);
    if (io != TIoResult::Done) return Unfinished(io);
    const ostrim::TMessageHeader header = ostrim::ReadMessageHeader(head);
    // Checked before the message's buffer exists: a length is only believed within the cap.
    if (HeaderProblem(header, limits, problem)) return TFrameResult::BadFrame;
    // Sized by TotalLength but filled with the header plus PayloadLength bytes, so the two lengths
    // must agree before this point; HeaderProblem is the one check ahead of it.
    ostrim::TWipedBytes message(header.TotalLength);
    std::memcpy(message.data(), head, sizeof head);
    io = ReadExact(socket, wake, message.data() + sizeof head, header.PayloadLength, deadline);
    if (io != TIoResult::Done) return Unfinished(io);
    return LoadMessage(std::move(message), limits, internetTransport, request, problem);
}

TFrameResult ParseRequest(std::span<const uint8_t> bytes, const TServerLimits& limits,
                          bool internetTransport, ostrim::TMessageReader& request,
                          std::string& problem) {
    if (bytes.size() < ostrim::kMessageHeaderSize) return TFrameResult::Closed;
    const ostrim::TMessageHeader header = ostrim::ReadMessageHeader(bytes.data());
    if (HeaderProblem(header, limits, problem)) return TFrameResult::BadFrame;
    // Too few and too many bytes are both refused, as Closed and without a problem text: 41 bytes
    // under a header announcing 40 do not pass.
    if (bytes.size() != header.TotalLength) return TFrameResult::Closed;
    return LoadMessage(ostrim::TWipedBytes(bytes.begin(), bytes.end()), limits, internetTransport,
                       request, problem);
}

size_t CountItems(std::span<const uint8_t> payload) {
    size_t count = 0;
    while (!payload.empty()) {
        if (payload.size() < 4) ostrim::RaiseEngineError(ostrim::OSTRIM_UNCOMPRESS);
        const uint32_t length = ostrim::LoadLE<uint32_t>(payload.data());
        // The subtraction cannot wrap, as at least 4 bytes are left, whereas length + 4 could:
        // 0xFFFFFFFF + 4 is 3 in 32 bits. A 9-byte payload with length 5 passes (5 > 5 is false)
        // and counts as one item.
        if (length > payload.size() - 4) ostrim::RaiseEngineError(ostrim::OSTRIM_UNCOMPRESS);
        payload = payload.subspan(4 + static_cast<size_t>(length));
        ++count;
    }
    return count;
}

}  // namespace noteweald::server
