// BLOB access through the cursor. A BLOB field's value is read from its chain of blocks
// once, when it is opened, into a buffer the cursor owns; reads, writes and truncations
// work on memory; posting the record writes the modified values back once.
//
// A BLOB field in a record buffer is its has-value byte, a 4-byte first-block number (0
// for no chain) and the 4-byte BLOB id every block of its chain carries. While the value
// is open, the first-block number is replaced by the negative handle of its buffer.
// Handles are numbers, never addresses, drawn from one counter for the whole process: a
// handle that a record buffer carried over from another cursor then names none of this
// cursor's buffers, since a cursor only ever looks handles up in its own list.
//
// Offsets, counts and lengths come from callers (through the server, from its clients),
// so each is checked before anything is copied or allocated: none below 0, offset plus
// count within 32 bits, and no value made longer than kMaxBlobSize.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "cursor_navigation_internal.h"
#include "data_cursor.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "field_types.h"
#include "index_page.h"
#include "little_endian.h"
#include "record_layout.h"
#include "remote_protocol.h"

namespace ostrim {
namespace {

std::atomic<uint32_t> gLastBlobHandle{0};

// The most room a cursor keeps from a freed value for the next one.
constexpr size_t kSpareBlobRoomBytes = 1 << 20;

bool WithinBounds(int32_t offset, int32_t count) noexcept {
    return offset >= 0 && count >= 0 && int64_t(offset) + count <= INT32_MAX;
}

}  // namespace

// ---- finding fields and open values ----------------------------------------------------------

FieldDescriptor TDataCursor::BlobFieldDef(int field, bool byNumber) const {
    return byNumber ? GetFieldDefByNumber(field) : CursorFieldAt(field);
}

size_t TDataCursor::BlobFieldPlace(const FieldDescriptor& field, size_t recordSize) const {
    // The record may be a caller's buffer or a stored record, which lacks the room of a
    // result's computed columns: what counts is that the field lies inside it. A foreign or
    // damaged descriptor must not lead a read or write outside the record.
    const size_t at = field.Offset();
    if (at < kRecordHeaderSize || at + kBlobFieldRoom > recordSize) RaiseFieldError(field.Name());
    return at;
}

size_t TDataCursor::BlobIndexOf(int32_t handle) const noexcept {
    if (handle >= 0) return openBlobs_.size();
    for (size_t i = 0; i < openBlobs_.size(); ++i)
        if (openBlobs_[i].Handle == handle) return i;
    return openBlobs_.size();
}

size_t TDataCursor::BlobIndexIn(const FieldDescriptor& field, std::span<const uint8_t> record,
                                size_t place) const noexcept {
    const size_t i = BlobIndexOf(LoadLE<int32_t>(record.data() + place + kFirstBlockAt));
    // A handle copied into another BLOB field names no value of that field: taken for one,
    // a save would give two fields one chain.
    if (i < openBlobs_.size() && openBlobs_[i].Buffer->GetFieldNumber() != field.FieldNumber())
        return openBlobs_.size();
    return i;
}

uint16_t TDataCursor::LookUpOpenBlob(int field, std::span<const uint8_t> record, bool byNumber,
                                     size_t& place, size_t& index) const {
    const FieldDescriptor def = BlobFieldDef(field, byNumber);
    if (def.DataType() != ftBlob) return OSTRIM_NOTABLOB;
    place = BlobFieldPlace(def, record.size());
    index = BlobIndexIn(def, record, place);
    return index < openBlobs_.size() ? 0 : OSTRIM_INVALIDBLOBHANDLE;
}

int32_t TDataCursor::NewBlobHandle() const noexcept {
    // 1 .. 2^31 - 1 and round again; a number still held here after a full round is skipped.
    for (;;) {
        const uint32_t n =
            gLastBlobHandle.fetch_add(1, std::memory_order_relaxed) % uint32_t(INT32_MAX) + 1;
        const int32_t handle = -int32_t(n);
        if (BlobIndexOf(handle) == openBlobs_.size()) return handle;
    }
}

bool TDataCursor::IsTextIndexedBlobField(uint16_t fieldNumber) const {
    std::array<uint16_t, kMaxIndexFields> numbers{};
    table_->GetIndexFieldNumbers(kTextIndexSlot, numbers.data());
    for (uint16_t n : numbers) {
        if (n == 0) break;
        if (n == fieldNumber) return true;
    }
    return false;
}

template <typename F>
void TDataCursor::ForEachBlobField(bool byNumber, F&& visit) const {
    if (byNumber) {
        for (int p = 1; p <= table_->GetFieldCount(); ++p) {
            const FieldDescriptor& def = table_->GetFieldDescriptor(p);
            if (def.DataType() == ftBlob) visit(def);
        }
        return;
    }
    // A computed column is never stored, so never saved.
    for (const FieldDescriptor& def : fieldDefs_)
        if (def.DataType() == ftBlob && !def.Computed()) visit(def);
}

bool TDataCursor::IsOpenBlob(const TBlobBuffer* buffer) const noexcept {
    return buffer && std::any_of(openBlobs_.begin(), openBlobs_.end(),
                                 [&](const TOpenBlob& b) { return b.Buffer.get() == buffer; });
}

const TBlobBuffer* TDataCursor::FindOpenBlob(int field, std::span<const uint8_t> record,
                                             bool byNumber) const {
    size_t place = 0, index = 0;
    if (LookUpOpenBlob(field, record, byNumber, place, index) != 0) return nullptr;
    return openBlobs_[index].Buffer.get();
}

int32_t TDataCursor::GetBlobFileValue() const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    return table_->GetBlockCount();
}

int32_t TDataCursor::GetBlobBlockCount(int64_t length) const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (length <= 0) return 0;
    const int64_t payload = int64_t(table_->GetBlobBlockSize()) - kBlockHeaderSize;
    if (payload <= 0) return 0;
    return int32_t(std::min<int64_t>(INT32_MAX, (length + payload - 1) / payload));
}

// ---- open and free -----------------------------------------------------------------------

uint16_t TDataCursor::OpenBlob(int field, std::span<uint8_t> record, TBlobOpenMode mode,
                               bool byNumber, bool engineInternal, int32_t& size, bool fromReply) {
    if (IsRemote())
        return OpenBlobRemote(field, record, mode, byNumber, engineInternal, size, fromReply);
    size = 0;
    // A reload met while the value loads starts the step over, back on the cursor's place,
    // once it is done. The value is checked against its chain's BLOB id as it loads, so it
    // stays as opened (opening it again would count it open twice); the current record is
    // read afresh, as after any reload.
    uint16_t result = 0;
    bool done = false;
    InReadBracket([&] {
        if (done) return LoadCurrentRecord(TReadDirection::Forward);
        result = OpenLocalBlob(field, record, mode, byNumber, engineInternal, size);
        done = true;
    });
    return result;
}

uint16_t TDataCursor::ReopenHeldBlob(TOpenBlob& open, TBlobOpenMode mode, bool engineInternal,
                                     int32_t& size) {
    // The count must not wrap: the value would be dropped while it is still held.
    if (open.Buffer->GetOpenCount() == UINT16_MAX) return OSTRIM_OPENBLOBLIMIT;
    // A writer that is not the engine takes an engine-internal value over (and the
    // reverse), so that freeing the engine's own values leaves it as its new owner
    // wants; only taking it over for the engine counts as another open.
    if (mode == TBlobOpenMode::Write && open.EngineInternal != engineInternal) {
        open.EngineInternal = engineInternal;
        if (engineInternal) open.Buffer->AddRef();
    } else {
        open.Buffer->AddRef();
    }
    size = open.Buffer->GetSize();
    return 0;
}

uint16_t TDataCursor::OpenLocalBlob(int field, std::span<uint8_t> record, TBlobOpenMode mode,
                                    bool byNumber, bool engineInternal, int32_t& size) {
    const FieldDescriptor def = BlobFieldDef(field, byNumber);
    if (def.DataType() != ftBlob) return OSTRIM_NOTABLOB;
    const size_t at = BlobFieldPlace(def, record.size());
    const int32_t stored = LoadLE<int32_t>(record.data() + at + kFirstBlockAt);
    if (stored < 0) {
        const size_t i = BlobIndexIn(def, record, at);
        if (i == openBlobs_.size()) return OSTRIM_INVALIDBLOBOFFSET;
        return ReopenHeldBlob(openBlobs_[i], mode, engineInternal, size);
    }
    if (openBlobs_.size() >= kMaxOpenBlobs) return OSTRIM_OPENBLOBLIMIT;

    TOpenBlob open;
    open.EngineInternal = engineInternal;
    if (spareBlob_ && &spareBlob_->GetFile() == &table_->GetBlobFile())
        open.Buffer = std::move(spareBlob_);
    else
        open.Buffer = std::make_unique<TBlobBuffer>(table_->GetBlobFile(), this);
    TBlobBuffer& buffer = *open.Buffer;
    buffer.SetFieldNumber(def.FieldNumber());
    buffer.SetFirstBlock(stored);
    buffer.SetOpenMode(mode);
    buffer.SetBlobId(LoadLE<int32_t>(record.data() + at + kBlobIdAt));
    buffer.SetRecordNumber(LoadLE<int32_t>(record.data() + kRecordNumberAt));
    // A failed load raises here, and the half-built buffer goes with this frame.
    if (stored != 0) buffer.Load();
    buffer.AddRef();
    if (IsTextIndexedBlobField(def.FieldNumber())) buffer.KeepOldValue();
    open.Handle = NewBlobHandle();
    size = buffer.GetSize();
    openBlobs_.push_back(std::move(open));
    StoreLE<int32_t>(record.data() + at + kFirstBlockAt, openBlobs_.back().Handle);
    record[at] = size != 0 ? 1 : 0;
    return 0;
}

uint16_t TDataCursor::FreeBlob(int field, std::span<uint8_t> record, bool byNumber, bool flag) {
    if (IsRemote()) return FreeBlobRemote(field, record, byNumber, flag);
    size_t at = 0, i = 0;
    if (const uint16_t r = LookUpOpenBlob(field, record, byNumber, at, i); r != 0) return r;
    TBlobBuffer& buffer = *openBlobs_[i].Buffer;
    buffer.Release();
    if (buffer.GetOpenCount() > 0) {
        // Still open: the field keeps the handle, and says whether the value holds data.
        record[at] = buffer.GetSize() != 0 ? 1 : 0;
        return 0;
    }
    const int32_t first = buffer.GetFirstBlock();
    // After a save the value carries a new id: the record buffer keeps the pair of first
    // block and id that the chain in the file has.
    const int32_t blobId = buffer.GetBlobId();
    // Kept for the next value opened; a very large value's room is given back rather than
    // kept for ever.
    std::unique_ptr<TBlobBuffer> freed = std::move(openBlobs_[i].Buffer);
    openBlobs_.erase(openBlobs_.begin() + std::ptrdiff_t(i));
    freed->Recycle(kSpareBlobRoomBytes);
    spareBlob_ = std::move(freed);
    StoreLE<int32_t>(record.data() + at + kFirstBlockAt, first);
    StoreLE<int32_t>(record.data() + at + kBlobIdAt, blobId);
    record[at] = first != 0 ? 1 : 0;
    return 0;
}

void TDataCursor::DropBlobBuffers(bool all) noexcept {
    // The spare goes with the values when the cursor lets go of its table.
    if (all) spareBlob_.reset();
    for (size_t i = openBlobs_.size(); i-- > 0;)
        if (all || openBlobs_[i].EngineInternal)
            openBlobs_.erase(openBlobs_.begin() + std::ptrdiff_t(i));
}

void TDataCursor::FreeAllBlobs(bool all, bool noRequest) {
    if (IsRemote()) return FreeAllBlobsRemote(all, noRequest);
    DropBlobBuffers(all);
}

void TDataCursor::FreeRecordBlobs(std::span<uint8_t> record) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    for (size_t p = 1; p <= fieldDefs_.size(); ++p) {
        const FieldDescriptor& def = fieldDefs_[p - 1];
        if (def.DataType() != ftBlob) continue;
        const size_t at = BlobFieldPlace(def, record.size());
        if (LoadLE<int32_t>(record.data() + at + kFirstBlockAt) >= 0) continue;
        if (const uint16_t r = FreeBlob(int(p), record, false, true); r != 0) RaiseCursorError(r);
    }
}

// ---- reading and writing ------------------------------------------------------------------

uint16_t TDataCursor::GetBlob(int field, std::span<const uint8_t> record, int32_t offset,
                              std::span<uint8_t> destination, int32_t count, int32_t& bytesRead,
                              bool byNumber) {
    bytesRead = 0;
    if (ServerKeepsBlobs())
        return GetServerBlob(field, record, offset, destination, count, bytesRead, byNumber);
    size_t at = 0, i = 0;
    if (const uint16_t r = LookUpOpenBlob(field, record, byNumber, at, i); r != 0) return r;
    if (!WithinBounds(offset, count) || destination.size() < size_t(count))
        return OSTRIM_INVALIDBLOBHANDLE;
    const TBlobBuffer& buffer = *openBlobs_[i].Buffer;
    const int32_t size = buffer.GetSize();
    uint16_t result = 0;
    if (int64_t(offset) + count > size) {
        bytesRead = offset < size ? size - offset : 0;
        result = OSTRIM_ENDOFBLOB;
    } else {
        bytesRead = count;
    }
    if (bytesRead > 0)
        std::memcpy(destination.data(), buffer.GetData() + offset, size_t(bytesRead));
    return result;
}

uint16_t TDataCursor::PutBlob(int field, std::span<uint8_t> record, int32_t offset,
                              std::span<const uint8_t> source, int32_t count, bool byNumber) {
    if (ServerKeepsBlobs()) return PutServerBlob(field, record, offset, source, count, byNumber);
    size_t at = 0, i = 0;
    if (const uint16_t r = LookUpOpenBlob(field, record, byNumber, at, i); r != 0) return r;
    if (!WithinBounds(offset, count) || source.size() < size_t(count))
        return OSTRIM_INVALIDBLOBHANDLE;
    TBlobBuffer& buffer = *openBlobs_[i].Buffer;
    if (int64_t(offset) + count > buffer.GetSize() && int64_t(offset) + count > kMaxBlobSize)
        return OSTRIM_INVALIDBLOBLEN;
    buffer.Write(offset, source.data(), count, kMaxBlobSize);
    record[at] = buffer.GetSize() != 0 ? 1 : 0;
    return 0;
}

uint16_t TDataCursor::TruncateBlob(int field, std::span<uint8_t> record, int32_t length,
                                   bool byNumber) {
    if (ServerKeepsBlobs()) return TruncateServerBlob(field, record, length, byNumber);
    size_t at = 0, i = 0;
    if (const uint16_t r = LookUpOpenBlob(field, record, byNumber, at, i); r != 0) return r;
    if (length < 0) return OSTRIM_INVALIDBLOBHANDLE;
    TBlobBuffer& buffer = *openBlobs_[i].Buffer;
    if (length > buffer.GetSize() && length > kMaxBlobSize) return OSTRIM_INVALIDBLOBLEN;
    buffer.SetSize(length);
    record[at] = length != 0 ? 1 : 0;
    return 0;
}

uint16_t TDataCursor::GetBlobSize(int field, std::span<const uint8_t> record, int32_t& size,
                                  bool byNumber) const {
    size = 0;
    // The request changes nothing of the cursor but the session's reply it reads.
    if (ServerKeepsBlobs())
        return const_cast<TDataCursor*>(this)->GetServerBlobSize(field, record, size, byNumber);
    size_t at = 0, i = 0;
    if (const uint16_t r = LookUpOpenBlob(field, record, byNumber, at, i); r != 0) return r;
    size = openBlobs_[i].Buffer->GetSize();
    return 0;
}

// ---- saving at post -----------------------------------------------------------------------
//
// The record being posted names its values by handle. Matching by handle, not by field
// number, keeps a value of another record buffer of the same field (the current record's
// value open for reading while a new record is posted) out of the record: given to it, that
// record's chain would become the new record's too.

void TDataCursor::AssignNewBlobIds(std::span<uint8_t> record, bool byNumber) {
    if (IsRemote()) RaiseRemoteUnavailable();
    CheckOpenFor(OSTRIM_FILENOACCESS);
    ForEachBlobField(byNumber, [&](const FieldDescriptor& def) {
        const size_t at = BlobFieldPlace(def, record.size());
        const size_t i = BlobIndexIn(def, record, at);
        if (i == openBlobs_.size() || !openBlobs_[i].Buffer->IsModified()) return;
        const int32_t id = table_->NextBlobId();
        openBlobs_[i].NewBlobId = id;
        StoreLE<int32_t>(record.data() + at + kBlobIdAt, id);
    });
}

bool TDataCursor::SaveModifiedBlobs() {
    if (IsRemote()) RaiseRemoteUnavailable();
    CheckOpenFor(OSTRIM_FILENOACCESS);
    const TOpenBlob* firstModified = nullptr;
    for (const TOpenBlob& open : openBlobs_) {
        if (!open.Buffer->IsModified()) continue;
        if (!firstModified) firstModified = &open;
        // Values of two records saved as one post would cross their chains.
        if (open.Buffer->GetRecordNumber() != firstModified->Buffer->GetRecordNumber())
            RaiseCursorError(OSTRIM_MEMOCORRUPT);
    }
    if (!firstModified) return false;
    for (TOpenBlob& open : openBlobs_) {
        TBlobBuffer& buffer = *open.Buffer;
        if (!buffer.IsModified()) continue;
        const int32_t id = open.NewBlobId.value_or(buffer.GetBlobId());
        if (buffer.GetSize() < 1) {
            // The old chain is checked against the id it was loaded with before it goes.
            buffer.FreeBlocks();
            buffer.SetBlobId(id);
            buffer.SetModified(false);
        } else {
            buffer.Save(id);
        }
        open.NewBlobId.reset();
        // A value that stays open past the post is what the file holds now: the next
        // post's full-text upkeep takes the words of this one away, not those it opened
        // with.
        if (IsTextIndexedBlobField(buffer.GetFieldNumber())) buffer.KeepOldValue();
    }
    return true;
}

void TDataCursor::SetBlobHandles(std::span<uint8_t> record, bool byNumber) {
    if (IsRemote()) RaiseRemoteUnavailable();
    CheckOpenFor(OSTRIM_FILENOACCESS);
    ForEachBlobField(byNumber, [&](const FieldDescriptor& def) {
        const size_t at = BlobFieldPlace(def, record.size());
        const size_t i = BlobIndexIn(def, record, at);
        if (i == openBlobs_.size()) return;
        const TBlobBuffer& buffer = *openBlobs_[i].Buffer;
        StoreLE<int32_t>(record.data() + at + kFirstBlockAt, buffer.GetFirstBlock());
        StoreLE<int32_t>(record.data() + at + kBlobIdAt, buffer.GetBlobId());
        record[at] = buffer.GetFirstBlock() != 0 ? 1 : 0;
    });
}

void TDataCursor::TruncateRecordBlobs(std::span<uint8_t> record) {
    if (IsRemote()) RaiseRemoteUnavailable();
    CheckOpenFor(OSTRIM_FILENOACCESS);
    ForEachBlobField(true, [&](const FieldDescriptor& def) {
        int32_t size = 0;
        uint16_t r = OpenBlob(def.FieldNumber(), record, TBlobOpenMode::Write, true, true, size);
        if (r == 0) r = TruncateBlob(def.FieldNumber(), record, 0, true);
        if (r != 0) RaiseCursorError(r);
    });
}

}  // namespace ostrim
