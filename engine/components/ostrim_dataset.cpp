#include "ostrim_dataset.h"

#include <climits>
#include <cstring>

#include "db_messages.h"
#include "field_type_map.h"
#include "little_endian.h"

namespace ostrim {

namespace {
// 64 KiB for "as many as fit"; no block beyond 16 MiB, whatever record count is asked.
constexpr size_t kDefaultBlockBytes = 65536;
constexpr size_t kMaxBlockBytes = size_t(1) << 24;
}  // namespace

TOSTRIMDataSet::TOSTRIMDataSet(TComponent* owner) : TDataSet(owner) {}

TOSTRIMDataSet::~TOSTRIMDataSet() {
    CloseForDestruction();
}

void TOSTRIMDataSet::SetAutoDisplayLabels(bool on) {
    if (on == autoDisplayLabels_) return;
    autoDisplayLabels_ = on;
    if (cursor_) ApplyDisplayLabels();
}

// ---- opening and closing -------------------------------------------------------------------

void TOSTRIMDataSet::InternalOpen() {
    cursor_ = CreateCursor();
    if (!cursor_) DatabaseError(msg::TableHandleFailed);
    recordSize_ = cursor_->GetRecordSize();
    bookmarkSize_ = cursor_->GetBookmarkSize();
    canModify_ = !cursor_->IsReadOnly();
    FieldDefs().Updated = false;
    InternalInitFieldDefs();
    FieldDefs().Updated = true;
    if (DefaultFields()) CreateFields();
    BindFields(true);
    BindPositions();
    ApplyDisplayLabels();
    ApplyFieldOrigins();
    const size_t info = size_t(recordSize_) + size_t(CalcFieldsSize());
    const size_t full = info + 8 + bookmarkSize_;
    if (full > UINT16_MAX)
        RaiseEngineError(OSTRIM_RECTOOBIG, {.TableName = cursor_->GetTableName()});
    infoOffset_ = uint16_t(info);
    bookmarkOffset_ = uint16_t(info + 8);
    fullSize_ = uint16_t(full);
    oldRecord_.assign(fullSize_, 0);
    cursor_->SetRecordsPerRequest(1);
    cursor_->First();
    CursorOpened();
}

void TOSTRIMDataSet::InternalInitFieldDefs() {
    FieldDefs().Clear();
    defPositions_.clear();
    if (!cursor_) return;
    for (int i = 1; i <= cursor_->GetFieldCount(); ++i) {
        const FieldDescriptor d = cursor_->GetFieldDef(i);
        if (!d.Hidden() && MakeFieldDef(FieldDefs(), d)) defPositions_.push_back(i);
    }
}

void TOSTRIMDataSet::BindPositions() {
    for (int i = 0; i < FieldCount(); ++i) {
        TField& f = Fields(i);
        const int def = f.IsCalculated() ? -1 : FieldDefs().IndexOf(f.FieldName());
        f.SetPosition(def < 0 ? 0 : defPositions_[size_t(def)]);
    }
}

void TOSTRIMDataSet::ApplyDisplayLabels() {
    if (!cursor_ || !autoDisplayLabels_) return;
    for (int i = 0; i < FieldCount(); ++i) {
        TField& f = Fields(i);
        if (f.FieldKind != TFieldKind::fkData && f.FieldKind != TFieldKind::fkInternalCalc)
            continue;
        if (f.Position() <= 0) continue;
        const FieldDescriptor d = cursor_->GetFieldDef(f.Position());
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
        f.Origin = d.OriginTable().empty() ? std::string() : std::string(d.OriginTable());
    }
}

void TOSTRIMDataSet::DoBeforeClose() {
    if (Active()) CheckBrowseMode();
    TDataSet::DoBeforeClose();
}

void TOSTRIMDataSet::InternalClose() {
    FreeBlock();
    oldRecord_.clear();
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    canModify_ = false;
    DestroyCursor();
}

void TOSTRIMDataSet::DestroyCursor() {
    if (!cursor_) return;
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
    StoreLE<int32_t>(buffer + infoOffset_, -1);
    SetBookmarkFlag(buffer, bfInserted);
}

uint8_t* TOSTRIMDataSet::GetActiveRecordBuffer() {
    switch (State()) {
        case dsOldValue:
            return oldRecord_.empty() ? nullptr : oldRecord_.data();
        case dsBlockRead:
            if (block_.empty()) return nullptr;
            return CalcFieldsSize() > 0 ? TempBuffer()
                                        : block_.data() + size_t(blockIndex_) * recordSize_;
        default:
            return TDataSet::GetActiveRecordBuffer();
    }
}

bool TOSTRIMDataSet::GetFieldData(const TField& field, uint8_t* dest) const {
    if (field.IsCalculated()) return TDataSet::GetFieldData(field, dest);
    const uint8_t* buffer = GetActiveRecordBuffer();
    if (!buffer || !cursor_ || field.Position() <= 0) return false;
    const std::span<const uint8_t> record(buffer, recordSize_);
    const bool isNull = dest ? cursor_->GetFieldValue(
                                   field.Position(), record,
                                   std::span<uint8_t>(dest, static_cast<size_t>(field.DataSize())))
                             : cursor_->GetFieldValue(field.Position(), record);
    return !isNull;
}

std::string TOSTRIMDataSet::ReadBlobValue(const TField& field) const {
    const uint8_t* active = GetActiveRecordBuffer();
    if (!active || !cursor_) return {};
    // The BLOB calls note what they opened in the record copy, not in the ring.
    std::vector<uint8_t> record(active, active + recordSize_);
    int32_t size = 0;
    uint16_t code =
        cursor_->OpenBlob(field.Position(), record, TBlobOpenMode::Read, false, false, size);
    if (code != 0) cursor_->CheckErrorWithField(code, field.FieldName());
    std::string value(size_t(size > 0 ? size : 0), '\0');
    int32_t got = 0;
    code = cursor_->GetBlob(field.Position(), record, 0,
                            std::span(reinterpret_cast<uint8_t*>(value.data()), value.size()), size,
                            got, false);
    const uint16_t freed = cursor_->FreeBlob(field.Position(), record, false);
    if (code != 0 && code != OSTRIM_ENDOFBLOB)
        cursor_->CheckErrorWithField(code, field.FieldName());
    if (freed != 0) cursor_->CheckErrorWithField(freed, field.FieldName());
    value.resize(size_t(got > 0 ? got : 0));
    return value;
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
            if (doCheck) cursor_->CheckError(code, ShortString(text));
            return grError;
    }
}

template <class Fill>
int TOSTRIMDataSet::WithReadAhead(Fill fill) {
    // A remote cursor fetches as many rows per request as the ring takes while it fills.
    const int32_t saved = cursor_->GetRecordsPerRequest();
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
    if (!cursor_ || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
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
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    if (!cursor_ || a.size() < bookmarkSize_ || b.size() < bookmarkSize_)
        return TDataSet::CompareBookmarks(a, b);
    const int r = cursor_->CompareBookmarks(a.data(), b.data());
    return r == 2 ? 0 : r;
}

bool TOSTRIMDataSet::BookmarkValid(const TBookmark& bookmark) {
    if (!cursor_ || bookmark.size() < bookmarkSize_) return false;
    CursorPosChanged();
    return cursor_->GotoBookmark(bookmark.data(), false, false);
}

// ---- block reads -----------------------------------------------------------------------------

void TOSTRIMDataSet::FreeBlock() noexcept {
    block_.clear();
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
    if (Eof() || BufferCount() >= 2) return;
    FreeBlock();
    UpdateCursorPos();
    cursor_->GetPriorRecord({});
    size_t bytes = value == INT_MAX ? kDefaultBlockBytes : size_t(value) * recordSize_;
    if (bytes > kMaxBlockBytes) bytes = kMaxBlockBytes;
    blockCapacity_ = int(bytes / recordSize_);
    if (blockCapacity_ < 1) blockCapacity_ = 1;
    block_.assign(size_t(blockCapacity_) * recordSize_, 0);
    blockIndex_ = blockCount_ = blockCapacity_;
    TDataSet::SetBlockReadSize(value);
    SetState(dsBlockRead);
    BlockReadNext();
}

void TOSTRIMDataSet::BlockReadNext() {
    if (blockIndex_ < blockCount_ - 1) {
        ++blockIndex_;
    } else if (blockCount_ < blockCapacity_) {
        // The last block was short: that was the end.
        Last();
        return;
    } else {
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
        blockCount_ = code == 0 ? blockCapacity_ : count;
        blockIndex_ = 0;
    }
    if (CalcFieldsSize() > 0) {
        std::memcpy(TempBuffer(), block_.data() + size_t(blockIndex_) * recordSize_, recordSize_);
        GetCalcFields(TempBuffer());
    }
    DataEvent(deDataSetScroll, -1);
}

void TOSTRIMDataSet::InternalEdit() {
    DatabaseError(msg::DataSetReadOnly);
}
void TOSTRIMDataSet::InternalInsert() {
    DatabaseError(msg::DataSetReadOnly);
}
void TOSTRIMDataSet::InternalPost() {
    DatabaseError(msg::DataSetReadOnly);
}
void TOSTRIMDataSet::InternalDelete() {
    DatabaseError(msg::DataSetReadOnly);
}

int TOSTRIMDataSet::Translate(const char* src, char* dest, bool) noexcept {
    const size_t n = std::strlen(src);
    if (dest != src) {
        std::memmove(dest, src, n);
        dest[n] = '\0';
    }
    return int(n);
}

}  // namespace ostrim
