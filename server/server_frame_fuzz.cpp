// Holds the server's request reading to its promises over arbitrary bytes: a message is
// taken or refused whole, on either transport, and no item read reaches past what came.
#include <cstddef>
#include <cstdint>

#include "engine_error.h"
#include "server_frame.h"

using namespace noteweald::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool internet = (data[0] & 1) != 0;
    const uint8_t script = data[0];
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    TServerLimits limits;
    limits.MaxMessageBytes = 1 << 16;
    limits.MaxInflatedBytes = 1 << 16;
    ostrim::TMessageReader request;
    std::string problem;
    if (ParseRequest(bytes, limits, internet, request, problem) != TFrameResult::Ok) return 0;
    try {
        CountItems(request.Bytes().subspan(ostrim::kMessageHeaderSize));
    } catch (const ostrim::EOSTRIMEngineError&) {
    }
    // Read items the way the handlers do, in an order the first byte picks.
    try {
        for (int i = 0; i < 64 && !request.AtEnd(); ++i) {
            switch ((script >> (1 + i % 6)) & 3) {
                case 0:
                    request.ReadInteger<uint32_t>();
                    break;
                case 1:
                    request.ReadText(255);
                    break;
                case 2:
                    request.ReadInteger<int64_t>();
                    break;
                default:
                    request.ReadBool();
                    break;
            }
        }
    } catch (const ostrim::EOSTRIMEngineError& e) {
        if (e.ErrorCode() != ostrim::OSTRIM_UNCOMPRESS) __builtin_trap();
    }
    return 0;
}
