// A table's data file: its header and field descriptors held in memory, a cache of its
// fixed-size records with read-ahead and run writes, the free-record chain and the byte
// locks of records and of the table's write access.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block_buffer.h"
#include "data_header.h"
#include "engine_error.h"
#include "field_descriptor.h"
#include "file_handler.h"
#include "layout_stamp.h"
#include "object_cache.h"
#include "packed_rows.h"
#include "table_file_hooks.h"

namespace ostrim {

class TDataFile;

inline constexpr uint32_t kRecordHeaderSize = 9;
inline constexpr uint32_t kReadAheadBytes = 8192;
// At most this much in one read of a walk through the records in file order.
inline constexpr uint32_t kWalkReadAheadBytes = 262144;
inline constexpr size_t kRecordPoolSize = 64;
// At most this much in one write of the modified records.
inline constexpr size_t kFlushPieceBytes = 262144;
inline constexpr uint32_t kFirstRecordSlabPlaces = 16;
// Lock bytes, far beyond anything the file can hold.
inline constexpr int64_t kRecordLockBase = 0xFFFFFFFEll;  // record n at base - n
inline constexpr int64_t kAllRecordsLockOffset = 0xF4143DFDll;
inline constexpr int64_t kAllRecordsLockLength = 200000001;
inline constexpr int64_t kWriteLockOffset = 0xFFFFFFFFll;

// Records First .. First + Count - 1.
struct TRecordRun {
    int32_t First = 0;
    int32_t Count = 0;
};

struct TRecordSlab;

// One record held in memory, in the stored layout: deleted flag, own number or free
// link, unique id, then the fields. An object made for a table that keeps all its rows
// (a result table) may live in a slab together with its bytes, freed with the slab's
// last object: one allocation per block of rows rather than two per row.
class TRecord : public TCacheEntry<TRecord> {
  public:
    explicit TRecord(TDataFile* file);
    ~TRecord() = default;
    TRecord(const TRecord&) = delete;
    TRecord& operator=(const TRecord&) = delete;
    // Every delete comes here, so that an object of a slab gives its place back to the slab
    // whoever owns it then (a cache, a pool, a sort's list).
    static void operator delete(TRecord* record, std::destroying_delete_t) noexcept;

    TDataFile* GetDataFile() const noexcept { return file_; }
    int32_t GetRecordNumber() const noexcept { return GetNumber(); }
    uint16_t GetRecordSize() const noexcept { return recordSize_; }

    // Zero-fills; with the flag the record gets the next unique id; bytes 1-4 get the
    // record number; the record counts as unmodified.
    void Clear(bool giveUniqueId);
    // Takes record size bytes from a file buffer, unscrambling them there first when the
    // table is encrypted.
    void LoadFromBuffer(uint8_t* buffer) noexcept;
    // Puts record size bytes into a file buffer, scrambled there when encrypted.
    void SaveToBuffer(uint8_t* buffer) noexcept;

    bool IsDeleted() const noexcept { return data_[0] != 0; }
    void SetDeleted(bool deleted) noexcept;
    int32_t GetNextFreeRecord() const noexcept { return IsDeleted() ? Load32(1) : 0; }
    void SetNextFreeRecord(int32_t next) noexcept;
    int32_t GetUniqueId() const noexcept { return Load32(5); }
    void SetUniqueId(int32_t id) noexcept;
    // Only for records outside the cache (sort runs); a cached record keeps its number.
    void SetRecordNumber(int32_t number) noexcept;

    void SetRecordSize(uint16_t size);
    void SetKeySize(uint16_t size);
    void Assign(const TRecord& other);
    bool SameData(const uint8_t* buffer) const noexcept;
    // Bytes 9 to the end from a record buffer.
    void SetFieldData(const uint8_t* buffer) noexcept;
    uint8_t* GetData() noexcept { return data_; }
    const uint8_t* GetData() const noexcept { return data_; }
    uint8_t* GetKeyBuffer() noexcept { return key_.Data(); }
    uint16_t GetKeySize() const noexcept { return keySize_; }
    int32_t GetRunNumber() const noexcept { return runNumber_; }
    void SetRunNumber(int32_t run) noexcept { runNumber_ = run; }

  private:
    friend class TDataFile;
    // An object in a slab, its bytes (capacity of them, zeroed) beside it.
    TRecord(TDataFile* file, TRecordSlab* slab, uint8_t* data, uint32_t capacity);

    int32_t Load32(size_t at) const noexcept { return LoadLE<int32_t>(data_ + at); }
    void Store32(size_t at, int32_t v) noexcept { StoreLE(data_ + at, v); }

    TDataFile* file_;
    // The bytes: in the slab while they fit there, else in own_.
    uint8_t* data_ = nullptr;
    uint32_t dataCapacity_ = 0;
    TBlockBuffer own_;
    TRecordSlab* slab_ = nullptr;
    uint16_t recordSize_ = 0;
    TBlockBuffer key_;
    uint16_t keySize_ = 0;
    int32_t runNumber_ = 0;
};

struct RecordCacheTraits {
    static constexpr int kRecentProbe = 4;
    static constexpr size_t kGrowStep = 64;
    static constexpr uint16_t kCorruptError = OSTRIM_FILECORRUPT;
};
using TRecordCache = TObjectCache<TRecord, RecordCacheTraits>;
using TRecordStack = TObjectPool<TRecord, kRecordPoolSize>;

class TDataFile : public TFileHandler {
  public:
    explicit TDataFile(TTableFileOwner& owner);
    ~TDataFile() override;
    TDataFile(const TDataFile&) = delete;
    TDataFile& operator=(const TDataFile&) = delete;

    // --- New file, header and descriptors -------------------------------------------
    // Builds the header of a new table in memory and creates the file empty; the next
    // header and descriptor writes store them. Nothing is created when it fails.
    void InitHeader(EngineLocale locale, uint16_t userMajorVersion, uint16_t userMinorVersion,
                    bool encrypted, std::string_view password, std::string_view description,
                    uint32_t blobBlockSize, std::span<const FieldDescriptor> fields);

    uint16_t GetFieldCount() const noexcept { return header_.FieldCount(); }
    uint16_t GetBlobFieldCount() const noexcept { return header_.BlobFieldCount(); }
    uint16_t GetRecordSize() const noexcept { return header_.RecordSize(); }
    // Differs from every stamp taken before whenever the header or a field descriptor may
    // have changed.
    uint64_t GetLayoutStamp() const noexcept { return layoutStamp_; }
    uint32_t GetBlobBlockSize() const noexcept { return header_.EffectiveBlobBlockSize(); }
    uint16_t GetLocaleLanguage() const noexcept { return header_.LanguageId(); }
    uint16_t GetLocaleSortId() const noexcept { return header_.SortId(); }
    EngineLocale GetLocale() const noexcept { return header_.Locale(); }
    uint16_t GetUserMajorVersion() const noexcept { return header_.UserMajorVersion(); }
    uint16_t GetUserMinorVersion() const noexcept { return header_.UserMinorVersion(); }
    int32_t GetRecordCount() const noexcept { return header_.NextRecordNumber() - 1; }
    int32_t GetLastUniqueId() const noexcept { return header_.LastUniqueId(); }
    void SetLastUniqueId(int32_t id) noexcept;
    int32_t NextUniqueId() noexcept;
    int32_t NextBlobId() noexcept;
    int32_t GetLastBlobId() const noexcept { return header_.LastBlobId(); }
    void SetLastBlobId(int32_t id) noexcept;
    bool IsEncrypted() const noexcept { return header_.Encrypted(); }
    std::string GetDescription() const { return header_.Description(); }
    // The table password is kept only as a verifier: the file can say whether a
    // password is the table's, never what it is.
    bool PasswordMatches(std::string_view password) const;
    bool HasPassword() const noexcept { return header_.HasPassword(); }
    // The stored slot as opaque bytes, to carry a password over into a rebuilt table.
    TPasswordSlot GetPasswordSlot() const noexcept { return header_.PasswordSlot(); }
    void SetHeaderInfo(std::string_view password, std::string_view description,
                       int32_t lastUniqueId, uint16_t userMajorVersion, uint16_t userMinorVersion);
    void SetHeaderInfo(const TPasswordSlot& password, std::string_view description,
                       int32_t lastUniqueId, uint16_t userMajorVersion, uint16_t userMinorVersion);

    // Positions are 1-based.
    const FieldDescriptor& GetFieldDescriptor(int position) const;
    bool FindFieldDescriptor(uint16_t fieldNumber, FieldDescriptor& out) const;
    // The table's own descriptor of that field number, and its place (1-based); null when
    // there is none. Valid until the field list changes.
    const FieldDescriptor* FindFieldDescriptor(uint16_t fieldNumber, uint16_t& position) const;
    bool FindFieldDescriptorByName(std::string_view name, FieldDescriptor& out) const;
    int FindFieldPosition(std::string_view name) const noexcept;
    // Takes the names, texts and flags of a definition; type, size and offset stay.
    void UpdateFieldDescriptor(int position, const FieldDescriptor& definition);

    void CheckVersion() const;

    // --- Locks ----------------------------------------------------------------------
    bool LockRecord(int32_t recordNumber);
    bool UnlockRecord(int32_t recordNumber);
    // The lock of a record no other process can know of yet (appended while the table's
    // transaction lock keeps every other writer out): held in this process's list only.
    bool LockNewRecord(int32_t recordNumber);
    // Gives back the locks of records first .. first + count - 1 in one step; false, with
    // none given back, when one of them is not held.
    bool UnlockRecordRun(int32_t first, int32_t count);
    // Takes the locks of records first .. first + count - 1 in one step; false, with none
    // taken, when one of them is refused.
    bool LockRecordRun(int32_t first, int32_t count);
    // Runs of records in ascending order, apart from each other: LockRecordRuns takes all
    // their locks in one step or none; UnlockRecordRuns gives them back from the last run
    // down and returns how many runs it gave back, the ones before them still held.
    bool LockRecordRuns(std::span<const TRecordRun> runs);
    size_t UnlockRecordRuns(std::span<const TRecordRun> runs);
    // Makes a LockNewRecord lock one that other processes see, once the record is theirs
    // to know of.
    bool PublishRecordLock(int32_t recordNumber);
    bool UnlockAllRecords();
    bool LockWrite();
    bool UnlockWrite();

    // --- Open, header input and output ----------------------------------------------
    void Open() override;
    // An open for a repair: a free-record pointer outside the file, which the repair's
    // header check mends, is no reason to refuse it. Every other open refuses it (8961).
    void SetOpenForRepair(bool on) noexcept { openForRepair_ = on; }
    void Close() override;
    void ReadHeader();
    bool WriteHeader(bool force);
    // The write-pass mark (kWritePassUnderway): its byte written into the stored header,
    // once per pass, before the pass writes any record, page or block in place; headers
    // written during the pass keep it. EndWritePass writes the header as usual again when it
    // changed or is forced, else the byte alone as the file held it before the mark (the
    // mark stays after a pass cut short); false, nothing written, without a pass.
    void MarkWritePass();
    bool EndWritePass(bool force = false);
    bool IsWritePassMarked() const noexcept { return passMarked_; }
    // A pass never ended: the last header read held the mark, or a pass of this process
    // failed. The mark then stays in every header written until a repair forgets it.
    bool IsWritePassCutShort() const noexcept { return passCutShort_; }
    void SetWritePassCutShort() noexcept { passCutShort_ = passCutShort_ || passMarked_; }
    void ForgetCutShortWritePass() noexcept { passCutShort_ = false; }
    // True, and the stored header taken over, when another handle wrote the header.
    bool HeaderChanged();
    void MarkHeaderChanged() noexcept;
    int32_t GetChangeCount() const noexcept { return header_.ChangeCount(); }
    DataHeader GetHeader() const noexcept { return header_; }
    bool IsHeaderModified() const noexcept { return header_.HeaderModified(); }
    bool AreDescriptorsModified() const noexcept { return descriptorsModified_; }
    void ReadFieldDescriptors();
    bool WriteFieldDescriptors();
    // Drops every record: the file ends after its descriptors again.
    void Empty();
    // The file now holds `count` records, rewritten in place (a result sort): the counters
    // follow and the header is written next.
    void SetRecordCount(int32_t count) noexcept;
    // Takes over the header and descriptors a repair settled on; both are written next.
    void SetRepairedStructure(const DataHeader& header, std::span<const FieldDescriptor> fields);

    // Remote tables: the header and descriptors as the server sends them.
    void SetRemoteStructure(std::span<const uint8_t> header,
                            std::span<const FieldDescriptor> fields);
    void SetRemoteCounters(int32_t physicalRecordCount, int32_t lastUniqueId,
                           double lastUpdateTime) noexcept;

    // --- Records --------------------------------------------------------------------
    // The record with that number, its use count raised; false and no record when the
    // cursor's table-read step reloaded the table (the caller restarts). Asking for the
    // next record number appends a zeroed record. A record is changed only while it is
    // held: a flush looks only at the records handed out since the one before.
    bool GetRecord(TTableFileCursor* cursor, int32_t recordNumber, bool readAhead,
                   TReadDirection direction, bool useEstimate, TRecord*& record);
    void ReleaseRecord(TRecord* record) noexcept {
        if (record) record->Release();
    }
    // Of the records first .. first + count - 1, those at the offsets picks names (in
    // ascending order), each as GetRecord would hand it out (the cache's copy where the
    // cache holds the record, else the file's), into out one after another, stride bytes
    // apart (the record, then zeros); the bytes from first to the last come in one read.
    // Nothing enters the cache: a walk over a table larger than the cache would only push
    // out records read again later. False, nothing copied, when the cursor's table read
    // found the table reloaded (the caller restarts).
    bool CopyRecordRun(TTableFileCursor* cursor, int32_t first, int32_t count,
                       std::span<const int32_t> picks, uint8_t* out, size_t stride);
    // The same for records far apart, named by their numbers (ascending): each one the
    // cache lacks read on its own, all of those in one step.
    bool CopyRecordList(TTableFileCursor* cursor, std::span<const int32_t> numbers,
                        uint8_t* out, size_t stride);
    // The slot for an insert (use count raised): the head of the free-record chain, else
    // a new record at the end. A reused record comes back still marked deleted.
    bool AllocateRecord(TTableFileCursor* cursor, TRecord*& record);
    void FreeRecord(TRecord* record);
    // Appends a record after the last one, its fields (bytes 9 on) taken from image, with
    // the next unique id: as AllocateRecord, a clear with a new id and SetFieldData leave a
    // new record, but not held. Only while the free-record chain is not in use (the next
    // slot is the end). Its bytes, valid until the next record is read or allocated.
    const uint8_t* AppendRecordImage(const uint8_t* image);
    // Appends count records so, their images stride bytes apart, in one pass when all of
    // them go among the packed rows: their bytes, one after another, valid as
    // AppendRecordImage's. Null, nothing appended, when they do not all go there (or the
    // file would be full); AppendRecordImage then takes them one by one.
    const uint8_t* AppendPackedImages(const uint8_t* images, size_t stride, int32_t count);
    int32_t GetFreeRecordNumber() const noexcept;
    void SetFreeRecordHead(int32_t recordNumber) noexcept;
    bool FlushRecords();
    void ClearRecordCache();
    // Empties the record cache as ClearRecordCache does and puts record n's object at
    // records[n - 1] (records empty: nowhere), in one sweep of the cache. The objects stay
    // unchanged until the next record is read or allocated. False, the cache emptied all
    // the same, unless the cache held every record of the table once and records, when
    // not empty, has one place for each.
    bool SetAsideCachedRecords(std::span<TRecord*> records);
    // Caches the objects set aside last for records 1 .. rows again, unmodified, under
    // their numbers: the caller has already made their bytes those the file holds for
    // them. data[i] is the data of the object set aside for record i + 1, which the objects
    // must still carry. Only while the cache is empty and nothing has been read or
    // allocated since; false, the cache left empty, otherwise. A table sorted in memory so
    // keeps its rows cached for the read that follows, in the memory they had.
    bool RecacheSetAsideRecords(std::span<uint8_t* const> data, size_t rows);
    void TrimRecordCache();
    // Makes room for that many records at once (at most as many as the cache may hold): a
    // table about to be filled with them then never grows its store on the way.
    void ReserveRecordCache(size_t records);
    // Room for that many records about to be appended under the transaction lock, on top
    // of those waiting for the commit.
    void ReserveForAppends(size_t records);
    // The bytes of record n for a change written over them under the transaction lock (a
    // run of an UPDATE's posts in record order), kept among the unwritten rows as appended
    // ones are: written with them in one piece at the commit, dropped by a rollback, put
    // into modified objects when one of them is handed out or read. The records from the
    // end of those rows up to n join them, each from its cached object when one not in use
    // holds it (the object goes: the row is the record's copy now), else from the file,
    // read ahead a run at a time. Null, n left to its object, when the rows are not next to
    // n, n's object is in use, n is not in the file, or the table keeps rows of its own.
    // The row is valid until the next record is read, allocated or changed.
    uint8_t* ChangeRowInPlace(int32_t n);
    // The row ChangeRowInPlace last handed out, for n and still unchanged, leaves the rows
    // again when the file holds those bytes (a change that moves a key goes through the
    // record's object instead); false, the row kept, otherwise.
    bool GiveBackChangeRow(int32_t n) noexcept;
    // Record n's row among the unwritten rows when it is the record's copy (no object holds
    // it); null otherwise. Looks only: no record joins the rows.
    uint8_t* WaitingRow(int32_t n) noexcept;
    // The packed rows of a table with a cache budget of its own (a query's result): the
    // records it is filled with, appended one after another within the budget, are kept
    // there and not in record objects, unwritten, until a record is handed out, the table is
    // flushed or sorted. Afterwards they mirror what the file holds, for block reads, until
    // a record is written or the cache cleared.
    // Whether the packed rows are records 1 .. the last, the cache holding none of them
    // (cached records are flushed into them first). Raises what the flush raises.
    bool TakePackedRecords();
    TPackedRows& GetPackedRows() noexcept { return packed_; }
    // The bytes of record n as GetRecord would hand them out, where the packed rows hold it
    // (the cache's copy when it holds the record, else the row), without handing it out:
    // nothing enters the cache and unwritten rows stay unwritten. Null where the packed
    // rows do not hold it. Valid until the next record is read, allocated or appended.
    const uint8_t* PackedRecordData(int32_t n) const noexcept {
        if (!packed_.Holds(n) || packed_.RowSize() != header_.RecordSize()) return nullptr;
        if (!cache_.Empty())
            if (const TRecord* record = cache_.FindCached(n)) return record->GetData();
        return packed_.Row(n);
    }
    // Puts rows in place of the packed rows, which it hands back; records of rows that are
    // not unwritten must hold those bytes in the file.
    TPackedRows ReplacePackedRows(TPackedRows&& rows) noexcept;
    // Writes the packed rows that are unwritten; they mirror the file afterwards. A failed
    // write leaves them unwritten.
    void WritePackedRows();
    // A cache budget of the table's own in bytes, in place of the session's budget and its
    // record count limit (an exclusive result table keeps the rows it is filled with, up
    // to the sort's memory, and sorts them where they are). 0: the session's budget again.
    // The rows appended while it holds are packed in one run with no object each.
    void SetOwnRecordCacheBytes(size_t bytes);
    void SetReadBufferSize(size_t bytes);
    void SetWriteBufferSize(size_t bytes);
    std::unique_ptr<TRecord> NewRecordObject();
    void FreeRecordObject(std::unique_ptr<TRecord>& record);

    std::string_view GetTableName() const noexcept { return FileName(); }
    std::string_view GetDatabaseName() const noexcept { return owner_.DatabaseName(); }
    TTableFileOwner& GetOwner() const noexcept { return owner_; }

    int32_t GetReadAheadCount() const noexcept { return readAheadCount_; }
    size_t GetCacheLimit() const noexcept { return cache_.Capacity(); }
    size_t GetCachedRecordCount() const noexcept { return cache_.Count(); }
    // Objects of a cleared cache kept for the records read next.
    size_t GetSpareRecordCount() const noexcept { return spares_.size(); }
    const TRecordCache& GetRecordCache() const noexcept { return cache_; }

    int64_t RecordOffset(int32_t recordNumber) const noexcept {
        return DataStart() + int64_t(recordNumber - 1) * header_.RecordSize();
    }

  private:
    int64_t DataStart() const noexcept {
        return int64_t(kDataHeaderSize) + int64_t(kFieldDescriptorSize) * header_.FieldCount();
    }
    [[noreturn]] void RaiseTableError(uint16_t code) const;
    void SizeCaches();
    size_t ComputedCacheLimit() const noexcept;
    TRecord* AcquireRecord(int32_t recordNumber);
    // Raises "table full" when record recordNumber would not fit the file.
    void CheckRoomFor(int32_t recordNumber) const;
    bool FlushForRoom();
    // Parks the modified and held records at the old end of the cache, and grows the
    // capacity of a full cache they nearly fill under the transaction lock; how many are
    // parked, at most the capacity.
    size_t GrowPastParked();
    // Before a record of the unwritten rows is handed out or read from the file: a table
    // that keeps its rows writes them; other rows, those of a transaction, go into objects.
    void SettlePackedRows();
    void ReadRecords(int32_t recordNumber, int32_t count, TReadDirection direction);
    bool ReadListedRecords(TTableFileCursor& cursor, int32_t recordNumber, TReadDirection direction,
                           int32_t limit);
    void ReadSpan(int32_t first, int32_t count, bool allowShort, int32_t& whole);
    // The span's bytes read into `into`; how many whole records came. window: the bytes
    // are the read window a merge into the cache leaves alone.
    int32_t ReadSpanInto(int32_t first, int32_t count, bool allowShort, uint8_t* into,
                         bool window);
    // plain: the slice holds the bytes as a record object has them, not as stored.
    void MergeRecord(int32_t recordNumber, uint8_t* slice, bool plain = false);
    // A record's bytes as read from the file made the record's own.
    void PlainFileRecord(uint8_t* slice, int32_t number);
    // The same for count records one after another from record first on.
    void PlainFileRecords(uint8_t* slices, int32_t first, int32_t count);
    // Where the record appended as number n goes among the packed rows; null when it goes
    // into a record object.
    uint8_t* PackedPlace(int32_t n);
    bool AllowShortReads() const noexcept;
    void ForceFlushIfAsked();
    std::unique_ptr<TRecord> MakeRecordObject();
    // A new object from the current slab, a new slab when it is used up.
    std::unique_ptr<TRecord> MakeSlabRecord();
    void LeaveSlab() noexcept;
    // Notes a record GetRecord hands out: records are changed only while held, so the
    // records handed out are the only ones a flush has to look at.
    void NoteHandedOut(int32_t recordNumber);

    TTableFileOwner& owner_;
    TBlockBuffer readBuffer_;
    TBlockBuffer writeBuffer_;
    int64_t readWindowOffset_ = 0;
    int64_t readWindowLength_ = 0;
    int32_t readAheadCount_ = 1;
    DataHeader header_;
    bool descriptorsModified_ = false;
    bool openForRepair_ = false;
    bool passMarked_ = false;
    bool passCutShort_ = false;
    // The modified byte of the header as the file holds it, the mark aside.
    uint8_t storedModifiedByte_ = 0;
    std::vector<FieldDescriptor> descriptors_;
    uint64_t layoutStamp_ = NextLayoutStamp();
    void LayoutChanged() noexcept { layoutStamp_ = NextLayoutStamp(); }
    TRecordStack pool_;  // before the cache: it takes the cache's objects back
    // The objects of a cleared cache, kept for the records read next (the rows of a
    // sorted result, as a rule) instead of being freed one by one; together with the
    // cached ones never more than the cache may hold, and freed by a trim or a close.
    std::vector<std::unique_ptr<TRecord>> spares_;
    TRecordCache cache_;
    size_t ownCacheBytes_ = 0;
    // A table with a budget of its own packs the rows appended to it; any other table only
    // those appended under the transaction lock (see PackedPlace).
    bool packsRows_ = false;
    // Records no object holds: see TakePackedRecords.
    TPackedRows packed_;
    // Records runFirst_ .. runFirst_ + runCount_ - 1 as the file holds them, read ahead for
    // ChangeRowInPlace; forgotten whenever the file or the cache may have changed them.
    TBlockBuffer runRead_;
    int32_t runFirst_ = 0;
    int32_t runCount_ = 0;
    // Whether the last row ChangeRowInPlace took in holds the bytes the file holds.
    bool lastRowAsFile_ = false;
    void ForgetRunRead() noexcept { runCount_ = 0; }
    // The slab new objects of an own-budget table are carved from; the file holds one
    // count of it until it moves on, so that a slab whose objects all went is not freed
    // under the file while places in it are still to be handed out.
    TRecordSlab* slab_ = nullptr;
    uint32_t nextSlabPlaces_ = kFirstRecordSlabPlaces;
    std::vector<TRecord*> flushList_;
    // The numbers of the records handed out since the last flush, unsorted and with
    // repeats, and of those it left held or unwritten. A list that would outgrow the cache
    // is dropped for a walk over the whole cache at the next flush.
    std::vector<int32_t> handedOut_;
    bool handedOutOverflow_ = false;
    // The record numbers a cursor named for one read ahead along an index.
    std::vector<int32_t> listed_;
    // Which records of a list come from the file (the cache lacked them), at which offsets.
    std::vector<bool> listFromFile_;
    std::vector<int64_t> listOffsets_;
    // Keyed digests of (slot, password) pairs that matched, so that opening cursor after
    // cursor does not run the slow verifier each time.
    mutable std::vector<std::array<uint8_t, 32>> matchedPasswords_;
};

}  // namespace ostrim
