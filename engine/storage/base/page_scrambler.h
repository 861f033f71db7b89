// The keyless byte scrambler of encrypted tables. It hides a table's bytes from a casual
// look at the file and nothing more: the stream depends only on a byte's position in its
// buffer and on a fixed pair of seeds, so anyone can undo it and scrambling twice restores
// the buffer. The table password does not feed it.
#pragma once

#include <cstdint>

namespace ostrim {

struct TScrambleSeeds {
    uint8_t Seed1;  // starts the counter that goes up
    uint8_t Seed2;  // starts the counter that goes down
    friend bool operator==(const TScrambleSeeds&, const TScrambleSeeds&) = default;
};

// Every stored file depends on these values: they never change. In both pairs the counters
// differ by an odd amount, so their XOR is never 0 and no byte is ever left as it was; the
// two streams agree at no position.
// Records, descriptors, index pages, BLOB headers and blocks.
inline constexpr TScrambleSeeds FileContentSeeds{0xFB, 0x5A};
// The characters of the password and of the description in the data header. Over the first
// 50 bytes this stream has the high bit set throughout, so no plain-text character of a
// password or description stays a plain-text character.
inline constexpr TScrambleSeeds HeaderTextSeeds{0xCB, 0x5E};

// Scrambles length bytes in place: byte i is XOR-ed with (seed1 + i) XOR (seed2 - i),
// modulo 256. A length whose low 16 bits are all zero leaves the buffer as it is, as every
// stored file expects (a block of exactly 65536, 131072 ... bytes is kept plain).
void ScrambleBlock(void* buffer, uint32_t length, uint8_t seed1, uint8_t seed2) noexcept;
// The same operation for the read side.
void UnscrambleBlock(void* buffer, uint32_t length, uint8_t seed1, uint8_t seed2) noexcept;

inline void ScrambleBlock(void* buffer, uint32_t length, TScrambleSeeds seeds) noexcept {
    ScrambleBlock(buffer, length, seeds.Seed1, seeds.Seed2);
}
inline void UnscrambleBlock(void* buffer, uint32_t length, TScrambleSeeds seeds) noexcept {
    UnscrambleBlock(buffer, length, seeds.Seed1, seeds.Seed2);
}

}  // namespace ostrim
