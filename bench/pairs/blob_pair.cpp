/*
 * Writes the same generated values to a BLOB file and to an SQLite table, reads them back and
 * times both halves. TBlobValues packs all values into one byte array cut up by offsets, so
 * neither side pays for making data while the clock runs. Each run adds up a checksum per value
 * read, and SameAnswer compares those totals.
 */
#include "blob_pair.h"

#include <chrono>
#include <cstring>
#include <random>

#include "blob_buffer.h"
#include "blob_file.h"
#include "pair_report.h"
#include "sqlite_db.h"

namespace nwbench {

using namespace ostrim;

// Starting from n makes the length count too, and the sum wraps modulo 2^64. The bytes 1, 2, 3
// give 3, then 94, 2916 and 90399.
uint64_t BlobChecksum(const uint8_t* p, size_t n) {
    uint64_t sum = n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        sum = sum * 31 + w;
    }
    for (; i < n; ++i) sum = sum * 31 + p[i];
    return sum;
}

TBlobValues::TBlobValues(int count) {
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<uint32_t> size(5 * 1024, 50 * 1024);
    Offsets.reserve(size_t(count) + 1);
    Offsets.push_back(0);
    // One more offset than values, so that Size(i) can subtract neighbours even for the last
    // value.
    for (int i = 0; i < count; ++i) Offsets.push_back(Offsets.back() + size(rng));
    Bytes.resize(Offsets.back());
    for (size_t i = 0; i < Bytes.size(); ++i) Bytes[i] = uint8_t(rng());
}

bool SameAnswer(const TBlobRun& a, const TBlobRun& b) {
    return a.Values == b.Values && a.Checksum == b.Checksum;
}

TBlobRun RunEngineBlobs(const std::filesystem::path& folder, const TBlobValues& values) {
    TPlainTableFileOwner owner;
    TBlobFile file(owner);
    file.SetFileName((folder / "VALUES.BLB").string());
    file.SetBlockSize(0);
    file.CreateFile();
    std::vector<int32_t> firstBlocks(size_t(values.Count()));
    TBlobRun run;

    auto start = std::chrono::steady_clock::now();
    {
        TBlobBuffer buffer(file, nullptr);
        for (int i = 0; i < values.Count(); ++i) {
            buffer.SetFirstBlock(0);
            buffer.SetSize(values.Size(i));
            std::memcpy(buffer.GetData(), values.Data(i), size_t(values.Size(i)));
            buffer.Save(i + 1);
            // The first block is known only after Save, and the read pass needs it to find the
            // value again.
            firstBlocks[size_t(i)] = buffer.GetFirstBlock();
        }
    }
    // Flushing and the header belong to the write time; closing and reopening below fall between
    // the two timings.
    file.FlushBlocks();
    file.WriteHeader(false);
    file.TrimBlockCache();
    run.WriteSeconds = SecondsSince(start);

    file.Close();
    file.Open();
    start = std::chrono::steady_clock::now();
    {
        TBlobBuffer buffer(file, nullptr);
        for (int i = 0; i < values.Count(); ++i) {
            buffer.SetBlobId(i + 1);
            buffer.SetFirstBlock(firstBlocks[size_t(i)]);
            buffer.Load();
            run.Checksum += BlobChecksum(buffer.GetData(), size_t(buffer.GetSize()));
            ++run.Values;
        }
    }
    run.ReadSeconds = SecondsSince(start);
    return run;
}

TBlobRun RunSqliteBlobs(const std::filesystem::path& folder, const TBlobValues& values) {
    TSqliteDb db((folder / "values.db").string());
    // Neither side syncs to disk: the BLOB file does not unless the session forces it.
    db.Exec("PRAGMA synchronous=OFF");
    TBlobRun run;
    TimeSqliteBlobs(
        db, values, "SELECT data FROM blobs ORDER BY id",
        [&](sqlite3_stmt* row) {
            // The pointer is valid only until the next step, so the value is summed within the
            // callback.
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(row, 0));
            run.Checksum += BlobChecksum(p, size_t(sqlite3_column_bytes(row, 0)));
            ++run.Values;
        },
        run.WriteSeconds, run.ReadSeconds);
    return run;
}

}  // namespace nwbench
