/*
 * Keeps a sliding window of cursor rows in a ring of buffers and runs opening, navigation, editing
 * and field access on top of it. The ring has bufferCount_ rows plus one spare slot; a fetched row
 * is read into the slot at recordCount_ and MoveBuffer then puts it in its place. activeRecord_ is
 * the window row that fields and edits work on, while currentRecord_ is the one the cursor stands
 * on, so UpdateCursorPos must bring them together before the cursor is asked to edit, delete or
 * refresh. Navigation first settles a pending edit through CheckBrowseMode, and changes reach the
 * data sources through DataEvent. state_ decides which buffer a field reads or writes.
 */
#include "dataset.h"

#include <algorithm>
#include <cstring>

#include "data_session.h"
#include "data_source.h"
#include "db_messages.h"
#include "nw_assert.h"

namespace ostrim {

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() {
    // The descendant's destructor closed it (CloseForDestruction): its steps are gone here.
    NW_ASSERT(!IsCursorOpenedHere());
    // The sources let go without asking this half-destroyed dataset for its buffers.
    std::vector<TDataSource*> sources;
    sources.swap(dataSources_);
    for (auto it = sources.rbegin(); it != sources.rend(); ++it) (*it)->DataSetFreed();
    // Fields may live on after this body, so none may keep a pointer to the dataset.
    for (TField* f : std::vector<TField*>(fields_)) f->dataSet_ = nullptr;
    fields_.clear();
}

// ---- state -----------------------------------------------------------------------------------

void TDataSet::CheckActive() const {
    if (!Active()) DatabaseError(msg::DataSetClosed);
}

void TDataSet::CheckInactive() const {
    if (Active()) DatabaseError(msg::DataSetOpen);
}

// Resets modified_ on each real change of state, so an edit starts out unmodified. Code that must
// switch state silently, as GetCalcFields does, assigns state_ directly instead.
void TDataSet::SetState(TDataSetState state) {
    if (state == state_) return;
    state_ = state;
    modified_ = false;
    DataEvent(deUpdateState);
}

// Opening fetches the first rows before the sources hear of dsBrowse; closing announces dsInactive
// before the cursor and the buffers go. Setting the value it already has does nothing and fires no
// event.
void TDataSet::SetActive(bool active) {
    if (active == Active()) return;
    if (active) {
        Fire(BeforeOpen, *this);
        // Taken before InternalOpen, which may itself add fields: it records whether the program
        // had declared none.
        defaultFields_ = fields_.empty();
        state_ = dsOpening;
        try {
            InternalOpen();
            ClearBuffers();
            // bufferCount_ is 0 while closed and the new count is at least 1, so this call
            // allocates the ring and fetches the first rows. It needs state_ to be dsOpening, as
            // UpdateBufferCount returns at once under dsInactive.
            UpdateBufferCount();
            // Fetching the first row ran ActivateBuffers, which cleared bof_; a freshly opened
            // dataset stands at its beginning.
            bof_ = true;
            state_ = dsInactive;
            SetState(dsBrowse);
        } catch (...) {
            // A failed open ends as a closed dataset: an error from InternalClose is swallowed so
            // that the caller gets the one that stopped the opening.
            state_ = dsInactive;
            try {
                if (IsCursorOpen()) InternalClose();
            } catch (...) {
            }
            buffers_.clear();
            ringStart_ = 0;
            bufferCount_ = 0;
            ClearBuffers();
            DataEvent(deUpdateState);
            throw;
        }
        OpenCursorComplete();
        return;
    }
    if (!IsDestroying()) DoBeforeClose();
    blockReadSize_ = 0;
    SetState(dsInactive);
    // An error from InternalClose is held back until the buffers and counts are reset, then
    // rethrown. The dataset is closed either way, but AfterClose does not fire after a failure.
    std::exception_ptr failure;
    try {
        InternalClose();
    } catch (...) {
        failure = std::current_exception();
    }
    buffers_.clear();
    ringStart_ = 0;
    tempBuffer_.clear();
    bufferCount_ = 0;
    calcFieldsSize_ = 0;
    ClearBuffers();
    if (failure) std::rethrow_exception(failure);
    if (!IsDestroying()) Fire(AfterClose, *this);
}

// Meant for a descendant's destructor, while its InternalClose can still be reached. The
// destroying mark comes first because SetActive skips BeforeClose and AfterClose when it is set.
void TDataSet::CloseForDestruction() noexcept {
    MarkDestroying();
    try {
        SetActive(false);
    } catch (...) {
        // A dataset that goes closes without being asked; nothing may leave a destructor.
    }
}

void TDataSet::OpenCursorComplete() {
    Fire(AfterOpen, *this);
    if (!IsEmpty()) DoAfterScroll();
}

void TDataSet::DoBeforeClose() {
    Fire(BeforeClose, *this);
}
void TDataSet::DoBeforeScroll() {
    Fire(BeforeScroll, *this);
}
void TDataSet::DoAfterScroll() {
    Fire(AfterScroll, *this);
}

// Brings the dataset back to browsing before an operation that leaves the row: a changed row is
// posted, an untouched edit or insert is cancelled. It throws on a closed dataset, and a refused
// Post throws too, which stops the caller's operation.
void TDataSet::CheckBrowseMode() {
    CheckActive();
    DataEvent(deCheckBrowseMode);
    switch (state_) {
        case dsEdit:
        case dsInsert:
            // Controls hand over what they still hold here, which can set modified_; testing the
            // flag earlier would cancel text the user had just typed.
            DataEvent(deUpdateRecord);
            if (modified_)
                Post();
            else
                Cancel();
            break;
        case dsSetKey:
            Post();
            break;
        default:
            break;
    }
}

// Handles the dataset's own part of a change, then passes the event to the sources. While controls
// are disabled, events other than deUpdateState are not passed on but collapse into
// pendingChange_.
void TDataSet::DataEvent(TDataEvent event, intptr_t info) {
    if (event == deFieldChange) {
        const TField* field = reinterpret_cast<const TField*>(info);
        // A changed data field recomputes the calculated ones. Calculated fields are left out
        // here, and they do not set modified_ either, so on their own they never cause a Post.
        if (field && !field->IsCalculated() && calcFieldsSize_ > 0 &&
            (state_ == dsEdit || state_ == dsInsert))
            GetCalcFields(ActiveBuffer());
        modified_ = modified_ || (field && !field->IsCalculated());
    }
    if (ControlsDisabled() && event != deUpdateState) {
        pendingChange_ = true;
        return;
    }
    // Walks a copy, because a handler may add or remove sources and so change dataSources_ during
    // the loop.
    for (TDataSource* source : std::vector<TDataSource*>(dataSources_))
        source->DataEvent(event, info);
}

// Calls nest: only the one that brings the count to 0 notifies, and a single deDataSetChange
// stands for all the events held back meanwhile.
void TDataSet::EnableControls() {
    NW_ASSERT(disableCount_ > 0);
    if (disableCount_ > 0 && --disableCount_ == 0 && pendingChange_) {
        pendingChange_ = false;
        DataEvent(deDataSetChange);
    }
}

void TDataSet::AddDataSource(TDataSource* source) {
    dataSources_.push_back(source);
}

// The source that leaves may have had the largest link, so the ring is measured again. Resizing
// can fetch rows and throw, which a noexcept function must not let out.
void TDataSet::RemoveDataSource(TDataSource* source) noexcept {
    std::erase(dataSources_, source);
    try {
        UpdateBufferCount();
    } catch (...) {
    }
}

// ---- fields ----------------------------------------------------------------------------------

TField* TDataSet::FindField(std::string_view name) const noexcept {
    for (TField* f : fields_)
        if (SameName(f->FieldName(), name)) return f;
    return nullptr;
}

TField& TDataSet::FieldByName(std::string_view name) const {
    TField* f = FindField(name);
    if (!f) DatabaseError(msg::FieldNotFound, name);
    return *f;
}

// Names are unique within a dataset under SameName; a duplicate throws before the list changes.
// The list holds plain pointers and does not own the fields.
void TDataSet::AddField(TField* field) {
    if (FindField(field->FieldName())) DatabaseError(msg::DuplicateFieldName, field->FieldName());
    fields_.push_back(field);
}

void TDataSet::RemoveField(TField* field) noexcept {
    std::erase(fields_, field);
}

// Builds one field for each definition; a type for which no field object can be made is skipped.
// defaultFieldObjects_ owns the results, which keeps them apart from declared fields when
// DestroyFields runs.
void TDataSet::CreateFields() {
    for (int i = 0; i < fieldDefs_.Count(); ++i) {
        const TFieldDef& def = fieldDefs_.Items(i);
        std::unique_ptr<TField> field = CreateFieldOfType(nullptr, def.DataType, def.Size);
        if (!field) continue;
        field->SetFieldName(def.Name);
        field->Required = def.Required;
        if (def.InternalCalcField) field->FieldKind = TFieldKind::fkInternalCalc;
        field->SetDataSet(this);
        defaultFieldObjects_.push_back(std::move(field));
    }
}

void TDataSet::DestroyFields() noexcept {
    for (auto& f : defaultFieldObjects_) {
        RemoveField(f.get());
        f->dataSet_ = nullptr;
    }
    defaultFieldObjects_.clear();
}

namespace {
// The families a declared field may bind to: the cursor decides within one.
int TypeFamily(TFieldType t) {
    using enum TFieldType;
    // Two types match when their numbers are equal: ftSmallint and ftLargeint are both 2 and may
    // bind, ftInteger (2) and ftFloat (3) may not.
    switch (t) {
        case ftString:
        case ftFixedChar:
        case ftWideString:
        case ftGuid:
            return 1;
        case ftSmallint:
        case ftInteger:
        case ftWord:
        case ftAutoInc:
        case ftLargeint:
            return 2;
        case ftFloat:
        case ftCurrency:
            return 3;
        case ftBlob:
        case ftMemo:
        case ftGraphic:
        case ftFmtMemo:
        case ftParadoxOle:
        case ftDBaseOle:
        case ftTypedBinary:
        case ftOraBlob:
        case ftOraClob:
            return 4;
        case ftBytes:
        case ftVarBytes:
            return 5;
        default:
            // A type without a family matches only itself; the 100 keeps these numbers clear of
            // families 1 to 5.
            return 100 + int(t);
    }
}
}  // namespace

// Ties fields to the open cursor's columns, or unties them when binding is false. Calculated
// fields get an offset into the area behind the record, the others must find a definition of their
// name and type family or the call throws.
void TDataSet::BindFields(bool binding) {
    calcFieldsSize_ = 0;
    for (TField* f : fields_) {
        if (!binding) {
            f->Bind(0, 0, 0);
            continue;
        }
        if (f->IsCalculated()) {
            f->Bind(0, 0, calcFieldsSize_);
            // Each calculated value takes a flag byte plus its data. With data sizes 4 and 8 the
            // offsets are 0 and 5 and calcFieldsSize_ ends at 5 + 9 = 14.
            calcFieldsSize_ += f->DataSize() + 1;
            f->lookupKeys_.clear();
            if (f->FieldKind == TFieldKind::fkLookup) {
                // One field holds one value: a result of several fields would be an array.
                if (SplitFieldNames(f->LookupResultField).size() != 1)
                    DatabaseError(msg::LookupInfoIncomplete, f->FieldName());
                for (const std::string& name : SplitFieldNames(f->KeyFields))
                    f->lookupKeys_.push_back(&FieldByName(name));
            }
            continue;
        }
        const TFieldDef* def = fieldDefs_.Find(f->FieldName());
        if (!def) DatabaseError(msg::FieldNotFound, f->FieldName());
        if (TypeFamily(def->DataType) != TypeFamily(f->DataType()))
            DatabaseError(msg::TypeMismatch, f->FieldName(),
                          std::string("expecting: ") + FieldTypeName(f->DataType()) +
                              " actual: " + FieldTypeName(def->DataType));
        f->Bind(def->FieldNo, def->Size, 0);
    }
}

namespace {
// The states whose record buffer has a calculated part: a key buffer, the engine's record
// under a filter and the like have none, and reading past their record would leave them.
bool HasCalcPart(TDataSetState s) noexcept {
    return s == dsBrowse || s == dsEdit || s == dsInsert || s == dsCalcFields || s == dsBlockRead ||
           s == dsNewValue || s == dsInternalCalc;
}
}  // namespace

// Serves calculated fields only; false means null or not readable in this state. dest may be null
// when the caller only wants to know whether there is a value.
bool TDataSet::GetFieldData(const TField& field, uint8_t* dest) const {
    if (!field.IsCalculated()) return false;
    // Only these states read calculated values (the others' buffers need not have them).
    if (state_ != dsBrowse && state_ != dsEdit && state_ != dsInsert && state_ != dsCalcFields &&
        state_ != dsBlockRead)
        return false;
    const uint8_t* buffer = GetActiveRecordBuffer();
    if (!buffer) return false;
    // The calculated part starts right behind the record: first the flag byte, 0 for null, then
    // the value.
    const uint8_t* p = buffer + GetRecordSize() + field.Offset();
    if (p[0] == 0) return false;
    if (dest) std::memcpy(dest, p + 1, size_t(field.DataSize()));
    return true;
}

// Checks that the state and the field allow a write, stores the value, lets OnValidate refuse it
// and then reports the change. A null src stores null.
void TDataSet::SetFieldData(TField& field, const uint8_t* src) {
    const TDataSetState s = state_;
    // Old values are what was read: never written.
    if (s == dsOldValue) DatabaseError(msg::FieldCannotModify, field.DisplayName());
    if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsCalcFields && s != dsFilter &&
        s != dsNewValue && s != dsInternalCalc)
        DatabaseError(msg::TableNotEditing);
    // A search key can be made only of fields of the index.
    if (s == dsSetKey && (field.FieldNo() < 0 || !IsKeyField(field)))
        DatabaseError(msg::FieldNotInIndex, field.DisplayName());
    const bool calculated = field.IsCalculated() || field.FieldNo() < 1;
    if (calculated && !HasCalcPart(s)) DatabaseError(msg::TableNotEditing);
    if (!calculated) {
        if (s == dsCalcFields) DatabaseError(msg::TableNotEditing);
        if (field.ReadOnly && s != dsSetKey && s != dsFilter)
            DatabaseError(msg::FieldCannotModify, field.DisplayName());
    }
    uint8_t* buffer = GetActiveRecordBuffer();
    if (!buffer) DatabaseError(msg::TableNotEditing);
    // The value is stored first so that OnValidate reads the new one; a refusal puts the
    // old value back.
    std::vector<uint8_t> old(static_cast<size_t>(field.DataSize()));
    // The old value is fetched only when there is a validator that could refuse. If it was null,
    // hadValue is false and the restore stores null again.
    const bool hadValue = field.OnValidate && field.GetData(old.data());
    const auto store = [&](const uint8_t* value) {
        if (calculated)
            StoreCalcValue(buffer, field, value);
        else
            StoreFieldValue(buffer, field, value);
    };
    store(src);
    if (field.OnValidate) {
        try {
            field.OnValidate(field);
        } catch (...) {
            store(hadValue ? old.data() : nullptr);
            throw;
        }
    }
    // Values set while calculating, filtering or in dsNewValue are not user edits: no OnChange, no
    // deFieldChange, and so no effect on modified_.
    if (s == dsCalcFields || s == dsFilter || s == dsNewValue) return;
    if (field.OnChange) field.OnChange(field);
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&field));
}

// Writes the layout GetFieldData reads: a flag byte, then the value. Null also zeroes the data
// bytes, so no earlier value stays behind the flag.
void TDataSet::StoreCalcValue(uint8_t* buffer, const TField& field, const uint8_t* src) {
    uint8_t* p = buffer + GetRecordSize() + field.Offset();
    p[0] = src ? 1 : 0;
    if (src)
        std::memcpy(p + 1, src, size_t(field.DataSize()));
    else
        std::memset(p + 1, 0, size_t(field.DataSize()));
}

void TDataSet::StoreFieldValue(uint8_t*, const TField&, const uint8_t*) {
    DatabaseError(msg::TableNotEditing);
}

std::string TDataSet::ReadBlobValue(const TField& field) const {
    DatabaseError(msg::FieldAccess, field.FieldName());
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField& field, TBlobStreamMode) {
    DatabaseError(msg::FieldAccess, field.FieldName());
}

// Picks the buffer that field access works on in the current state. Null means there is no record:
// an empty dataset while browsing, or a state this class keeps no buffer for. GetFieldData turns
// that into a null value, SetFieldData into an error.
uint8_t* TDataSet::GetActiveRecordBuffer() {
    switch (state_) {
        case dsBrowse:
            return recordCount_ == 0 ? nullptr : ActiveBuffer();
        case dsEdit:
        case dsInsert:
        case dsNewValue:
            return ActiveBuffer();
        case dsCalcFields:
        case dsInternalCalc:
            return calcBuffer_;
        default:
            return nullptr;
    }
}

// Zero flag bytes make all calculated fields null until something sets them.
void TDataSet::ClearCalcFields(uint8_t* buffer) {
    if (calcFieldsSize_ > 0) std::memset(buffer + GetRecordSize(), 0, size_t(calcFieldsSize_));
}

TVariant TDataSet::Lookup(std::string_view, const std::vector<TVariant>&, std::string_view) {
    return {};
}

// Fills each lookup field from its lookup dataset. One with a null key or a closed lookup dataset
// is passed over and stays null, because GetCalcFields cleared the area first.
void TDataSet::CalculateLookupFields() {
    // Two datasets may look up in each other; the flag stops the recursion, and TDone clears it
    // even when a lookup throws.
    if (lookingUp_) return;
    lookingUp_ = true;
    struct TDone {
        bool& flag;
        ~TDone() { flag = false; }
    } done{lookingUp_};
    for (TField* f : fields_) {
        if (f->FieldKind != TFieldKind::fkLookup || !f->LookupDataSet ||
            f->LookupDataSet->lookingUp_ || !f->LookupDataSet->Active() || f->lookupKeys_.empty())
            continue;
        std::vector<TVariant> keys;
        for (const TField* k : f->lookupKeys_) keys.push_back(k->Value());
        if (std::any_of(keys.begin(), keys.end(), [](const TVariant& v) { return v.IsNull(); }))
            continue;
        const TVariant found =
            f->LookupDataSet->Lookup(f->LookupKeyFields, keys, f->LookupResultField);
        if (!found.IsNull()) f->SetValue(found);
    }
}

// Recomputes the calculated part of one record buffer. Field access is redirected to that buffer
// by switching state_ for the duration.
void TDataSet::GetCalcFields(uint8_t* buffer) {
    // dsCalcFields reads this buffer also when there is nothing to compute (Lookup).
    calcBuffer_ = buffer;
    if (calcFieldsSize_ == 0) return;
    const TDataSetState saved = state_;
    // Assigned directly: SetState would notify the sources and clear modified_ in the middle of an
    // edit. The old state is put back on both ways out.
    state_ = dsCalcFields;
    try {
        ClearCalcFields(buffer);
        CalculateLookupFields();
        if (AutoCalcFields && OnCalcFields) OnCalcFields(*this);
    } catch (...) {
        state_ = saved;
        throw;
    }
    state_ = saved;
}

// ---- the ring --------------------------------------------------------------------------------

void TDataSet::ClearBuffers() noexcept {
    // No rows is both beginning and end, hence both flags true; currentRecord_ of -1 says that the
    // cursor stands on no row of the window.
    recordCount_ = 0;
    activeRecord_ = 0;
    currentRecord_ = -1;
    bof_ = true;
    eof_ = true;
}

void TDataSet::ActivateBuffers() noexcept {
    // Slot 0 holds the only row, and the cursor stands on it.
    recordCount_ = 1;
    activeRecord_ = 0;
    currentRecord_ = 0;
    bof_ = false;
    eof_ = false;
}

// Moves one buffer to another index and shifts those between by one, without copying record bytes.
// End-to-end moves, the usual case when a full window scrolls, only turn ringStart_: with 4 slots,
// moving 0 to 3 takes ringStart_ from 0 to 1, old row 1 becomes row 0 and old row 0 the spare.
void TDataSet::MoveBuffer(int from, int to) {
    if (from == to) return;
    const int last = int(buffers_.size()) - 1;
    if (from == 0 && to == last) {
        // The first buffer goes to the end: the ring turns forward by one.
        ringStart_ = ringStart_ == size_t(last) ? 0 : ringStart_ + 1;
    } else if (from == last && to == 0) {
        ringStart_ = ringStart_ == 0 ? size_t(last) : ringStart_ - 1;
    } else if (from < to) {
        for (int i = from; i < to; ++i) Slot(i).swap(Slot(i + 1));
    } else {
        for (int i = from; i > to; --i) Slot(i).swap(Slot(i - 1));
    }
}

// Resizes the ring to count slots. Rows in the leading slots survive if the record size is
// unchanged, and slots are cut from the end, so SetBufferCount first shifts the rows it wants to
// keep to the front.
void TDataSet::AllocateBuffers(int count) {
    const size_t size = RecordBufferSize();
    // Back to a plain order before the ring changes size.
    std::rotate(buffers_.begin(), buffers_.begin() + std::ptrdiff_t(ringStart_), buffers_.end());
    ringStart_ = 0;
    buffers_.resize(size_t(count));
    for (auto& b : buffers_)
        if (b.size() != size) b.assign(size, 0);
    tempBuffer_.assign(size, 0);
}

// Drops the rows altogether and starts again with the same count, plus the spare; the caller has
// to fetch anew.
void TDataSet::ReallocateBuffers() {
    buffers_.clear();
    ringStart_ = 0;
    tempBuffer_.clear();
    ClearBuffers();
    AllocateBuffers(bufferCount_ + 1);
}

// The ring must serve the largest link of all the sources, and is at least 1 row even with no
// link.
void TDataSet::UpdateBufferCount() {
    if (!IsCursorOpen() || state_ == dsInactive) return;
    int count = 1;
    for (TDataSource* source : dataSources_)
        for (TDataLink* link : source->links_) count = std::max(count, link->BufferCount());
    SetBufferCount(count);
}

// Changes the window size and fills it again, first with following rows, then with preceding ones
// if the dataset ends too soon.
void TDataSet::SetBufferCount(int count) {
    if (count == bufferCount_) return;
    if (count < bufferCount_ && recordCount_ > 0) {
        // Keep the window of the new size that holds the active row.
        const int drop = std::max(0, activeRecord_ - count + 1);
        // From 10 rows to 4 with row 7 active, drop is 7 - 4 + 1 = 4: old rows 4 to 7 stay and the
        // active one becomes index 3. Each move turns the ring once, as index bufferCount_ is the
        // spare slot.
        for (int i = 0; i < drop; ++i) MoveBuffer(0, bufferCount_);
        recordCount_ = std::min(recordCount_ - drop, count);
        activeRecord_ -= drop;
        currentRecord_ -= drop;
        // The cursor's row may have left the window; -1 makes the next SetCurrentRecord position
        // it again.
        if (currentRecord_ < 0 || currentRecord_ >= recordCount_) currentRecord_ = -1;
    }
    AllocateBuffers(count + 1);
    bufferCount_ = count;
    GetNextRecords();
    if (recordCount_ < bufferCount_) GetPriorRecords();
}

// Puts the cursor on a row of the window, skipping the work if it is there already. A new row
// flagged bfBOF or bfEOF stands for an end of the dataset rather than for a record, so the cursor
// goes to that end.
void TDataSet::SetCurrentRecord(int index) {
    if (currentRecord_ == index) return;
    uint8_t* buffer = BufferAt(index);
    switch (GetBookmarkFlag(buffer)) {
        case bfCurrent:
        case bfInserted:
            InternalSetToRecord(buffer);
            break;
        case bfBOF:
            InternalFirst();
            break;
        case bfEOF:
            InternalLast();
            break;
    }
    currentRecord_ = index;
}

void TDataSet::UpdateCursorPos() {
    if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

// Reads the row after the window's last one into the spare slot. While the window has room it
// grows; once full, its first row falls out and activeRecord_, left unchanged, then names the
// following row. False leaves the rows as they were.
bool TDataSet::GetNextRecord() {
    TGetMode mode = gmNext;
    if (recordCount_ > 0) {
        SetCurrentRecord(recordCount_ - 1);
        // Such a new row shares its position with an existing one: moving on with gmNext would
        // skip that row, so it is read with gmCurrent.
        if (state_ == dsInsert && currentRecord_ == activeRecord_ &&
            GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
            mode = gmCurrent;
    }
    const bool ok = GetRecord(BufferAt(recordCount_), mode, true) == grOK;
    if (ok) {
        if (recordCount_ == 0)
            ActivateBuffers();
        else if (recordCount_ < bufferCount_)
            ++recordCount_;
        else
            MoveBuffer(0, recordCount_);
        currentRecord_ = recordCount_ - 1;
    } else {
        CursorPosChanged();
    }
    return ok;
}

// The mirror of GetNextRecord: the row goes from the spare slot to index 0. In a growing window
// activeRecord_ moves along with its row; in a full one the last row falls out and the index
// stays.
bool TDataSet::GetPriorRecord() {
    if (recordCount_ > 0) SetCurrentRecord(0);
    const bool ok = GetRecord(BufferAt(recordCount_), gmPrior, true) == grOK;
    if (ok) {
        if (recordCount_ == 0) {
            ActivateBuffers();
        } else {
            MoveBuffer(recordCount_, 0);
            if (recordCount_ < bufferCount_) {
                ++recordCount_;
                ++activeRecord_;
            }
        }
        currentRecord_ = 0;
    } else {
        CursorPosChanged();
    }
    return ok;
}

int TDataSet::GetNextRecords() {
    int n = 0;
    while (recordCount_ < bufferCount_ && GetNextRecord()) ++n;
    return n;
}

int TDataSet::GetPriorRecords() {
    int n = 0;
    while (recordCount_ < bufferCount_ && GetPriorRecord()) ++n;
    return n;
}

// ---- navigation ------------------------------------------------------------------------------

void TDataSet::First() {
    MoveToEnd(true);
}
void TDataSet::Last() {
    MoveToEnd(false);
}

// Discards the window and builds it again from one end. Going to the last row, each GetPriorRecord
// pushes the rows down and raises activeRecord_, so the last row stays the active one.
void TDataSet::MoveToEnd(bool first) {
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    // Runs after the fetches because ActivateBuffers clears both flags. It also runs after a
    // failure, so that the links show the rows that did arrive.
    const auto settle = [&] {
        (first ? bof_ : eof_) = true;
        DataEvent(deDataSetChange);
    };
    try {
        if (first) {
            InternalFirst();
            GetNextRecord();
            GetNextRecords();
        } else {
            InternalLast();
            GetPriorRecord();
            GetPriorRecords();
        }
    } catch (...) {
        settle();
        throw;
    }
    settle();
    DoAfterScroll();
}

void TDataSet::Next() {
    if (blockReadSize_ > 0)
        BlockReadNext();
    else
        MoveBy(1);
}

void TDataSet::Prior() {
    MoveBy(-1);
}

// Moves the active row by up to distance rows, scrolling the window only when the row is at its
// edge, and returns the signed count actually moved. Running out of rows sets eof_ or bof_ and
// leaves the row at that end active.
int TDataSet::MoveBy(int distance) {
    CheckBrowseMode();
    int moved = 0;
    DoBeforeScroll();
    // Tested only now because posting an edit or a BeforeScroll handler may have changed the
    // flags.
    if (!((distance > 0 && !eof_) || (distance < 0 && !bof_))) return 0;
    bof_ = false;
    eof_ = false;
    int scroll = 0;
    try {
        while (distance > 0) {
            if (activeRecord_ < recordCount_ - 1) {
                ++activeRecord_;
            } else {
                // Taken before the fetch, which may change recordCount_: only a full window loses
                // a row and so scrolls. With 3 of 3 rows, row 2 active, distance 2 and one more
                // row in the dataset, the first step gives scroll -1, the second sets eof_, and
                // the result is 1.
                const int shift = recordCount_ < bufferCount_ ? 0 : 1;
                if (!GetNextRecord()) {
                    eof_ = true;
                    break;
                }
                scroll -= shift;
                if (activeRecord_ < recordCount_ - 1) ++activeRecord_;
            }
            --distance;
            ++moved;
        }
        while (distance < 0) {
            if (activeRecord_ > 0) {
                --activeRecord_;
            } else {
                const int shift = recordCount_ < bufferCount_ ? 0 : 1;
                if (!GetPriorRecord()) {
                    bof_ = true;
                    break;
                }
                scroll += shift;
                if (activeRecord_ > 0) --activeRecord_;
            }
            ++distance;
            --moved;
        }
    } catch (...) {
        DataEvent(deDataSetChange);
        throw;
    }
    DataEvent(deDataSetScroll, scroll);
    DoAfterScroll();
    return moved;
}

// Rebuilds the window around the cursor's position after the data may have changed. bof_ and eof_
// come out false unless no row is left. With rmExact a missing record is an error; otherwise the
// next row, then the prior one, takes its place.
void TDataSet::Resync(uint8_t mode) {
    uint8_t* spare = BufferAt(recordCount_);
    if (mode & rmExact) {
        CursorPosChanged();
        if (GetRecord(spare, gmCurrent, true) != grOK) DatabaseError(msg::RecordNotFound);
    } else if (GetRecord(spare, gmCurrent, false) != grOK &&
               GetRecord(spare, gmNext, false) != grOK &&
               GetRecord(spare, gmPrior, false) != grOK) {
        ClearBuffers();
        DataEvent(deDataSetChange);
        return;
    }
    // The number of rows wanted above the active one: half the window for rmCenter, 2 of 5 for
    // instance, or else as many as before, so the row keeps its height on screen.
    int count = (mode & rmCenter) ? (bufferCount_ - 1) / 2 : activeRecord_;
    // The row just read becomes row 0, and ActivateBuffers then forgets the rest, which is fetched
    // again on both sides.
    MoveBuffer(recordCount_, 0);
    ActivateBuffers();
    try {
        while (count > 0 && GetPriorRecord()) --count;
        GetNextRecords();
        GetPriorRecords();
    } catch (...) {
        DataEvent(deDataSetChange);
        throw;
    }
    DataEvent(deDataSetChange);
}

void TDataSet::Refresh() {
    CheckBrowseMode();
    Fire(BeforeRefresh, *this);
    // Scrolling may have left the cursor on another row of the window, and Resync starts from
    // where the cursor is.
    UpdateCursorPos();
    InternalRefresh();
    Resync(0);
    Fire(AfterRefresh, *this);
}

// ---- bookmarks -------------------------------------------------------------------------------

TBookmark TDataSet::GetBookmark() {
    TBookmark b;
    if (Active() && recordCount_ > 0 && GetBookmarkFlag(ActiveBuffer()) == bfCurrent) {
        b.resize(size_t(BookmarkSize()));
        GetBookmarkData(ActiveBuffer(), b.data());
    }
    return b;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
    if (bookmark.empty()) return;
    CheckBrowseMode();
    DoBeforeScroll();
    InternalGotoBookmark(bookmark.data());
    Resync(rmExact | rmCenter);
    DoAfterScroll();
}

// Orders by raw bytes over the shorter length; an empty bookmark sorts after a filled one, and two
// empty ones are equal.
int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- editing ---------------------------------------------------------------------------------

void TDataSet::CheckOperation(const std::function<void()>& operation,
                              const TDataSetErrorEvent& event) {
    // Repeats the operation until it succeeds or the handler gives up: daFail, which also holds
    // without a handler, rethrows the original error, daAbort throws EAbort, and another action
    // tries again.
    for (;;) {
        try {
            operation();
            return;
        } catch (const EDatabaseError& e) {
            TDataAction action = daFail;
            if (event) event(*this, e, action);
            if (action == daFail) throw;
            if (action == daAbort) throw EAbort();
        }
    }
}

void TDataSet::InternalInitRecord(uint8_t* buffer) {
    std::memset(buffer, 0, size_t(GetRecordSize()));
}

void TDataSet::InitRecord(uint8_t* buffer) {
    InternalInitRecord(buffer);
    ClearCalcFields(buffer);
    SetBookmarkFlag(buffer, bfInserted);
}

// Refuses a record with an empty required field, focusing its control first. The throw comes
// before Post leaves the edit state, so the user can fill it in and post again.
void TDataSet::InternalPost() {
    for (TField* f : fields_)
        if (f->Required && !f->ReadOnly && f->FieldKind == TFieldKind::fkData && f->IsNull()) {
            f->FocusControl();
            DatabaseError(msg::FieldRequired, f->DisplayName());
        }
}

void TDataSet::InternalDelete() {
    DatabaseError(msg::DataSetReadOnly);
}

// An empty dataset has no row to edit, so it starts an insert instead. dsEdit is entered only
// after InternalEdit succeeded; a refusal leaves the dataset browsing.
void TDataSet::Edit() {
    if (state_ == dsEdit || state_ == dsInsert) return;
    if (recordCount_ == 0) {
        Insert();
        return;
    }
    CheckBrowseMode();
    if (!CanModify()) DatabaseError(msg::DataSetReadOnly);
    Fire(BeforeEdit, *this);
    UpdateCursorPos();
    CheckOperation([this] { InternalEdit(); }, OnEditError);
    GetCalcFields(ActiveBuffer());
    SetState(dsEdit);
    DataEvent(deRecordChange);
    Fire(AfterEdit, *this);
}

void TDataSet::DoOnNewRecord() {
    if (OnNewRecord) OnNewRecord(*this);
}

// Shared start of Insert and Append; the bookmark must be taken here, before either of them
// rearranges the buffers.
void TDataSet::BeginInsertAppend() {
    CheckBrowseMode();
    if (!CanModify()) DatabaseError(msg::DataSetReadOnly);
    Fire(BeforeInsert, *this);
    DoBeforeScroll();
    // The row a new record may start as a copy of.
    insertSource_.clear();
    insertSource_ = GetBookmark();
}

void TDataSet::EndInsertAppend() {
    InternalInsert();
    SetState(dsInsert);
    DoOnNewRecord();
    // Defaults set by OnNewRecord do not count as changes, so leaving an untouched new row cancels
    // it instead of posting it.
    modified_ = false;
    DataEvent(deDataSetChange);
    Fire(AfterInsert, *this);
    DoAfterScroll();
}

void TDataSet::Insert() {
    BeginInsertAppend();
    UpdateCursorPos();
    // Read before the move below, after which the active index holds the spare buffer. The new row
    // takes over this bookmark and with it a position in the dataset.
    const TBookmark current = GetBookmark();
    // The new row takes the active row's place; the rows from there move down one.
    MoveBuffer(recordCount_, activeRecord_);
    uint8_t* buffer = ActiveBuffer();
    InitRecord(buffer);
    if (recordCount_ == 0) {
        SetBookmarkFlag(buffer, bfBOF);
    } else if (!current.empty()) {
        SetBookmarkData(buffer, current.data());
    }
    // In a full window the count stays and the last row has moved into the spare slot.
    if (recordCount_ < bufferCount_) ++recordCount_;
    bof_ = eof_ = false;
    EndInsertAppend();
}

void TDataSet::Append() {
    BeginInsertAppend();
    ClearBuffers();
    uint8_t* buffer = BufferAt(0);
    InitRecord(buffer);
    // The flag sends the cursor to the end of the dataset, so GetPriorRecords fills in the last
    // rows above the new one.
    SetBookmarkFlag(buffer, bfEOF);
    recordCount_ = 1;
    bof_ = false;
    eof_ = false;
    GetPriorRecords();
    EndInsertAppend();
}

// In dsSetKey this only returns to browsing; in states other than the editing ones it merely
// passes on deUpdateRecord. If BeforePost or InternalPost throws, the state stays as it was and
// the changes are kept.
void TDataSet::Post() {
    DataEvent(deUpdateRecord);
    if (state_ != dsEdit && state_ != dsInsert) {
        if (state_ == dsSetKey) SetState(dsBrowse);
        return;
    }
    DataEvent(deCheckBrowseMode);
    Fire(BeforePost, *this);
    CheckOperation([this] { InternalPost(); }, OnPostError);
    SetState(dsBrowse);
    // The posted row may have moved or may no longer be visible, so the window is read again from
    // the cursor.
    Resync(0);
    Fire(AfterPost, *this);
}

void TDataSet::Cancel() {
    if (state_ == dsSetKey) {
        SetState(dsBrowse);
        return;
    }
    if (state_ != dsEdit && state_ != dsInsert) return;
    DataEvent(deCheckBrowseMode);
    Fire(BeforeCancel, *this);
    const bool wasInsert = state_ == dsInsert;
    // The cursor goes to the active row's position first, since Resync rebuilds the window from
    // there.
    UpdateCursorPos();
    InternalCancel();
    SetState(dsBrowse);
    Resync(0);
    Fire(AfterCancel, *this);
    // Dropping a new row makes another row the active one, which counts as a scroll; cancelling an
    // edit stays on its row.
    if (wasInsert) DoAfterScroll();
}

// Deleting a row not yet posted just cancels it. An edit in progress is not posted first, as its
// row is about to go.
void TDataSet::Delete() {
    CheckActive();
    if (state_ == dsInsert || state_ == dsSetKey) {
        Cancel();
        return;
    }
    if (recordCount_ == 0) DatabaseError(msg::DataSetEmpty);
    DataEvent(deCheckBrowseMode);
    Fire(BeforeDelete, *this);
    DoBeforeScroll();
    UpdateCursorPos();
    CheckOperation([this] { InternalDelete(); }, OnDeleteError);
    SetState(dsBrowse);
    // The deleted row can no longer be read, so Resync takes the next one, or the prior one at the
    // end, or leaves the window empty.
    Resync(0);
    Fire(AfterDelete, *this);
    DoAfterScroll();
}

// A size above 0 needs an open dataset and makes Next go through BlockReadNext; 0 or less restores
// row-by-row movement.
void TDataSet::SetBlockReadSize(int value) {
    if (value > 0) CheckActive();
    blockReadSize_ = value > 0 ? value : 0;
}

TFilterRecordHandler& TFilterRecordHandler::operator=(TEvent event) {
    // Called before the handler is replaced: if it throws, the old one stays in force.
    owner_.FilterRecordChanging();
    event_ = std::move(event);
    owner_.FilterRecordChanged();
    return *this;
}

}  // namespace ostrim
