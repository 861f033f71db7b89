// Editing records: new records with their defaults, the field checks, and the insert,
// modify, cancel and delete of a record with every index, "Sys Deleted", the free-record
// chain, the live record count, the BLOB values and the full-text words kept in step.
//
// An edit is all or nothing. Each one logs what it changes in the table's caches: every key
// it inserts or removes (index, key, record number), "Sys Text" keys included, the bytes of
// each record before it touches them, the data header's counters and the live record count
// as they were, and, through the BLOB file, every block its saves overwrite, allocate or
// free as it was with the file's free-block head and block count. When any step fails, a
// write of the flush at the end included, the log is taken back in reverse before the error
// leaves, and the restored state is written out again (past what the failed write appended
// cut away), so that no index holds a key of a record that is not there, no record lacks a
// key, and every old BLOB chain holds its old bytes again. The values the caller posted are
// unsaved and modified again, over their old chains, to be posted once more.
//
// The record lock and the table write lock are taken only once the buffer has passed its
// checks, and given back however the edit ends.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "all_steps.h"
#include "bcd.h"
#include "canonical_text.h"
#include "collation.h"
#include "data_cursor.h"
#include "data_session.h"
#include "data_table.h"
#include "date_utils.h"
#include "engine_error.h"
#include "expression_parser.h"
#include "key_run_order.h"
#include "field_types.h"
#include "little_endian.h"
#include "record_layout.h"
#include "string_utils.h"
#include "value_conversion.h"

namespace ostrim {
namespace {

int32_t FollowingId(int32_t last) noexcept {
    return last == INT32_MAX ? 1 : last + 1;
}

bool SameText(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// The text in the stored layout of the field's type; false when it does not read as one.
bool TextAsValue(const FieldDescriptor& field, std::string_view text,
                 std::array<uint8_t, kConversionBufferSize>& value) {
    value.fill(0);
    const size_t n = std::min(text.size(), value.size() - 1);
    std::memcpy(value.data(), text.data(), n);
    return ConvertFieldValue(ftString, uint8_t(n + 1), ConversionBuffer(value),
                             field.PhysicalDecimals(), field.PhysicalSize(), field.DataType());
}

template <typename T>
int Compare(T a, T b) noexcept {
    return a < b ? -1 : a > b ? 1 : 0;
}

// A value (zeros for null) against a bound text; false when the type has no order to check
// or the bound does not read.
bool CompareToBound(EngineLocale locale, const FieldDescriptor& field, const uint8_t* value,
                    std::string_view bound, int& result) {
    const uint8_t type = field.DataType();
    if (type == ftString) {
        const size_t room = field.PhysicalSize();
        const std::string_view left(reinterpret_cast<const char*>(value),
                                    strnlen(reinterpret_cast<const char*>(value), room));
        result =
            CompareLocaleStrings(locale, left, bound, uint16_t(room + bound.size() + 1), false);
        result = Compare(result, 0);
        return true;
    }
    if (type == ftBCD) {
        Currency limit = 0;
        if (!TryCanonicalTextToCurrency(bound, limit)) return false;
        const bool zero = std::all_of(value, value + kBCDSize, [](uint8_t b) { return b == 0; });
        result = Compare(zero ? Currency{0} : BcdToCurrency(value), limit);
        return true;
    }
    std::array<uint8_t, kConversionBufferSize> limit{};
    switch (type) {
        case ftDate:
        case ftTime:
        case ftInteger:
            if (!TextAsValue(field, bound, limit)) return false;
            result = Compare(LoadLE<int32_t>(value), LoadLE<int32_t>(limit.data()));
            return true;
        case ftSmallInt:
        case ftWord: {
            // The bound is a 32-bit integer: a limit beyond the field's width still holds.
            FieldDescriptor wide = field;
            wide.SetDataType(ftInteger);
            wide.SetPhysicalSize(4);
            if (!TextAsValue(wide, bound, limit)) return false;
            const int32_t v = type == ftSmallInt ? int32_t(LoadLE<int16_t>(value))
                                                 : int32_t(LoadLE<uint16_t>(value));
            result = Compare(v, LoadLE<int32_t>(limit.data()));
            return true;
        }
        case ftLargeInt:
            if (!TextAsValue(field, bound, limit)) return false;
            result = Compare(LoadLE<int64_t>(value), LoadLE<int64_t>(limit.data()));
            return true;
        case ftFloat:
        case ftTimeStamp:
            if (!TextAsValue(field, bound, limit)) return false;
            result = Compare(LoadLE<double>(value), LoadLE<double>(limit.data()));
            return true;
        default:
            return false;  // booleans, BLOBs and bytes have no range
    }
}

}  // namespace

// ---- the log an edit takes back when it fails ---------------------------------------------

class TDataCursor::TEditLog {
  public:
    // The log of an edit of record n; the cursor's "Sys Text" upkeep logs its keys here
    // while it lives.
    TEditLog(TDataCursor& cursor, int32_t n, TEditRoom& room)
        : cursor_(cursor),
          table_(*cursor.table_),
          record_(n),
          keys_(room.KeySteps),
          keyBytes_(room.KeyBytes),
          records_(room.RecordSteps),
          recordBytes_(room.RecordBytes) {
        keys_.clear();
        keyBytes_.clear();
        records_.clear();
        recordBytes_.clear();
        const DataHeader header = table_.GetDataHeader();
        nextRecord_ = header.NextRecordNumber();
        freeHead_ = header.FreeRecordHead();
        lastUniqueId_ = header.LastUniqueId();
        lastBlobId_ = header.LastBlobId();
        liveCount_ = table_.GetRecordCount();
        if (table_.HasOpenBlobFile()) {
            table_.GetBlobFile().BeginBlockUndo();
            blocksKept_ = true;
        }
        gatheredBefore_ = cursor_.wordBatch_.Size();
        cursor_.editLog_ = this;
    }
    ~TEditLog() {
        cursor_.editLog_ = nullptr;
        if (blocksKept_) table_.GetBlobFile().EndBlockUndo();
    }
    TEditLog(const TEditLog&) = delete;
    TEditLog& operator=(const TEditLog&) = delete;

    void InsertKey(uint8_t slot, const uint8_t* key, int32_t n) {
        cursor_.SelectEditIndex(slot);
        cursor_.InsertKey(key, n);
        Log(slot, key, n, true);
    }
    // The uniqueness check and the insert at once: false, nothing changed, when taken.
    bool InsertKeyIfAbsent(uint8_t slot, const uint8_t* key, int32_t n) {
        cursor_.SelectEditIndex(slot);
        if (!cursor_.InsertKeyIfAbsent(key, n)) return false;
        Log(slot, key, n, true);
        return true;
    }
    // The key of the record being edited: most often the one the cursor found it by.
    void RemoveKey(uint8_t slot, const uint8_t* key, int32_t n) {
        cursor_.SelectEditIndex(slot);
        cursor_.RemoveLookedUpKey(key);
        Log(slot, key, n, false);
    }
    void ReplaceKey(uint8_t slot, const uint8_t* oldKey, const uint8_t* newKey, int32_t n) {
        cursor_.SelectEditIndex(slot);
        // One step for the index: a failed replace has put the old key back itself.
        cursor_.ReplaceLookedUpKey(oldKey, newKey, n);
        Log(slot, oldKey, n, false);
        Log(slot, newKey, n, true);
    }
    // A key the edit is about to insert by itself (a sorted run of them), to be taken
    // back with the rest; the index's key size is the selected one's.
    void KeyInserted(uint8_t slot, const uint8_t* key, int32_t n) { Log(slot, key, n, true); }
    // The key steps logged so far; DropKeySteps forgets those from the given count on, for
    // keys taken out again by the edit itself.
    size_t KeyStepCount() const noexcept { return keys_.size(); }
    void DropKeySteps(size_t count) noexcept {
        if (count >= keys_.size()) return;
        keyBytes_.resize(keys_[count].At);
        keys_.resize(count);
    }
    // A key the edit removed by itself, to be put back with the rest.
    void KeyRemoved(uint8_t slot, const uint8_t* key, int32_t n) { Log(slot, key, n, false); }
    // The first count keys of a run the edit moved by itself (keys holding them one after
    // another, numbers their records), as one step apiece, logged in one go.
    void KeyRun(uint8_t slot, const uint8_t* keys, std::span<const int32_t> numbers, size_t count,
                bool inserted) {
        if (count == 0) return;
        const size_t k = cursor_.KeyState().GetKeySize();
        const size_t at = keyBytes_.size();
        keyBytes_.insert(keyBytes_.end(), keys, keys + count * k);
        keys_.reserve(keys_.size() + count);
        for (size_t j = 0; j < count; ++j)
            keys_.push_back({slot, inserted, numbers[j], at + j * k});
    }
    // A "Sys Text" key of the edited record, inserted or removed by the words' upkeep.
    void TextKeyChanged(const uint8_t* key, bool inserted) {
        Log(kTextIndexSlot, key, record_, inserted);
    }
    // Before the record is changed; an appended record had no bytes before.
    void KeepRecord(int32_t n, bool appended) {
        TRecordStep step{n, appended, recordBytes_.size(), 0};
        if (!appended) {
            TRecord* record = nullptr;
            if (!table_.GetRecord(nullptr, n, false, TReadDirection::Forward, false, record) ||
                !record)
                table_.RaiseTableError(OSTRIM_FILECORRUPT);
            step.Size = record->GetRecordSize();
            recordBytes_.insert(recordBytes_.end(), record->GetData(),
                                record->GetData() + step.Size);
            table_.ReleaseRecord(record);
        }
        records_.push_back(step);
    }
    // The same for a record whose bytes the edit has read already, unchanged since.
    void KeepRecordBytes(int32_t n, std::span<const uint8_t> bytes) {
        records_.push_back({n, false, recordBytes_.size(), bytes.size()});
        recordBytes_.insert(recordBytes_.end(), bytes.begin(), bytes.end());
    }
    // Room for the bytes of count records of the given size, kept one after another.
    void ReserveRecords(size_t count, size_t size) {
        records_.reserve(records_.size() + count);
        recordBytes_.reserve(recordBytes_.size() + count * size);
    }
    // Before the values are saved: what the save changes in each modified one.
    void KeepBlobs() {
        for (TOpenBlob& open : cursor_.openBlobs_)
            if (open.Buffer->IsModified())
                blobs_.push_back({open.Handle, open.Buffer->TakeSavedState()});
    }

    // Every step is tried: one that fails leaves the others to do their part.
    void Undo() noexcept {
        UndoKeys();
        cursor_.DropGatheredWords(gatheredBefore_);
        UndoRecords();
        TDataFile& data = table_.GetDataFile();
        if (data.GetRecordCount() + 1 != nextRecord_) data.SetRecordCount(nextRecord_ - 1);
        data.SetFreeRecordHead(freeHead_);
        data.SetLastUniqueId(lastUniqueId_);
        data.SetLastBlobId(lastBlobId_);
        try {
            if (table_.GetRecordCount() != liveCount_) table_.SetRecordCount(liveCount_);
        } catch (...) {
            // Nothing more to be done for the counter.
        }
        if (blocksKept_) table_.GetBlobFile().UndoBlockChanges();
        // Values still open (the caller's) are unsaved again, over their old chains.
        for (auto it = blobs_.rbegin(); it != blobs_.rend(); ++it) {
            const size_t i = cursor_.BlobIndexOf(it->Handle);
            if (i == cursor_.openBlobs_.size()) continue;
            cursor_.openBlobs_[i].NewBlobId.reset();
            cursor_.openBlobs_[i].Buffer->RestoreSavedState(std::move(it->State));
        }
        for (TOpenBlob& open : cursor_.openBlobs_) open.NewBlobId.reset();
    }

  private:
    using TKeyStep = TEditRoom::TKeyStep;
    using TRecordStep = TEditRoom::TRecordStep;
    struct TBlobStep {
        int32_t Handle = 0;
        TBlobBuffer::TSavedState State;
    };

    void Log(uint8_t slot, const uint8_t* key, int32_t n, bool inserted) {
        const size_t at = keyBytes_.size();
        keyBytes_.insert(keyBytes_.end(), key, key + cursor_.KeyState().GetKeySize());
        keys_.push_back({slot, inserted, n, at});
    }

    void UndoKeys() noexcept {
        int selected = -1;
        for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
            try {
                if (it->Slot != selected) {
                    selected = -1;
                    cursor_.SetIndexNumberRaw(it->Slot);
                    selected = it->Slot;
                }
                const uint8_t* key = keyBytes_.data() + it->At;
                if (it->Inserted) {
                    if (cursor_.KeyExistsForRecord(key, it->Record)) cursor_.RemoveKey(key);
                } else if (!cursor_.KeyExists(key)) {
                    cursor_.InsertKey(key, it->Record);
                }
            } catch (...) {
                // The other keys still go back.
            }
        }
    }

    void UndoRecords() noexcept {
        TDataFile& data = table_.GetDataFile();
        for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
            try {
                if (it->Number >= data.GetRecordCount() + 1) continue;  // never allocated
                TRecord* record = nullptr;
                if (!table_.GetRecord(nullptr, it->Number, false, TReadDirection::Forward, false,
                                      record) ||
                    !record)
                    continue;
                if (it->Appended) {
                    // Past the end again once the counters are back: never to be written.
                    std::memset(record->GetData(), 0, record->GetRecordSize());
                    record->SetModified(false);
                } else {
                    std::memcpy(record->GetData(), recordBytes_.data() + it->At,
                                std::min<size_t>(it->Size, record->GetRecordSize()));
                    record->SetModified(true);
                }
                table_.ReleaseRecord(record);
            } catch (...) {
                // The counters still go back.
            }
        }
    }

    TDataCursor& cursor_;
    TDataTable& table_;
    int32_t record_ = 0;
    int32_t nextRecord_ = 1;
    int32_t freeHead_ = 0;
    int32_t lastUniqueId_ = 0;
    int32_t lastBlobId_ = 0;
    int32_t liveCount_ = 0;
    // The words an append gathers instead of adding them are the keys past this.
    size_t gatheredBefore_ = 0;
    bool blocksKept_ = false;
    // In the edit's room.
    std::vector<TKeyStep>& keys_;
    std::vector<uint8_t>& keyBytes_;
    std::vector<TRecordStep>& records_;
    std::vector<uint8_t>& recordBytes_;
    std::vector<TBlobStep> blobs_;
};

// ---- helpers ---------------------------------------------------------------------------------

std::vector<uint8_t> TDataCursor::KeyedIndexSlots() const {
    std::vector<uint8_t> slots;
    KeyedIndexSlots(slots);
    return slots;
}

void TDataCursor::KeyedIndexSlots(std::vector<uint8_t>& into) const {
    into.clear();
    if (!table_->HasInternalPrimary()) into.push_back(0);
    for (uint8_t slot = 1; slot <= table_->GetIndexCount(); ++slot) into.push_back(slot);
}

bool TDataCursor::ChecksUniqueness() const noexcept {
    return !queryResult_ || sqlInternal_;
}

bool TDataCursor::HasTextIndexFields() const {
    std::array<uint16_t, kMaxIndexFields> numbers{};
    table_->GetIndexFieldNumbers(kTextIndexSlot, numbers.data());
    return numbers[0] != 0;
}

bool TDataCursor::SaveRecordBlobs(TEditLog& log, std::span<uint8_t> record, bool byNumber) {
    AssignNewBlobIds(record, byNumber);
    log.KeepBlobs();
    const bool written = SaveModifiedBlobs();
    SetBlobHandles(record, byNumber);
    return written;
}

void TDataCursor::TextKeyChanged(const uint8_t* key, bool inserted) {
    if (editLog_) editLog_->TextKeyChanged(key, inserted);
}

void TDataCursor::WriteRestoredState() noexcept {
    try {
        // What the failed write put into the files is overwritten by the state from before.
        if (!exclusive_) table_->WriteRestoredBuffers();
    } catch (...) {
        // The edit's own error is the one to report.
    }
    LoadTableCounters();
}

void TDataCursor::UndoFailedWrite(TEditLog& log, std::span<uint8_t> record,
                                  std::span<const uint8_t> callerBefore) noexcept {
    log.Undo();
    WriteRestoredState();
    // The caller's buffer is as it was, its BLOB handles included.
    std::memcpy(record.data(), callerBefore.data(), callerBefore.size());
}

void TDataCursor::FinishEdit(TAllSteps& steps, const TEditEnd& end, bool reposition,
                             void (TDataCursor::*recount)(int32_t)) {
    steps.Run([&] {
        if (GetIndexNumber() != end.Index) SelectEditIndex(end.Index);
    });
    if (end.Written) {
        steps.Run([&] {
            (this->*recount)(end.Record);
            if (reposition) Reposition();
        });
    } else if (end.Place) {
        // The keys the edit changed before it failed moved the leaf the cursor stands on:
        // left there, it would stand on another record, and a post again would write that.
        steps.Run([&] { ResyncAndLoad(*end.Place); });
    }
    steps.Run([&] {
        if (end.LockToRelease != 0) UnlockRecord(end.LockToRelease);
    });
    steps.Run([&] { UnlockTableForWrite(); });
    steps.Finish();
}

void TDataCursor::StandOnRecord(int32_t n, const uint8_t* data) {
    if (!currentRecord_) return;
    std::memcpy(currentRecord_->GetData(), data, currentRecord_->GetRecordSize());
    currentRecord_->SetModified(false);
    loadedRecord_ = n;
    recordNumber_ = n;
    bof_ = false;
    eof_ = false;
}

// ---- words gathered over many appends (see cursor_fulltext.cpp) -----------------------------

bool TDataCursor::GathersWords() const {
    return wordBatchBytes_ > 0 && exclusive_ && !IsRemote() && table_ &&
           table_->GetOpenCount() == 1 && !table_->InTransaction() &&
           GetIndexNumber() != kTextIndexSlot;
}

void TDataCursor::GatherTextKeys(const std::vector<TTextKey>& keys, int32_t recordNumber) {
    if (keys.empty()) return;
    if (wordBatch_.Empty()) table_->SetPendingWrites([this] { WriteWordBatch(); });
    static_assert(sizeof(TTextKey) == kTextKeySize, "text keys lie end to end");
    wordBatch_.Add(keys.front().data(), keys.size(), recordNumber);
}

void TDataCursor::DropGatheredWords(size_t count) noexcept {
    if (count >= wordBatch_.Size()) return;
    wordBatch_.Truncate(count);
    if (count == 0) {
        // A batch of a large load is given back, not kept for the next.
        wordBatch_.Clear();
        if (table_ && liveKeyRecords_.empty()) table_->SetPendingWrites({});
    }
}

// ---- live keys gathered over many appends of a query result ---------------------------------

bool TDataCursor::GathersLiveKeys() const {
    return queryResult_ && exclusive_ && !IsRemote() && table_ && !suppressAutoInc_ &&
           table_->GetOpenCount() == 1 && !table_->InTransaction() && table_->HasInternalPrimary();
}

void TDataCursor::WriteLiveKeyBatch() {
    if (liveKeyRecords_.empty() || writingLiveKeys_) return;
    const TFlagScope writing(writingLiveKeys_, true);
    const uint8_t remembered = GetIndexNumber();
    size_t inserted = 0;
    TAllSteps steps;
    steps.Run([&] {
        SelectEditIndex(kDeletedIndexSlot);
        InsertSortedKeys(liveKeyBatch_, liveKeyRecords_, inserted);
    });
    steps.Run([&] {
        if (GetIndexNumber() != remembered) SelectEditIndex(remembered);
    });
    // The keys that went in stay in; the others wait for the next write.
    liveKeyBatch_.erase(liveKeyBatch_.begin(),
                        liveKeyBatch_.begin() + std::ptrdiff_t(inserted * kDeletedKeySize));
    liveKeyRecords_.erase(liveKeyRecords_.begin(),
                          liveKeyRecords_.begin() + std::ptrdiff_t(inserted));
    if (liveKeyRecords_.empty()) {
        liveKeyBatch_ = {};
        liveKeyRecords_ = {};
        if (wordBatch_.Empty()) table_->SetPendingWrites({});
    }
    steps.Finish();
}

// ---- defaults and constraints --------------------------------------------------------------

void TDataCursor::InitRecord(std::span<uint8_t> record) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckRecordBuffer(record.size());
    ClearRecordBuffer(record);
    if (!hasDefaults_) return;
    const ExpClockReading now = ReadLocalClock();
    const int count = restructureTarget_ ? int(fieldDefs_.size()) : table_->GetFieldCount();
    for (int p = 1; p <= count; ++p) {
        const FieldDescriptor field =
            restructureTarget_ ? fieldDefs_[size_t(p - 1)] : table_->GetFieldDescriptor(p);
        const std::string_view text = field.DefaultValue();
        if (text.empty() || field.Computed() || field.IsAutoInc()) continue;
        const int argument = restructureTarget_ ? field.FieldNumber() : p;
        std::array<uint8_t, kConversionBufferSize> value{};
        const uint8_t type = field.DataType();
        bool clock = true;
        if (type == ftDate && SameText(text, "CURRENT_DATE")) {
            StoreLE<int32_t>(value.data(), now.Day);
        } else if (type == ftTime && SameText(text, "CURRENT_TIME")) {
            StoreLE<int32_t>(value.data(), now.Milliseconds);
        } else if (type == ftTimeStamp && SameText(text, "CURRENT_TIMESTAMP")) {
            StoreLE<double>(value.data(), TimeStampToMSecs({now.Milliseconds, now.Day}));
        } else if (type == ftTimeStamp && SameText(text, "CURRENT_DATE")) {
            StoreLE<double>(value.data(), TimeStampToMSecs({0, now.Day}));
        } else if (type == ftTimeStamp && SameText(text, "CURRENT_TIME")) {
            StoreLE<double>(value.data(), TimeStampToMSecs({now.Milliseconds, kDateDelta}));
        } else {
            clock = false;
        }
        if (!clock) {
            switch (type) {
                case ftString:
                    std::memcpy(value.data(), text.data(), std::min(text.size(), value.size() - 1));
                    break;
                case ftDate:
                case ftTime:
                case ftTimeStamp:
                case ftBoolean:
                case ftSmallInt:
                case ftInteger:
                case ftWord:
                case ftLargeInt:
                case ftFloat:
                case ftBCD:
                    // A text that does not read leaves the conversion's own value.
                    (void)TextAsValue(field, text, value);
                    break;
                default:
                    break;  // zero bytes
            }
        }
        PutFieldValueByNumber(argument, record, false,
                              std::span<const uint8_t>(value.data(), value.size()));
    }
}

void TDataCursor::CheckConstraints(std::span<const uint8_t> record) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckRecordBuffer(record.size());
    if (!hasConstraints_) return;
    for (size_t i = 0; i < fieldDefs_.size(); ++i) {
        const FieldDescriptor& field = fieldDefs_[i];
        if (field.Computed()) continue;
        const std::string_view minText = field.MinValue(), maxText = field.MaxValue();
        if (!field.Required() && minText.empty() && maxText.empty()) continue;
        const int position = int(i + 1);
        std::array<uint8_t, kConversionBufferSize> value{};
        const size_t room = std::min<size_t>(field.PhysicalSize(), value.size());
        const bool isNull = GetFieldValue(position, record, std::span<uint8_t>(value.data(), room));
        const auto raise = [&](uint16_t code) {
            RaiseEngineError(code, {.DatabaseName = GetDirectoryText(),
                                    .TableName = tableName_,
                                    .FieldName = field.Name()});
        };
        if (field.Required() && isNull) raise(OSTRIM_REQDERR);
        if (isNull) value.fill(0);
        int order = 0;
        if (!minText.empty() && CompareToBound(locale_, field, value.data(), minText, order) &&
            order < 0)
            raise(OSTRIM_MINVALERR);
        if (!maxText.empty() && CompareToBound(locale_, field, value.data(), maxText, order) &&
            order > 0)
            raise(OSTRIM_MAXVALERR);
    }
}

// ---- flush ------------------------------------------------------------------------------------

void TDataCursor::FlushBuffers(bool evenIfExclusive, bool trim, bool dataHeaderChanged,
                               bool indexHeaderChanged, bool blobHeaderChanged) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote())
        return FlushBuffersRemote(evenIfExclusive, trim, dataHeaderChanged, indexHeaderChanged,
                                  blobHeaderChanged);
    if (!exclusive_ || evenIfExclusive) {
        // What is written holds every appended record's words.
        WriteWordBatch();
        table_->WriteBuffers(trim, dataHeaderChanged, indexHeaderChanged, blobHeaderChanged, false);
    } else
        table_->MarkHeadersChanged(dataHeaderChanged, indexHeaderChanged, blobHeaderChanged);
    // The cursor's own change is not another's.
    LoadTableCounters();
}

// ---- insert ----------------------------------------------------------------------------------

void TDataCursor::AppendRecord(std::span<uint8_t> record, bool reposition) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckRecordBuffer(record.size());
    CheckWritable();
    CheckConstraints(record);
    if (IsRemote()) return AppendRecordRemote(record, reposition);
    TEditEnd end(GetIndexNumber());
    const int32_t heldLock = lockedRecord_;
    TAllSteps steps;
    steps.Run([&] {
        LockTableForWrite();
        end.Place = SavePlace();
        end.Record = table_->GetFreeRecordNumber();
        LockCurrentRecord(end.Record);
        end.LockToRelease = end.Record;
        InsertLocked(record, end.Record);
    });
    end.Written = !steps.Failed();
    // The new record's lock is the insert's own: an edit lock the cursor held stays.
    lockedRecord_ = heldLock;
    FinishEdit(steps, end, reposition, &TDataCursor::RecountAfterWrite);
}

void TDataCursor::InsertLocked(std::span<uint8_t> record, int32_t n) {
    // A full batch goes in before the edit: its failure then fails this append with
    // nothing changed.
    const bool textFields = HasTextIndexFields();
    const bool gather = textFields && GathersWords();
    if (!gather || wordBatch_.Size() * (kTextKeySize + 4) >= wordBatchBytes_)
        WriteGatheredWords();
    const bool gatherLive = n == table_->GetPhysicalRecordCount() + 1 && GathersLiveKeys();
    if (!gatherLive) WriteLiveKeyBatch();
    TEditRoomHold hold(*this);
    TEditRoom& room = hold.Room();
    std::vector<uint8_t>& callerBefore = room.CallerBefore;
    callerBefore.assign(record.begin(), record.begin() + recordSize_);
    const bool appended = n == table_->GetPhysicalRecordCount() + 1;
    if (!suppressAutoInc_)
        StoreLE<int32_t>(record.data() + kUniqueIdAt, FollowingId(table_->GetLastUniqueId()));
    const int32_t uniqueId = LoadLE<int32_t>(record.data() + kUniqueIdAt);
    // The record as it will be stored: live, its own number, the caller's fields.
    const uint16_t storedSize = table_->GetRecordSize();
    std::vector<uint8_t>& image = room.Image;
    image.assign(storedSize, 0);
    std::memcpy(image.data(), record.data(), std::min<size_t>(storedSize, recordSize_));
    image[0] = 0;
    StoreLE<int32_t>(image.data() + kRecordNumberAt, n);

    std::vector<uint8_t>& slots = room.Slots;
    KeyedIndexSlots(slots);
    std::vector<std::array<uint8_t, kMaxKeySize>>& keys = room.Keys;
    keys.resize(slots.size());
    for (auto& key : keys) key.fill(0);
    std::array<uint8_t, kMaxKeySize> deletedKey{};
    TEditLog log(*this, n, room);
    try {
        // Each index's key, and (by bit) the indexes that must not hold theirs already.
        uint64_t toCheck = 0;
        for (size_t i = 0; i < slots.size(); ++i) {
            SelectEditIndex(slots[i]);
            keyState_.BuildKey(image.data(), keys[i].data());
            if (ChecksUniqueness() && keyState_.IsUnique()) toCheck |= uint64_t(1) << i;
        }
        keyState_.BuildDeletedKey(image.data(), deletedKey.data());
        // The last index to check is checked by its own insert, which comes first: one
        // descent for both. A supplied unique id is checked before any insert.
        size_t first = slots.size();
        if (toCheck != 0 && !suppressAutoInc_) {
            first = size_t(63 - std::countl_zero(toCheck));
            toCheck &= ~(uint64_t(1) << first);
        }
        for (size_t i = 0; i < slots.size(); ++i) {
            if ((toCheck >> i & 1) == 0) continue;
            SelectEditIndex(slots[i]);
            if (IsKeyTaken(keys[i].data())) RaiseKeyViolation();
        }
        if (suppressAutoInc_) {
            // A supplied unique id must not be another live record's.
            SelectEditIndex(kDeletedIndexSlot);
            if (IsKeyTaken(deletedKey.data())) RaiseKeyViolation();
        }
        if (first < slots.size() && !log.InsertKeyIfAbsent(slots[first], keys[first].data(), n))
            RaiseKeyViolation();
        for (size_t i = 0; i < slots.size(); ++i)
            if (i != first) log.InsertKey(slots[i], keys[i].data(), n);

        log.KeepRecord(n, appended);
        TRecord* stored = nullptr;
        if (!table_->AllocateRecord(nullptr, stored) || !stored)
            table_->RaiseTableError(OSTRIM_FILECORRUPT);
        // Given back to the cache before the flush, which writes only records not in use.
        TRecordRelease release(*table_, stored);
        // The free-record chain and the counters must agree on the number the record got.
        if (stored->GetRecordNumber() != n) table_->RaiseTableError(OSTRIM_FILECORRUPT);
        if (gatherLive) {
            // Taken back with the append's undo, as the log would take the key back.
            if (liveKeyRecords_.empty() && wordBatch_.Empty())
                table_->SetPendingWrites([this] { WriteWordBatch(); });
            liveKeyBatch_.insert(liveKeyBatch_.end(), deletedKey.begin(),
                                 deletedKey.begin() + kDeletedKeySize);
            liveKeyRecords_.push_back(n);
        } else if (appended) {
            log.InsertKey(kDeletedIndexSlot, deletedKey.data(), n);
        } else {
            std::array<uint8_t, kMaxKeySize> oldKey{};
            keyState_.BuildDeletedKey(stored->GetData(), oldKey.data());
            log.ReplaceKey(kDeletedIndexSlot, oldKey.data(), deletedKey.data(), n);
        }

        stored->Clear(!suppressAutoInc_);
        if (suppressAutoInc_)
            table_->SetLastUniqueId(std::max(table_->GetLastUniqueId(), uniqueId));
        stored->SetFieldData(image.data());
        stored->SetUniqueId(uniqueId);
        IncLiveRecordCount();
        if (textFields) {
            const TFlagScope gathering(gatheringWords_, gather);
            AddRecordWords(std::span<const uint8_t>(image));
        }
        bool blobsWritten = false;
        if (table_->GetBlobFieldCount() > 0) {
            // The stored record takes the places of the values, never their handles; the
            // caller's buffer keeps its handles, to free its values by.
            blobsWritten = SaveRecordBlobs(log, image, false);
            stored->SetFieldData(image.data());
        }
        stored->SetModified(true);
        release.Now();
        StoreLE<int32_t>(image.data() + kUniqueIdAt, uniqueId);
        FlushEditWrite(true, blobsWritten);
    } catch (...) {
        if (gatherLive && !liveKeyRecords_.empty() && liveKeyRecords_.back() == n) {
            liveKeyRecords_.pop_back();
            liveKeyBatch_.resize(liveKeyRecords_.size() * kDeletedKeySize);
        }
        UndoFailedWrite(log, record, callerBefore);
        throw;
    }
    StandOnRecord(n, image.data());
}

// ---- a run of appends --------------------------------------------------------------------------

bool TDataCursor::AppendsRecordRuns() const {
    return !IsRemote() && !suppressAutoInc_ && table_->GetBlobFieldCount() == 0 &&
           !HasTextIndexFields() &&
           table_->GetFreeRecordNumber() == table_->GetPhysicalRecordCount() + 1;
}

void TDataCursor::AppendRecordRun(std::span<uint8_t> records, int32_t count, int32_t& appended) {
    appended = 0;
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (count <= 0) return;
    if (records.size() / recordSize_ < size_t(count)) RaiseFieldError({});
    CheckWritable();
    bool oneByOne = IsRemote();
    if (!oneByOne) {
        TEditEnd end(GetIndexNumber());
        TAllSteps steps;
        steps.Run([&] {
            LockTableForWrite();
            end.Place = SavePlace();
            // Another process's change, taken in with the lock, may have freed records.
            oneByOne = !AppendsRecordRuns();
            if (oneByOne) return;
            // Each of the cursor's lists of keys waiting to be added goes in before the run.
            WriteWordBatch();
            InsertRecordRun(records, count, appended);
        });
        end.Written = appended > 0;
        end.Record = appended > 0 ? table_->GetPhysicalRecordCount() : 0;
        FinishEdit(steps, end, false, &TDataCursor::RecountAfterAppends);
    }
    for (; oneByOne && appended < count; ++appended)
        AppendRecord(records.subspan(size_t(appended) * recordSize_, recordSize_), false);
}

void TDataCursor::InsertRecordRun(std::span<uint8_t> records, int32_t count, int32_t& appended) {
    TEditRoomHold hold(*this);
    TEditRoom& room = hold.Room();
    const uint16_t storedSize = table_->GetRecordSize();
    const int32_t first = table_->GetPhysicalRecordCount() + 1;
    if (table_->GetFreeRecordNumber() != first || first > INT32_MAX - count)
        table_->RaiseTableError(OSTRIM_FILECORRUPT);
    // The records as they will be stored, their ids those the appends will hand out.
    std::vector<uint8_t>& images = room.Image;
    images.assign(size_t(count) * storedSize, 0);
    int32_t id = table_->GetLastUniqueId();
    for (int32_t i = 0; i < count; ++i) {
        uint8_t* image = images.data() + size_t(i) * storedSize;
        std::memcpy(image, records.data() + size_t(i) * recordSize_,
                    std::min<size_t>(storedSize, recordSize_));
        image[0] = 0;
        StoreLE<int32_t>(image + kRecordNumberAt, first + i);
        id = FollowingId(id);
        StoreLE<int32_t>(image + kUniqueIdAt, id);
    }
    // The slots whose keys refuse a taken one go in record by record, in record order, as
    // InsertLocked puts them: a taken key then fails its own record and no other. The others
    // wait to go in sorted, the live keys last.
    std::vector<uint8_t>& slots = room.Slots;
    KeyedIndexSlots(slots);
    uint64_t checked = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        SelectEditIndex(slots[i]);
        if (ChecksUniqueness() && keyState_.IsUnique()) checked |= uint64_t(1) << i;
    }
    const size_t lastChecked = checked == 0 ? slots.size() : size_t(63 - std::countl_zero(checked));
    TEditLog log(*this, first, room);
    std::array<uint8_t, kMaxKeySize> key{};
    std::exception_ptr failed;
    int32_t taken = 0;
    // The selected index's keys of the records taken, in index order, into keys, each with
    // its record's number; the key size.
    std::vector<uint8_t>& keys = room.Old;
    std::vector<int32_t> numbers;
    std::vector<uint32_t> order;
    std::vector<TKeyRank> ranks;
    const auto sortKeys = [&](auto&& build) {
        const size_t keySize = keyState_.GetKeySize();
        std::vector<uint8_t>& built = room.CallerBefore;
        built.resize(size_t(taken) * keySize);
        for (int32_t i = 0; i < taken; ++i) {
            build(images.data() + size_t(i) * storedSize, key.data());
            std::memcpy(built.data() + size_t(i) * keySize, key.data(), keySize);
        }
        OrderKeyRun(
            built.data(), keySize, uint32_t(taken), keyState_.KeyOrder(),
            [&](const uint8_t* a, const uint8_t* b) {
                return keyState_.CompareKeys(a, b, uint16_t(keySize));
            },
            order, ranks);
        keys.resize(built.size());
        numbers.resize(size_t(taken));
        for (int32_t i = 0; i < taken; ++i) {
            const uint32_t from = order[size_t(i)];
            std::memcpy(keys.data() + size_t(i) * keySize, built.data() + size_t(from) * keySize,
                        keySize);
            numbers[size_t(i)] = first + int32_t(from);
        }
        return keySize;
    };
    // The sorted keys go in as logged steps, to be taken back with the rest: logged in one
    // go, the selected index's keys lying one after another.
    const auto logSorted = [&](uint8_t slot) {
        log.KeyRun(slot, keys.data(), numbers, size_t(taken), true);
    };
    // When the last checked index is the only one, its keys go in sorted too, refused as
    // soon as one is taken (by the index or by another record of the run): the keys in go
    // out again and the run takes the way record by record, where the record whose key is
    // taken fails alone. False then.
    const auto insertCheckedSorted = [&] {
        const uint8_t slot = slots[lastChecked];
        SelectEditIndex(slot);
        const size_t keySize =
            sortKeys([&](const uint8_t* image, uint8_t* into) { keyState_.BuildKey(image, into); });
        for (int32_t i = 1; i < taken; ++i)
            if (keyState_.CompareKeys(keys.data() + size_t(i - 1) * keySize,
                                      keys.data() + size_t(i) * keySize, uint16_t(keySize)) == 0)
                return false;
        const size_t stepsBefore = log.KeyStepCount();
        logSorted(slot);
        size_t inserted = 0;
        if (InsertSortedKeysIfAbsent(keys, numbers, inserted)) return true;
        for (size_t i = inserted; i-- > 0;) RemoveKey(keys.data() + i * keySize);
        log.DropKeySteps(stepsBefore);
        return false;
    };
    try {
        bool checkedSorted = false;
        if (std::has_single_bit(checked)) {
            for (; taken < count; ++taken) {
                try {
                    CheckConstraints(records.subspan(size_t(taken) * recordSize_, recordSize_));
                } catch (...) {
                    failed = std::current_exception();
                    break;
                }
            }
            checkedSorted = taken > 0 && insertCheckedSorted();
            if (!checkedSorted) {
                taken = 0;
                failed = nullptr;
            }
        }
        for (; !checkedSorted && taken < count; ++taken) {
            const int32_t n = first + taken;
            const uint8_t* image = images.data() + size_t(taken) * storedSize;
            const size_t stepsBefore = room.KeySteps.size();
            try {
                CheckConstraints(records.subspan(size_t(taken) * recordSize_, recordSize_));
                for (size_t i = 0; i < slots.size(); ++i) {
                    if ((checked >> i & 1) == 0 || i == lastChecked) continue;
                    SelectEditIndex(slots[i]);
                    keyState_.BuildKey(image, key.data());
                    if (IsKeyTaken(key.data())) RaiseKeyViolation();
                }
                if (lastChecked < slots.size()) {
                    SelectEditIndex(slots[lastChecked]);
                    keyState_.BuildKey(image, key.data());
                    if (!log.InsertKeyIfAbsent(slots[lastChecked], key.data(), n))
                        RaiseKeyViolation();
                }
                for (size_t i = 0; i < slots.size(); ++i) {
                    if ((checked >> i & 1) == 0 || i == lastChecked) continue;
                    SelectEditIndex(slots[i]);
                    keyState_.BuildKey(image, key.data());
                    log.InsertKey(slots[i], key.data(), n);
                }
            } catch (...) {
                // A record that changed nothing yet ends the run with its own error.
                if (room.KeySteps.size() != stepsBefore) throw;
                failed = std::current_exception();
                break;
            }
        }
        if (taken > 0) {
            const auto insertSorted = [&](uint8_t slot, auto&& build) {
                SelectEditIndex(slot);
                sortKeys(build);
                logSorted(slot);
                size_t inserted = 0;
                InsertSortedKeys(keys, numbers, inserted);
            };
            for (size_t i = 0; i < slots.size(); ++i) {
                if ((checked >> i & 1) != 0) continue;
                insertSorted(slots[i], [&](const uint8_t* image, uint8_t* into) {
                    keyState_.BuildKey(image, into);
                });
            }
            insertSorted(kDeletedIndexSlot, [&](const uint8_t* image, uint8_t* into) {
                keyState_.BuildDeletedKey(image, into);
            });
            TDataFile& data = table_->GetDataFile();
            for (int32_t i = 0; i < taken; ++i) {
                const uint8_t* image = images.data() + size_t(i) * storedSize;
                log.KeepRecord(first + i, true);
                const uint8_t* stored = data.AppendRecordImage(image);
                // The keys were built for the number and id the record got.
                if (std::memcmp(stored, image, kRecordHeaderSize) != 0)
                    table_->RaiseTableError(OSTRIM_FILECORRUPT);
                IncLiveRecordCount();
            }
            FlushEditWrite(true, false);
            StandOnRecord(first + taken - 1, images.data() + size_t(taken - 1) * storedSize);
        }
    } catch (...) {
        log.Undo();
        WriteRestoredState();
        throw;
    }
    appended = taken;
    if (failed) std::rethrow_exception(failed);
}

// ---- modify ----------------------------------------------------------------------------------

void TDataCursor::ModifyRecord(std::span<uint8_t> record, bool unlock, bool reposition) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckRecordBuffer(record.size());
    CheckWritable();
    CheckConstraints(record);
    if (IsRemote()) return ModifyRecordRemote(record, unlock, reposition);
    const bool optimistic = GetSession().LockProtocol() == lpOptimistic;
    if (!HasCurrentRecord() || bof_ || eof_) RaiseCursorError(OSTRIM_NOCURRREC);
    std::vector<uint8_t> seen;
    if (optimistic) {
        const std::span<const uint8_t> data = GetCurrentRecordData();
        seen.assign(data.begin(), data.end());
    }
    TEditEnd end(GetIndexNumber());
    int32_t n = 0;
    bool lockedHere = false;
    TAllSteps steps;
    steps.Run([&] {
        LockTableForWrite();
        end.Place = SavePlace();
        n = GetCurrentRecordNumber();
        if (n <= 0) RaiseCursorError(OSTRIM_NOCURRREC);
        if (optimistic && !exclusive_) {
            // Sticky: the user must see the record afresh (cancel) before posting again.
            if (changedByOthers_ || seen.size() < table_->GetRecordSize() || !SameAsStored(seen)) {
                changedByOthers_ = true;
                RaiseCursorError(OSTRIM_KEYORRECDELETED);
            }
            LockCurrentRecord(0);
            lockedHere = true;
        }
        ModifyLocked(record, n);
    });
    end.Written = !steps.Failed();
    end.Record = n;
    if (lockedHere) {
        end.LockToRelease = n;
    } else if (end.Written && unlock && !optimistic) {
        // The lock the edit start took goes after the write, asked for or not held.
        end.LockToRelease = lockedRecord_ != 0 ? lockedRecord_ : n;
    }
    FinishEdit(steps, end, reposition, &TDataCursor::RecountAfterWrite);
}

void TDataCursor::FlushEditWrite(bool indexHeaderChanged, bool blobsWritten) {
    FlushBuffers(false, false, true, indexHeaderChanged, blobsWritten);
    // Written out, the values the edit opened to save are done with.
    if (table_->GetBlobFieldCount() > 0) FreeAllBlobs(false);
}

TRecord* TDataCursor::FetchStoredRecord(int32_t n) {
    TRecord* stored = nullptr;
    if (!table_->GetRecord(nullptr, n, false, TReadDirection::Forward, false, stored) || !stored)
        table_->RaiseTableError(OSTRIM_FILECORRUPT);
    return stored;
}

void TDataCursor::ReadLiveRecordForEdit(int32_t n, std::vector<uint8_t>& old) {
    const uint16_t storedSize = table_->GetRecordSize();
    old.resize(storedSize);
    TRecord* stored = FetchStoredRecord(n);
    std::memcpy(old.data(), stored->GetData(), storedSize);
    table_->ReleaseRecord(stored);
    // Deleted under the cursor (by a cursor that did not respect the edit): writing it would
    // bring a record back to life without its keys.
    if (old[0] != 0) RaiseCursorError(OSTRIM_KEYORRECDELETED);
}

void TDataCursor::ModifyLocked(std::span<uint8_t> record, int32_t n) {
    // The record's words may still be gathered.
    WriteWordBatch();
    TEditRoomHold hold(*this);
    TEditRoom& room = hold.Room();
    std::vector<uint8_t>& callerBefore = room.CallerBefore;
    callerBefore.assign(record.begin(), record.begin() + recordSize_);
    const uint16_t storedSize = table_->GetRecordSize();
    std::vector<uint8_t>& old = room.Old;
    ReadLiveRecordForEdit(n, old);
    const int32_t oldId = LoadLE<int32_t>(old.data() + kUniqueIdAt);
    if (!suppressAutoInc_) StoreLE<int32_t>(record.data() + kUniqueIdAt, oldId);
    const int32_t uniqueId = LoadLE<int32_t>(record.data() + kUniqueIdAt);

    std::vector<uint8_t>& image = room.Image;
    image.assign(old.begin(), old.end());
    std::memcpy(image.data() + kRecordHeaderSize, record.data() + kRecordHeaderSize,
                std::min<size_t>(storedSize, recordSize_) - kRecordHeaderSize);
    StoreLE<int32_t>(image.data() + kUniqueIdAt, uniqueId);

    std::vector<TEditRoom::TKeyChange>& changes = room.Changes;
    changes.clear();
    TEditLog log(*this, n, room);
    try {
        std::vector<uint8_t>& slots = room.Slots;
        KeyedIndexSlots(slots);
        if (suppressAutoInc_) slots.push_back(kDeletedIndexSlot);
        // Only the indexes whose key changes are touched.
        for (uint8_t slot : slots) {
            SelectEditIndex(slot);
            // A key built from bytes the edit left alone is the key the record has.
            if (!keyState_.KeySourceDiffers(old.data(), image.data())) continue;
            TEditRoom::TKeyChange& change = changes.emplace_back();
            change.Slot = slot;
            if (slot == kDeletedIndexSlot) {
                keyState_.BuildDeletedKey(old.data(), change.OldKey.data());
                keyState_.BuildDeletedKey(image.data(), change.NewKey.data());
            } else {
                keyState_.BuildKey(old.data(), change.OldKey.data());
                keyState_.BuildKey(image.data(), change.NewKey.data());
            }
            if (std::memcmp(change.OldKey.data(), change.NewKey.data(), keyState_.GetKeySize()) ==
                0) {
                changes.pop_back();
                continue;
            }
            change.Checked =
                slot == kDeletedIndexSlot || (ChecksUniqueness() && keyState_.IsUnique());
        }
        // The last change to check is checked by the insert of its new key, which comes
        // first: one descent for both, and one for the old key's removal.
        const auto last = std::find_if(changes.rbegin(), changes.rend(),
                                       [](const TEditRoom::TKeyChange& c) { return c.Checked; });
        const size_t first =
            last == changes.rend() ? changes.size() : size_t(changes.rend() - last) - 1;
        for (size_t i = 0; i < first; ++i) {
            if (!changes[i].Checked) continue;
            SelectEditIndex(changes[i].Slot);
            if (IsKeyTaken(changes[i].NewKey.data())) RaiseKeyViolation();
        }
        if (first < changes.size()) {
            const TEditRoom::TKeyChange& change = changes[first];
            if (!log.InsertKeyIfAbsent(change.Slot, change.NewKey.data(), n)) RaiseKeyViolation();
            log.RemoveKey(change.Slot, change.OldKey.data(), n);
        }
        if (suppressAutoInc_)
            table_->SetLastUniqueId(std::max(table_->GetLastUniqueId(), uniqueId));
        for (size_t i = 0; i < changes.size(); ++i) {
            if (i == first) continue;
            log.ReplaceKey(changes[i].Slot, changes[i].OldKey.data(), changes[i].NewKey.data(), n);
        }
        bool wordsChanged = false;
        if (HasTextIndexFields())
            wordsChanged =
                UpdateRecordWords(std::span<const uint8_t>(image), std::span<const uint8_t>(old));

        log.KeepRecordBytes(n, old);
        const bool blobsWritten =
            table_->GetBlobFieldCount() > 0 && SaveRecordBlobs(log, image, false);
        TRecord* stored = FetchStoredRecord(n);
        stored->SetFieldData(image.data());
        stored->SetUniqueId(uniqueId);
        table_->ReleaseRecord(stored);
        FlushEditWrite(!changes.empty() || wordsChanged, blobsWritten);
    } catch (...) {
        UndoFailedWrite(log, record, callerBefore);
        throw;
    }
    StandOnRecord(n, image.data());
}

// ---- cancel ----------------------------------------------------------------------------------

void TDataCursor::CancelRecord() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return CancelRecordRemote();
    if (GetSession().LockProtocol() == lpOptimistic) {
        changedByOthers_ = false;
        return;
    }
    // Cancelling an edit that took no lock (a new record) has nothing to give back.
    if (lockedRecord_ != 0) UnlockRecord(0);
}

// ---- delete ----------------------------------------------------------------------------------

void TDataCursor::DeleteRecord(std::span<const uint8_t> record, bool reposition) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckRecordBuffer(record.size());
    CheckWritable();
    if (IsRemote()) return DeleteRecordRemote(record, reposition);
    TEditEnd end(GetIndexNumber());
    TAllSteps steps;
    steps.Run([&] {
        LockTableForWrite();
        end.Place = SavePlace();
        if (!HasCurrentRecord() || bof_ || eof_) RaiseCursorError(OSTRIM_NOCURRREC);
        const int32_t p = GetCurrentRecordNumber();
        if (p <= 0) RaiseCursorError(OSTRIM_NOCURRREC);
        end.Record = p;
        if (TakesRecordLocks() && table_->IsRecordEdited(p)) {
            // A delete of the record this cursor holds for editing reuses that lock.
            if (lockedRecord_ != p) RaiseCursorError(OSTRIM_RECLOCKFAILED);
            end.LockToRelease = p;
            if (table_->GetBlobFieldCount() > 0) FreeAllBlobs(true);
        } else {
            if (!exclusive_ && !SameAsStored(record)) RaiseCursorError(OSTRIM_KEYORRECDELETED);
            LockCurrentRecord(p);
            end.LockToRelease = p;
        }
        DeleteLocked(p);
    });
    end.Written = !steps.Failed();
    FinishEdit(steps, end, reposition, &TDataCursor::RecountAfterDelete);
}

void TDataCursor::DeleteLocked(int32_t n) {
    WriteWordBatch();
    TEditRoomHold hold(*this);
    TEditRoom& room = hold.Room();
    const uint16_t storedSize = table_->GetRecordSize();
    std::vector<uint8_t>& old = room.Old;
    ReadLiveRecordForEdit(n, old);
    // The buffer the BLOB values are emptied through: the record as stored, in the cursor's
    // record size.
    std::vector<uint8_t>& image = room.Image;
    image.assign(std::max<size_t>(storedSize, recordSize_), 0);
    std::memcpy(image.data(), old.data(), storedSize);
    TEditLog log(*this, n, room);
    // The values the delete opens to empty them are its own, to be dropped however it ends.
    std::vector<int32_t> openBefore;
    for (const TOpenBlob& open : openBlobs_) openBefore.push_back(open.Handle);
    try {
        std::vector<uint8_t>& slots = room.Slots;
        KeyedIndexSlots(slots);
        for (uint8_t slot : slots) {
            std::array<uint8_t, kMaxKeySize> key{};
            SelectEditIndex(slot);
            keyState_.BuildKey(old.data(), key.data());
            log.RemoveKey(slot, key.data(), n);
        }
        std::array<uint8_t, kMaxKeySize> liveKey{}, deletedKey{};
        keyState_.BuildDeletedKey(old.data(), liveKey.data());
        std::memcpy(deletedKey.data(), liveKey.data(), kDeletedKeySize);
        deletedKey[0] = 1;
        log.ReplaceKey(kDeletedIndexSlot, liveKey.data(), deletedKey.data(), n);
        DecLiveRecordCount();

        bool blobsWritten = false;
        if (table_->GetBlobFieldCount() > 0) {
            TruncateRecordBlobs(image);
            if (HasTextIndexFields()) RemoveRecordWords(std::span<const uint8_t>(old));
            blobsWritten = SaveRecordBlobs(log, image, true);
        } else if (HasTextIndexFields()) {
            RemoveRecordWords(std::span<const uint8_t>(old));
        }

        // The record as read above: nothing the delete did since has touched it.
        log.KeepRecordBytes(n, old);
        TRecord* stored = FetchStoredRecord(n);
        stored->SetFieldData(image.data());
        table_->FreeRecord(stored);
        table_->ReleaseRecord(stored);
        FlushEditWrite(true, blobsWritten);
    } catch (...) {
        log.Undo();
        std::erase_if(openBlobs_, [&](const TOpenBlob& open) {
            return open.EngineInternal &&
                   std::find(openBefore.begin(), openBefore.end(), open.Handle) == openBefore.end();
        });
        WriteRestoredState();
        throw;
    }
    // Where the record was, for the reposition that follows.
    if (currentRecord_) {
        std::memcpy(currentRecord_->GetData(), old.data(),
                    std::min<size_t>(storedSize, currentRecord_->GetRecordSize()));
        loadedRecord_ = n;
        recordNumber_ = n;
    }
}

// ---- runs of deletes -------------------------------------------------------------------------
//
// A DELETE's walk in record order hands over the records it passed, each one's lock taken
// ahead by this process inside the transaction. The table write lock held across the run
// keeps every other writer out; the locks ahead keep every other process off the records,
// and a record another cursor of the process holds for editing is left to the delete of its
// own, which refuses it (10258). The run's edit is one edit as DeleteLocked's is, logged
// and taken back whole when it fails: its keys go out sorted along each index's tree, and
// its records go to the free chain in the order single deletes would give them to it.

bool TDataCursor::DeletesInRuns() const {
    return table_ && !IsRemote() && !filesReadOnly_ &&
           (!TakesRecordLocks() || table_->IsTransactionLocked()) &&
           table_->GetBlobFieldCount() == 0 && !HasTextIndexFields();
}

void TDataCursor::DeleteRecordRun(std::span<const int32_t> records, size_t& deleted) {
    deleted = 0;
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckWritable();
    if (records.empty()) return;
    const uint8_t index = GetIndexNumber();
    const bool held = tableWriteLocked_;
    TAllSteps steps;
    steps.Run([&] {
        LockTableForWrite();
        size_t taken = DeletesInRuns() ? DeletableRunRecords(records) : 0;
        if (taken > 0) {
            try {
                taken = DeleteRunLocked(records.first(taken));
            } catch (...) {
                // Taken back whole: the records go one by one, each with its own outcome.
                taken = 0;
            }
        }
        if (taken > 0) {
            deleted = taken;
            const std::span<const int32_t> done = records.first(taken);
            TAllSteps ends;
            // Counted over the index the cursor stands in, as every edit's end counts.
            ends.Run([&] {
                if (GetIndexNumber() != index) SelectEditIndex(index);
                RecountAfterDeletes(done);
            });
            // Inside the transaction each lock stays until its end, as a single delete's.
            for (const int32_t n : done) ends.Run([&] { UnlockRecord(n); });
            ends.Finish();
        }
        for (size_t i = taken; i < records.size(); ++i) {
            DeleteRunRecord(records[i], index);
            deleted = i + 1;
        }
    });
    steps.Run([&] {
        if (GetIndexNumber() != index) SelectEditIndex(index);
    });
    if (!held) steps.Run([&] { UnlockTableForWrite(); });
    steps.Finish();
}

void TDataCursor::DeleteRunRecord(int32_t n, uint8_t index) {
    // The walk stands past the record: its place and its record stay as they are.
    const int32_t loaded = loadedRecord_;
    const int32_t number = recordNumber_;
    TEditRoomHold hold(*this);
    std::vector<uint8_t>& current = hold.Room().CallerBefore;
    if (currentRecord_)
        current.assign(currentRecord_->GetData(),
                       currentRecord_->GetData() + currentRecord_->GetRecordSize());
    LockCurrentRecord(n);
    TAllSteps steps;
    bool written = false;
    steps.Run([&] {
        DeleteLocked(n);
        written = true;
    });
    if (currentRecord_) std::memcpy(currentRecord_->GetData(), current.data(), current.size());
    loadedRecord_ = loaded;
    recordNumber_ = number;
    steps.Run([&] {
        if (GetIndexNumber() != index) SelectEditIndex(index);
    });
    if (written) steps.Run([&] { RecountAfterDelete(n); });
    steps.Run([&] { UnlockRecord(n); });
    steps.Finish();
}

size_t TDataCursor::DeletableRunRecords(std::span<const int32_t> records) {
    const bool locks = TakesRecordLocks();
    for (size_t i = 0; i < records.size(); ++i) {
        const int32_t n = records[i];
        if (n <= 0 || (i > 0 && n <= records[i - 1]) ||
            (locks && (!table_->IsRecordLocked(n) || table_->IsRecordEdited(n))))
            return i;
    }
    return records.size();
}

size_t TDataCursor::DeleteRunLocked(std::span<const int32_t> records) {
    WriteWordBatch();
    TEditRoomHold hold(*this);
    TEditRoom& room = hold.Room();
    const uint16_t storedSize = table_->GetRecordSize();
    std::vector<uint8_t>& olds = room.Old;
    olds.resize(records.size() * storedSize);
    const auto old = [&](size_t i) { return olds.data() + i * storedSize; };
    TEditLog log(*this, records.front(), room);
    size_t count = 0;
    try {
        log.ReserveRecords(records.size(), storedSize);
        // Ascending, as single deletes free them: the chain's head is the last. A record
        // deleted meanwhile (by a cursor that did not respect the lock) ends the run there.
        for (; count < records.size(); ++count) {
            const int32_t n = records[count];
            TRecord* stored = nullptr;
            if (!table_->GetRecord(nullptr, n, true, TReadDirection::Forward, false, stored) ||
                !stored)
                table_->RaiseTableError(OSTRIM_FILECORRUPT);
            std::memcpy(old(count), stored->GetData(), storedSize);
            if (old(count)[0] != 0) {
                table_->ReleaseRecord(stored);
                break;
            }
            try {
                log.KeepRecordBytes(n, std::span<const uint8_t>(old(count), storedSize));
            } catch (...) {
                table_->ReleaseRecord(stored);
                throw;
            }
            table_->FreeRecord(stored);
            table_->ReleaseRecord(stored);
            DecLiveRecordCount();
        }
        if (count == 0) return 0;
        std::vector<uint8_t>& keys = room.Image;
        std::vector<uint8_t>& sorted = room.CallerBefore;
        std::vector<int32_t> numbers;
        std::vector<uint32_t> order;
        const std::span<const int32_t> deleted = records.first(count);
        // The keys of the selected index, built by `build`, in its order.
        const auto sortKeys = [&](auto&& build) {
            const uint16_t k = keyState_.GetKeySize();
            keys.resize(count * k);
            for (size_t i = 0; i < count; ++i) build(old(i), keys.data() + i * k);
            SortRunKeys(keys, deleted, sorted, numbers, order);
            return k;
        };
        std::vector<uint8_t>& slots = room.Slots;
        KeyedIndexSlots(slots);
        for (uint8_t slot : slots) {
            SelectEditIndex(slot);
            sortKeys([&](const uint8_t* record, uint8_t* key) { keyState_.BuildKey(record, key); });
            EditSortedRunKeys(log, slot, sorted, numbers, false);
        }
        // Each live "Sys Deleted" key goes out and its deleted twin in.
        SelectEditIndex(kDeletedIndexSlot);
        const uint16_t k = sortKeys(
            [&](const uint8_t* record, uint8_t* key) { keyState_.BuildDeletedKey(record, key); });
        EditSortedRunKeys(log, kDeletedIndexSlot, sorted, numbers, false);
        for (size_t j = 0; j < count; ++j) sorted[j * k] = 1;
        EditSortedRunKeys(log, kDeletedIndexSlot, sorted, numbers, true);
        FlushEditWrite(true, false);
    } catch (...) {
        log.Undo();
        WriteRestoredState();
        throw;
    }
    return count;
}

void TDataCursor::SortRunKeys(std::span<const uint8_t> keys, std::span<const int32_t> records,
                              std::vector<uint8_t>& sorted, std::vector<int32_t>& numbers,
                              std::vector<uint32_t>& order) {
    const uint16_t k = keyState_.GetKeySize();
    const size_t count = records.size();
    std::vector<TKeyRank> ranks;
    OrderKeyRun(
        keys.data(), k, uint32_t(count), keyState_.KeyOrder(),
        [&](const uint8_t* a, const uint8_t* b) { return keyState_.CompareKeys(a, b, k); }, order,
        ranks);
    sorted.resize(count * k);
    numbers.resize(count);
    for (size_t j = 0; j < count; ++j) {
        std::memcpy(sorted.data() + j * k, keys.data() + size_t(order[j]) * k, k);
        numbers[j] = records[order[j]];
    }
}

void TDataCursor::EditSortedRunKeys(TEditLog& log, uint8_t slot, std::span<const uint8_t> sorted,
                                    std::span<const int32_t> numbers, bool inserting) {
    size_t done = 0;
    const auto logDone = [&] { log.KeyRun(slot, sorted.data(), numbers, done, inserting); };
    try {
        if (inserting)
            InsertSortedKeys(sorted, numbers, done);
        else
            RemoveSortedKeys(sorted, numbers.size(), done);
    } catch (...) {
        logDone();
        throw;
    }
    logDone();
}

// ---- the key moves of a modify run ----------------------------------------------------------
//
// The posts of a run (ModifyRunRecords) have written their records; the keys they move are
// all of indexes that refuse none, each ending in its record's unique id, so that every
// key stands for one record and the old keys can go out before the new ones come in, each
// index's in its order along its tree, where one post after another would descend from the
// root twice for each.

void TDataCursor::MoveRunKeys() {
    TModifyRun& run = modifyRun_;
    const size_t count = run.Waiting.size();
    if (count == 0) return;
    const uint16_t storedSize = table_->GetRecordSize();
    const auto before = [&](size_t i) { return run.Before.data() + i * storedSize; };
    const auto after = [&](size_t i) { return run.After.data() + i * storedSize; };
    TEditRoomHold hold(*this);
    TEditRoom& room = hold.Room();
    TEditLog log(*this, run.Waiting.front().Record, room);
    try {
        for (size_t i = 0; i < count; ++i)
            log.KeepRecordBytes(run.Waiting[i].Record,
                                std::span<const uint8_t>(before(i), storedSize));
        std::vector<uint8_t>& oldKeys = room.Old;
        std::vector<uint8_t>& newKeys = room.Image;
        std::vector<uint8_t>& sorted = room.CallerBefore;
        std::vector<int32_t> records;
        std::vector<int32_t> numbers;
        std::vector<int32_t> byOldKey;
        std::vector<uint32_t> order;
        for (const uint8_t slot : run.MovedSlots) {
            SelectEditIndex(slot);
            const uint16_t k = keyState_.GetKeySize();
            oldKeys.resize(count * k);
            newKeys.resize(count * k);
            records.clear();
            for (size_t i = 0; i < count; ++i) {
                if (!run.Waiting[i].MovesKeys || !keyState_.KeySourceDiffers(before(i), after(i)))
                    continue;
                uint8_t* oldKey = oldKeys.data() + records.size() * k;
                uint8_t* newKey = newKeys.data() + records.size() * k;
                keyState_.BuildKey(before(i), oldKey);
                keyState_.BuildKey(after(i), newKey);
                if (std::memcmp(oldKey, newKey, k) != 0) records.push_back(run.Waiting[i].Record);
            }
            if (records.empty()) continue;
            const size_t moved = records.size();
            SortRunKeys(std::span<const uint8_t>(oldKeys.data(), moved * k), records, sorted,
                        numbers, order);
            EditSortedRunKeys(log, slot, sorted, numbers, false);
            // The new keys in the order of the old ones: a change that keeps the keys' order
            // (a shift of them all) hands them over sorted already.
            byOldKey.swap(numbers);
            for (size_t j = 0; j < moved; ++j)
                std::memcpy(oldKeys.data() + j * k, newKeys.data() + size_t(order[j]) * k, k);
            SortRunKeys(std::span<const uint8_t>(oldKeys.data(), moved * k), byOldKey, sorted,
                        numbers, order);
            EditSortedRunKeys(log, slot, sorted, numbers, true);
        }
        FlushEditWrite(true, false);
    } catch (...) {
        log.Undo();
        WriteRestoredState();
        throw;
    }
}

}  // namespace ostrim
