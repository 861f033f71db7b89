// BLOB values of 5 to 50 KB written through BLOB buffers and the block cache and read back,
// next to SQLite storing and reading the same values as BLOBs in one transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace nwbench {

// The values, made once: sizes spread evenly over 5 to 50 KB, bytes from a fixed seed.
struct TBlobValues {
    explicit TBlobValues(int count);
    int Count() const noexcept { return int(Offsets.size()) - 1; }
    const uint8_t* Data(int i) const { return Bytes.data() + Offsets[size_t(i)]; }
    int32_t Size(int i) const { return int32_t(Offsets[size_t(i) + 1] - Offsets[size_t(i)]); }
    uint64_t TotalBytes() const { return Offsets.back(); }

    std::vector<uint64_t> Offsets;
    std::vector<uint8_t> Bytes;
};

// A cheap check that every byte came back: a sum over 8-byte words and the tail.
uint64_t BlobChecksum(const uint8_t* p, size_t n);

struct TBlobRun {
    double WriteSeconds = 0;
    double ReadSeconds = 0;
    int64_t Values = 0;
    uint64_t Checksum = 0;  // over every byte read back, in the order read
};
bool SameAnswer(const TBlobRun& a, const TBlobRun& b);

// Writes every value, flushes blocks and header (no sync), reopens the file and reads
// every value back.
TBlobRun RunEngineBlobs(const std::filesystem::path& folder, const TBlobValues& values);
// The same with synchronous=OFF, the inserts in one transaction, read in id order.
TBlobRun RunSqliteBlobs(const std::filesystem::path& folder, const TBlobValues& values);

}  // namespace nwbench
