#include "data_file.h"

#include "page_scrambler.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <strings.h>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace ostrim {

namespace {

// Buffers grow in these steps and never shrink while in use.
constexpr size_t kRecordBufferStep = 64;
constexpr size_t kFileBufferStep = 4096;
// The handed-out list of a small cache may still hold this many numbers.
constexpr size_t kMinHandedOutList = 64;

void GrowBuffer(TBlockBuffer& buffer, size_t bytes, size_t step) {
    if (bytes > buffer.Capacity()) ResizeBlockBuffer(bytes, step, buffer);
}

// A per-process key for the digests of matched passwords: they never leave memory and
// mean nothing outside this process.
const std::array<uint8_t, 32>& PasswordMemoKey() {
    static const std::array<uint8_t, 32> key = [] {
        std::array<uint8_t, 32> k{};
        if (RAND_bytes(k.data(), int(k.size())) != 1) RaiseEngineError(OSTRIM_OSENOMEM);
        return k;
    }();
    return key;
}

std::array<uint8_t, 32> PasswordMemoDigest(const TPasswordSlot& slot, std::string_view password) {
    std::array<uint8_t, 32> out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned len = 0;
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, PasswordMemoKey().data(), 32) == 1 &&
                    EVP_DigestUpdate(ctx, slot.data(), slot.size()) == 1 &&
                    EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) RaiseEngineError(OSTRIM_OSENOMEM);
    return out;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// --- TRecord -------------------------------------------------------------------------

// A block of record objects, each followed by its bytes. It is freed when its last object
// goes and the file carves no more from it; its objects are made and freed only under
// their file's own synchronisation, which covers the counts.
struct TRecordSlab {
    uint32_t Live = 0;   // objects alive in it, plus one while its file carves from it
    uint32_t Bytes = 0;  // of the whole slab, this header included
    uint32_t Used = 0;
    uint32_t Places = 0;
    uint32_t CellBytes = 0;
    uint32_t DataCapacity = 0;
};

namespace {

constexpr size_t RoundUp(size_t n, size_t to) noexcept {
    return (n + to - 1) / to * to;
}
constexpr size_t kSlabAlign = alignof(std::max_align_t);
constexpr size_t kSlabHeaderBytes = RoundUp(sizeof(TRecordSlab), kSlabAlign);
constexpr size_t kSlabObjectBytes = RoundUp(sizeof(TRecord), kSlabAlign);
static_assert(alignof(TRecord) <= kSlabAlign && alignof(TRecordSlab) <= kSlabAlign);
// A table's first slab is small (a result may hold a handful of rows); each next one has
// twice the places, up to slabs of this many bytes.
constexpr size_t kSlabBytes = 65536;

// Whole slabs given back, kept for the next tables of the thread, up to a bound. Handed
// back to malloc, the slabs of a closed result lie together at the top of the heap, which
// goes back to the system at once, and the next result faults every page of it in again.
struct TSlabShelf {
    static constexpr size_t kMostSlabs = 256;  // 16 MiB
    std::vector<void*> Free;
    ~TSlabShelf();
};
thread_local bool tShelfGone = false;
thread_local TSlabShelf tShelf;

TSlabShelf::~TSlabShelf() {
    for (void* slab : Free) std::free(slab);
    Free.clear();
    // Slabs of records freed later in the thread's exit go straight back to malloc.
    tShelfGone = true;
}

void* TakeSlabMemory(size_t bytes) {
    if (bytes == kSlabBytes && !tShelfGone) {
        if (!tShelf.Free.empty()) {
            void* slab = tShelf.Free.back();
            tShelf.Free.pop_back();
            return slab;
        }
        // Room for every slab the shelf may keep: putting one back never allocates.
        if (tShelf.Free.capacity() < TSlabShelf::kMostSlabs)
            tShelf.Free.reserve(TSlabShelf::kMostSlabs);
    }
    void* slab = std::malloc(bytes);
    if (!slab) throw std::bad_alloc();
    return slab;
}

void ReleaseSlab(TRecordSlab* slab) noexcept {
    NW_ASSERT(slab->Live > 0);
    if (--slab->Live > 0) return;
    const size_t bytes = slab->Bytes;
    slab->~TRecordSlab();
    if (bytes == kSlabBytes && !tShelfGone && tShelf.Free.size() < tShelf.Free.capacity()) {
        tShelf.Free.push_back(slab);
        return;
    }
    std::free(slab);
}

}  // namespace

TRecord::TRecord(TDataFile* file) : file_(file) {
    SetRecordSize(file ? file->GetRecordSize() : kRecordHeaderSize);
}

TRecord::TRecord(TDataFile* file, TRecordSlab* slab, uint8_t* data, uint32_t capacity)
    : file_(file), data_(data), dataCapacity_(capacity), slab_(slab) {
    SetRecordSize(file ? file->GetRecordSize() : kRecordHeaderSize);
}

void TRecord::operator delete(TRecord* record, std::destroying_delete_t) noexcept {
    TRecordSlab* const slab = record->slab_;
    record->~TRecord();
    if (slab) {
        ReleaseSlab(slab);
    } else {
        ::operator delete(static_cast<void*>(record));
    }
}

void TRecord::Clear(bool giveUniqueId) {
    std::memset(data_, 0, recordSize_);
    if (giveUniqueId && file_) Store32(5, file_->NextUniqueId());
    Store32(1, GetNumber());
    SetModified(false);
}

void TRecord::LoadFromBuffer(uint8_t* buffer) noexcept {
    if (file_ && file_->IsEncrypted()) UnscrambleBlock(buffer, recordSize_, FileContentSeeds);
    std::memcpy(data_, buffer, recordSize_);
    if (!IsDeleted()) Store32(1, GetNumber());
    SetModified(false);
}

void TRecord::SaveToBuffer(uint8_t* buffer) noexcept {
    std::memcpy(buffer, data_, recordSize_);
    if (file_ && file_->IsEncrypted()) ScrambleBlock(buffer, recordSize_, FileContentSeeds);
    SetModified(false);
}

void TRecord::SetDeleted(bool deleted) noexcept {
    data_[0] = deleted ? 1 : 0;
    SetModified();
}

void TRecord::SetNextFreeRecord(int32_t next) noexcept {
    Store32(1, next);
    SetModified();
}

void TRecord::SetUniqueId(int32_t id) noexcept {
    Store32(5, id);
    SetModified();
}

void TRecord::SetRecordNumber(int32_t number) noexcept {
    if (number == GetNumber() || IsCached()) return;
    SetNumberUncached(number);
    if (!IsDeleted()) Store32(1, number);
}

void TRecord::SetRecordSize(uint16_t size) {
    const uint16_t wanted = std::max<uint16_t>(size, kRecordHeaderSize);
    if (wanted > dataCapacity_) {
        // Bytes outgrowing their place in a slab move to a buffer of the object's own.
        const bool inOwn = data_ != nullptr && data_ == own_.Data();
        GrowBuffer(own_, wanted, kRecordBufferStep);
        if (!inOwn && data_) std::memcpy(own_.Data(), data_, dataCapacity_);
        data_ = own_.Data();
        dataCapacity_ = uint32_t(own_.Capacity());
    }
    recordSize_ = wanted;
}

void TRecord::SetKeySize(uint16_t size) {
    keySize_ = size;
    GrowBuffer(key_, size, kRecordBufferStep);
}

void TRecord::Assign(const TRecord& other) {
    file_ = other.file_;
    SetModified(other.IsModified());
    SetRecordNumber(other.GetNumber());
    std::memcpy(data_, other.data_, std::min(recordSize_, other.recordSize_));
}

bool TRecord::SameData(const uint8_t* buffer) const noexcept {
    return std::memcmp(data_, buffer, recordSize_) == 0;
}

void TRecord::SetFieldData(const uint8_t* buffer) noexcept {
    std::memcpy(data_ + kRecordHeaderSize, buffer + kRecordHeaderSize,
                recordSize_ - kRecordHeaderSize);
    SetModified();
}

// --- TDataFile: header and descriptors -----------------------------------------------

TDataFile::TDataFile(TTableFileOwner& owner) : owner_(owner) {}

TDataFile::~TDataFile() {
    // Unwritten records are dropped, as on every close.
    cache_.Clear(pool_);
    LeaveSlab();
    TFileHandler::Close();
}

void TDataFile::RaiseTableError(uint16_t code) const {
    RaiseEngineError(code, {.DatabaseName = owner_.DatabaseName(), .TableName = FileName()});
}

void TDataFile::InitHeader(EngineLocale locale, uint16_t userMajorVersion,
                           uint16_t userMinorVersion, bool encrypted, std::string_view password,
                           std::string_view description, uint32_t blobBlockSize,
                           std::span<const FieldDescriptor> fields) {
    if (fields.size() > size_t(kMaxTableFields)) RaiseTableError(OSTRIM_HEADERCORRUPT);
    const auto blobFields = std::count_if(fields.begin(), fields.end(),
                                          [](const auto& f) { return f.DataType() == ftBlob; });
    if (blobFields > kMaxBlobFields) RaiseTableError(OSTRIM_BLOBLIMIT);
    const uint32_t effectiveBlock = blobBlockSize == 0 ? kDefaultBlobBlockSize : blobBlockSize;
    if (effectiveBlock < kMinBlobBlockSize || effectiveBlock > 65535)
        RaiseTableError(OSTRIM_BLOBLIMIT);
    const uint32_t recordSize = ComputeRecordSize(fields);
    if (recordSize > kMaxRecordSize) RaiseTableError(OSTRIM_RECTOOBIG);

    DataHeader header;
    header.SetLocale(locale);
    header.SetUserMajorVersion(userMajorVersion);
    header.SetUserMinorVersion(userMinorVersion);
    header.SetEncrypted(encrypted);
    header.SetPassword(password);
    header.SetDescription(description);
    header.SetFieldCount(uint16_t(fields.size()));
    header.SetBlobBlockSize(blobBlockSize);
    header.SetBlobFieldCount(uint16_t(blobFields));
    header.SetVersion(kTableFileVersion);
    header.SetNextRecordNumber(1);
    header.SetRecordSize(uint16_t(recordSize));
    std::vector<FieldDescriptor> descriptors(fields.begin(), fields.end());
    // The caller lays the fields out; a layout that leaves the record is refused here,
    // before anything reads a field through it.
    CheckDataStructure(header, descriptors, FileName());
    header.SetHeaderModified(true);

    TFileHandler::CreateFile();
    cache_.Clear(pool_);
    header_ = header;
    descriptors_ = std::move(descriptors);
    LayoutChanged();
    descriptorsModified_ = true;
    SizeCaches();
}

bool TDataFile::PasswordMatches(std::string_view password) const {
    const TPasswordSlot slot = header_.PasswordSlot();
    const std::array<uint8_t, 32> memo = PasswordMemoDigest(slot, password);
    if (std::find(matchedPasswords_.begin(), matchedPasswords_.end(), memo) !=
        matchedPasswords_.end()) {
        return true;
    }
    if (!header_.PasswordMatches(password)) return false;
    constexpr size_t kMemoLimit = 8;
    if (matchedPasswords_.size() == kMemoLimit) matchedPasswords_.erase(matchedPasswords_.begin());
    matchedPasswords_.push_back(memo);
    return true;
}

void TDataFile::SetLastUniqueId(int32_t id) noexcept {
    if (id == header_.LastUniqueId()) return;
    header_.SetLastUniqueId(id);
    header_.SetHeaderModified(true);
}

void TDataFile::SetLastBlobId(int32_t id) noexcept {
    if (id == header_.LastBlobId()) return;
    header_.SetLastBlobId(id);
    header_.SetHeaderModified(true);
}

// Ids run from 1 to 2147483647 and then start at 1 again, never 0 or negative.
static int32_t FollowingId(int32_t last) noexcept {
    return last == INT32_MAX ? 1 : last + 1;
}

int32_t TDataFile::NextUniqueId() noexcept {
    const int32_t id = FollowingId(header_.LastUniqueId());
    header_.SetLastUniqueId(id);
    header_.SetHeaderModified(true);
    return id;
}

int32_t TDataFile::NextBlobId() noexcept {
    const int32_t id = FollowingId(header_.LastBlobId());
    header_.SetLastBlobId(id);
    header_.SetHeaderModified(true);
    return id;
}

void TDataFile::SetHeaderInfo(std::string_view password, std::string_view description,
                              int32_t lastUniqueId, uint16_t userMajorVersion,
                              uint16_t userMinorVersion) {
    header_.SetPassword(password);
    SetHeaderInfo(header_.PasswordSlot(), description, lastUniqueId, userMajorVersion,
                  userMinorVersion);
}

void TDataFile::SetHeaderInfo(const TPasswordSlot& password, std::string_view description,
                              int32_t lastUniqueId, uint16_t userMajorVersion,
                              uint16_t userMinorVersion) {
    header_.SetPasswordSlot(password);
    header_.SetDescription(description);
    header_.SetLastUniqueId(lastUniqueId);
    header_.SetUserMajorVersion(userMajorVersion);
    header_.SetUserMinorVersion(userMinorVersion);
    header_.SetHeaderModified(true);
}

const FieldDescriptor& TDataFile::GetFieldDescriptor(int position) const {
    if (position < 1 || size_t(position) > descriptors_.size()) RaiseTableError(OSTRIM_OUTOFRANGE);
    return descriptors_[size_t(position - 1)];
}

bool TDataFile::FindFieldDescriptor(uint16_t fieldNumber, FieldDescriptor& out) const {
    uint16_t position = 0;
    const FieldDescriptor* found = FindFieldDescriptor(fieldNumber, position);
    if (!found) return false;
    out = *found;
    out.SetPosition(position);
    return true;
}

const FieldDescriptor* TDataFile::FindFieldDescriptor(uint16_t fieldNumber,
                                                      uint16_t& position) const {
    for (size_t i = 0; i < descriptors_.size(); ++i) {
        if (descriptors_[i].FieldNumber() != fieldNumber) continue;
        position = uint16_t(i + 1);
        return &descriptors_[i];
    }
    return nullptr;
}

bool TDataFile::FindFieldDescriptorByName(std::string_view name, FieldDescriptor& out) const {
    const int position = FindFieldPosition(name);
    if (position == 0) return false;
    out = descriptors_[size_t(position - 1)];
    out.SetPosition(uint16_t(position));
    return true;
}

int TDataFile::FindFieldPosition(std::string_view name) const noexcept {
    for (size_t i = 0; i < descriptors_.size(); ++i) {
        if (SameNameIgnoringCase(descriptors_[i].Name(), name)) return int(i + 1);
    }
    return 0;
}

void TDataFile::UpdateFieldDescriptor(int position, const FieldDescriptor& definition) {
    if (position < 1 || size_t(position) > descriptors_.size()) RaiseTableError(OSTRIM_OUTOFRANGE);
    LayoutChanged();
    FieldDescriptor& d = descriptors_[size_t(position - 1)];
    d.SetFieldNumber(definition.FieldNumber());
    d.SetName(definition.Name());
    d.SetSubType(definition.SubType());
    d.SetDescription(definition.Description());
    d.SetRequired(definition.Required());
    d.SetMinValue(definition.MinValue());
    d.SetMaxValue(definition.MaxValue());
    d.SetDefaultValue(definition.DefaultValue());
    descriptorsModified_ = true;
}

void TDataFile::CheckVersion() const {
    if (header_.Version() != kTableFileVersion) RaiseTableError(OSTRIM_OLDVERSION);
}

// --- Locks ---------------------------------------------------------------------------

bool TDataFile::LockRecord(int32_t recordNumber) {
    return LockBytes(true, kRecordLockBase - recordNumber, 1);
}

bool TDataFile::UnlockRecord(int32_t recordNumber) {
    return LockBytes(false, kRecordLockBase - recordNumber, 1);
}

bool TDataFile::LockNewRecord(int32_t recordNumber) {
    return LockBytesInProcess(kRecordLockBase - recordNumber, 1);
}

bool TDataFile::UnlockRecordRun(int32_t first, int32_t count) {
    if (count <= 0) return false;
    // Record n's byte lies below record n - 1's: the run's last record has the first byte.
    return UnlockByteRun(kRecordLockBase - (int64_t(first) + count - 1), count);
}

bool TDataFile::LockRecordRun(int32_t first, int32_t count) {
    if (count <= 0) return false;
    return LockByteRun(kRecordLockBase - (int64_t(first) + count - 1), count);
}

namespace {

// Record n's byte lies below record n - 1's: the runs' bytes in ascending order.
std::vector<TByteRun> RecordRunBytes(std::span<const TRecordRun> runs) {
    std::vector<TByteRun> bytes;
    bytes.reserve(runs.size());
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        bytes.push_back({kRecordLockBase - (int64_t(it->First) + it->Count - 1), it->Count});
    return bytes;
}

}  // namespace

bool TDataFile::LockRecordRuns(std::span<const TRecordRun> runs) {
    return LockByteRuns(RecordRunBytes(runs));
}

size_t TDataFile::UnlockRecordRuns(std::span<const TRecordRun> runs) {
    return UnlockByteRuns(RecordRunBytes(runs));
}

bool TDataFile::PublishRecordLock(int32_t recordNumber) {
    return PublishLock(kRecordLockBase - recordNumber, 1);
}

bool TDataFile::UnlockAllRecords() {
    return LockBytes(false, kAllRecordsLockOffset, kAllRecordsLockLength);
}

bool TDataFile::LockWrite() {
    return RetryFileLock(owner_.FileSettings().FileLockRetry,
                         [&] { return LockBytes(true, kWriteLockOffset, 1); });
}

bool TDataFile::UnlockWrite() {
    return LockBytes(false, kWriteLockOffset, 1);
}

// --- Open, header input and output ---------------------------------------------------

void TDataFile::ForceFlushIfAsked() {
    if (owner_.FileSettings().ForceBufferFlush) Flush();
}

void TDataFile::Open() {
    if (IsOpen()) return;
    descriptors_.clear();
    TFileHandler::Open();
    try {
        ReadHeader();
        CheckVersion();
        if (header_.FieldCount() > kMaxTableFields) RaiseTableError(OSTRIM_HEADERCORRUPT);
        descriptors_.resize(header_.FieldCount());
        ReadFieldDescriptors();
        CheckDataStructure(header_, descriptors_, FileName(), !openForRepair_);
        SizeCaches();
    } catch (...) {
        descriptors_.clear();
        TFileHandler::Close();
        throw;
    }
}

void TDataFile::SizeCaches() {
    const uint32_t recordSize = header_.RecordSize();
    readAheadCount_ = recordSize == 0 ? 1 : std::max<int32_t>(1, kReadAheadBytes / recordSize);
    cache_.SetCapacity(ComputedCacheLimit());
}

void TDataFile::SetOwnRecordCacheBytes(size_t bytes) {
    ownCacheBytes_ = bytes;
    packsRows_ = bytes > 0;
    SizeCaches();
}

size_t TDataFile::ComputedCacheLimit() const noexcept {
    const TTableFileSettings& s = owner_.FileSettings();
    const uint32_t recordSize = header_.RecordSize();
    if (ownCacheBytes_ > 0 && recordSize > 0)
        return std::max<size_t>(1, ownCacheBytes_ / recordSize);
    const size_t byBytes = recordSize == 0 ? s.RecordCacheLimit : s.RecordCacheBytes / recordSize;
    // A record larger than the budget still gets one place.
    return std::max<size_t>(1, std::min<size_t>(byBytes, s.RecordCacheLimit));
}

void TDataFile::Close() {
    ownCacheBytes_ = 0;
    packsRows_ = false;
    descriptors_.clear();
    LayoutChanged();
    ForgetRunRead();
    cache_.Clear(pool_);
    packed_.Free();
    spares_.clear();
    flushList_.clear();
    LeaveSlab();
    nextSlabPlaces_ = kFirstRecordSlabPlaces;
    TFileHandler::Close();
}

void TDataFile::ReadHeader() {
    uint8_t bytes[kDataHeaderSize];
    ReadAt(0, bytes, int32_t(kDataHeaderSize));
    header_ = DataHeader::FromBytes(bytes);
    LayoutChanged();
    ForgetRunRead();
    storedModifiedByte_ = header_.ModifiedByte();
    passCutShort_ = storedModifiedByte_ == kWritePassUnderway;
    passMarked_ = passCutShort_;
    header_.SetHeaderModified(false);
}

bool TDataFile::WriteHeader(bool force) {
    if (!force && !header_.HeaderModified()) return false;
    DataHeader out = header_;
    // The counter only has to differ: it wraps, whatever value another process left.
    out.SetChangeCount(int32_t(uint32_t(header_.ChangeCount()) + 1u));
    out.SetEngineVersion(kEngineVersion);
    out.SetLastUpdated(HeaderTimeStamp());
    const uint8_t usual = out.ModifiedByte();
    if (passMarked_ || passCutShort_) out.SetModifiedByte(kWritePassUnderway);
    GrowBuffer(writeBuffer_, kDataHeaderSize, kFileBufferStep);
    std::memcpy(writeBuffer_.Data(), out.Data(), kDataHeaderSize);
    WriteAt(0, writeBuffer_.Data(), kDataHeaderSize);
    storedModifiedByte_ = usual;
    // Only a header that reached the file counts as written.
    header_ = out;
    owner_.MarkWritten();
    header_.SetHeaderModified(false);
    return true;
}

void TDataFile::MarkWritePass() {
    if (passMarked_) return;
    // The byte alone: the header on the disk goes on describing what the file holds.
    const uint8_t mark = kWritePassUnderway;
    passMarked_ = true;
    WriteAt(dh::HeaderModified, &mark, 1);
    owner_.MarkWritten();
}

bool TDataFile::EndWritePass(bool force) {
    if (!passMarked_) return false;
    if (passCutShort_) return WriteHeader(force);  // the mark stays
    passMarked_ = false;
    try {
        // A header the pass left as the file holds it gets its byte back alone.
        if (force || header_.HeaderModified()) {
            WriteHeader(true);
        } else if (storedModifiedByte_ != kWritePassUnderway) {
            WriteAt(dh::HeaderModified, &storedModifiedByte_, 1);
        } else {
            WriteHeader(true);
        }
    } catch (...) {
        passMarked_ = true;
        throw;
    }
    return true;
}

bool TDataFile::HeaderChanged() {
    GrowBuffer(readBuffer_, kDataHeaderSize, kFileBufferStep);
    ReadAt(0, readBuffer_.Data(), kDataHeaderSize);
    if (LoadLE<int32_t>(readBuffer_.Data()) == header_.ChangeCount()) return false;
    DataHeader stored = DataHeader::FromBytes(readBuffer_.Data());
    // The layout cannot change under an open file (that takes exclusive access), so a
    // header that says otherwise is damaged; the one held stays.
    if (stored.FieldCount() != header_.FieldCount() ||
        stored.RecordSize() != header_.RecordSize() || stored.Encrypted() != header_.Encrypted()) {
        RaiseTableError(OSTRIM_HEADERCORRUPT);
    }
    CheckDataStructure(stored, descriptors_, FileName());
    // Taken over from the file, so nothing in it needs writing back.
    stored.SetHeaderModified(false);
    header_ = stored;
    return true;
}

void TDataFile::MarkHeaderChanged() noexcept {
    header_.SetChangeCount(int32_t(uint32_t(header_.ChangeCount()) + 1u));
    header_.SetHeaderModified(true);
    owner_.MarkWritten();
}

void TDataFile::ReadFieldDescriptors() {
    const size_t count = header_.FieldCount();
    LayoutChanged();
    descriptors_.resize(count);
    if (count > 0) {
        const size_t bytes = count * kFieldDescriptorSize;
        GrowBuffer(readBuffer_, bytes, kFileBufferStep);
        ReadAt(kDataHeaderSize, readBuffer_.Data(), int32_t(bytes));
        if (header_.Encrypted())
            UnscrambleBlock(readBuffer_.Data(), uint32_t(bytes), FileContentSeeds);
        for (size_t i = 0; i < count; ++i) {
            descriptors_[i] =
                FieldDescriptor::FromBytes(readBuffer_.Data() + i * kFieldDescriptorSize);
        }
    }
    descriptorsModified_ = false;
}

bool TDataFile::WriteFieldDescriptors() {
    if (!descriptorsModified_) return false;
    const size_t bytes = descriptors_.size() * kFieldDescriptorSize;
    // A table without fields has no descriptor block; a zero-length write would cut
    // the file right there.
    if (bytes > 0) {
        GrowBuffer(writeBuffer_, bytes, kFileBufferStep);
        for (size_t i = 0; i < descriptors_.size(); ++i) {
            std::memcpy(writeBuffer_.Data() + i * kFieldDescriptorSize, descriptors_[i].Data(),
                        kFieldDescriptorSize);
        }
        if (header_.Encrypted())
            ScrambleBlock(writeBuffer_.Data(), uint32_t(bytes), FileContentSeeds);
        WriteAt(kDataHeaderSize, writeBuffer_.Data(), int32_t(bytes));
        ForceFlushIfAsked();
    }
    descriptorsModified_ = false;
    return true;
}

void TDataFile::Empty() {
    ForgetRunRead();
    cache_.Clear(pool_);
    packed_.Clear();
    WriteAt(DataStart(), nullptr, 0);
    ForceFlushIfAsked();
    header_.SetChangeCount(0);
    header_.SetFreeRecordHead(0);
    header_.SetNextRecordNumber(1);
    header_.SetLastUniqueId(0);
    header_.SetHeaderModified(true);
}

void TDataFile::SetRecordCount(int32_t count) noexcept {
    ForgetRunRead();
    packed_.CutAt(count + 1);
    header_.SetNextRecordNumber(count + 1);
    // Rewritten records no longer form a chain of free ones, and the ids they were given
    // must stay below the next one handed out.
    header_.SetFreeRecordHead(0);
    if (header_.LastUniqueId() < count) header_.SetLastUniqueId(count);
    header_.SetHeaderModified(true);
}

void TDataFile::SetRepairedStructure(const DataHeader& header,
                                     std::span<const FieldDescriptor> fields) {
    if (fields.size() != header.FieldCount()) RaiseTableError(OSTRIM_HEADERCORRUPT);
    // Records cached under the old layout mean nothing under the new one.
    ForgetRunRead();
    cache_.Clear(pool_);
    packed_.Free();
    descriptors_.assign(fields.begin(), fields.end());
    header_ = header;
    LayoutChanged();
    header_.SetHeaderModified(true);
    descriptorsModified_ = true;
    SizeCaches();
}

void TDataFile::SetRemoteStructure(std::span<const uint8_t> header,
                                   std::span<const FieldDescriptor> fields) {
    if (header.size() != kDataHeaderSize) RaiseTableError(OSTRIM_HEADERCORRUPT);
    DataHeader h = DataHeader::FromBytes(header.data());
    std::vector<FieldDescriptor> descriptors(fields.begin(), fields.end());
    CheckDataStructure(h, descriptors, FileName());
    header_ = h;
    descriptors_ = std::move(descriptors);
    LayoutChanged();
}

void TDataFile::SetRemoteCounters(int32_t physicalRecordCount, int32_t lastUniqueId,
                                  double lastUpdateTime) noexcept {
    header_.SetNextRecordNumber(physicalRecordCount + 1);
    header_.SetLastUniqueId(lastUniqueId);
    header_.SetLastUpdated(lastUpdateTime - 693594.0);
}

// --- Records -------------------------------------------------------------------------

std::unique_ptr<TRecord> TDataFile::MakeSlabRecord() {
    const uint32_t capacity =
        uint32_t(RoundUp(std::max<uint32_t>(header_.RecordSize(), kRecordHeaderSize), kSlabAlign));
    if (!slab_ || slab_->Used == slab_->Places || slab_->DataCapacity < capacity) {
        LeaveSlab();
        const uint32_t cellBytes = uint32_t(kSlabObjectBytes + capacity);
        const uint32_t most = uint32_t((kSlabBytes - kSlabHeaderBytes) / cellBytes);
        // Once the places reach the most a slab holds, every slab is of one size: the size
        // the shelf keeps.
        const uint32_t places = std::max<uint32_t>(1, std::min(nextSlabPlaces_, most));
        const size_t bytes =
            places == most ? kSlabBytes : kSlabHeaderBytes + size_t(places) * cellBytes;
        void* memory = nullptr;
        try {
            memory = TakeSlabMemory(bytes);
        } catch (const std::bad_alloc&) {
            RaiseTableError(OSTRIM_OSENOMEM);
        }
        slab_ = new (memory) TRecordSlab{.Live = 1,
                                         .Bytes = uint32_t(bytes),
                                         .Used = 0,
                                         .Places = places,
                                         .CellBytes = cellBytes,
                                         .DataCapacity = capacity};
        nextSlabPlaces_ = std::min<uint32_t>(2 * nextSlabPlaces_, kSlabBytes / kSlabObjectBytes);
    }
    uint8_t* const cell = reinterpret_cast<uint8_t*>(slab_) + kSlabHeaderBytes +
                          size_t(slab_->Used) * slab_->CellBytes;
    ++slab_->Used;
    ++slab_->Live;
    // Zeroed bytes, as a buffer of the object's own starts.
    std::memset(cell + kSlabObjectBytes, 0, slab_->DataCapacity);
    return std::unique_ptr<TRecord>(
        new (cell) TRecord(this, slab_, cell + kSlabObjectBytes, slab_->DataCapacity));
}

void TDataFile::LeaveSlab() noexcept {
    if (!slab_) return;
    ReleaseSlab(slab_);
    slab_ = nullptr;
}

std::unique_ptr<TRecord> TDataFile::MakeRecordObject() {
    // A table that keeps the rows it is filled with takes its objects a slab at a time.
    if (spares_.empty())
        return ownCacheBytes_ > 0 ? MakeSlabRecord() : std::make_unique<TRecord>(this);
    std::unique_ptr<TRecord> record = std::move(spares_.back());
    spares_.pop_back();
    TRecordCache::Forget(record.get());
    return record;
}

std::unique_ptr<TRecord> TDataFile::NewRecordObject() {
    std::unique_ptr<TRecord> record = pool_.Get([this] { return MakeRecordObject(); });
    record->SetRecordSize(header_.RecordSize());
    record->ClearUseCount();
    record->Clear(false);
    return record;
}

void TDataFile::FreeRecordObject(std::unique_ptr<TRecord>& record) {
    pool_.Put(record);
}

bool TDataFile::FlushForRoom() {
    // Inside a transaction nothing is written before the commit: the cache grows instead.
    return !owner_.IsTransactionLocked() && FlushRecords();
}

TRecord* TDataFile::AcquireRecord(int32_t recordNumber) {
    TRecord* record = cache_.Acquire(
        recordNumber, pool_, [this] { return MakeRecordObject(); },
        [this] { return FlushForRoom(); });
    record->SetRecordSize(header_.RecordSize());
    record->ClearUseCount();
    return record;
}

void TDataFile::CheckRoomFor(int32_t recordNumber) const {
    if (recordNumber > kMaxRecordCount ||
        DataStart() + int64_t(recordNumber) * header_.RecordSize() > kMaxTableFileSize)
        RaiseTableError(OSTRIM_TABLEFULL);
}

bool TDataFile::AllowShortReads() const noexcept {
    return (Exclusive() || owner_.IsTransactionLocked()) && owner_.IsWritten();
}

bool TDataFile::GetRecord(TTableFileCursor* cursor, int32_t n, bool readAhead,
                          TReadDirection direction, bool useEstimate, TRecord*& record) {
    record = nullptr;
    if (n <= 0) RaiseTableError(OSTRIM_FILECORRUPT);
    const int32_t next = header_.NextRecordNumber();
    if (n == next) {
        CheckRoomFor(n);
        TRecord* appended = AcquireRecord(n);
        appended->Clear(false);
        appended->AddRef();
        header_.SetNextRecordNumber(n + 1);
        header_.SetHeaderModified(true);
        record = appended;
        NoteHandedOut(n);
        return true;
    }
    if (n > next) RaiseTableError(OSTRIM_FILECORRUPT);
    // A record handed out may be changed: its row must not stay the record's only copy.
    if (packed_.Unwritten() && packed_.Holds(n)) SettlePackedRows();
    // A scan over records the cache holds, in the order it last used them, finds each one
    // at the old end of the recency list: taken from there without a lookup.
    TRecord* cached = cache_.Oldest();
    if (cached && cached->GetRecordNumber() == n)
        cache_.Touch(cached);
    else
        cached = cache_.Find(n);
    if (!cached) {
        if (cursor && !owner_.FileSettings().StrictChangeDetection && cursor->BeginTableRead()) {
            return false;
        }
        // A run never holds more records than the cache can keep at once.
        const int32_t most =
            std::min<int32_t>(readAheadCount_, int32_t(std::max<size_t>(1, cache_.Capacity())));
        if (readAhead && useEstimate && cursor && ReadListedRecords(*cursor, n, direction, most)) {
            cached = cache_.Find(n);
            if (!cached) RaiseTableError(OSTRIM_FILECORRUPT);
            cached->AddRef();
            record = cached;
            NoteHandedOut(n);
            return true;
        }
        int32_t count = 1;
        if (readAhead) {
            if (useEstimate && cursor) {
                // A walk in file order comes back for every record after this one: the
                // fewer the runs, the fewer the locks and header checks it costs.
                const int32_t walkLimit = std::min<int32_t>(
                    int32_t(kWalkReadAheadBytes / std::max<uint32_t>(1, header_.RecordSize())),
                    int32_t(std::max<size_t>(1, cache_.Capacity())));
                count = cursor->CountWalkRecords(direction, walkLimit);
                if (count <= readAheadCount_)
                    count = std::min(cursor->EstimateReadCount(direction), readAheadCount_);
            } else {
                count = std::min(readAheadCount_, header_.NextRecordNumber() - n);
            }
        }
        // A run never reaches before record 1 or past the last record, and never holds
        // more records than the cache can keep at once.
        int32_t room = direction == TReadDirection::Forward ? header_.NextRecordNumber() - n : n;
        // Nor into rows waiting for the commit, which a read would put into objects: a walk
        // reaching them changes them where they are.
        if (packed_.Unwritten() && !packed_.Empty()) {
            if (direction == TReadDirection::Forward && n < packed_.First())
                room = std::min(room, packed_.First() - n);
            else if (direction != TReadDirection::Forward && n >= packed_.End())
                room = std::min(room, n - packed_.End() + 1);
        }
        count = std::clamp(count, 1, std::max(1, room));
        count = std::min<int32_t>(count, int32_t(std::max<size_t>(1, cache_.Capacity())));
        // Nor more than the cache keeps clean beside what it holds modified (a walk changing
        // every record inside a transaction): the run's records past that room would only
        // recycle one another before the walk reaches them. The modified objects at the old
        // end are parked first, as the run's first recycle would park them, to be counted.
        const size_t parked = GrowPastParked();
        count = std::min<int32_t>(
            count, std::max<int32_t>(readAheadCount_, int32_t(cache_.Capacity() - parked)));
        // A walk of packed rows brings them into the cache one run after another: its
        // lookup table is sized once for as many as the cache keeps, not doubled again and
        // again on the way.
        if (packed_.Holds(n)) cache_.Reserve(std::min<size_t>(packed_.Count(), cache_.Capacity()));
        ReadRecords(n, count, direction);
        cached = cache_.Find(n);
        if (!cached) RaiseTableError(OSTRIM_FILECORRUPT);
    }
    cached->AddRef();
    record = cached;
    NoteHandedOut(n);
    return true;
}

size_t TDataFile::GrowPastParked() {
    (void)cache_.FindEvictable(true, false);
    size_t parked = std::min(cache_.ParkedCount(), cache_.Capacity());
    // Under the transaction lock nothing parked can be written to make room: once a full
    // cache is nearly all parked, recycling would look at every parked record in vain before
    // the cache grew by an eighth. It grows by half what it holds here instead, with no
    // look: the records a walk or a run of appends brings next become parked too.
    if (owner_.IsTransactionLocked() && cache_.Count() >= cache_.Capacity() &&
        parked * 8 >= cache_.Capacity() * 7) {
        cache_.SetCapacity(cache_.Capacity() +
                           std::max(RecordCacheTraits::kGrowStep, cache_.Count() / 2));
        parked = std::min(cache_.ParkedCount(), cache_.Capacity());
    }
    return parked;
}

void TDataFile::NoteHandedOut(int32_t n) {
    if (handedOutOverflow_) return;
    // A list longer than the cache costs a flush more than walking the cache does.
    if (handedOut_.size() >= std::max<size_t>(kMinHandedOutList, cache_.Capacity())) {
        handedOutOverflow_ = true;
        handedOut_.clear();
        return;
    }
    handedOut_.push_back(n);
}

void TDataFile::ReadSpan(int32_t first, int32_t count, bool allowShort, int32_t& whole) {
    const int64_t bytes = int64_t(count) * header_.RecordSize();
    GrowBuffer(readBuffer_, size_t(bytes), kFileBufferStep);
    whole = ReadSpanInto(first, count, allowShort, readBuffer_.Data(), true);
}

int32_t TDataFile::ReadSpanInto(int32_t first, int32_t count, bool allowShort, uint8_t* into,
                                bool window) {
    // The file holds unwritten rows only once they are written.
    if (packed_.Unwritten() && !packed_.Empty() && first < packed_.End() &&
        first + count > packed_.First())
        SettlePackedRows();
    const uint32_t recordSize = header_.RecordSize();
    const int64_t offset = RecordOffset(first);
    const int64_t bytes = int64_t(count) * recordSize;
    if (window) {
        readWindowOffset_ = offset;
        readWindowLength_ = bytes;
    }
    const int32_t got = ReadAt(offset, into, int32_t(bytes), allowShort);
    // Short is allowed in those cases, failed never.
    if (got < 0) RaiseTableError(OSTRIM_READERR);
    return int32_t(got / recordSize);
}

void TDataFile::MergeRecord(int32_t number, uint8_t* slice, bool plain) {
    TRecord* record = cache_.FindCached(number);
    if (record && (record->IsModified() || record->InUse())) return;
    if (!record) record = AcquireRecord(number);
    if (!plain) return record->LoadFromBuffer(slice);
    std::memcpy(record->GetData(), slice, record->GetRecordSize());
    record->SetModified(false);
}

namespace {

// While records are merged into the cache, a flush to make room leaves the records of the
// bytes just read alone.
struct TReadWindow {
    int64_t& Offset;
    int64_t& Length;
    ~TReadWindow() { Offset = Length = 0; }
};

}  // namespace

void TDataFile::ReadRecords(int32_t n, int32_t count, TReadDirection direction) {
    const uint32_t recordSize = header_.RecordSize();
    const int32_t first = direction == TReadDirection::Forward ? n : n - count + 1;
    const TReadWindow window{readWindowOffset_, readWindowLength_};
    int32_t whole = 0;
    // Rows that mirror the file are the bytes a read would bring.
    const bool mirrored = !packed_.Unwritten() && packed_.Holds(first) &&
                          packed_.Holds(first + count - 1) && packed_.RowSize() == recordSize;
    if (mirrored)
        whole = count;
    else
        ReadSpan(first, count, AllowShortReads(), whole);
    // The asked record is merged last, so that it is the most recent and no other record
    // of the run can recycle it.
    const auto merge = [&](int32_t i) {
        if (mirrored) return MergeRecord(first + i, packed_.Row(first + i), true);
        MergeRecord(first + i, readBuffer_.Data() + size_t(i) * recordSize);
    };
    const int32_t asked = n - first;
    if (direction == TReadDirection::Forward) {
        for (int32_t i = whole - 1; i >= 0; --i) {
            if (i != asked) merge(i);
        }
    } else {
        for (int32_t i = 0; i < whole; ++i) {
            if (i != asked) merge(i);
        }
    }
    if (asked < whole) merge(asked);
}

bool TDataFile::CopyRecordRun(TTableFileCursor* cursor, int32_t first, int32_t count,
                              std::span<const int32_t> picks, uint8_t* out, size_t stride) {
    const uint32_t recordSize = header_.RecordSize();
    if (first <= 0 || count <= 0 || int64_t(first) + count > header_.NextRecordNumber())
        RaiseTableError(OSTRIM_FILECORRUPT);
    const size_t copied = std::min<size_t>(stride, recordSize);
    if (packed_.Holds(first) && packed_.Holds(first + count - 1) &&
        packed_.RowSize() == recordSize) {
        // Packed rows stand for the file's bytes, a cached record for its own.
        const bool cached = !cache_.Empty();
        for (size_t i = 0; i < picks.size(); ++i) {
            const int32_t at = picks[i];
            if (at < 0 || at >= count) RaiseTableError(OSTRIM_FILECORRUPT);
            uint8_t* to = out + i * stride;
            const TRecord* record = cached ? cache_.FindCached(first + at) : nullptr;
            std::memcpy(to, record ? record->GetData() : packed_.Row(first + at), copied);
            if (stride > copied) std::memset(to + copied, 0, stride - copied);
        }
        return true;
    }
    const bool cached = !cache_.Empty();
    bool missing = !cached && !picks.empty();
    for (size_t i = 0; i < picks.size() && !missing; ++i)
        missing = !cache_.FindCached(first + picks[i]);
    int32_t whole = 0;
    if (missing) {
        if (cursor && !owner_.FileSettings().StrictChangeDetection && cursor->BeginTableRead())
            return false;
        // Every record of the span, each in its place one after another: the file's bytes
        // go straight there, not through the read buffer. Nothing is merged from them.
        const auto inPlace = [&] {
            if (stride != recordSize || picks.size() != size_t(count)) return false;
            int32_t moved = 0;
            for (size_t i = 0; i < picks.size(); ++i) moved |= picks[i] ^ int32_t(i);
            return moved == 0;
        };
        if (inPlace()) {
            whole = ReadSpanInto(first, count, AllowShortReads(), out, false);
            // A cache of a few records puts them over the span's bytes, where a look for
            // each record of the span would cost more.
            constexpr size_t kFewPerRecord = 16;
            if (whole == count && cache_.Count() * kFewPerRecord <= size_t(count)) {
                PlainFileRecords(out, first, count);
                cache_.ForEach([&](const TRecord& record) {
                    const int32_t n = record.GetRecordNumber();
                    if (n >= first && n - first < count && cache_.FindCached(n) == &record)
                        std::memcpy(out + size_t(n - first) * recordSize, record.GetData(),
                                    recordSize);
                });
                return true;
            }
            for (int32_t at = 0; at < count; ++at) {
                uint8_t* to = out + size_t(at) * recordSize;
                if (const TRecord* record = cached ? cache_.FindCached(first + at) : nullptr)
                    std::memcpy(to, record->GetData(), recordSize);
                else if (at < whole)
                    PlainFileRecord(to, first + at);
                else
                    RaiseTableError(OSTRIM_FILECORRUPT);
            }
            return true;
        }
        const TReadWindow window{readWindowOffset_, readWindowLength_};
        ReadSpan(first, count, AllowShortReads(), whole);
    }
    for (size_t i = 0; i < picks.size(); ++i) {
        const int32_t at = picks[i];
        if (at < 0 || at >= count) RaiseTableError(OSTRIM_FILECORRUPT);
        uint8_t* to = out + i * stride;
        if (const TRecord* record = cached ? cache_.FindCached(first + at) : nullptr) {
            std::memcpy(to, record->GetData(), copied);
        } else {
            // Beyond what the file holds: the record GetRecord would not find either.
            if (at >= whole) RaiseTableError(OSTRIM_FILECORRUPT);
            uint8_t* slice = readBuffer_.Data() + size_t(at) * recordSize;
            PlainFileRecord(slice, first + at);
            std::memcpy(to, slice, copied);
        }
        if (stride > copied) std::memset(to + copied, 0, stride - copied);
    }
    return true;
}

void TDataFile::PlainFileRecords(uint8_t* slices, int32_t first, int32_t count) {
    // As PlainFileRecord does to each, the question of encryption asked once.
    const uint32_t size = header_.RecordSize();
    if (IsEncrypted()) {
        for (int32_t at = 0; at < count; ++at)
            UnscrambleBlock(slices + size_t(at) * size, size, FileContentSeeds);
    }
    for (int32_t at = 0; at < count; ++at) {
        uint8_t* const slice = slices + size_t(at) * size;
        if (slice[0] == 0) StoreLE<int32_t>(slice + 1, first + at);
    }
}

void TDataFile::PlainFileRecord(uint8_t* slice, int32_t number) {
    // As a record loaded into the cache has it: in plain bytes, and a live record carrying
    // its own number.
    if (IsEncrypted()) UnscrambleBlock(slice, header_.RecordSize(), FileContentSeeds);
    if (slice[0] == 0) StoreLE<int32_t>(slice + 1, number);
}

bool TDataFile::CopyRecordList(TTableFileCursor* cursor, std::span<const int32_t> numbers,
                               uint8_t* out, size_t stride) {
    const uint32_t recordSize = header_.RecordSize();
    const int32_t next = header_.NextRecordNumber();
    for (const int32_t n : numbers)
        if (n <= 0 || n >= next) RaiseTableError(OSTRIM_FILECORRUPT);
    const auto oneByOne = [&] {
        constexpr int32_t kOnly = 0;
        for (size_t i = 0; i < numbers.size(); ++i)
            if (!CopyRecordRun(cursor, numbers[i], 1, std::span<const int32_t>(&kOnly, 1),
                               out + i * stride, stride))
                return false;
        return true;
    };
    // Packed rows stand for the file's bytes: their runs know them.
    if (!packed_.Empty()) return oneByOne();
    listFromFile_.clear();
    listOffsets_.clear();
    for (const int32_t n : numbers) {
        const bool fromFile = !cache_.FindCached(n);
        listFromFile_.push_back(fromFile);
        if (fromFile) listOffsets_.push_back(RecordOffset(n));
    }
    if (!listOffsets_.empty()) {
        if (cursor && !owner_.FileSettings().StrictChangeDetection && cursor->BeginTableRead())
            return false;
        GrowBuffer(readBuffer_, listOffsets_.size() * recordSize, kFileBufferStep);
        // A short or failed read is told as a read of its own tells it.
        if (!ReadListAt(listOffsets_, int32_t(recordSize), readBuffer_.Data(), recordSize))
            return oneByOne();
    }
    const size_t copied = std::min<size_t>(stride, recordSize);
    size_t read = 0;
    for (size_t i = 0; i < numbers.size(); ++i) {
        uint8_t* to = out + i * stride;
        if (listFromFile_[i]) {
            uint8_t* slice = readBuffer_.Data() + read++ * recordSize;
            PlainFileRecord(slice, numbers[i]);
            std::memcpy(to, slice, copied);
        } else if (const TRecord* cached = cache_.FindCached(numbers[i])) {
            std::memcpy(to, cached->GetData(), copied);
        } else {
            // Gone from the cache since it was looked at: the records one by one then.
            return oneByOne();
        }
        if (stride > copied) std::memset(to + copied, 0, stride - copied);
    }
    return true;
}

bool TDataFile::ReadListedRecords(TTableFileCursor& cursor, int32_t n, TReadDirection direction,
                                  int32_t limit) {
    if (limit < 2) return false;
    listed_.resize(size_t(limit));
    const size_t named = std::min(cursor.ListReadAheadRecords(direction, listed_), listed_.size());
    if (named < 2 || listed_[0] != n) return false;
    // Only records the file holds and the cache lacks; an entry naming a record beyond the
    // file is the index's damage, met when the cursor stands on it.
    const int32_t last = header_.NextRecordNumber() - 1;
    size_t kept = 0;
    for (size_t i = 0; i < named; ++i) {
        const int32_t r = listed_[i];
        if (r == n || (r >= 1 && r <= last && !cache_.FindCached(r))) listed_[kept++] = r;
    }
    if (kept < 2) return false;
    std::sort(listed_.begin(), listed_.begin() + ptrdiff_t(kept));
    kept =
        size_t(std::unique(listed_.begin(), listed_.begin() + ptrdiff_t(kept)) - listed_.begin());

    // Records close together come in with one read of the bytes from the first to the
    // last: cheaper than a read each.
    const uint32_t recordSize = header_.RecordSize();
    const int64_t spanRecords = std::max<int64_t>(1, int64_t(kReadAheadBytes) / recordSize);
    const auto groupEnd = [&](size_t from) {
        size_t to = from + 1;
        while (to < kept && listed_[to] - listed_[from] < spanRecords) ++to;
        return to;
    };
    // The asked record's group goes last and the asked record last of all, so that it is
    // the most recent and nothing merged after it can recycle it.
    size_t askedFrom = 0, askedTo = 0;
    const auto readGroup = [&](size_t from, size_t to, bool asked) {
        const int32_t first = listed_[from];
        const TReadWindow window{readWindowOffset_, readWindowLength_};
        int32_t whole = 0;
        // Only the asked record must be there; the others are read again when reached.
        ReadSpan(first, listed_[to - 1] - first + 1, asked ? AllowShortReads() : true, whole);
        for (size_t i = from; i < to; ++i) {
            const int32_t at = listed_[i] - first;
            if (listed_[i] != n && at < whole)
                MergeRecord(listed_[i], readBuffer_.Data() + size_t(at) * recordSize);
        }
        if (asked && n - first < whole)
            MergeRecord(n, readBuffer_.Data() + size_t(n - first) * recordSize);
    };
    for (size_t from = 0; from < kept;) {
        const size_t to = groupEnd(from);
        if (n >= listed_[from] && n <= listed_[to - 1]) {
            askedFrom = from;
            askedTo = to;
        } else {
            readGroup(from, to, false);
        }
        from = to;
    }
    readGroup(askedFrom, askedTo, true);
    return true;
}

bool TDataFile::FlushRecords() {
    ForgetRunRead();
    const bool packedWritten = packed_.Unwritten() && !packed_.Empty();
    WritePackedRows();
    // A table that keeps no rows of its own keeps none once those of a transaction are in
    // the file.
    if (!packsRows_ && (packed_.Empty() || !packed_.Unwritten())) packed_.Free();
    flushList_.clear();
    const int64_t windowStart = readWindowOffset_;
    const int64_t windowEnd = readWindowOffset_ + readWindowLength_;
    const uint32_t recordSize = header_.RecordSize();
    const auto outsideWindow = [&](const TRecord& r) {
        if (readWindowLength_ == 0) return true;
        const int64_t at = RecordOffset(r.GetRecordNumber());
        return at + recordSize <= windowStart || at >= windowEnd;
    };
    // Only a record handed out since the last flush can have been changed: those are
    // looked at, not every record the cache holds (a post on a shared table flushes after
    // each record it writes). A record still held, or lying in the bytes being read, stays
    // on the list for the next flush, whether changed yet or not.
    size_t kept = 0;
    const auto sort = [](std::vector<TRecord*>& list) {
        std::sort(list.begin(), list.end(), [](const TRecord* a, const TRecord* b) {
            return a->GetRecordNumber() < b->GetRecordNumber();
        });
    };
    if (handedOutOverflow_) {
        handedOut_.clear();
        int32_t low = INT32_MAX;
        int32_t high = 0;
        // In the order of the cache's table: the objects are looked at independently of
        // one another, not one after the other along the recency list.
        cache_.ForEachCached([&](int32_t n, TRecord* r) {
            if (r->InUse() || !outsideWindow(*r)) {
                handedOut_.push_back(n);
            } else if (r->IsModified()) {
                flushList_.push_back(r);
                low = std::min(low, n);
                high = std::max(high, n);
            }
        });
        handedOutOverflow_ = false;
        kept = handedOut_.size();
        // Records modified in bulk (a transaction's walk) fill most of their span of
        // numbers: each goes straight to its place, without a sort that reads every
        // record's number again and again.
        const size_t span = flushList_.empty() ? 0 : size_t(int64_t(high) - low + 1);
        if (flushList_.size() >= kMinHandedOutList && span <= flushList_.size() * 4) {
            std::vector<TRecord*> places(span, nullptr);
            for (TRecord* r : flushList_) places[size_t(r->GetRecordNumber() - low)] = r;
            flushList_.clear();
            for (TRecord* r : places)
                if (r) flushList_.push_back(r);
        } else {
            sort(flushList_);
        }
    } else {
        std::sort(handedOut_.begin(), handedOut_.end());
        handedOut_.erase(std::unique(handedOut_.begin(), handedOut_.end()), handedOut_.end());
        for (const int32_t n : handedOut_) {
            TRecord* r = cache_.FindCached(n);
            if (!r) continue;
            if (r->InUse() || !outsideWindow(*r))
                handedOut_[kept++] = n;
            else if (r->IsModified())
                flushList_.push_back(r);
        }
        handedOut_.resize(kept);
    }
    if (flushList_.empty()) return packedWritten;
    // The rows that mirror the file follow what it gets.
    if (!packed_.Empty() && packed_.RowSize() == recordSize) {
        for (const TRecord* r : flushList_)
            if (packed_.Holds(r->GetRecordNumber()))
                std::memcpy(packed_.Row(r->GetRecordNumber()), r->GetData(), recordSize);
    }
    // Until they are written they are still to be written.
    for (const TRecord* r : flushList_) handedOut_.push_back(r->GetRecordNumber());
    owner_.BeforeEntriesWrite();
    // A bounded number of records a write: the buffer they are gathered in stays small and
    // in the processor's cache for the write, where one the size of a large commit would be
    // fresh memory every time.
    const size_t piece = std::max<size_t>(1, kFlushPieceBytes / recordSize);
    const std::span<TRecord* const> all(flushList_);
    for (size_t at = 0; at < all.size(); at += piece) {
        TRecordCache::WriteRuns(
            all.subspan(at, std::min(piece, all.size() - at)), recordSize,
            [&](size_t bytes) {
                GrowBuffer(writeBuffer_, bytes, kFileBufferStep);
                return writeBuffer_.Data();
            },
            [&](int32_t first, const uint8_t* data, size_t bytes) {
                WriteAt(RecordOffset(first), data, int32_t(bytes));
                owner_.MarkWritten();
            });
    }
    handedOut_.resize(kept);
    flushList_.clear();
    return true;
}

void TDataFile::ClearRecordCache() {
    ForgetRunRead();
    // Unwritten rows go as modified records do; the others may no longer be the file's.
    // A table that keeps no rows of its own gives their memory back.
    if (packsRows_)
        packed_.Clear();
    else
        packed_.Free();
    // An empty cache keeps the size of its table for the records read next.
    if (cache_.Empty()) return;
    // Only a large cache is worth keeping for reuse; a small one goes back to the pool.
    if (cache_.Count() <= kRecordPoolSize) {
        cache_.Clear(pool_);
        return;
    }
    if (cache_.Count() == size_t(GetRecordCount())) {
        SetAsideCachedRecords({});
        return;
    }
    spares_.reserve(spares_.size() + cache_.Count());
    cache_.Drain([this](int32_t, std::unique_ptr<TRecord>&& record) {
        spares_.push_back(std::move(record));
    });
}

bool TDataFile::SetAsideCachedRecords(std::span<TRecord*> records) {
    ForgetRunRead();
    const size_t count = cache_.Count();
    if (count != size_t(GetRecordCount()) || (!records.empty() && records.size() != count)) {
        ClearRecordCache();
        return false;
    }
    // The spares are taken from the back: record 1's object goes last, so that the records
    // read next in their order land in the memory they had.
    const size_t base = spares_.size();
    spares_.resize(base + count);
    std::vector<std::unique_ptr<TRecord>> stray;
    cache_.Drain([&](int32_t number, std::unique_ptr<TRecord>&& record) {
        const size_t n = size_t(uint32_t(number));
        if (n < 1 || n > count || spares_[base + count - n]) {
            stray.push_back(std::move(record));
            return;
        }
        if (!records.empty()) records[n - 1] = record.get();
        spares_[base + count - n] = std::move(record);
    });
    if (stray.empty()) return true;
    std::erase(spares_, nullptr);
    for (std::unique_ptr<TRecord>& record : stray) spares_.push_back(std::move(record));
    return false;
}

bool TDataFile::RecacheSetAsideRecords(std::span<uint8_t* const> data, size_t rows) {
    const size_t count = data.size();
    if (!cache_.Empty() || spares_.size() < count || rows > count) return false;
    // Record n's object sits at base + count - n, as SetAsideCachedRecords left it.
    const size_t base = spares_.size() - count;
    // Record 1 first: it ends up the oldest, where a read in record order finds each next
    // record without a lookup in the table.
    bool sound = true;
    for (size_t i = 0; i < rows; ++i) {
        std::unique_ptr<TRecord>& spare = spares_[base + count - 1 - i];
        if (!spare || spare->GetData() != data[i]) {
            sound = false;
            break;
        }
        std::unique_ptr<TRecord> record = std::move(spare);
        record->SetModified(false);
        record->ClearUseCount();
        cache_.Insert(std::move(record), int32_t(i + 1));
    }
    std::erase(spares_, nullptr);
    if (!sound) ClearRecordCache();
    return sound;
}

void TDataFile::TrimRecordCache() {
    cache_.Trim(ComputedCacheLimit(), pool_, [this] { return FlushForRoom(); });
    const size_t room = cache_.Capacity() - std::min(cache_.Capacity(), cache_.Count());
    if (spares_.size() > room) {
        spares_.resize(room);
        spares_.shrink_to_fit();
    }
}

void TDataFile::ReserveRecordCache(size_t records) {
    records = std::min(records, cache_.Capacity());
    if (ownCacheBytes_ == 0) return cache_.Reserve(records);
    // The rows will be packed.
    if (packed_.Empty()) {
        packed_.Start(header_.NextRecordNumber(), header_.RecordSize());
        packed_.Reserve(records);
    }
}

void TDataFile::ReserveForAppends(size_t records) {
    const uint32_t recordSize = header_.RecordSize();
    if (packsRows_ || !owner_.IsTransactionLocked() || recordSize < kRecordHeaderSize ||
        records > size_t(kMaxRecordCount))
        return;
    // They go into rows of their own (PackedPlace): room for them at once.
    const int32_t next = header_.NextRecordNumber();
    if (packed_.Empty()) {
        packed_.Start(next, recordSize);
        packed_.SetUnwritten(true);
    }
    if (packed_.Unwritten() && packed_.End() == next && packed_.RowSize() == recordSize)
        packed_.Reserve(size_t(packed_.Count()) + records);
}

uint8_t* TDataFile::ChangeRowInPlace(int32_t n) {
    const uint32_t recordSize = header_.RecordSize();
    if (packsRows_ || !owner_.IsTransactionLocked() || recordSize < kRecordHeaderSize || n <= 0 ||
        n >= header_.NextRecordNumber())
        return nullptr;
    if (!packed_.Empty() &&
        (!packed_.Unwritten() || packed_.RowSize() != recordSize || n < packed_.First()))
        return nullptr;
    lastRowAsFile_ = false;
    // An object made for a row since (a settle cut short) is the record's copy.
    if (packed_.Holds(n)) return cache_.FindCached(n) ? nullptr : packed_.Row(n);
    const int32_t runRows = int32_t(std::max<uint32_t>(1, kWalkReadAheadBytes / recordSize));
    const int32_t from = packed_.Empty() ? n : packed_.End();
    // The records the walk passed over (not its own) join as copies; too many of them and
    // the change goes through the objects.
    if (n - from > runRows) return nullptr;
    for (int32_t m = from; m <= n; ++m) {
        TRecord* cached = cache_.FindCached(m);
        if (m == n && cached && cached->InUse()) return nullptr;
        const uint8_t* source = cached ? cached->GetData() : nullptr;
        if (!source) {
            if (m < runFirst_ || m >= runFirst_ + runCount_) {
                ForgetRunRead();
                const int32_t count = std::min(runRows, header_.NextRecordNumber() - m);
                const size_t bytes = size_t(count) * recordSize;
                GrowBuffer(runRead_, bytes, kFileBufferStep);
                const int32_t got = ReadAt(RecordOffset(m), runRead_.Data(), int32_t(bytes), true);
                if (got < 0) RaiseTableError(OSTRIM_READERR);
                runFirst_ = m;
                runCount_ = int32_t(uint32_t(got) / recordSize);
                // Not in the file yet: an object of its own holds it.
                if (runCount_ == 0) return nullptr;
            }
            source = runRead_.Data() + size_t(m - runFirst_) * recordSize;
        }
        if (packed_.Empty()) {
            packed_.Start(m, recordSize);
            packed_.SetUnwritten(true);
        }
        uint8_t* row = packed_.Append();
        std::memcpy(row, source, recordSize);
        lastRowAsFile_ = !cached || !cached->IsModified();
        if (!cached) {
            PlainFileRecord(row, m);
        } else if (!cached->InUse()) {
            // The row is the record's only copy from here on.
            std::unique_ptr<TRecord> object = cache_.Remove(cached);
            pool_.Put(object);
        }
        // A record passed over whose object is in use keeps it as its copy: every reader
        // and the commit's write prefer the object to the row.
    }
    return packed_.Row(n);
}

uint8_t* TDataFile::WaitingRow(int32_t n) noexcept {
    if (!packed_.Unwritten() || !packed_.Holds(n) || cache_.FindCached(n)) return nullptr;
    return packed_.Row(n);
}

bool TDataFile::GiveBackChangeRow(int32_t n) noexcept {
    if (!lastRowAsFile_ || packed_.Empty() || !packed_.Unwritten() || packed_.End() != n + 1)
        return false;
    lastRowAsFile_ = false;
    packed_.CutAt(n);
    return true;
}

bool TDataFile::TakePackedRecords() {
    const int32_t count = GetRecordCount();
    if (packed_.Empty() || packed_.First() != 1 || packed_.Count() != count ||
        packed_.RowSize() != header_.RecordSize())
        return false;
    if (cache_.Empty()) return true;
    // Cached records hold their own bytes: those go into the rows, then the objects.
    FlushRecords();
    bool held = false;
    cache_.ForEach([&](TRecord& r) { held = held || r.InUse(); });
    if (held) return false;
    TPackedRows rows = std::move(packed_);
    ClearRecordCache();
    packed_ = std::move(rows);
    return true;
}

TPackedRows TDataFile::ReplacePackedRows(TPackedRows&& rows) noexcept {
    TPackedRows old = std::move(packed_);
    packed_ = std::move(rows);
    return old;
}

void TDataFile::SettlePackedRows() {
    if (packsRows_) return WritePackedRows();
    // Rows appended under the transaction lock never reach the file before the commit:
    // they go into modified objects, as appends record by record leave them. One already
    // in an object (a settle cut short) keeps its object.
    const uint32_t recordSize = header_.RecordSize();
    if (packed_.RowSize() != recordSize) RaiseTableError(OSTRIM_FILECORRUPT);
    cache_.Reserve(cache_.Count() + size_t(packed_.Count()));
    for (int32_t n = packed_.First(); n < packed_.End(); ++n) {
        if (cache_.FindCached(n)) continue;
        TRecord* record = AcquireRecord(n);
        std::memcpy(record->GetData(), packed_.Row(n), recordSize);
        record->SetModified(true);
        NoteHandedOut(n);
    }
    packed_.Free();
}

void TDataFile::WritePackedRows() {
    if (!packed_.Unwritten() || packed_.Empty()) return;
    const uint32_t recordSize = header_.RecordSize();
    if (packed_.RowSize() != recordSize) RaiseTableError(OSTRIM_FILECORRUPT);
    owner_.BeforeEntriesWrite();
    // In pieces: one write never takes more bytes than it can count.
    constexpr size_t kPieceBytes = 8 << 20;
    const int32_t pieceRows = int32_t(std::max<size_t>(1, kPieceBytes / recordSize));
    for (int32_t first = packed_.First(); first < packed_.End();) {
        const int32_t n = std::min(pieceRows, packed_.End() - first);
        const size_t bytes = size_t(n) * recordSize;
        const uint8_t* from = packed_.Row(first);
        if (IsEncrypted()) {
            GrowBuffer(writeBuffer_, bytes, kFileBufferStep);
            std::memcpy(writeBuffer_.Data(), from, bytes);
            for (int32_t i = 0; i < n; ++i)
                ScrambleBlock(writeBuffer_.Data() + size_t(i) * recordSize, recordSize,
                              FileContentSeeds);
            from = writeBuffer_.Data();
        }
        WriteAt(RecordOffset(first), from, int32_t(bytes));
        owner_.MarkWritten();
        first += n;
    }
    packed_.SetUnwritten(false);
}

void TDataFile::SetReadBufferSize(size_t bytes) {
    ResizeBlockBuffer(bytes, kFileBufferStep, readBuffer_);
}

void TDataFile::SetWriteBufferSize(size_t bytes) {
    ResizeBlockBuffer(bytes, kFileBufferStep, writeBuffer_);
}

// --- Free-record chain ---------------------------------------------------------------

int32_t TDataFile::GetFreeRecordNumber() const noexcept {
    if (header_.FreeRecordHead() == 0 || owner_.HasInternalPrimaryIndex()) {
        return header_.NextRecordNumber();
    }
    return header_.FreeRecordHead();
}

void TDataFile::SetFreeRecordHead(int32_t recordNumber) noexcept {
    if (recordNumber == header_.FreeRecordHead()) return;
    header_.SetFreeRecordHead(recordNumber);
    header_.SetHeaderModified(true);
}

bool TDataFile::AllocateRecord(TTableFileCursor* cursor, TRecord*& record) {
    const int32_t number = GetFreeRecordNumber();
    const bool reused = number != header_.NextRecordNumber();
    if (!GetRecord(cursor, number, false, TReadDirection::Forward, false, record)) return false;
    if (reused) {
        // A chain that leads to a live record, to itself or out of the file is damaged:
        // following it would overwrite a live record.
        const int32_t link = record->GetNextFreeRecord();
        if (!record->IsDeleted() || link == number || link < 0 ||
            link >= header_.NextRecordNumber()) {
            ReleaseRecord(record);
            record = nullptr;
            RaiseTableError(OSTRIM_FILECORRUPT);
        }
        SetFreeRecordHead(link);
    } else {
        SetFreeRecordHead(0);
    }
    return true;
}

const uint8_t* TDataFile::AppendRecordImage(const uint8_t* image) {
    const int32_t n = header_.NextRecordNumber();
    if (GetFreeRecordNumber() != n) RaiseTableError(OSTRIM_FILECORRUPT);
    CheckRoomFor(n);
    uint8_t* data = PackedPlace(n);
    // Appends inside a transaction park every record they make, none of which can be
    // written before the commit.
    if (!data && owner_.IsTransactionLocked() && cache_.Count() >= cache_.Capacity())
        (void)GrowPastParked();
    TRecord* record = data ? nullptr : AcquireRecord(n);
    if (record) data = record->GetData();
    // Every byte is written here: the header, then the fields.
    data[0] = 0;
    StoreLE<int32_t>(data + 1, n);
    StoreLE<int32_t>(data + 5, NextUniqueId());
    std::memcpy(data + kRecordHeaderSize, image + kRecordHeaderSize,
                header_.RecordSize() - kRecordHeaderSize);
    if (record) {
        record->SetModified(true);
        NoteHandedOut(n);
    }
    header_.SetNextRecordNumber(n + 1);
    header_.SetHeaderModified(true);
    SetFreeRecordHead(0);
    return data;
}

const uint8_t* TDataFile::AppendPackedImages(const uint8_t* images, size_t stride,
                                              int32_t count) {
    const int32_t n = header_.NextRecordNumber();
    const uint32_t recordSize = header_.RecordSize();
    if (count <= 0 || GetFreeRecordNumber() != n || ownCacheBytes_ == 0 ||
        recordSize < kRecordHeaderSize || owner_.IsTransactionLocked())
        return nullptr;
    const int32_t last = n + (count - 1);
    if (last > kMaxRecordCount || DataStart() + int64_t(last) * recordSize > kMaxTableFileSize)
        return nullptr;
    // As PackedPlace places each: after unwritten rows that end just before, else as the
    // first of new ones, within the budget.
    const bool follows = !packed_.Empty() && packed_.Unwritten() && packed_.End() == n &&
                         packed_.RowSize() == recordSize;
    if (!follows && !packed_.Empty() && packed_.Unwritten()) return nullptr;
    const size_t held = follows ? packed_.Bytes() : 0;
    if (held + size_t(count) * recordSize > ownCacheBytes_) return nullptr;
    if (!follows) {
        packed_.Start(n, recordSize);
        packed_.SetUnwritten(true);
    }
    uint8_t* const first = packed_.AppendRun(count);
    const size_t fields = recordSize - kRecordHeaderSize;
    uint8_t* data = first;
    for (int32_t i = 0; i < count; ++i, data += recordSize, images += stride) {
        data[0] = 0;
        StoreLE<int32_t>(data + 1, n + i);
        StoreLE<int32_t>(data + 5, NextUniqueId());
        std::memcpy(data + kRecordHeaderSize, images + kRecordHeaderSize, fields);
    }
    header_.SetNextRecordNumber(n + count);
    header_.SetHeaderModified(true);
    SetFreeRecordHead(0);
    return first;
}

uint8_t* TDataFile::PackedPlace(int32_t n) {
    lastRowAsFile_ = false;
    const uint32_t recordSize = header_.RecordSize();
    if (recordSize < kRecordHeaderSize) return nullptr;
    if (!packsRows_) {
        // Records appended under the transaction lock, next to each other, wait for the
        // commit in rows of their own, with no object and no place in the cache's lookup
        // each; the first of them asked for (a read, a change) puts them all into objects.
        if (!owner_.IsTransactionLocked()) return nullptr;
        if (packed_.Empty()) {
            packed_.Start(n, recordSize);
            packed_.SetUnwritten(true);
        } else if (!packed_.Unwritten() || packed_.End() != n || packed_.RowSize() != recordSize) {
            return nullptr;
        }
        return packed_.Append();
    }
    // Inside a transaction rows stay in objects, which are written at the commit alone.
    if (owner_.IsTransactionLocked()) return nullptr;
    if (packed_.Empty() || !packed_.Unwritten() || packed_.End() != n ||
        packed_.RowSize() != recordSize) {
        // Unwritten rows stay as they are; a record after them that is not next to them
        // goes into an object.
        if (!packed_.Empty() && packed_.Unwritten()) return nullptr;
        packed_.Start(n, recordSize);
        packed_.SetUnwritten(true);
    }
    if (packed_.Bytes() + recordSize > ownCacheBytes_) {
        // Past the budget the rows go to the file, the next ones through the cache.
        WritePackedRows();
        packed_.Free();
        return nullptr;
    }
    return packed_.Append();
}

void TDataFile::FreeRecord(TRecord* record) {
    record->SetDeleted(true);
    const int32_t free = GetFreeRecordNumber();
    record->SetNextFreeRecord(free == header_.NextRecordNumber() ? 0 : free);
    SetFreeRecordHead(record->GetRecordNumber());
}

}  // namespace ostrim
