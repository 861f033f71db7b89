// Verifying and repairing a whole table through an exclusive cursor: the headers first
// (each file object judges its own), then every record and BLOB chain in physical order,
// then every index against the records; indexes that do not match are emptied and built
// again from the records.
//
// The work is done in the exclusive table's caches and reaches the files at the end. Before
// anything changes, the three files are copied durably to their backup names under the
// swap's marker (TInPlaceChangeGuard): a repair cut short by a crash gives the old table
// back at the next open, and the copies stay afterwards, since a rebuild deletes the
// records that break a unique index and the copy is where they can still be found.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "all_steps.h"
#include "blob_file.h"
#include "data_cursor.h"
#include "data_header_check.h"
#include "data_table.h"
#include "engine_error.h"
#include "field_types.h"
#include "index_page.h"
#include "index_tree_check.h"
#include "little_endian.h"
#include "os_file_layer.h"
#include "record_layout.h"
#include "table_swap.h"
#include "text_index_chain.h"

namespace ostrim {
namespace {

constexpr size_t kMaxLogLine = 255;

constexpr std::string_view kStepHeaders = "Repairing headers";
constexpr std::string_view kStepRecords = "Repairing record and BLOB data";
constexpr std::string_view kStepRebuild = "Rebuilding indexes";
constexpr std::string_view kStepRepairIndexes = "Repairing indexes";

std::string RecordText(int32_t n) {
    return std::to_string(n);
}

// The local date and time in the user's own short date and long time form.
std::string LocalDateTimeText() {
    const int64_t wall = OSFileLayer().WallClock();
    const time_t seconds = time_t(wall / 1'000'000'000);
    tm local{};
    localtime_r(&seconds, &local);
    char text[128] = {};
    const size_t n = strftime(text, sizeof text, "%x %X", &local);
    return std::string(text, n);
}

// The percent of a phase reported in the session's steps, and 100 once at its end.
class TPhaseProgress {
  public:
    TPhaseProgress(TDataCursor& cursor, std::string_view step, int32_t total)
        : cursor_(cursor),
          step_(step),
          total_(total),
          percentStep_(cursor.GetProgressPercentStep()) {}

    void Done(int32_t done) {
        if (total_ <= 0) return;
        const int percent = int(int64_t(done) * 100 / total_);
        if (percent >= last_ + percentStep_) {
            last_ = percent;
            cursor_.ReportSteppedProgress(step_, uint16_t(percent));
        }
    }
    void Finish() {
        if (last_ == 100) return;
        last_ = 100;
        cursor_.ReportSteppedProgress(step_, 100);
    }

  private:
    TDataCursor& cursor_;
    std::string_view step_;
    int32_t total_;
    int percentStep_;
    int last_ = 0;
};

struct TBlobFieldPlace {
    size_t Offset = 0;
    uint16_t FieldNumber = 0;
};

}  // namespace

struct TDataCursor::TRepairState {
    bool Ok = true;
    bool IndexesValid = true;
    int32_t MaxId = 0;
    int32_t LiveCount = 0;
    // Records whose unique id cannot stay: they get new ids once every id of the table has
    // been seen, so that a new id never repeats one of a record further on.
    std::vector<int32_t> NeedNewId;
    std::vector<TBlobFieldPlace> BlobFields;
};

// ---- forwards -----------------------------------------------------------------------------

void TDataCursor::ResetIndexFile() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) RaiseRemoteUnavailable();
    table_->ResetIndexFile();
}

void TDataCursor::CheckHeaders() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) RaiseRemoteUnavailable();
    table_->CheckHeaders();
}

void TDataCursor::SetHeaderInfo(std::string_view password, std::string_view description,
                                int32_t lastUniqueId, uint16_t userMajor, uint16_t userMinor) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) RaiseRemoteUnavailable();
    table_->SetHeaderInfo(password, description, lastUniqueId, userMajor, userMinor);
}

void TDataCursor::LogRepairLine(std::string_view text) {
    ReportLog(text.substr(0, std::min(text.size(), kMaxLogLine)));
}

void TDataCursor::VerifyHeaders(bool repair, bool& dataOk, bool& indexOk, bool& blobOk) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) RaiseRemoteUnavailable();
    const auto log = [this](std::string_view text) { LogRepairLine(text); };
    dataOk = VerifyHeader(table_->GetDataFile(), log, !repair);
    indexOk = table_->GetIndexFile().VerifyHeader(
        [this](const std::string& text) { LogRepairLine(text); }, !repair);
    blobOk = true;
    if (table_->GetBlobFieldCount() > 0 && table_->HasOpenBlobFile())
        blobOk = table_->GetBlobFile().VerifyFile(log, !repair);
}

bool TDataCursor::VerifyBlobChain(bool repair, int32_t& firstBlock, int32_t recordNumber,
                                  int32_t blobId) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) RaiseRemoteUnavailable();
    if (!table_->HasOpenBlobFile()) return true;
    return table_->GetBlobFile().VerifyBlobChain(
        this, [this](std::string_view text) { LogRepairLine(text); }, !repair, false, recordNumber,
        blobId, firstBlock);
}

// ---- the passes ----------------------------------------------------------------------------

TRecord* TDataCursor::FetchRepairRecord(int32_t n) {
    TRecord* record = nullptr;
    // An exclusive table: nobody else changes it, so no read can report a reload.
    if (!table_->GetRecord(nullptr, n, true, TReadDirection::Forward, false, record) || !record)
        table_->RaiseTableError(OSTRIM_LOCKTIMEOUT);
    return record;
}

int32_t TDataCursor::FreshUniqueId(TRepairState& state) {
    int32_t id = 0;
    if (table_->GetLastUniqueId() >= state.MaxId) {
        // The table's own counter is sound: the id comes from it, as a new record's does.
        id = table_->NextUniqueId();
    } else {
        // The counter is behind; the last step of the repair raises it to the largest id.
        id = state.MaxId == INT32_MAX ? 1 : state.MaxId + 1;
    }
    state.MaxId = std::max(state.MaxId, id);
    return id;
}

bool TDataCursor::KeyedIndexesHoldRecord(const uint8_t* data, int32_t n, bool keyed) {
    std::array<uint8_t, kMaxKeySize> key{};
    for (uint8_t slot : KeyedIndexSlots()) {
        SetIndexNumberRaw(slot);
        keyState_.BuildKey(data, key.data());
        if (KeyExistsForRecord(key.data(), n) != keyed) return false;
    }
    return true;
}

bool TDataCursor::DeletedIndexHoldsRecord(const uint8_t* data, int32_t n) {
    std::array<uint8_t, kMaxKeySize> key{};
    SetIndexNumberRaw(kDeletedIndexSlot);
    keyState_.BuildDeletedKey(data, key.data());
    return KeyExistsForRecord(key.data(), n);
}

void TDataCursor::RepairLiveRecord(TRepairState& state, TRecord& record) {
    const int32_t n = record.GetRecordNumber();
    uint8_t* data = record.GetData();
    const size_t size = record.GetRecordSize();
    state.MaxId = std::max(state.MaxId, record.GetUniqueId());
    ++state.LiveCount;

    if (state.IndexesValid) {
        try {
            if (!KeyedIndexesHoldRecord(data, n, true)) {
                state.IndexesValid = false;
            } else if (!DeletedIndexHoldsRecord(data, n)) {
                state.IndexesValid = false;
                LogRepairLine("Logical record ID for physical record # " + RecordText(n) +
                              " is invalid, error fixed");
                state.NeedNewId.push_back(n);
            }
        } catch (const EOSTRIMEngineError&) {
            state.IndexesValid = false;
        }
    }

    bool modified = false;
    for (const TBlobFieldPlace& field : state.BlobFields) {
        if (field.Offset + kBlobFieldRoom > size) continue;
        uint8_t* at = data + field.Offset;
        int32_t first = LoadLE<int32_t>(at + kFirstBlockAt);
        if (first == 0) continue;
        const std::string invalid = "Invalid BLOB offset into BLOB file for physical record # " +
                                    RecordText(n) + ", error fixed";
        bool changed = false;
        if (at[0] != 0) {
            if (first < 0 || first > table_->GetBlockCount()) {
                LogRepairLine(invalid);
                first = 0;
                changed = true;
            } else if (!VerifyBlobChain(true, first, n, LoadLE<int32_t>(at + kBlobIdAt))) {
                changed = true;
            }
            StoreLE<int32_t>(at + kFirstBlockAt, first);
            // A dropped chain leaves no value: the field reads as null, as an empty one does.
            if (first == 0) at[0] = 0;
        } else {
            LogRepairLine(invalid);
            std::memset(at, 0, kBlobFieldRoom);
            changed = true;
        }
        if (changed) {
            state.Ok = false;
            // The full-text index holds the words of the value as it was: they must go, and
            // only a rebuild knows which they are.
            if (IsTextIndexedField(field.FieldNumber)) state.IndexesValid = false;
        }
        modified = true;
    }
    if (modified) record.SetModified(true);

    if (state.IndexesValid) {
        try {
            if (!VerifyRecordWords(std::span<const uint8_t>(data, size)))
                state.IndexesValid = false;
        } catch (const EOSTRIMEngineError&) {
            state.IndexesValid = false;
        }
    }
}

void TDataCursor::RepairRecordPass(TRepairState& state) {
    const int32_t count = table_->GetPhysicalRecordCount();
    TPhaseProgress progress(*this, kStepRecords, count);
    for (int32_t n = 1; n <= count; ++n) {
        TRecord* record = FetchRepairRecord(n);
        try {
            if (record->GetUniqueId() == 0) {
                LogRepairLine("Logical record ID for physical record # " + RecordText(n) +
                              " is invalid, error fixed");
                state.NeedNewId.push_back(n);
                state.Ok = false;
            }
            if (record->IsDeleted()) {
                uint8_t* data = record->GetData();
                if (state.IndexesValid) {
                    try {
                        if (!KeyedIndexesHoldRecord(data, n, false) ||
                            !DeletedIndexHoldsRecord(data, n))
                            state.IndexesValid = false;
                    } catch (const EOSTRIMEngineError&) {
                        state.IndexesValid = false;
                    }
                }
                table_->FreeRecord(record);
                const size_t size = record->GetRecordSize();
                for (const TBlobFieldPlace& field : state.BlobFields) {
                    if (field.Offset + kBlobFieldRoom > size) continue;
                    uint8_t* at = data + field.Offset;
                    if (LoadLE<int32_t>(at + kFirstBlockAt) == 0) continue;
                    LogRepairLine("Invalid BLOB offset into BLOB file for physical record # " +
                                  RecordText(n) + ", error fixed");
                    std::memset(at, 0, kBlobFieldRoom);
                    state.Ok = false;
                }
                record->SetModified(true);
            } else {
                RepairLiveRecord(state, *record);
            }
        } catch (const EOSTRIMEngineError& e) {
            LogRepairLine("Unexpected error " + std::to_string(e.ErrorCode()) +
                          " during repair for physical record # " + RecordText(n) +
                          ", continuing with repair");
            state.Ok = false;
        }
        table_->ReleaseRecord(record);
        progress.Done(n);
    }
    progress.Finish();

    // Every id is known now: the records that need one get ids above all of them.
    for (const int32_t n : state.NeedNewId) {
        TRecord* record = FetchRepairRecord(n);
        record->SetUniqueId(FreshUniqueId(state));
        record->SetModified(true);
        table_->ReleaseRecord(record);
        // Its keys carry the id.
        state.IndexesValid = false;
    }
}

bool TDataCursor::IndexTreesSound() {
    try {
        TIndexTreeCheck check(table_->GetIndexFile(), *this);
        std::vector<uint8_t> slots = KeyedIndexSlots();
        slots.push_back(kDeletedIndexSlot);
        for (const uint8_t slot : slots) {
            SetIndexNumberRaw(slot);
            if (!check.Check().empty()) return false;
        }
        // The words' node keys need not be their children's first keys.
        SetIndexNumberRaw(kTextIndexSlot);
        return check.Check(true).empty();
    } catch (const EOSTRIMEngineError&) {
        return false;
    }
}

void TDataCursor::RebuildRecordKeys(TRepairState& state, TRecord& record) {
    const int32_t n = record.GetRecordNumber();
    uint8_t* data = record.GetData();
    if (record.IsDeleted()) {
        std::array<uint8_t, kMaxKeySize> key{};
        SetIndexNumberRaw(kDeletedIndexSlot);
        keyState_.BuildDeletedKey(data, key.data());
        InsertKey(key.data(), n);
        return;
    }
    // Two live records with one unique id would share a "Sys Deleted" key and the keys of
    // every index that is not unique: the later one gets an id of its own.
    {
        std::array<uint8_t, kMaxKeySize> key{};
        SetIndexNumberRaw(kDeletedIndexSlot);
        keyState_.BuildDeletedKey(data, key.data());
        if (IsKeyTaken(key.data())) {
            LogRepairLine("Logical record ID for physical record # " + RecordText(n) +
                          " is invalid, error fixed");
            record.SetUniqueId(FreshUniqueId(state));
            record.SetModified(true);
            state.Ok = false;
        }
    }
    const std::vector<uint8_t> slots = KeyedIndexSlots();
    std::vector<std::array<uint8_t, kMaxKeySize>> keys(slots.size());
    bool duplicate = false;
    try {
        for (size_t i = 0; i < slots.size(); ++i) {
            SetIndexNumberRaw(slots[i]);
            keyState_.BuildKey(data, keys[i].data());
            if (IsKeyTaken(keys[i].data())) RaiseKeyViolation();
        }
    } catch (const EOSTRIMEngineError& e) {
        if (e.ErrorCode() != OSTRIM_KEYVIOL) throw;
        duplicate = true;
    }
    if (!duplicate) {
        for (size_t i = 0; i < slots.size(); ++i) {
            SetIndexNumberRaw(slots[i]);
            InsertKey(keys[i].data(), n);
        }
        std::array<uint8_t, kMaxKeySize> key{};
        SetIndexNumberRaw(kDeletedIndexSlot);
        keyState_.BuildDeletedKey(data, key.data());
        InsertKey(key.data(), n);
        AddStoredRecordWords(std::span<const uint8_t>(data, record.GetRecordSize()));
        ++state.LiveCount;
        return;
    }

    LogRepairLine("Error rebuilding index keys for physical record # " + RecordText(n) +
                  ", error fixed but physical record deleted");
    if (!state.BlobFields.empty()) {
        // The record's chains are given back through its own values, emptied; the backup
        // copy still holds them.
        std::vector<uint8_t> buffer(std::max<size_t>(record.GetRecordSize(), recordSize_), 0);
        std::memcpy(buffer.data(), data, record.GetRecordSize());
        const std::span<uint8_t> image(buffer);
        try {
            TruncateRecordBlobs(image);
            AssignNewBlobIds(image, true);
            SaveModifiedBlobs();
            SetBlobHandles(image, true);
        } catch (...) {
            FreeAllBlobs(false);
            throw;
        }
        FreeAllBlobs(false);
        record.SetFieldData(buffer.data());
    }
    table_->FreeRecord(&record);
    record.SetModified(true);
    std::array<uint8_t, kMaxKeySize> key{};
    SetIndexNumberRaw(kDeletedIndexSlot);
    keyState_.BuildDeletedKey(data, key.data());
    InsertKey(key.data(), n);
    state.Ok = false;
}

void TDataCursor::RebuildIndexesForRepair(TRepairState& state, bool forced) {
    // The rules go into the emptied file again when the cursor closes.
    textParams_.Loaded = true;
    textParams_.Changed = true;
    if (!forced)
        LogRepairLine("Indexes do not match record data and are invalid, starting to fix indexes");
    ResetIndexFile();
    state.LiveCount = 0;
    const int32_t count = table_->GetPhysicalRecordCount();
    TPhaseProgress progress(*this, forced ? kStepRebuild : kStepRepairIndexes, count);
    for (int32_t n = 1; n <= count; ++n) {
        TRecord* record = nullptr;
        try {
            record = FetchRepairRecord(n);
            RebuildRecordKeys(state, *record);
        } catch (const EOSTRIMEngineError& e) {
            LogRepairLine("Unexpected error " + std::to_string(e.ErrorCode()) +
                          " during rebuild of index keys for physical record # " + RecordText(n) +
                          ", continuing with repair");
            state.Ok = false;
        }
        if (record) table_->ReleaseRecord(record);
        progress.Done(n);
    }
    progress.Finish();
    SetLiveRecordCount(state.LiveCount);
    if (!forced) LogRepairLine("Invalid indexes fixed");
}

// ---- the whole repair ----------------------------------------------------------------------

bool TDataCursor::VerifyOrRepairTable(bool forceIndexRebuild, bool steppedAssigned,
                                      bool logAssigned) {
    CheckClosed();
    CheckExclusive();
    CheckWritable();
    if (IsRemote())
        return VerifyOrRepairTableRemote(forceIndexRebuild, steppedAssigned, logAssigned);
    // The flags only tell a server which hooks to call back.
    (void)steppedAssigned;
    (void)logAssigned;

    verifyOrRepairOpen_ = true;
    TRepairState state;
    std::optional<TInPlaceChangeGuard> guard;
    try {
        Open();
        const std::string tableName = tableName_;
        LogRepairLine("Repair of table " + tableName + " started at " + LocalDateTimeText());
        guard.emplace(*table_);
        guard->Arm();

        // Headers.
        ReportSteppedProgress(kStepHeaders, 0);
        bool dataOk = true, indexOk = true, blobOk = true;
        VerifyHeaders(true, dataOk, indexOk, blobOk);
        state.Ok = dataOk && indexOk && blobOk;
        state.IndexesValid = indexOk;
        // The repaired descriptors are the ones the passes read records by.
        fieldCount_ = table_->GetFieldCount();
        recordSize_ = table_->GetRecordSize();
        BuildFieldDefs();
        for (int p = 1; p <= table_->GetFieldCount(); ++p) {
            const FieldDescriptor& field = table_->GetFieldDescriptor(p);
            if (field.DataType() == ftBlob)
                state.BlobFields.push_back({field.Offset(), field.FieldNumber()});
        }

        // Full-text rules.
        try {
            TTextIndexParams params(locale_);
            ReadTextIndexParams(table_->GetIndexFile(), params);
            params.Loaded = true;
            params.Changed = false;
            textParams_ = std::move(params);
        } catch (const EOSTRIMEngineError&) {
            LogRepairLine("Invalid or corrupt text indexing parameters in index, error fixed");
            SetTextIndexParams(TTextIndexParams::Defaults(locale_));
            state.IndexesValid = false;
        }
        ReportSteppedProgress(kStepHeaders, 100);
        SetIndexNumberRaw(0);

        RepairRecordPass(state);
        if (table_->GetRecordCount() != state.LiveCount) state.IndexesValid = false;
        // Every key found is not yet a sound tree.
        if (state.IndexesValid && !IndexTreesSound()) state.IndexesValid = false;

        if (forceIndexRebuild || !state.IndexesValid)
            RebuildIndexesForRepair(state, forceIndexRebuild);
        if (!state.IndexesValid) state.Ok = false;

        if (table_->GetLastUniqueId() < state.MaxId) {
            LogRepairLine("Invalid next available record ID (auto-increment), error fixed");
            table_->SetLastUniqueId(state.MaxId);
            state.Ok = false;
        }
        LogRepairLine("Repair of table " + tableName + " completed at " + LocalDateTimeText());
        if (textParams_.Changed) SaveTextIndexParams();
        // The indexes match the records again: a write pass cut short is over.
        table_->GetDataFile().ForgetCutShortWritePass();
        guard->Commit(TInPlaceChangeGuard::kKeepAll);
        Close();
    } catch (...) {
        // Half a repair is no table to leave: the old one comes back, or, when even that
        // fails, the marker left behind has the next open bring it back.
        try {
            if (guard && guard->Armed()) {
                textParams_.Changed = false;
                UndoInPlaceChange(*guard);
            }
        } catch (...) {
        }
        try {
            Close();
        } catch (...) {
            // The repair's own error is the one to report.
        }
        verifyOrRepairOpen_ = false;
        throw;
    }
    verifyOrRepairOpen_ = false;
    return state.Ok;
}

}  // namespace ostrim
