// The table as an index file sees it, for the index tests: fields by number, flags and the
// session's settings, all plain members a test sets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "index_file.h"
#include "index_key_maintenance.h"
#include "lock_retry.h"

namespace ostrim::testkit {

class TTestIndexOwner : public TIndexFileOwner {
  public:
    explicit TTestIndexOwner(std::string folder) : folder_(std::move(folder)) {}
    std::string GetTableName() const override { return TableName; }
    std::string GetDatabaseName() const override { return folder_; }
    bool IsEncrypted() const override { return Encrypted; }
    bool IsExclusive() const override { return Exclusive; }
    bool IsTransactionLocked() const override { return TransactionLocked; }
    bool IsWritten() const override { return Written; }
    void SetWritten() override { Written = true; }
    int32_t IndexBufferSize() const override { return BufferSize; }
    int64_t IndexCacheBudgetBytes() const override { return CacheBudget; }
    bool StrictChangeDetection() const override { return Strict; }
    bool ForceBufferFlush() const override { return ForceFlush; }
    std::string TempFilesDirectory() const override { return folder_ + "/"; }
    TLockRetry FileLockRetry() const override { return LockRetry; }
    bool FindField(uint16_t number, TIndexFieldInfo& field) const override {
        auto it = Fields.find(number);
        if (it == Fields.end()) return false;
        field = it->second;
        return true;
    }
    bool BeginTableRead(TIndexPathCursor&) override {
        ++TableReads;
        if (Reloads == 0) return false;
        --Reloads;
        return true;
    }

    std::string TableName = "article";
    std::map<uint16_t, TIndexFieldInfo> Fields;
    bool Encrypted = false, Exclusive = true, TransactionLocked = false, Written = false;
    bool Strict = false, ForceFlush = false;
    TLockRetry LockRetry;
    int32_t BufferSize = 16384;
    int64_t CacheBudget = 0;  // bytes of the page cache; 0: BufferSize's pages per slot
    int TableReads = 0;
    int Reloads = 0;  // how many table reads still report that another process changed it

  private:
    std::string folder_;
};

// Key maintenance of the cursor's current slot, for tests that need no key state of a
// table: keys compare by the cursor, errors name the index "Test".
inline TIndexKeyMaintenance KeysOf(TIndexPageStore& store, TIndexPathCursor& cursor,
                                   bool unique = true) {
    return TIndexKeyMaintenance(store, cursor, {cursor.CurrentIndexSlot(), unique, "Test"});
}

}  // namespace ostrim::testkit
