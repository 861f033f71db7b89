// The index file of one table, <table>.IDX: its header page with the definitions of the
// table's 33 index slots, the page counter and the live record count; the byte-range
// locks that serialise its writers and readers across processes; the second file that
// holds the pages of temporary indexes; and the per-slot page caches (index_page_cache.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_handler.h"
#include "index_page.h"
#include "index_page_cache.h"
#include "layout_stamp.h"
#include "little_endian.h"
#include "lock_retry.h"

namespace ostrim {

inline constexpr int kIndexSlotCount = 33;
inline constexpr int kMaxSecondaryIndexes = 30;
inline constexpr int kMaxIndexFields = 16;
inline constexpr int kMaxIndexNameLength = 30;
inline constexpr uint32_t kMaxKeyFieldBytes = 522;
inline constexpr uint8_t kIndexFileVersion = 5;

// Header layout.
inline constexpr size_t kIdxChangeCount = 0;
inline constexpr size_t kIdxVersion = 8;
inline constexpr size_t kIdxNextPage = 9;
inline constexpr size_t kIdxSecondaryCount = 13;
inline constexpr size_t kIdxDescriptors = 14;
inline constexpr size_t kIdxDescriptorSize = 120;
inline constexpr size_t kIdxRecordCount = 3974;
inline constexpr size_t kIdxInternalPrimary = 3978;
inline constexpr size_t kIdxHeaderModified = 3979;

// Descriptor layout.
inline constexpr size_t kDescName = 0;
inline constexpr size_t kDescKeySize = 31;
inline constexpr size_t kDescDescending = 33;
inline constexpr size_t kDescCaseInsensitive = 34;
inline constexpr size_t kDescUnique = 35;
inline constexpr size_t kDescCompression = 36;
inline constexpr size_t kDescFieldCount = 37;
inline constexpr size_t kDescFieldDescending = 38;
inline constexpr size_t kDescFieldNumbers = 54;
inline constexpr size_t kDescRootPage = 86;
inline constexpr size_t kDescFreeHead = 90;
inline constexpr size_t kDescReserved = 94;
inline constexpr size_t kDescRepairMark = 95;
inline constexpr size_t kDescDataRoot = 96;
inline constexpr size_t kDescNoKeyCounts = 100;
inline constexpr size_t kDescTemporary = 101;

// Cross-process locks, far beyond the end of any index file.
inline constexpr int64_t kIdxWriteLockOffset = 0xFFFEFFFF;
inline constexpr int64_t kIdxWriteLockLength = 65536;
inline constexpr int64_t kIdxReadLockBase = 0xFFFFFFFF;

// The definition of one index as the table layer hands it over.
struct TIndexDefinition {
    std::string Name;
    uint16_t KeySize = 0;
    bool Descending = false;
    bool CaseInsensitive = false;
    bool Unique = false;
    bool NoKeyCounts = false;
    uint8_t Compression = kCompressNone;
    uint8_t FieldCount = 0;
    std::array<uint8_t, kMaxIndexFields> FieldDescending{};
    std::array<uint16_t, kMaxIndexFields> FieldNumbers{};
    bool Temporary = false;
};

// A field of the data file as the index definitions see it.
struct TIndexFieldInfo {
    std::string Name;
    uint8_t DataType = 0;
    uint8_t SubType = 0;
    uint16_t KeySize = 0;  // without the has-value byte
};

// What the index file needs of the table that owns it. The shared table object implements it.
class TIndexFileOwner {
  public:
    virtual ~TIndexFileOwner() = default;
    virtual std::string GetTableName() const = 0;
    virtual std::string GetDatabaseName() const = 0;
    virtual bool IsEncrypted() const = 0;
    virtual bool IsExclusive() const = 0;
    virtual bool IsTransactionLocked() const = 0;
    virtual bool IsWritten() const = 0;
    virtual void SetWritten() = 0;
    // The session's settings.
    virtual int32_t IndexBufferSize() const = 0;
    // When above 0, the heap bytes the index file's page objects may hold together (each
    // object, its entry block and the slots' lookup tables, PageCacheBytes), in place of
    // the page count per slot that IndexBufferSize sets: denser pages then mean more pages.
    virtual int64_t IndexCacheBudgetBytes() const { return 0; }
    virtual bool StrictChangeDetection() const = 0;
    virtual bool ForceBufferFlush() const = 0;
    virtual std::string TempFilesDirectory() const = 0;
    // The write and read locks' retries.
    virtual TLockRetry FileLockRetry() const = 0;
    // The data file's field with that number; false when there is none.
    virtual bool FindField(uint16_t number, TIndexFieldInfo& field) const = 0;
    // Before a page is read from disk: catches another process's changes. True when the
    // table was reloaded (the caller then restarts from the root).
    virtual bool BeginTableRead(TIndexPathCursor& cursor) = 0;
    // The file is about to write pages of the regular indexes.
    virtual void BeforePagesWrite() {}
};

class TIndexFile : public TFileHandler, public TIndexPageStore {
  public:
    explicit TIndexFile(TIndexFileOwner& owner);
    ~TIndexFile() override;

    void Open() override;
    void Close() override;
    void CreateFile() override;

    // ---- header ----
    void ReadHeader();
    bool WriteHeader(bool force);
    // The header as it goes to disk: without the temporary indexes.
    void GetHeaderForWrite(uint8_t* out) const;
    bool HeaderChanged();
    void MarkHeaderChanged();
    bool IsHeaderModified() const noexcept { return header_[kIdxHeaderModified] != 0; }
    int32_t GetChangeCount() const noexcept {
        return LoadLE<int32_t>(&header_[kIdxChangeCount]);
    }
    void Empty();
    const uint8_t* Header() const noexcept { return header_.data(); }

    void IncRecordCount();
    void DecRecordCount();
    void SetRecordCount(int32_t n);
    int32_t GetRecordCount() const noexcept;

    int32_t GetRootPageNumber(uint8_t slot) const noexcept;
    void SetRootPage(uint8_t slot, int32_t page) override;
    int32_t GetDataRootPageNumber(uint8_t slot) const noexcept;
    void SetDataRootPage(uint8_t slot, int32_t page);
    int32_t GetFreePageNumber(uint8_t slot) const noexcept;
    void SetFreePageHead(uint8_t slot, int32_t page);
    // The head of the slot's free chain, 0 when it is empty.
    int32_t GetFreePageHead(uint8_t slot) const noexcept;
    int32_t GetNextPageNumber(uint8_t slot) const noexcept;
    void SetNextPageNumber(uint8_t slot, int32_t n);
    int32_t GetPageCount() const noexcept;
    bool IsValidPagePointer(int32_t n) const noexcept;
    // Temporary indexes number their pages in the temporary-index file.
    bool IsValidPagePointer(uint8_t slot, int32_t n) const override;

    bool HasInternalPrimary() const noexcept { return header_[kIdxInternalPrimary] != 0; }
    void SetInternalPrimary(bool on);
    uint8_t GetIndexCount() const noexcept { return header_[kIdxSecondaryCount]; }
    void SetIndexCount(uint8_t n);

    // ---- descriptors ----
    void GetIndexDescriptor(uint8_t slot, uint8_t* out) const;
    void GetIndexFieldNumbers(uint8_t slot, uint16_t* out) const;
    // Differs from every stamp taken before whenever a descriptor or the internal primary's
    // mark may have changed.
    uint64_t GetLayoutStamp() const noexcept { return layoutStamp_; }
    const uint8_t* Descriptor(uint8_t slot) const noexcept {
        return header_.data() + kIdxDescriptors + slot * kIdxDescriptorSize;
    }
    std::string GetIndexName(uint8_t slot) const;
    uint16_t GetIndexKeySize(uint8_t slot) const noexcept;
    bool IsTemporaryIndex(uint8_t slot) const noexcept;
    void SetIndexDescriptor(uint8_t slot, const TIndexDefinition& definition);
    void SetIndexNameAndFields(uint8_t slot, const TIndexDefinition& definition);
    static void ClearIndexDescriptor(uint8_t* descriptor) noexcept;
    // A definition as the 120 bytes of a descriptor (pages zeroed), and back: the form in
    // which definitions travel to a server.
    static void EncodeIndexDescriptor(const TIndexDefinition& definition, uint8_t* out) noexcept;
    static TIndexDefinition DecodeIndexDescriptor(const uint8_t* descriptor);
    // Remote tables: what the server reports of its index header. The descriptors are the
    // 33 slots, 120 bytes each; their pages mean nothing on this side.
    void SetRemoteChangeCount(int32_t changeCount) noexcept;
    void SetRemoteDescriptors(uint8_t secondaryCount, bool internalPrimary,
                              std::span<const uint8_t> descriptors);
    void DefinePrimaryIndex(const TIndexDefinition& definition);
    void AddSecondaryIndex(const TIndexDefinition& definition);
    void DeleteIndex(uint8_t slot, bool remove);
    void DropTemporaryIndexes();
    bool IndexNameExists(std::string_view name) const;

    // ---- locks ----
    bool LockWrite();
    // False when the range would not unlock.
    bool UnlockWrite();
    bool LockRead(uint16_t& slot);
    bool UnlockRead(uint16_t slot);

    // ---- checks ----
    void CheckVersion() const;
    void CheckHeader() const;
    // Table verification and repair: each finding is logged as a text; false when any.
    bool VerifyHeader(const std::function<void(const std::string&)>& log, bool verifyOnly);

    std::string GetTableName() const override { return owner_.GetTableName(); }
    std::string GetDatabaseName() const override { return owner_.GetDatabaseName(); }

    // ---- page store and cache (index_page_cache.cpp) ----
    bool GetPage(TIndexPathCursor& cursor, int32_t pageNumber, TPage*& page, bool isNew) override;
    bool GetPageForEdit(TIndexPathCursor& cursor, int32_t pageNumber, TPage*& page) override;
    // Whether GetPageForEdit may hand out leaves held as their images (on unless turned
    // off, for a comparison with the edits of unpacked leaves).
    void SetLeafImages(bool on) noexcept { leafImages_ = on; }
    void ReleasePage(TPage* page) noexcept override;
    void AllocatePage(TIndexPathCursor& cursor, TPage*& page) override;
    void FreePage(TIndexPathCursor& cursor, TPage& page) override;
    bool GetRootPage(TIndexPathCursor& cursor, TPage*& page, bool& reloaded) override;
    bool GetDataRootPage(TIndexPathCursor& cursor, TPage*& page, bool& reloaded);
    void ScrambleImage(uint8_t* image) const override;
    // startWriteback: a sync of the file follows, and the disk may start on the pages
    // while the rest are still being written (see WriteFlushList).
    bool FlushPages(bool temporary, bool startWriteback = false);
    void ClearPageCache(bool temporary);
    void TrimPageCache();
    bool EvictPage(uint8_t slot);
    size_t CachedPageCount(uint8_t slot) const noexcept { return caches_[slot]->Count(); }
    // Heap bytes held by the page objects of every slot and of the spare pool, with the
    // slots' lookup tables.
    size_t PageCacheBytes() const noexcept;
    int64_t* HeldBytesCounter() noexcept override { return &heldBytes_; }
    TPageTraffic* PageTrafficCounter() noexcept override { return &traffic_; }
    const TPageTraffic& PageTraffic() const noexcept { return traffic_; }
    void NoteModifiedPage(TPage& page) noexcept override {
        page.ModifiedLink().LinkBefore(modifiedPages_);
    }
    size_t PageCacheCapacity(uint8_t slot) const noexcept { return caches_[slot]->Capacity(); }
    TPageCache& Cache(uint8_t slot) noexcept { return *caches_[slot]; }
    // The read and write buffers in whole pages; 0 frees them.
    void SetReadBufferSize(size_t bytes);
    void SetWriteBufferSize(size_t bytes);
    // Tries of LockWrite and LockRead before they give up.
    TFileHandler* TemporaryIndexFile() const noexcept { return tempFile_.get(); }

  private:
    uint8_t* MutableDescriptor(uint8_t slot) noexcept {
        LayoutChanged();
        return header_.data() + kIdxDescriptors + slot * kIdxDescriptorSize;
    }
    [[noreturn]] void RaiseIndexError(uint16_t code, std::string_view index = {},
                                      std::string_view field = {}) const;
    void SetHeaderModified() noexcept { header_[kIdxHeaderModified] = 1; }
    void LayoutChanged() noexcept { layoutStamp_ = NextLayoutStamp(); }
    // "Sys Deleted" and "Sys Text" written back over whatever name a write of their slot
    // carried.
    void KeepSystemSlotName(uint8_t slot) noexcept;
    void InitNewHeader();
    // Checks the fields of a definition against the data file (BLOB fields refused).
    void CheckDefinitionFields(const TIndexDefinition& definition, std::string_view index) const;
    bool IsRegularSlotForFlush(uint8_t slot, bool temporary) const noexcept;
    // Writes the modified pages nearest the old end of the slot's list, a few at a time, so
    // that the slot has a clean page to recycle; false when none could be written.
    bool FlushOldestPages(uint8_t slot);
    // Writes the pages of the flush list in runs of consecutive numbers and empties it;
    // with startWriteback, starts the disk's writes every few pages.
    bool WriteFlushList(TFileHandler& file, bool startWriteback = false);
    void ApplyKeyLayout(uint8_t slot, TPage& page) const;
    TPage* NewCachedPage(uint8_t slot, int32_t pageNumber, bool forLoad = false);
    // Under a byte budget: gives back pages of the slot until the cache fits the budget, and
    // lets the slot take a page object more only when one more page fits.
    void FitSlotToBudget(uint8_t slot, int64_t budget);
    uint8_t LeastRecentlyUsedSlot(uint8_t asking, std::span<const uint8_t> slots) const noexcept;
    // Gives the slot's least recently used clean page back to the pool, writing its oldest
    // modified pages first when none is clean; false when nothing could go.
    bool EvictOldestPage(uint8_t slot);
    bool GetPageAs(TIndexPathCursor& cursor, int32_t pageNumber, TPage*& page, bool isNew,
                   bool keepImage);
    void ReadPage(uint8_t slot, int32_t pageNumber, TPage*& page, bool isNew, bool keepImage);
    TFileHandler& FileFor(uint8_t slot) noexcept;
    // Moves the cache of slot `from` to slot `to`, shifting those between by one.
    void MoveSlotCache(uint8_t from, uint8_t to);
    // Every page of the slot's cache back to the pool, modified or not.
    void DropSlotCache(uint8_t slot);
    uint8_t SlotOf(const TIndexPathCursor& cursor) const;

    TIndexFileOwner& owner_;
    std::array<uint8_t, kIndexPageSize> header_{};
    uint64_t layoutStamp_ = NextLayoutStamp();
    std::vector<uint8_t> readBuffer_;
    std::vector<uint8_t> writeBuffer_;
    // Kept current by the page objects; declared before them, it outlives them all.
    int64_t heldBytes_ = 0;
    TPageTraffic traffic_;
    // The sentinel of the list of modified cached pages, which outlives them too.
    TPageLink modifiedPages_;
    TPageStack pageStack_;
    // Per slot; a cache moves with its index when descriptors move to other slots.
    std::array<std::unique_ptr<TPageCache>, kIndexSlotCount> caches_;
    std::vector<TPage*> flushList_;
    // Counts the pages asked for; each page keeps the count of its last use.
    uint32_t useClock_ = 0;
    std::unique_ptr<TFileHandler> tempFile_;
    int32_t tempNextPage_ = 1;
    bool leafImages_ = true;
};

}  // namespace ostrim
