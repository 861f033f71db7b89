// What a table file (data, index or BLOB file) asks of the table that owns it and of the
// cursor that reads through it. The table and cursor live in a higher layer and implement
// these small interfaces.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lock_retry.h"

namespace ostrim {

enum class TReadDirection : uint8_t { Forward, Backward };

// The session settings that size the caches and govern flushing.
struct TTableFileSettings {
    uint32_t RecordCacheBytes = 16384;
    uint32_t RecordCacheLimit = 8192;
    uint32_t BlockCacheBytes = 32768;
    uint32_t BlockCacheLimit = 8192;
    uint32_t IndexBufferSize = 16384;
    bool ForceBufferFlush = false;
    bool StrictChangeDetection = false;
    // The write and read locks of the data and BLOB files.
    TLockRetry FileLockRetry;
};

class TTableFileOwner {
  public:
    virtual const TTableFileSettings& FileSettings() const = 0;
    // The table holds its transaction lock: nothing may be written before the commit.
    virtual bool IsTransactionLocked() const = 0;
    // Something was written to the table's files since it was opened or last reloaded;
    // appended records may still be missing from the file then.
    virtual bool IsWritten() const = 0;
    virtual void MarkWritten() = 0;
    // The table defines no primary index, so records keep their order of insertion and
    // deleted ones are never reused.
    virtual bool HasInternalPrimaryIndex() const = 0;
    virtual std::string_view DatabaseName() const = 0;
    // The data file is about to write records in place of what the file holds.
    virtual void BeforeEntriesWrite() {}
    // The BLOB file is about to write blocks in place of what the file holds.
    virtual void BeforeBlocksWrite() {}

  protected:
    ~TTableFileOwner() = default;
};

class TTableFileCursor {
  public:
    // The cursor's table-read step before a disk read: true when another session had
    // changed the table and it was reloaded (the caller then restarts its operation).
    virtual bool BeginTableRead() = 0;
    // How many records, pages or blocks the cursor expects to read next that way.
    virtual int32_t EstimateReadCount(TReadDirection direction) = 0;
    // The numbers of the records the cursor will read next that way, the one it asks for
    // now first, as many as fit: a walk along an index names records scattered over the
    // file, which one read of a run would miss. 0 when the cursor cannot tell; then the
    // estimate above sizes a run.
    virtual size_t ListReadAheadRecords(TReadDirection direction, std::span<int32_t> out) {
        (void)direction;
        (void)out;
        return 0;
    }
    // A cursor stepping record after record in file order: how many records in a row,
    // from the one it asks for now and up to limit, it will read next that way; 0 when it
    // is not such a walk. A walk's run is bounded by the cache, not by one read-ahead.
    virtual int32_t CountWalkRecords(TReadDirection direction, int32_t limit) {
        (void)direction;
        (void)limit;
        return 0;
    }

  protected:
    ~TTableFileCursor() = default;
};

// An owner with plain state, for files used outside a shared table (tools, tests).
class TPlainTableFileOwner final : public TTableFileOwner {
  public:
    const TTableFileSettings& FileSettings() const override { return Settings; }
    bool IsTransactionLocked() const override { return TransactionLocked; }
    bool IsWritten() const override { return Written; }
    void MarkWritten() override { Written = true; }
    bool HasInternalPrimaryIndex() const override { return InternalPrimaryIndex; }
    std::string_view DatabaseName() const override { return Database; }

    TTableFileSettings Settings;
    bool TransactionLocked = false;
    bool Written = false;
    bool InternalPrimaryIndex = false;
    std::string Database;
};

}  // namespace ostrim
