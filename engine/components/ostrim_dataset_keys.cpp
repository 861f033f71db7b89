// The cursor dataset's index information, key buffers and ranges.
//
// Six key buffers, each a header and a record: the lookup key, the range start and end
// being set, the start and end in force on the cursor, and a saved copy of the key being
// edited (dsSetKey edits one buffer's record; Cancel puts the saved copy back). A range
// in force is changed on the cursor only when the buffers differ from those in force.
#include <cstring>

#include "db_messages.h"
#include "index_file.h"
#include "little_endian.h"
#include "ostrim_dataset.h"

namespace ostrim {

// Reads the fields, key size and case rule of the cursor's current index, and turns field values
// into search keys and ranges on it. SetKey, EditKey and their range counterparts open one key
// buffer for assignment in dsSetKey; Post or Cancel closes it and returns to dsBrowse. FindKeyStep
// hands the lookup key to the cursor, and SetCursorRange hands over the two range keys. The index
// information must be read again after a change of index, as SwitchToIndex does, because the field
// checks rest on it.
uint16_t TOSTRIMDataSet::GetIndexInfo() {
    indexFieldNumbers_.fill(0);
    indexFieldCount_ = 0;
    keySize_ = 0;
    keyCaseInsensitive_ = false;
    if (!cursor_ || cursor_->IsQueryResult()) return 0;
    const auto d = cursor_->GetIndexDef(cursor_->GetIndexNumber());
    const int count = std::min<int>(d[kDescFieldCount], int(indexFieldNumbers_.size()));
    for (int i = 0; i < count; ++i)
        indexFieldNumbers_[size_t(i)] = LoadLE<uint16_t>(d.data() + kDescFieldNumbers + 2 * i);
    indexFieldCount_ = count;
    keySize_ = LoadLE<uint16_t>(d.data() + kDescKeySize);
    keyCaseInsensitive_ = d[kDescCaseInsensitive] != 0;
    return keySize_;
}

TField& TOSTRIMDataSet::IndexFields(int i) const {
    if (i < 0 || i >= indexFieldCount_) DatabaseError(msg::FieldIndexOutOfRange);
    const int number = indexFieldNumbers_[size_t(i)];
    for (int f = 0; f < FieldCount(); ++f)
        if (Fields(f).Position() == number && !Fields(f).IsCalculated()) return Fields(f);
    const FieldDescriptor d = cursor_->GetFieldDef(number);
    DatabaseError(msg::IndexFieldMissing, d.Name());
}

bool TOSTRIMDataSet::IsIndexField(const TField& field) const {
    if (field.Position() <= 0 || field.IsCalculated()) return false;
    for (int i = 0; i < indexFieldCount_; ++i)
        if (indexFieldNumbers_[size_t(i)] == field.Position()) return true;
    return false;
}

// The fields must lead the index in index order: with index fields 3 and 1, the lists 3 and 3, 1
// fit, while 1 or 1, 3 do not. The case rule matters only when a text field is among them.
bool TOSTRIMDataSet::MapsToIndex(const std::vector<TField*>& fields, bool caseInsensitive) const {
    for (const TField* f : fields)
        if ((f->DataType() == TFieldType::ftString || f->DataType() == TFieldType::ftFixedChar) &&
            caseInsensitive != keyCaseInsensitive_)
            return false;
    if (int(fields.size()) > indexFieldCount_) return false;
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i]->IsCalculated() || fields[i]->Position() != indexFieldNumbers_[i])
            return false;
    return true;
}

// ---- key buffers -----------------------------------------------------------------------------

void TOSTRIMDataSet::AllocateKeyBuffers() {
    for (auto& b : keyBuffers_) b.assign(kKeyHeader + recordSize_, 0);
    for (int k = 0; k < kiCount; ++k) InitKeyBuffer(TKeyIndex(k));
    keyIndex_ = kiLookup;
}

void TOSTRIMDataSet::InitKeyBuffer(TKeyIndex k) {
    std::memset(KeyBuffer(k), 0, keyBuffers_[k].size());
    if (cursor_) cursor_->ClearRecordBuffer(RecordSpan(KeyRecord(k)));
}

// The header holds a changed mark in byte 0 and the number of key fields as a little-endian int32
// in bytes 4 to 7.
int TOSTRIMDataSet::KeyCount(TKeyIndex k) const noexcept {
    return LoadLE<int32_t>(keyBuffers_[k].data() + 4);
}

int TOSTRIMDataSet::KeyFieldCount() const {
    CheckActive();
    return KeyCount(keyIndex_);
}

void TOSTRIMDataSet::SetKeyFieldCount(int count) {
    CheckActive();
    if (State() != dsSetKey) DatabaseError(msg::TableNotEditing);
    if (count < 0 || count > indexFieldCount_) DatabaseError(msg::FieldIndexOutOfRange);
    StoreLE<int32_t>(KeyBuffer(keyIndex_) + 4, count);
}

void TOSTRIMDataSet::SetKeyBuffer(TKeyIndex k, bool clear) {
    CheckBrowseMode();
    keyIndex_ = k;
    // The copy is taken before the clearing, so Cancel after SetKey brings back the earlier key
    // and not a blank one.
    std::memcpy(KeyBuffer(kiSave), KeyBuffer(k), keyBuffers_[k].size());
    if (clear) InitKeyBuffer(k);
    SetState(dsSetKey);
    DataEvent(deDataSetChange);
}

// A list longer than the index is refused before the buffer or the state is touched. A shorter one
// gives a partial key: two values on a three-field index store a count of 2.
void TOSTRIMDataSet::SetKeyFields(TKeyIndex k, const std::vector<TVariant>& values) {
    if (int(values.size()) > indexFieldCount_) DatabaseError(msg::FieldIndexOutOfRange);
    SetKeyBuffer(k, true);
    try {
        for (size_t i = 0; i < values.size(); ++i) SetIndexField(int(i), values[i]);
        StoreLE<int32_t>(KeyBuffer(k) + 4, int32_t(values.size()));
        KeyBuffer(k)[0] = 1;
    } catch (...) {
        // A value that cannot be assigned must not leave half a key behind or the dataset in
        // dsSetKey, so both are put back before the exception goes on.
        PostKeyBuffer(false);
        throw;
    }
    keyIndex_ = k;
    SetState(dsBrowse);
    DataEvent(deDataSetChange);
}

// A commit can raise the changed mark but not clear it: EditKey on a marked key, posted without a
// change, keeps the mark. Otherwise the whole saved buffer goes back, so the field count is undone
// along with the values.
void TOSTRIMDataSet::PostKeyBuffer(bool commit) {
    DataEvent(deCheckBrowseMode);
    if (commit)
        KeyBuffer(keyIndex_)[0] = Modified() ? 1 : KeyBuffer(keyIndex_)[0];
    else
        std::memcpy(KeyBuffer(keyIndex_), KeyBuffer(kiSave), keyBuffers_[keyIndex_].size());
    SetState(dsBrowse);
    DataEvent(deDataSetChange);
}

void TOSTRIMDataSet::Post() {
    if (State() == dsSetKey) {
        DataEvent(deUpdateRecord);
        PostKeyBuffer(true);
        return;
    }
    TDataSet::Post();
}

void TOSTRIMDataSet::Cancel() {
    if (State() == dsSetKey) {
        PostKeyBuffer(false);
        return;
    }
    TDataSet::Cancel();
}

// ---- keys --------------------------------------------------------------------------------------

void TOSTRIMDataSet::SetKey() {
    SetKeyBuffer(kiLookup, true);
}

void TOSTRIMDataSet::EditKey() {
    SetKeyBuffer(kiLookup, false);
}

// An exact search that fails returns before Resync and AfterScroll, so only BeforeScroll has been
// raised. A nearest search resyncs even when it returns false, because the cursor may then stand
// on a neighbouring row.
bool TOSTRIMDataSet::FindKeyStep(bool nearest) {
    CheckBrowseMode();
    DoBeforeScroll();
    CursorPosChanged();
    const bool found = cursor_->FindKey(false, KeyRecord(kiLookup), KeyCount(kiLookup), nearest, 0);
    if (!found && !nearest) return false;
    Resync(rmExact | rmCenter);
    DoAfterScroll();
    return found;
}

bool TOSTRIMDataSet::GotoKey() {
    CheckActive();
    return FindKeyStep(false);
}

void TOSTRIMDataSet::GotoNearest() {
    CheckActive();
    (void)FindKeyStep(true);
}

bool TOSTRIMDataSet::FindKey(const std::vector<TVariant>& values) {
    CheckActive();
    SetKeyFields(kiLookup, values);
    return GotoKey();
}

void TOSTRIMDataSet::FindNearest(const std::vector<TVariant>& values) {
    CheckActive();
    SetKeyFields(kiLookup, values);
    GotoNearest();
}

// ---- ranges ------------------------------------------------------------------------------------

void TOSTRIMDataSet::SetRangeStart() {
    SetKeyBuffer(kiRangeStart, true);
}
void TOSTRIMDataSet::SetRangeEnd() {
    SetKeyBuffer(kiRangeEnd, true);
}
void TOSTRIMDataSet::EditRangeStart() {
    SetKeyBuffer(kiRangeStart, false);
}
void TOSTRIMDataSet::EditRangeEnd() {
    SetKeyBuffer(kiRangeEnd, false);
}

void TOSTRIMDataSet::ApplyRange() {
    CheckBrowseMode();
    // Going to the first row only on a real change means that applying the same range twice leaves
    // the current row alone.
    if (SetCursorRange()) First();
}

void TOSTRIMDataSet::CancelRange() {
    CheckBrowseMode();
    UpdateCursorPos();
    if (ResetCursorRange()) Resync(0);
}

void TOSTRIMDataSet::SetRange(const std::vector<TVariant>& start,
                              const std::vector<TVariant>& end) {
    CheckActive();
    SetKeyFields(kiRangeStart, start);
    SetKeyFields(kiRangeEnd, end);
    ApplyRange();
}

// Pairs master fields with index fields by position and gives start and end the same key, so a
// master value of 7 makes the range 7 to 7. Only the buffers are filled here; SetCursorRange puts
// them on the cursor.
void TOSTRIMDataSet::SetLinkRanges(const std::vector<TField*>& masterFields) {
    // Also while opening: the key state lasts for the assignments only, without events.
    const TDataSetState saved = State();
    const TKeyIndex savedKey = keyIndex_;
    keyIndex_ = kiRangeStart;
    InitKeyBuffer(kiRangeStart);
    SetTempState(dsSetKey);
    try {
        for (size_t i = 0; i < masterFields.size(); ++i)
            SetIndexField(int(i), masterFields[i]->Value());
    } catch (...) {
        RestoreState(saved);
        keyIndex_ = savedKey;
        throw;
    }
    RestoreState(saved);
    keyIndex_ = savedKey;
    KeyBuffer(kiRangeStart)[0] = 1;
    StoreLE<int32_t>(KeyBuffer(kiRangeStart) + 4, int32_t(masterFields.size()));
    std::memcpy(KeyBuffer(kiRangeEnd), KeyBuffer(kiRangeStart), keyBuffers_[kiRangeEnd].size());
}

bool TOSTRIMDataSet::SetCursorRange() {
    const size_t n = keyBuffers_[kiRangeStart].size();
    if (std::memcmp(KeyBuffer(kiRangeStart), KeyBuffer(kiCurRangeStart), n) == 0 &&
        std::memcmp(KeyBuffer(kiRangeEnd), KeyBuffer(kiCurRangeEnd), n) == 0)
        return false;
    // A bound that was not set goes to the cursor as null, so its cleared record is not passed as
    // a key.
    const uint8_t* start = KeyModified(kiRangeStart) ? KeyRecord(kiRangeStart) : nullptr;
    const uint8_t* end = KeyModified(kiRangeEnd) ? KeyRecord(kiRangeEnd) : nullptr;
    cursor_->SetRange(false, start, KeyCount(kiRangeStart), end, KeyCount(kiRangeEnd));
    // Copied only after SetRange has returned: if it throws, the buffers in force still describe
    // the earlier range and the next call tries again.
    std::memcpy(KeyBuffer(kiCurRangeStart), KeyBuffer(kiRangeStart), n);
    std::memcpy(KeyBuffer(kiCurRangeEnd), KeyBuffer(kiRangeEnd), n);
    ReleaseLookupCursor();
    return true;
}

// kiRangeStart and kiRangeEnd keep their keys. With the buffers in force cleared, a later
// ApplyRange sees a difference and can set the same range again.
bool TOSTRIMDataSet::ResetCursorRange() {
    if (!KeyModified(kiCurRangeStart) && !KeyModified(kiCurRangeEnd)) return false;
    cursor_->ResetRange();
    InitKeyBuffer(kiCurRangeStart);
    InitKeyBuffer(kiCurRangeEnd);
    ReleaseLookupCursor();
    return true;
}

void TOSTRIMDataSet::SwitchToIndex(std::string_view indexName) {
    ResetCursorRange();
    UpdateCursorPos();
    cursor_->SetIndexName(indexName.substr(0, 255));
    // Until GetIndexInfo runs at the end, no field counts as an index field, so the old index's
    // numbers are not used with the new index.
    indexFieldCount_ = 0;
    try {
        ComputeLayout();
        ReallocateBuffers();
    } catch (...) {
        // No buffers of the right size: the dataset cannot stay open on this cursor.
        Close();
        throw;
    }
    GetIndexInfo();
}

}  // namespace ostrim
