/*
 * Carries out the dataset operations on one engine cursor, which a descendant supplies through
 * CreateCursor. Opening derives fields, buffer layout and filters from that cursor; GetRecord then
 * fills record buffers from it, and closing lets go of it all. Field access goes through
 * GetActiveRecordBuffer, which picks the buffer by State(): old values, a key buffer, the record
 * under a filter, a block or the ring. Scrolling, searches, bookmarks and edits share the cursor's
 * single position, so code that moves it reports the change or resynchronises. Posting and
 * cancelling also settle BLOB values that streams left open.
 */
#include "ostrim_dataset.h"

#include <climits>
#include <cstring>
#include <optional>

#include "db_messages.h"
#include "field_type_map.h"
#include "field_types.h"
#include "little_endian.h"

namespace ostrim {

namespace {
// 64 KiB for "as many as fit"; no block beyond 16 MiB, whatever record count is asked.
constexpr size_t kDefaultBlockBytes = 65536;
constexpr size_t kMaxBlockBytes = size_t(1) << 24;
}  // namespace

TOSTRIMDataSet::TOSTRIMDataSet(TComponent* owner) : TDataSet(owner) {}

TOSTRIMDataSet::~TOSTRIMDataSet() {
    // Called here and not left to the base destructor, where virtual calls would no longer reach
    // this class's overrides.
    CloseForDestruction();
}

void TOSTRIMDataSet::SetAutoDisplayLabels(bool on) {
    if (on == autoDisplayLabels_) return;
    // Switching off only stops later updates: labels already applied stay, since
    // ApplyDisplayLabels returns without touching them.
    autoDisplayLabels_ = on;
    if (cursor_) ApplyDisplayLabels();
}

// ---- opening and closing -------------------------------------------------------------------

void TOSTRIMDataSet::InternalOpen() {
    cursor_ = CreateCursor();
    if (!cursor_) DatabaseError(msg::TableHandleFailed);
    canModify_ = !cursor_->IsReadOnly();
    // The order of the steps below matters: definitions come from the cursor, default fields from
    // the definitions, column positions need both, and the layout counts the calculated fields'
    // bytes. Only then is the size of oldRecord_ known.
    FieldDefs().Updated = false;
    InternalInitFieldDefs();
    FieldDefs().Updated = true;
    if (DefaultFields()) CreateFields();
    BindFields(true);
    BindPositions();
    ApplyDisplayLabels();
    ApplyFieldOrigins();
    ComputeLayout();
    oldRecord_.assign(fullSize_, 0);
    AllocateKeyBuffers();
    GetIndexInfo();
    // One row per request is the resting value; WithReadAhead raises it only while the ring fills.
    cursor_->SetRecordsPerRequest(1);
    cursor_->First();
    CursorOpened();
    exprFilter_ = callbackFilter_ = nullptr;
    // Filters are created even when filtered_ is off, so that SetFiltered can switch them on later
    // and FindRecord can use them for a single search.
    if (!filterText_.empty()) exprFilter_ = CreateExprFilter(filterText_, filterOptions_);
    if (OnFilterRecord) callbackFilter_ = CreateCallbackFilter();
    if (filtered_) {
        ActivateFilters();
        // The earlier First ran without filters, so the cursor is positioned again under them.
        cursor_->First();
    }
}

// Lays out a buffer as record, calculated fields, 8 bytes of info, bookmark. The info holds the
// record number in its first 4 bytes and the bookmark flag in the fifth. With a record of 100,
// calculated fields of 20 and a bookmark of 16, info starts at 120, the bookmark at 128, and the
// full size is 144.
void TOSTRIMDataSet::ComputeLayout() {
    recordSize_ = cursor_->GetRecordSize();
    bookmarkSize_ = cursor_->GetBookmarkSize();
    const size_t info = size_t(recordSize_) + size_t(CalcFieldsSize());
    const size_t full = info + 8 + bookmarkSize_;
    // The offsets are stored in 16 bits. The sum is made in size_t, so it cannot wrap before this
    // test.
    if (full > UINT16_MAX)
        RaiseEngineError(OSTRIM_RECTOOBIG, {.TableName = cursor_->GetTableName()});
    infoOffset_ = uint16_t(info);
    bookmarkOffset_ = uint16_t(info + 8);
    fullSize_ = uint16_t(full);
}

void TOSTRIMDataSet::InternalInitFieldDefs() {
    FieldDefs().Clear();
    defPositions_.clear();
    if (!cursor_) return;
    for (int i = 1; i <= cursor_->GetFieldCount(); ++i) {
        const FieldDescriptor d = cursor_->GetFieldDef(i);
        // defPositions_ runs parallel to FieldDefs, because skipped columns make the two
        // numberings differ. If column 2 of 3 is hidden it holds {1, 3}, and definition index 1
        // leads to column 3.
        if (!d.Hidden() && MakeFieldDef(FieldDefs(), d)) defPositions_.push_back(i);
    }
}

void TOSTRIMDataSet::BindPositions() {
    // Indexed by column position, which starts at 1, hence the extra entry. Zero means that no
    // conversion is needed.
    widened_.assign(size_t(cursor_->GetFieldCount()) + 1, 0);
    for (int i = 0; i < FieldCount(); ++i) {
        TField& f = Fields(i);
        const int def = f.IsCalculated() ? -1 : FieldDefs().IndexOf(f.FieldName());
        // Position 0 marks a field without a column, either calculated or not found in the
        // definitions; the data methods test for it before asking the cursor.
        f.SetPosition(def < 0 ? 0 : defPositions_[size_t(def)]);
        if (f.Position() <= 0 || !dynamic_cast<const TIntegerFieldBase*>(&f)) continue;
        // An integer field of another width than its column: values go through a conversion.
        const FieldDescriptor d = cursor_->GetFieldDef(f.Position());
        if (d.PhysicalSize() != f.DataSize()) widened_[size_t(f.Position())] = d.DataType();
    }
}

namespace {
// Widens to 64 bits by the column's own type, so signedness survives: the bytes FF FF give 65535
// as ftWord but -1 as ftSmallInt.
int64_t LoadColumnInteger(uint8_t type, const uint8_t* p) {
    switch (type) {
        case ftSmallInt:
            return LoadLE<int16_t>(p);
        case ftWord:
            return LoadLE<uint16_t>(p);
        case ftLargeInt:
            return LoadLE<int64_t>(p);
        default:
            return LoadLE<int32_t>(p);
    }
}
int ColumnIntegerWidth(uint8_t type) {
    return type == ftSmallInt || type == ftWord ? 2 : type == ftLargeInt ? 8 : 4;
}
// Into the width of the other side, as AsInteger would give it.
void StoreWidthInteger(int width, int64_t v, uint8_t* p) {
    // Narrowing keeps the low bits without a range check: 70000 stored in 2 bytes becomes 4464.
    if (width == 2)
        StoreLE<int16_t>(p, int16_t(v));
    else if (width == 8)
        StoreLE<int64_t>(p, v);
    else
        StoreLE<int32_t>(p, int32_t(v));
}
}  // namespace

void TOSTRIMDataSet::ApplyDisplayLabels() {
    if (!cursor_ || !autoDisplayLabels_) return;
    for (int i = 0; i < FieldCount(); ++i) {
        TField& f = Fields(i);
        if (f.FieldKind != TFieldKind::fkData && f.FieldKind != TFieldKind::fkInternalCalc)
            continue;
        if (f.Position() <= 0) continue;
        const FieldDescriptor d = cursor_->GetFieldDef(f.Position());
        // A column without a description leaves the field's present label alone.
        if (!d.Description().empty()) f.SetDisplayLabel(d.Description());
    }
}

void TOSTRIMDataSet::ApplyFieldOrigins() {
    if (!cursor_) return;
    for (int i = 0; i < FieldCount(); ++i) {
        TField& f = Fields(i);
        if (f.FieldKind != TFieldKind::fkData && f.FieldKind != TFieldKind::fkInternalCalc)
            continue;
        if (f.Position() <= 0) continue;
        const FieldDescriptor d = cursor_->GetFieldDef(f.Position());
        // Unlike the label, the origin is overwritten even when the column has none, so no stale
        // table name remains.
        f.Origin = d.OriginTable().empty() ? std::string() : std::string(d.OriginTable());
    }
}

void TOSTRIMDataSet::DoBeforeClose() {
    // A pending edit has to be settled while the cursor still exists, and before the close events
    // run.
    if (Active()) CheckBrowseMode();
    TDataSet::DoBeforeClose();
}

void TOSTRIMDataSet::InternalClose() {
    FreeBlock();
    oldRecord_.clear();
    for (auto& b : keyBuffers_) b.clear();
    indexFieldCount_ = 0;
    // The cursor frees its filters when it closes; a query's result cursor stays open with
    // its statement, which may run it again: the dataset's filters leave it here.
    if (cursor_ && cursor_->IsQueryResult()) {
        for (TFilter* f : {callbackFilter_, exprFilter_}) {
            // Each drop has its own handler, so one failure stops neither the other drop nor the
            // rest of the close.
            try {
                if (f) cursor_->DropFilter(f);
            } catch (...) {
                HandleApplicationException();
            }
        }
    }
    // The handles would dangle once the cursor is gone or has dropped its filters.
    exprFilter_ = callbackFilter_ = nullptr;
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    canModify_ = false;
    DestroyCursor();
}

void TOSTRIMDataSet::DestroyCursor() {
    if (!cursor_) return;
    // Moved to a local first: cursor_ is already null while Close runs, and the cursor is still
    // destroyed if Close throws.
    std::unique_ptr<TDataCursor> cursor = std::move(cursor_);
    // A query's result cursor belongs to its statement.
    if (cursor->IsQueryResult()) {
        (void)cursor.release();
        return;
    }
    cursor->Close();
}

// ---- buffers ---------------------------------------------------------------------------------

TBookmarkFlag TOSTRIMDataSet::GetBookmarkFlag(const uint8_t* buffer) const {
    return TBookmarkFlag(buffer[infoOffset_ + 4]);
}

void TOSTRIMDataSet::SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) {
    buffer[infoOffset_ + 4] = flag;
}

void TOSTRIMDataSet::GetBookmarkData(const uint8_t* buffer, uint8_t* bookmark) const {
    std::memcpy(bookmark, buffer + bookmarkOffset_, bookmarkSize_);
}

void TOSTRIMDataSet::SetBookmarkData(uint8_t* buffer, const uint8_t* bookmark) {
    std::memcpy(buffer + bookmarkOffset_, bookmark, bookmarkSize_);
}

void TOSTRIMDataSet::InternalInitRecord(uint8_t* buffer) {
    cursor_->InitRecord(std::span<uint8_t>(buffer, recordSize_));
}

void TOSTRIMDataSet::InitRecord(uint8_t* buffer) {
    TDataSet::InitRecord(buffer);
    // A record not yet posted has no number, so RecNo gives -1 for it.
    StoreLE<int32_t>(buffer + infoOffset_, -1);
    SetBookmarkFlag(buffer, bfInserted);
}

// Returns null when the state has no record to show; callers must test for that before building a
// span.
uint8_t* TOSTRIMDataSet::GetActiveRecordBuffer() {
    switch (State()) {
        case dsOldValue:
            return oldRecord_.empty() ? nullptr : oldRecord_.data();
        case dsSetKey:
            return keyBuffers_[keyIndex_].empty() ? nullptr : KeyRecord(keyIndex_);
        case dsFilter:
            // The engine's record under test: written only by the filter's own field puts.
            return const_cast<uint8_t*>(filterRecord_);
        case dsBlockRead:
            if (block_.empty()) return nullptr;
            // Blocks hold bare records with no room for calculated values, so with such fields the
            // current record is worked on in TempBuffer, where BlockReadNext copies it.
            return CalcFieldsSize() > 0 ? TempBuffer()
                                        : block_.data() + size_t(blockIndex_) * recordSize_;
        default:
            return TDataSet::GetActiveRecordBuffer();
    }
}

// Returns true for a value and false for null, the reverse of the cursor's answer. A null dest
// asks only whether there is a value.
bool TOSTRIMDataSet::GetFieldData(const TField& field, uint8_t* dest) const {
    if (field.IsCalculated()) return TDataSet::GetFieldData(field, dest);
    const uint8_t* buffer = GetActiveRecordBuffer();
    if (!buffer || !cursor_ || field.Position() <= 0) return false;
    const std::span<const uint8_t> record(buffer, recordSize_);
    // The column's width differs from the field's here, so the value is read into a local of 8
    // bytes, the widest integer, and converted. Reading straight into dest could overrun a
    // narrower field.
    if (const uint8_t type = ColumnWidening(field)) {
        uint8_t column[8] = {};
        const bool isNull =
            cursor_->GetFieldValue(field.Position(), record, std::span<uint8_t>(column, 8));
        if (dest && !isNull)
            StoreWidthInteger(field.DataSize(), LoadColumnInteger(type, column), dest);
        return !isNull;
    }
    const bool isNull = dest ? cursor_->GetFieldValue(
                                   field.Position(), record,
                                   std::span<uint8_t>(dest, static_cast<size_t>(field.DataSize())))
                             : cursor_->GetFieldValue(field.Position(), record);
    return !isNull;
}

// ---- reading ---------------------------------------------------------------------------------

TGetResult TOSTRIMDataSet::GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) {
    if (!cursor_) return grError;
    const std::span<uint8_t> record(buffer, recordSize_);
    uint16_t code = 0;
    std::string text;
    try {
        switch (mode) {
            case gmCurrent:
                code = cursor_->GetCurrentRecord(record, false);
                break;
            case gmNext:
                code = cursor_->GetNextRecord(record);
                break;
            case gmPrior:
                code = cursor_->GetPriorRecord(record);
                break;
        }
    } catch (const EOSTRIMEngineError& e) {
        // Only the engine's own failures become codes; anything else is no end of data.
        code = e.ErrorCode();
        // The text is kept beside the code so that CheckError can still report the detail of the
        // exception.
        text = e.what();
    }
    switch (code) {
        case 0:
            StoreLE<int32_t>(buffer + infoOffset_, cursor_->GetRecordNumber());
            SetBookmarkFlag(buffer, bfCurrent);
            GetCalcFields(buffer);
            cursor_->GetBookmark(std::span<uint8_t>(buffer + bookmarkOffset_, bookmarkSize_));
            return grOK;
        case OSTRIM_BOF:
            return grBOF;
        case OSTRIM_EOF:
            return grEOF;
        default:
            // Without doCheck the failure shows only as grError, and the caller has to act on it.
            if (doCheck) cursor_->CheckError(code, ShortString(text));
            return grError;
    }
}

template <class Fill>
int TOSTRIMDataSet::WithReadAhead(Fill fill) {
    // A remote cursor fetches as many rows per request as the ring takes while it fills.
    const int32_t saved = cursor_->GetRecordsPerRequest();
    // The old value is put back on success and on an exception alike; otherwise later single reads
    // would keep fetching a whole ring of rows.
    cursor_->SetRecordsPerRequest(BufferCount());
    int n;
    try {
        n = fill();
    } catch (...) {
        cursor_->SetRecordsPerRequest(saved);
        throw;
    }
    cursor_->SetRecordsPerRequest(saved);
    return n;
}

int TOSTRIMDataSet::GetNextRecords() {
    if (!cursor_) return 0;
    return WithReadAhead([this] { return TDataSet::GetNextRecords(); });
}

int TOSTRIMDataSet::GetPriorRecords() {
    if (!cursor_) return 0;
    return WithReadAhead([this] { return TDataSet::GetPriorRecords(); });
}

bool TOSTRIMDataSet::GetCurrentRecord(uint8_t* buffer) {
    // Only a record with the bfCurrent flag was fetched from the engine; an inserted one has
    // nothing there to read.
    if (!cursor_ || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
    // The cursor may stand on another row of the ring than the active one, so it is moved first.
    UpdateCursorPos();
    return cursor_->GetCurrentRecord(std::span<uint8_t>(buffer, recordSize_), false) == 0;
}

void TOSTRIMDataSet::InternalFirst() {
    cursor_->First();
}
void TOSTRIMDataSet::InternalLast() {
    cursor_->Last();
}
void TOSTRIMDataSet::InternalRefresh() {
    cursor_->Refresh();
}

// ---- record numbers --------------------------------------------------------------------------

int TOSTRIMDataSet::RecordCount() {
    CheckActive();
    return cursor_ ? cursor_->GetRecordCount() : 0;
}

int TOSTRIMDataSet::RecNo() {
    CheckActive();
    // While calculated fields are computed, the record in question is the one in CalcBuffer, which
    // need not be the active one.
    const uint8_t* buffer = State() == dsCalcFields     ? CalcBuffer()
                            : BufferedRecordCount() > 0 ? ActiveBuffer()
                                                        : nullptr;
    if (!buffer) return -1;
    return LoadLE<int32_t>(buffer + infoOffset_);
}

void TOSTRIMDataSet::SetRecNo(int value) {
    CheckBrowseMode();
    if (value == RecNo()) return;
    DoBeforeScroll();
    cursor_->SetRecordNumber(value);
    Resync(rmCenter);
    DoAfterScroll();
}

bool TOSTRIMDataSet::IsSequenced() {
    // Record numbers in record order are physical and have gaps: not a sequence.
    return cursor_ && !cursor_->IsRecordOrder() && !cursor_->IsSQLInternal();
}

// ---- bookmarks -------------------------------------------------------------------------------

void TOSTRIMDataSet::InternalGotoBookmark(const uint8_t* bookmark) {
    cursor_->GotoBookmark(bookmark, false, false);
}

void TOSTRIMDataSet::InternalSetToRecord(uint8_t* buffer) {
    InternalGotoBookmark(buffer + bookmarkOffset_);
}

int TOSTRIMDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
    // An empty bookmark sorts after any other, and two empty ones are equal.
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    // The cursor is given bare pointers, so a bookmark shorter than bookmarkSize_ must not reach
    // it.
    if (!cursor_ || a.size() < bookmarkSize_ || b.size() < bookmarkSize_)
        return TDataSet::CompareBookmarks(a, b);
    const int r = cursor_->CompareBookmarks(a.data(), b.data());
    return r == 2 ? 0 : r;
}

bool TOSTRIMDataSet::BookmarkValid(const TBookmark& bookmark) {
    if (!cursor_ || bookmark.size() < bookmarkSize_) return false;
    // The test really moves the cursor, so the base class is told that the position no longer
    // matches the active record.
    CursorPosChanged();
    return cursor_->GotoBookmark(bookmark.data(), false, false);
}

// ---- block reads -----------------------------------------------------------------------------

void TOSTRIMDataSet::FreeBlock() noexcept {
    block_.clear();
    // clear() alone would keep the capacity, which can be up to 16 MiB.
    block_.shrink_to_fit();
    blockCapacity_ = blockIndex_ = blockCount_ = 0;
}

void TOSTRIMDataSet::SetBlockReadSize(int value) {
    if (value == BlockReadSize()) return;
    if (value < 1) {
        TDataSet::SetBlockReadSize(0);
        FreeBlock();
        if (State() == dsBlockRead) SetState(dsBrowse);
        return;
    }
    // The request is ignored at the end of the data or while the ring has two or more buffers.
    if (Eof() || BufferCount() >= 2) return;
    FreeBlock();
    UpdateCursorPos();
    // Steps back one record, so that the first block, which is read forward, starts with the
    // current record and does not skip it.
    cursor_->GetPriorRecord({});
    // With 200-byte records, INT_MAX gives 65536 / 200 = 327 records. Asking for 100000 would need
    // 20000000 bytes, which the cap of 16777216 cuts to 83886 records.
    size_t bytes = value == INT_MAX ? kDefaultBlockBytes : size_t(value) * recordSize_;
    if (bytes > kMaxBlockBytes) bytes = kMaxBlockBytes;
    blockCapacity_ = int(bytes / recordSize_);
    if (blockCapacity_ < 1) blockCapacity_ = 1;
    block_.assign(size_t(blockCapacity_) * recordSize_, 0);
    // Index and count at full capacity look like a used-up full block, which makes the first
    // BlockReadNext fetch from the cursor.
    blockIndex_ = blockCount_ = blockCapacity_;
    TDataSet::SetBlockReadSize(value);
    SetState(dsBlockRead);
    BlockReadNext();
}

// Steps within the block while it lasts, then reads the next one. A block that came back short
// proves the end, so no further read is tried after it.
void TOSTRIMDataSet::BlockReadNext() {
    if (blockIndex_ < blockCount_ - 1) {
        ++blockIndex_;
    } else if (blockCount_ < blockCapacity_) {
        // The last block was short: that was the end.
        Last();
        return;
    } else {
        // Goes in as the number wanted and comes back as the number read.
        int32_t count = blockCapacity_;
        uint16_t code = 0;
        std::string text;
        try {
            code = cursor_->ReadRecordBlock(count, block_);
        } catch (const EOSTRIMEngineError& e) {
            code = e.ErrorCode();
            text = e.what();
        }
        if (code != 0 && code != OSTRIM_EOF) cursor_->CheckError(code, ShortString(text));
        if (code == OSTRIM_EOF && count == 0) {
            Last();
            return;
        }
        // If the end comes after 40 of 327 records, the count becomes 40; indexes 0 to 39 are
        // served and the next step calls Last.
        blockCount_ = code == 0 ? blockCapacity_ : count;
        blockIndex_ = 0;
    }
    if (CalcFieldsSize() > 0) {
        std::memcpy(TempBuffer(), block_.data() + size_t(blockIndex_) * recordSize_, recordSize_);
        GetCalcFields(TempBuffer());
    }
    DataEvent(deDataSetScroll, -1);
}

// ---- editing --------------------------------------------------------------------------------

namespace {
// A returned code is raised as the engine error it is, so that the error events see an
// EOSTRIMEngineError as they do for a raised one.
template <class Step>
void RunCursorStep(TDataCursor& cursor, Step step) {
    const uint16_t code = step();
    if (code != 0) cursor.CheckError(code, {});
}
}  // namespace

void TOSTRIMDataSet::InternalEdit() {
    if (!cursor_) return;
    uint8_t* active = ActiveBuffer();
    // Under the pessimistic protocol this locks (10258 after the retries); a record changed
    // since it was read is 8708.
    RunCursorStep(*cursor_, [&] { return cursor_->GetCurrentRecord(RecordSpan(active), true); });
    // Copied after the locking read has refilled the active buffer, so old values are those the
    // edit starts from, not those once scrolled past.
    std::memcpy(oldRecord_.data(), active, recordSize_);
}

void TOSTRIMDataSet::InternalPost() {
    TDataSet::InternalPost();
    uint8_t* active = ActiveBuffer();
    if (State() == dsEdit)
        cursor_->ModifyRecord(RecordSpan(active), true, true);
    else
        cursor_->AppendRecord(RecordSpan(active), true);
    // The write saved the values streams left open; they are this record's no longer.
    FreeEditBlobs(active);
}

void TOSTRIMDataSet::InternalAddRecord(uint8_t* buffer) {
    cursor_->AppendRecord(RecordSpan(buffer), true);
    FreeEditBlobs(buffer);
}

void TOSTRIMDataSet::InternalCancel() {
    if (!cursor_) return;
    // Only an edit made the locking read in InternalEdit, so only an edit is cancelled in the
    // cursor. An insert has just its open BLOB values to free.
    if (State() == dsEdit) cursor_->CancelRecord();
    FreeEditBlobs(ActiveBuffer());
}

void TOSTRIMDataSet::FreeEditBlobs(uint8_t* buffer) {
    // Cleared first: a flag left set would make the next stream or read look for an open value
    // that is freed below.
    ClearBlobModified();
    // Servers before 31100 free a record's values only all together.
    if (cursor_->IsRemote() && cursor_->GetServerVersion() < 31100)
        cursor_->FreeAllBlobs(true);
    else if (cursor_->IsRemote())
        cursor_->FreeRecordBlobs(RecordSpan(buffer));
    else
        // Only what is still open: a post already let go of the engine's own copies.
        for (int i = 0; i < FieldCount(); ++i) {
            const TField& f = Fields(i);
            if (dynamic_cast<const TBlobField*>(&f) && f.Position() > 0 &&
                cursor_->FindOpenBlob(f.Position(), RecordSpan(buffer)))
                (void)cursor_->FreeBlob(f.Position(), RecordSpan(buffer), false);
        }
}

void TOSTRIMDataSet::ClearBlobModified() noexcept {
    for (int i = 0; i < FieldCount(); ++i)
        if (auto* blob = dynamic_cast<TBlobField*>(&Fields(i))) blob->Modified = false;
}

void TOSTRIMDataSet::InternalDelete() {
    cursor_->DeleteRecord(RecordSpan(ActiveBuffer()), true);
}

void TOSTRIMDataSet::DoOnNewRecord() {
    if (cursor_) {
        uint8_t* active = ActiveBuffer();
        if (CopyOnAppend && !InsertSource().empty()) {
            // The cursor has to stand on the source record, because the clone copies from its
            // current position; the base class is then told that it moved.
            InternalGotoBookmark(InsertSource().data());
            CursorPosChanged();
            RunCursorStep(*cursor_,
                          [&] { return cursor_->CloneCurrentRecord(RecordSpan(active)); });
            std::memcpy(oldRecord_.data(), active, recordSize_);
            // The copied values are open in the cursor for this record, as a stream's are.
            for (int i = 0; i < FieldCount(); ++i)
                if (auto* blob = dynamic_cast<TBlobField*>(&Fields(i)))
                    blob->Modified = cursor_->FindOpenBlob(blob->Position(), RecordSpan(active));
        } else {
            // Without a source, the old values of an earlier edit must not show through for the
            // new record.
            cursor_->ClearRecordBuffer(RecordSpan(oldRecord_.data()));
        }
    }
    // Runs last, so the base class's handling finds the copied values already in place.
    TDataSet::DoOnNewRecord();
}

void TOSTRIMDataSet::StoreFieldValue(uint8_t* buffer, const TField& field, const uint8_t* src) {
    if (!cursor_ || field.Position() <= 0) DatabaseError(msg::TableNotEditing);
    // Writes to an internally calculated field are dropped without an error.
    if (field.FieldKind == TFieldKind::fkInternalCalc) return;
    std::optional<std::span<const uint8_t>> value;
    // Declared outside the branch because value may point into it until PutFieldValue has run.
    uint8_t column[8] = {};
    // Converts the other way from GetFieldData: an 8-byte field over a 4-byte column is loaded as
    // 8 bytes and stored as 4, keeping the low bits. A null src skips both branches and stores a
    // null.
    if (const uint8_t type = ColumnWidening(field); type && src) {
        const int64_t v = field.DataSize() == 2   ? LoadLE<int16_t>(src)
                          : field.DataSize() == 8 ? LoadLE<int64_t>(src)
                                                  : LoadLE<int32_t>(src);
        StoreWidthInteger(ColumnIntegerWidth(type), v, column);
        value = std::span<const uint8_t>(column, size_t(ColumnIntegerWidth(type)));
    } else if (src) {
        value = std::span<const uint8_t>(src, size_t(field.DataSize()));
    }
    cursor_->PutFieldValue(field.Position(), RecordSpan(buffer), src == nullptr, false, value);
}

void TOSTRIMDataSet::SetSuppressAutoInc(bool on) {
    CheckActive();
    cursor_->SetSuppressAutoInc(on);
}

// ---- BLOB field data -------------------------------------------------------------------------

int TOSTRIMDataSet::GetBlobFieldData(const TField& field, std::vector<uint8_t>& buffer) {
    // During block reads a failing BLOB code is not raised; the caller gets the length alone.
    const bool check = BlockReadSize() == 0;
    if (!cursor_) return 0;
    bool refreshed = false;
    auto* blob = dynamic_cast<const TBlobField*>(&field);
    for (;;) {
        uint8_t* record = GetActiveRecordBuffer();
        if (!record) return 0;
        if (blob && blob->Modified && (State() == dsEdit || State() == dsInsert)) {
            // This edit's own value, open for the post: read it where it is.
            int32_t size = 0, got = 0;
            uint16_t code = cursor_->GetBlobSize(field.Position(), RecordSpan(record), size);
            if (code == 0 && size > 0) {
                // The buffer only grows, so its size may exceed the value; the returned length
                // tells which bytes count.
                if (buffer.size() < size_t(size)) buffer.resize(size_t(size));
                code = cursor_->GetBlob(field.Position(), RecordSpan(record), 0,
                                        std::span(buffer.data(), size_t(size)), size, got, false);
            }
            if (code != 0 && code != OSTRIM_ENDOFBLOB && check)
                cursor_->CheckErrorWithField(code, field.FieldName());
            // Returned without freeing: the value belongs to the edit, and the post still has to
            // save it.
            return got;
        }
        int32_t size = 0;
        uint16_t code = 0;
        try {
            code = cursor_->OpenBlob(field.Position(), RecordSpan(record), TBlobOpenMode::Read,
                                     false, false, size);
        } catch (const EOSTRIMEngineError& e) {
            code = e.ErrorCode();
        }
        // Another user changed the record since it was read: read it again, once. A record
        // that keeps changing is reported rather than refreshed without end; an edit is
        // never settled by a read.
        if (code == OSTRIM_KEYORRECDELETED && !refreshed && State() == dsBrowse) {
            refreshed = true;
            Refresh();
            continue;
        }
        if (code != 0) {
            if (check) cursor_->CheckErrorWithField(code, field.FieldName());
            return 0;
        }
        int32_t got = 0;
        if (size > 0) {
            // Grows by a quarter more than needed, 1250 bytes for a value of 1000, so a buffer
            // reused over many records is seldom reallocated.
            if (buffer.size() <= size_t(size)) buffer.resize(size_t(size) + size_t(size) / 4);
            try {
                code = cursor_->GetBlob(field.Position(), RecordSpan(record), 0,
                                        std::span(buffer.data(), size_t(size)), size, got, false);
            } catch (const EOSTRIMEngineError& e) {
                code = e.ErrorCode();
            }
        }
        // Freed even when the read failed, since this open served only the copy. A read error
        // takes precedence over an error from the free.
        const uint16_t freed = cursor_->FreeBlob(field.Position(), RecordSpan(record), false);
        if (code == OSTRIM_ENDOFBLOB) code = 0;
        if (code == 0) code = freed;
        if (code != 0 && check) cursor_->CheckErrorWithField(code, field.FieldName());
        return size > 0 ? size : 0;
    }
}

std::string TOSTRIMDataSet::ReadBlobValue(const TField& field) const {
    // A read may refresh the dataset (a record changed by another user): not a change of
    // what the dataset is, only of what it shows.
    auto& self = const_cast<TOSTRIMDataSet&>(*this);
    std::vector<uint8_t> data;
    const int n = self.GetBlobFieldData(field, data);
    // Cut to the returned length, because the vector may hold spare bytes after the value.
    return std::string(reinterpret_cast<const char*>(data.data()), size_t(n));
}

std::unique_ptr<TStream> TOSTRIMDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
    auto* blob = dynamic_cast<TBlobField*>(&field);
    if (!blob) DatabaseError(msg::FieldAccess, field.FieldName());
    return std::make_unique<TOSTRIMBlobStream>(*blob, mode);
}

void TOSTRIMDataSet::CloseBlob(const TField& field) {
    uint8_t* record = GetActiveRecordBuffer();
    if (cursor_ && record) (void)cursor_->FreeBlob(field.Position(), RecordSpan(record), false);
}

// ---- filters ---------------------------------------------------------------------------------

TFilter* TOSTRIMDataSet::CreateExprFilter(const std::string& text, uint8_t options) {
    TFilterOptions o;
    o.CaseInsensitive = (options & foCaseInsensitive) != 0;
    o.NoPartialCompare = (options & foNoPartialCompare) != 0;
    return cursor_->AddFilter(text, o);
}

TFilter* TOSTRIMDataSet::CreateCallbackFilter() {
    // The engine keeps a bare pointer to this dataset, so the filter must be dropped, or its
    // cursor closed, before the dataset goes away.
    return cursor_->AddFilter(
        this, [](void* owner, TDataCursor&, const uint8_t* record, int32_t) -> uint8_t {
            return static_cast<TOSTRIMDataSet*>(owner)->RecordFilter(record) ? 1 : 0;
        });
}

// Runs the handler with the state set to dsFilter, so field reads inside it go to the record under
// test. If the handler throws before setting accept to false, the record is accepted.
bool TOSTRIMDataSet::RecordFilter(const uint8_t* record) noexcept {
    bool accept = true;
    const TDataSetState saved = State();
    // Saved and restored because a handler may cause another filter call before it returns.
    const uint8_t* savedRecord = filterRecord_;
    filterRecord_ = record;
    SetTempState(dsFilter);
    try {
        if (OnFilterRecord) OnFilterRecord.Event()(*this, accept);
    } catch (...) {
        // Nothing may leave the engine's callback: the program's handler hears of it.
        HandleApplicationException();
    }
    RestoreState(saved);
    filterRecord_ = savedRecord;
    return accept;
}

void TOSTRIMDataSet::ActivateFilters() {
    if (exprFilter_) cursor_->ActivateFilter(exprFilter_);
    if (callbackFilter_) cursor_->ActivateFilter(callbackFilter_);
}

void TOSTRIMDataSet::DeactivateFilters() {
    if (callbackFilter_) cursor_->DeactivateFilter(callbackFilter_);
    if (exprFilter_) cursor_->DeactivateFilter(exprFilter_);
}

void TOSTRIMDataSet::ReplaceFilter(TFilter*& handle, TFilter* newFilter) {
    if (filtered_) {
        CursorPosChanged();
        ReleaseLookupCursor();
    }
    // The caller has already built the new filter, so a bad expression raises before this point
    // and the old filter stays in force.
    if (handle) cursor_->DropFilter(handle);
    handle = newFilter;
    if (filtered_ && handle) cursor_->ActivateFilter(handle);
}

void TOSTRIMDataSet::SetFilterData(std::string_view text, uint8_t options) {
    if (Active()) {
        CheckBrowseMode();
        if (text != filterText_ || options != filterOptions_) {
            const std::string t(text);
            ReplaceFilter(exprFilter_, t.empty() ? nullptr : CreateExprFilter(t, options));
        }
    }
    // Stored only after the new filter was built, so a failure leaves text, options and filter in
    // agreement.
    filterText_ = text;
    filterOptions_ = options;
    if (Active() && filtered_) First();
}

void TOSTRIMDataSet::SetFiltered(bool on) {
    if (!Active()) {
        // While closed the wish is only noted; InternalOpen acts on it.
        filtered_ = on;
        return;
    }
    CheckBrowseMode();
    if (on != filtered_) {
        ReleaseLookupCursor();
        if (on)
            ActivateFilters();
        else
            DeactivateFilters();
        // Set after the switch, so a failed activation does not leave the dataset claiming to be
        // filtered.
        filtered_ = on;
    }
    First();
}

void TOSTRIMDataSet::FilterRecordChanging() {
    if (Active()) CheckBrowseMode();
}

void TOSTRIMDataSet::FilterRecordChanged() {
    if (!Active()) return;
    // A cleared handler leaves no callback filter. While closed nothing is needed, as InternalOpen
    // builds the filter from OnFilterRecord.
    ReplaceFilter(callbackFilter_, OnFilterRecord ? CreateCallbackFilter() : nullptr);
    if (filtered_) First();
}

bool TOSTRIMDataSet::FindRecord(bool restart, bool forward) {
    CheckBrowseMode();
    DoBeforeScroll();
    // The search starts from the active record, so the cursor is brought there first; the next
    // call then records that it is about to move.
    UpdateCursorPos();
    CursorPosChanged();
    // With filtering off, the filters are on only for this one search and must go off on every way
    // out, or ordinary scrolling would skip records.
    const bool temporary = !filtered_;
    if (temporary) ActivateFilters();
    uint16_t code;
    try {
        if (forward) {
            if (restart) cursor_->First();
            // The empty span moves the cursor without copying a record; Resync fetches it if the
            // search succeeds.
            code = cursor_->GetNextRecord({});
        } else {
            if (restart) cursor_->Last();
            code = cursor_->GetPriorRecord({});
        }
    } catch (...) {
        if (temporary) DeactivateFilters();
        throw;
    }
    if (temporary) DeactivateFilters();
    // Nothing matched: the ring and the active record stay as they were, and the after-scroll
    // event does not run.
    if (code != 0) return false;
    Resync(rmExact | rmCenter);
    DoAfterScroll();
    return true;
}

// Copies the text unchanged. dest needs room for the length plus the terminator, and memmove
// allows the two buffers to overlap.
int TOSTRIMDataSet::Translate(const char* src, char* dest, bool) noexcept {
    const size_t n = std::strlen(src);
    if (dest != src) {
        std::memmove(dest, src, n);
        dest[n] = '\0';
    }
    return int(n);
}

}  // namespace ostrim
