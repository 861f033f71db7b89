#include "page_scrambler.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace ostrim {

namespace {

// Both counters wrap at 256, so the stream repeats every 256 bytes.
using KeyStream = std::array<uint8_t, 256>;

constexpr KeyStream MakeKeyStream(uint8_t seed1, uint8_t seed2) noexcept {
    KeyStream key{};
    for (unsigned i = 0; i < 256; ++i) key[i] = uint8_t((seed1 + i) ^ (seed2 - i));
    return key;
}

constexpr KeyStream kFileContentKey = MakeKeyStream(FileContentSeeds.Seed1, FileContentSeeds.Seed2);
constexpr KeyStream kHeaderTextKey = MakeKeyStream(HeaderTextSeeds.Seed1, HeaderTextSeeds.Seed2);

// Whole periods first, so that the inner loop has a fixed trip count the compiler turns
// into vector XORs; a page of 4096 bytes is sixteen of them. The stream is copied to the
// stack for them so that the compiler knows no store to the buffer can change it; a record
// shorter than one period is not worth the copy.
void XorWithKey(uint8_t* bytes, uint32_t length, const KeyStream& stream) noexcept {
    if (length < stream.size()) {
        uint32_t i = 0;
        for (; i + 8 <= length; i += 8) {
            uint64_t word, key;
            std::memcpy(&word, bytes + i, 8);
            std::memcpy(&key, stream.data() + i, 8);
            word ^= key;
            std::memcpy(bytes + i, &word, 8);
        }
        for (; i < length; ++i) bytes[i] ^= stream[i];
        return;
    }
    const KeyStream key = stream;
    uint32_t done = 0;
    for (; length - done >= key.size(); done += uint32_t(key.size())) {
        uint8_t* period = bytes + done;
        for (size_t i = 0; i < key.size(); ++i) period[i] ^= key[i];
    }
    for (uint32_t i = 0; done + i < length; ++i) bytes[done + i] ^= key[i];
}

}  // namespace

void ScrambleBlock(void* buffer, uint32_t length, uint8_t seed1, uint8_t seed2) noexcept {
    if ((length & 0xFFFFu) == 0) return;
    auto* bytes = static_cast<uint8_t*>(buffer);
    const TScrambleSeeds seeds{seed1, seed2};
    if (seeds == FileContentSeeds) return XorWithKey(bytes, length, kFileContentKey);
    if (seeds == HeaderTextSeeds) return XorWithKey(bytes, length, kHeaderTextKey);
    if (length < 256) {
        // Too short to be worth building the stream first.
        uint8_t up = seed1, down = seed2;
        for (uint32_t i = 0; i < length; ++i, ++up, --down) bytes[i] ^= uint8_t(up ^ down);
        return;
    }
    XorWithKey(bytes, length, MakeKeyStream(seed1, seed2));
}

void UnscrambleBlock(void* buffer, uint32_t length, uint8_t seed1, uint8_t seed2) noexcept {
    ScrambleBlock(buffer, length, seed1, seed2);
}

}  // namespace ostrim
