// Random bytes as received messages: the first byte picks the limits and whether the
// payload is inflated, the rest is the message. Loading and reading every item in every
// way a reply is read must end in a coded engine error on any damage, never read astray.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine_error.h"
#include "remote_protocol.h"

namespace {

using namespace ostrim;

volatile size_t sink;

void ReadAll(TMessageReader& reader, uint8_t pattern) {
    uint8_t fixed[768];
    for (int i = 0; i < 64 && reader.HasItem(); ++i) {
        switch ((pattern + i) % 7) {
            case 0:
                sink = reader.ReadItem().size();
                break;
            case 1:
                sink = reader.ReadItem(fixed, 127);
                break;
            case 2:
                reader.ReadFixedItem(fixed, 4);
                break;
            case 3:
                sink = reader.ReadText().size();
                break;
            case 4:
                sink = reader.ReadCount();
                break;
            case 5:
                sink = static_cast<size_t>(reader.ReadInteger<int64_t>());
                break;
            default:
                sink = reader.ReadInteger<uint16_t>();
                break;
        }
    }
    // past the end
    sink = reader.ReadItem().size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    TMessageLimits limits;
    limits.MaxMessageBytes = (control & 1) ? 64 : 1u << 20;
    limits.MaxInflatedBytes = (control & 2) ? 16 : 1u << 20;
    const bool inflate = (control & 4) != 0;
    std::vector<uint8_t> message(data + 1, data + size);
    // Half the time the header is made to agree with the bytes, so the items get read.
    if ((control & 8) && message.size() >= kMessageHeaderSize) {
        TMessageHeader header = ReadMessageHeader(message.data());
        header.TotalLength = static_cast<uint32_t>(message.size());
        header.PayloadLength = header.TotalLength - kMessageHeaderSize;
        WriteMessageHeader(message.data(), header);
    }
    TMessageReader reader;
    try {
        reader.Load(std::move(message), inflate, limits);
        ReadAll(reader, static_cast<uint8_t>(control >> 4));
    } catch (const EOSTRIMEngineError&) {
    }
    return 0;
}
