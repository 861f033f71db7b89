// Restructuring a table: a new definition applied in the cheapest way that carries every
// record over.
//
// The three ways and what a stop or a failure leaves:
//  - in place: descriptors and the data header are rewritten; nothing can be lost, and
//    the old headers wait in the swap's marker until the new ones are synced, so a crash
//    leaves the old structure or the new (THeaderChangeGuard).
//  - rebuild: before any index changes, the files are copied to the backup names (the
//    index file's copy, "<table>.IBK", is the backup that stays) under the swap's marker;
//    a stop (the data-lost hook said no) or a failure copies them back and drops every
//    cached record, page and block, so the table is the old one again, and a crash is
//    undone by the next open (TInPlaceChangeGuard).
//  - copy: the records go into a new table in the temporary database, which replaces the
//    old one only once every record is in and its files are closed; a stop or a failure
//    deletes the new table and leaves the old one as it was.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "all_steps.h"
#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "little_endian.h"
#include "string_utils.h"
#include "table_definitions.h"
#include "table_swap.h"
#include "value_conversion.h"

namespace ostrim {

enum class TRestructureWay : uint8_t { InPlace, RebuildIndexes, Copy };

struct TDataCursor::TRestructurePlan {
    TRestructureWay Way = TRestructureWay::InPlace;
    TTextIndexParams TextParams;
    int32_t LastAutoIncValue = -1;
    // Rebuild marks by slot (0..30 and 32).
    std::array<bool, kIndexSlotCount> Rebuild{};
    bool Continue = true;
    bool StopAsking = false;
    bool ReportedHundred = false;
};

// The rule of every long pass: a call each time the whole percent done has grown by the
// session's step since the last one, and 100 once at the end.
class TDataCursor::TRestructureProgress {
  public:
    TRestructureProgress(TDataCursor& cursor, int32_t total, TRestructurePlan& plan)
        : cursor_(cursor), total_(total), plan_(plan), step_(cursor.GetProgressPercentStep()) {}

    void RecordDone(int32_t done) {
        if (total_ <= 0) return;
        const auto percent = uint16_t(int64_t(done) * 100 / total_);
        if (percent >= last_ + step_ && percent > last_) Report(percent);
    }
    void Finish() {
        if (!plan_.ReportedHundred) Report(100);
    }

  private:
    void Report(uint16_t percent) {
        last_ = percent;
        plan_.ReportedHundred = percent == 100;
        cursor_.ReportRestructureProgress(percent);
    }

    TDataCursor& cursor_;
    int32_t total_;
    TRestructurePlan& plan_;
    uint16_t step_;
    uint16_t last_ = 0;
};

namespace {

bool IsEmptySet(const TCharSet& set) {
    return set == TCharSet{};
}

const FieldDescriptor* FindByNumber(std::span<const FieldDescriptor> fields, uint16_t number) {
    for (const FieldDescriptor& f : fields)
        if (f.FieldNumber() == number) return &f;
    return nullptr;
}

bool SameStopWords(const TLanguageStringList& table, const TLanguageStringList& fresh) {
    if (table.Count() != fresh.Count()) return false;
    // Both lists are sorted without duplicates: the same count and every word found under
    // the table's locale is the same list.
    for (int i = 0; i < fresh.Count(); ++i) {
        int at = 0;
        if (!table.Find(fresh.Strings(i), at)) return false;
    }
    return true;
}

// A text that had to be cut to fit its new field converts "successfully", yet loses its
// tail: that is lost data as much as a value that does not convert.
bool TextWasCut(const FieldDescriptor& target, const ConversionBuffer buffer) {
    if (target.DataType() != ftString || target.PhysicalSize() == 0) return false;
    return buffer[target.PhysicalSize() - 1] != 0;
}

int32_t HighestLiveUniqueId(TDataTable& table) {
    int32_t highest = 0;
    for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
        TRecord* record = nullptr;
        if (!table.GetRecord(nullptr, n, true, TReadDirection::Forward, false, record) || !record)
            table.RaiseTableError(OSTRIM_FILECORRUPT);
        if (!record->IsDeleted()) highest = std::max(highest, record->GetUniqueId());
        table.ReleaseRecord(record);
    }
    return highest;
}

}  // namespace

// ---- the definition comparisons --------------------------------------------------------

bool TDataCursor::FieldDefChanged(const FieldDescriptor& oldDef, const FieldDescriptor& newDef) {
    return oldDef.FieldNumber() != newDef.FieldNumber() || oldDef.DataType() != newDef.DataType() ||
           oldDef.SubType() != newDef.SubType() || oldDef.PhysicalSize() != newDef.PhysicalSize() ||
           oldDef.PhysicalDecimals() != newDef.PhysicalDecimals() ||
           oldDef.Required() != newDef.Required() || oldDef.CharCase() != newDef.CharCase() ||
           !SameTextIgnoringAsciiCase(oldDef.DefaultValue(), newDef.DefaultValue()) ||
           !SameTextIgnoringAsciiCase(oldDef.MinValue(), newDef.MinValue()) ||
           !SameTextIgnoringAsciiCase(oldDef.MaxValue(), newDef.MaxValue());
}

bool TDataCursor::IndexDefChanged(const TIndexDefinition& tableDef, const TIndexDefinition& newDef,
                                  std::span<const FieldDescriptor> newFields) const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (tableDef.KeySize != newDef.KeySize || tableDef.FieldCount != newDef.FieldCount ||
        tableDef.Descending != newDef.Descending ||
        tableDef.CaseInsensitive != newDef.CaseInsensitive || tableDef.Unique != newDef.Unique ||
        tableDef.Compression != newDef.Compression)
        return true;
    for (size_t i = 0; i < std::min<size_t>(newDef.FieldCount, kMaxIndexFields); ++i) {
        const uint16_t number = newDef.FieldNumbers[i];
        if (number != tableDef.FieldNumbers[i]) return true;
        const FieldDescriptor* fresh = FindByNumber(newFields, number);
        if (!fresh)
            RaiseEngineError(OSTRIM_OUTOFRANGE, {.DatabaseName = GetDirectoryText(),
                                                 .TableName = tableName_,
                                                 .FieldName = std::to_string(number)});
        FieldDescriptor old;
        if (!table_->FindFieldDescriptor(number, old) || FieldDefChanged(old, *fresh)) return true;
    }
    return false;
}

// ---- the cursor forms of the index-file backup -------------------------------------------

void TDataCursor::BackupIndexFile() {
    CheckExclusive();
    CheckWritable();
    CheckOpenFor(OSTRIM_NEEDEXCLACCESS);
    if (IsRemote()) RaiseRemoteUnavailable();
    table_->BackupIndexFile();
}

void TDataCursor::RestoreIndexFile(bool skipCopy, bool deleteBackup) {
    CheckExclusive();
    CheckOpenFor(OSTRIM_NEEDEXCLACCESS);
    if (IsRemote()) RaiseRemoteUnavailable();
    table_->RestoreIndexFile(skipCopy, deleteBackup);
    // The restored header counts and roots are the ones to work on now.
    if (!skipCopy) LoadTableCounters();
}

// ---- renumbering and dropping ------------------------------------------------------------

void TDataCursor::RenumberFields() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    TIndexFile& file = table_->GetIndexFile();
    const uint16_t count = table_->GetFieldCount();
    // Numbers to positions: a number of no field (a damaged descriptor) ends the list.
    const auto toPositions = [&](TIndexDefinition& d) {
        for (size_t i = 0; i < kMaxIndexFields; ++i) {
            if (d.FieldNumbers[i] == 0) break;
            uint16_t position = 0;
            for (uint16_t p = 1; p <= count; ++p)
                if (table_->GetFieldDescriptor(p).FieldNumber() == d.FieldNumbers[i]) {
                    position = p;
                    break;
                }
            d.FieldNumbers[i] = position;
            if (position == 0) {
                for (size_t k = i; k < kMaxIndexFields; ++k) d.FieldNumbers[k] = 0;
                break;
            }
        }
    };
    std::vector<uint8_t> slots;
    for (int n = 0; n <= file.GetIndexCount(); ++n) slots.push_back(uint8_t(n));
    slots.push_back(kTextIndexSlot);
    for (uint8_t slot : slots) {
        TIndexDefinition d = TIndexFile::DecodeIndexDescriptor(file.Descriptor(slot));
        toPositions(d);
        SetIndexNameAndFields(slot, d);
    }
    for (uint16_t p = 1; p <= count; ++p) {
        FieldDescriptor f = table_->GetFieldDescriptor(p);
        if (f.FieldNumber() == p) continue;
        f.SetFieldNumber(p);
        UpdateTableFieldDef(p, f);
    }
    BuildFieldDefs();
}

void TDataCursor::DropRecordForDuplicate(int32_t n, uint8_t violated,
                                         std::span<const uint8_t> rebuilding) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    const auto isRebuilt = [&](uint8_t slot) {
        return std::find(rebuilding.begin(), rebuilding.end(), slot) != rebuilding.end();
    };
    const uint16_t storedSize = table_->GetRecordSize();
    std::vector<uint8_t> old(std::max<size_t>(storedSize, recordSize_), 0);
    {
        TRecord* stored = FetchStoredRecord(n);
        std::memcpy(old.data(), stored->GetData(), storedSize);
        table_->ReleaseRecord(stored);
    }
    std::vector<uint8_t> image = old;
    const uint8_t remembered = GetIndexNumber();
    TAllSteps steps;
    steps.Run([&] {
        std::array<uint8_t, kMaxKeySize> key{};
        for (uint8_t slot : KeyedIndexSlots()) {
            if (slot == violated || isRebuilt(slot)) continue;
            SetIndexNumberRaw(slot);
            keyState_.BuildKey(old.data(), key.data());
            RemoveKey(key.data());
        }
        std::array<uint8_t, kMaxKeySize> liveKey{}, deletedKey{};
        SetIndexNumberRaw(kDeletedIndexSlot);
        keyState_.BuildDeletedKey(old.data(), liveKey.data());
        std::memcpy(deletedKey.data(), liveKey.data(), kDeletedKeySize);
        deletedKey[0] = 1;
        ReplaceKey(liveKey.data(), deletedKey.data(), n);
        DecLiveRecordCount();

        const bool removeWords = HasTextIndexFields() && !isRebuilt(kTextIndexSlot);
        if (table_->GetBlobFieldCount() > 0) {
            const std::span<uint8_t> buffer(image.data(), image.size());
            TruncateRecordBlobs(buffer);
            // The emptied memo buffers still hold the text the words were made from.
            if (removeWords) RemoveRecordWords(std::span<const uint8_t>(old));
            AssignNewBlobIds(buffer, true);
            SaveModifiedBlobs();
            SetBlobHandles(buffer, true);
            FreeAllBlobs(false);
        } else if (removeWords) {
            RemoveRecordWords(std::span<const uint8_t>(old));
        }

        TRecord* stored = FetchStoredRecord(n);
        // The freed chains' first blocks leave the record with it.
        stored->SetFieldData(image.data());
        table_->FreeRecord(stored);
        table_->ReleaseRecord(stored);
    });
    steps.Run([&] { FreeAllBlobs(false); });
    steps.Run([&] { SetIndexNumberRaw(remembered); });
    steps.Finish();
}

// ---- the operation ------------------------------------------------------------------------

void TDataCursor::AskDataLost(TDataLossCause cause, std::string_view context,
                              TRestructurePlan& plan) {
    uint8_t go = plan.Continue ? 1 : 0;
    uint8_t stop = plan.StopAsking ? 1 : 0;
    ReportDataLost(cause, context, go, stop);
    plan.Continue = go != 0;
    plan.StopAsking = stop != 0;
}

void TDataCursor::RestructureTable(TRestructureRequest& request) {
    CheckClosed();
    CheckExclusive();
    CheckWritable();
    CheckRequestedDefinition(request, request.LastAutoIncValue);
    if (IsRemote()) return RestructureTableRemote(request);

    Open();
    TRestructurePlan plan;
    try {
        PrepareRestructure(request, plan);
        ChooseRestructureWay(request, plan);
        switch (plan.Way) {
            case TRestructureWay::InPlace: {
                // Only headers change: the old ones kept in the marker are what a crash
                // leaves to come back.
                THeaderChangeGuard guard(*table_);
                guard.Arm();
                UpdateStructureInPlace(request, plan);
                guard.Commit();
                break;
            }
            case TRestructureWay::RebuildIndexes:
                RebuildChangedIndexes(request, plan);
                break;
            case TRestructureWay::Copy:
                // Closes this cursor itself: the old files must be closed before they move.
                CopyIntoNewStructure(request, plan);
                break;
        }
        if (open_) Close(false);
    } catch (...) {
        if (open_) {
            try {
                Close(false);
            } catch (...) {
                // The first failure is the one to report.
            }
        }
        throw;
    }
}

void TDataCursor::PrepareRestructure(const TRestructureRequest& request, TRestructurePlan& plan) {
    LoadTextIndexParams();
    const TTextIndexParams& old = textParams_;
    plan.TextParams = TTextIndexParams(request.Locale);
    const TLanguageStringList& words = request.StopWords ? *request.StopWords : old.StopWords;
    for (const auto& item : words.Items()) plan.TextParams.StopWords.Add(item.Text);
    plan.TextParams.SpaceChars =
        IsEmptySet(request.SpaceChars) ? old.SpaceChars : request.SpaceChars;
    plan.TextParams.IncludeChars =
        IsEmptySet(request.IncludeChars) ? old.IncludeChars : request.IncludeChars;
    plan.TextParams.Changed = true;
    plan.LastAutoIncValue =
        request.LastAutoIncValue == -1 ? table_->GetLastUniqueId() : request.LastAutoIncValue;
}

bool TDataCursor::TextIndexChanged(const TRestructureRequest& request,
                                   const TRestructurePlan& plan) const {
    if (!SameStopWords(textParams_.StopWords, plan.TextParams.StopWords) ||
        textParams_.SpaceChars != plan.TextParams.SpaceChars ||
        textParams_.IncludeChars != plan.TextParams.IncludeChars)
        return true;
    TIndexDefinition stored =
        TIndexFile::DecodeIndexDescriptor(table_->GetIndexFile().Descriptor(kTextIndexSlot));
    stored.KeySize = kTextIndexKeySize;
    return IndexDefChanged(stored, request.Indexes[kTextIndexSlot], request.Fields);
}

void TDataCursor::ChooseRestructureWay(const TRestructureRequest& request, TRestructurePlan& plan) {
    bool copy = table_->IsEncrypted() != request.Encrypted ||
                table_->GetBlobBlockSize() != request.BlobBlockSize ||
                table_->GetLocaleLanguage() != request.Locale.LanguageId ||
                table_->GetLocaleSortId() != request.Locale.SortId ||
                table_->GetFieldCount() != request.Fields.size();
    for (size_t p = 0; !copy && p < request.Fields.size(); ++p)
        copy = FieldDefChanged(table_->GetFieldDescriptor(int(p + 1)), request.Fields[p]);
    if (copy) {
        plan.Way = TRestructureWay::Copy;
        return;
    }
    const TIndexFile& file = table_->GetIndexFile();
    const bool internalPrimary = table_->HasInternalPrimary();
    bool rebuild = file.GetIndexCount() != request.SecondaryCount ||
                   (internalPrimary && request.Indexes[0].FieldCount > 0) ||
                   TextIndexChanged(request, plan);
    for (int j = internalPrimary ? 1 : 0; !rebuild && j <= request.SecondaryCount; ++j)
        rebuild = IndexDefChanged(TIndexFile::DecodeIndexDescriptor(file.Descriptor(uint8_t(j))),
                                  request.Indexes[size_t(j)], request.Fields);
    plan.Way = rebuild ? TRestructureWay::RebuildIndexes : TRestructureWay::InPlace;
}

void TDataCursor::UpdateStructureInPlace(const TRestructureRequest& request,
                                         const TRestructurePlan& plan) {
    // Ids below those the records carry would be given out again: as after a copy, the
    // value stops at the largest. Only a lowered value needs the records read.
    int32_t lastId = plan.LastAutoIncValue;
    if (lastId < table_->GetLastUniqueId()) lastId = std::max(lastId, HighestLiveUniqueId(*table_));
    for (size_t p = 0; p < request.Fields.size(); ++p)
        UpdateTableFieldDef(int(p + 1), request.Fields[p]);
    for (int j = 0; j <= request.SecondaryCount; ++j) {
        // The internal primary's descriptor is the engine's own: a request without a primary
        // names nothing to write over it.
        if (j == 0 && table_->HasInternalPrimary() && request.Indexes[0].FieldCount == 0) continue;
        SetIndexNameAndFields(uint8_t(j), request.Indexes[size_t(j)]);
    }
    table_->SetHeaderInfo(request.Encrypted ? request.Password : std::string(), request.Description,
                          lastId, request.UserMajorVersion, request.UserMinorVersion);
    table_->MarkHeadersChanged(true, true, false);
}

void TDataCursor::RebuildChangedIndexes(const TRestructureRequest& request,
                                        TRestructurePlan& plan) {
    CheckExclusive();
    CheckWritable();
    TInPlaceChangeGuard safety(*table_);
    safety.Arm();
    try {
        TIndexFile& file = table_->GetIndexFile();
        const int before = file.GetIndexCount();
        const int after = request.SecondaryCount;
        for (int j = before; j > after; --j) DeleteIndexByNumber(uint8_t(j), true);
        for (int j = after; j > before; --j) {
            SetIndexDescriptor(uint8_t(j), request.Indexes[size_t(j)]);
            plan.Rebuild[size_t(j)] = true;
        }
        const int kept = std::min(before, after);
        for (int j = 0; j <= kept; ++j) {
            const TIndexDefinition& fresh = request.Indexes[size_t(j)];
            // The internal primary keeps no keys to rebuild while it stays the internal one.
            if (j == 0 && table_->HasInternalPrimary() && fresh.FieldCount == 0) continue;
            if (!IndexDefChanged(TIndexFile::DecodeIndexDescriptor(file.Descriptor(uint8_t(j))),
                                 fresh, request.Fields))
                continue;
            if (j == 0 && fresh.FieldCount == 0) {
                // The primary goes: the engine's internal one, which keeps no keys, takes
                // its place as a deletion of the primary leaves it, descriptor and all.
                DeleteIndexByNumber(0, false);
                continue;
            }
            FreeIndexOf(uint8_t(j));
            plan.Rebuild[size_t(j)] = true;
            SetIndexDescriptor(uint8_t(j), fresh);
            if (j == 0) table_->SetInternalPrimary(false);
        }
        if (TextIndexChanged(request, plan)) {
            plan.Rebuild[kTextIndexSlot] = true;
            FreeIndexOf(kTextIndexSlot);
            // The rules' own pages stay where they are: the close rewrites them.
            const int32_t rulesPage = file.GetDataRootPageNumber(kTextIndexSlot);
            SetIndexDescriptor(kTextIndexSlot, request.Indexes[kTextIndexSlot]);
            table_->SetDataRootPage(kTextIndexSlot, rulesPage);
        }
        SetSecondaryIndexCount(uint8_t(after));
        if (plan.Rebuild[kTextIndexSlot]) SetTextIndexParams(plan.TextParams);
        LoadTableCounters();

        if (std::find(plan.Rebuild.begin(), plan.Rebuild.end(), true) != plan.Rebuild.end() &&
            table_->GetRecordCount() > 0)
            RebuildIndexPass(plan);
        if (plan.Continue) {
            UpdateStructureInPlace(request, plan);
            if (textParams_.Changed) SaveTextIndexParams();
            safety.Commit(request.NoBackup ? 0 : TInPlaceChangeGuard::kKeepIndex);
            return;
        }
    } catch (...) {
        // The old files are the only sound ones now; what cannot be put back here the
        // next open puts back.
        try {
            textParams_.Changed = false;
            UndoInPlaceChange(safety);
        } catch (...) {
        }
        throw;
    }
    // The rules given for the rebuild are not the table's.
    textParams_.Changed = false;
    textParams_.Loaded = false;
    UndoInPlaceChange(safety);
}

void TDataCursor::UndoInPlaceChange(TInPlaceChangeGuard& guard) {
    guard.PutBack();
    // Every cached record, page and block describes the files that were just replaced.
    DiscardTableBuffers(false, true);
    LoadTableCounters();
}

void TDataCursor::RebuildIndexPass(TRestructurePlan& plan) {
    std::vector<uint8_t> marked;
    for (int j = 0; j <= table_->GetIndexCount(); ++j)
        if (plan.Rebuild[size_t(j)] && !(j == 0 && table_->HasInternalPrimary()))
            marked.push_back(uint8_t(j));
    const bool words = plan.Rebuild[kTextIndexSlot];
    std::vector<uint8_t> rebuilding = marked;
    if (words) rebuilding.push_back(kTextIndexSlot);

    const uint8_t remembered = GetIndexNumber();
    const int32_t total = table_->GetPhysicalRecordCount();
    TRestructureProgress progress(*this, total, plan);
    // Words still gathered when the pass fails are of files the failure puts back.
    struct TDropGathered {
        TDataCursor& Cursor;
        ~TDropGathered() { Cursor.DropGatheredWords(0); }
    } dropGathered{*this};
    std::vector<uint8_t> data(std::max<size_t>(table_->GetRecordSize(), recordSize_), 0);
    std::array<uint8_t, kMaxKeySize> key{};
    for (int32_t n = 1; n <= total && plan.Continue; ++n) {
        TRecord* record = nullptr;
        if (!table_->GetRecord(nullptr, n, true, TReadDirection::Forward, false, record) || !record)
            table_->RaiseTableError(OSTRIM_FILECORRUPT);
        const bool deleted = record->IsDeleted();
        std::memcpy(data.data(), record->GetData(), table_->GetRecordSize());
        table_->ReleaseRecord(record);
        if (!deleted) {
            uint8_t current = remembered;
            try {
                for (uint8_t slot : marked) {
                    current = slot;
                    SetIndexNumberRaw(slot);
                    keyState_.BuildKey(data.data(), key.data());
                    if (IsKeyTaken(key.data())) RaiseKeyViolation();
                }
                for (uint8_t slot : marked) {
                    current = slot;
                    SetIndexNumberRaw(slot);
                    keyState_.BuildKey(data.data(), key.data());
                    InsertKey(key.data(), n);
                }
                if (words) {
                    // Gathered over the pass, as an exclusive cursor's appends gather
                    // theirs: a record dropped for a duplicate has given none yet.
                    const TFlagScope gathering(gatheringWords_, GathersWords());
                    AddStoredRecordWords(data);
                }
            } catch (const EOSTRIMEngineError& e) {
                const bool duplicate = e.ErrorCode() == OSTRIM_KEYVIOL;
                bool drop = duplicate;
                if (!plan.StopAsking) {
                    if (duplicate)
                        AskDataLost(dlKeyViolation, e.IndexName(), plan);
                    else
                        AskDataLost(dlUnknown, {}, plan);
                    drop = duplicate && plan.Continue;
                }
                if (drop) DropRecordForDuplicate(n, current, rebuilding);
            }
        }
        progress.RecordDone(n);
        if (wordBatch_.Size() * (kTextKeySize + 4) >= wordBatchBytes_) WriteWordBatch();
    }
    WriteWordBatch();
    SetIndexNumberRaw(remembered);
    if (plan.Continue) progress.Finish();
}

bool TDataCursor::CopyRecordInto(TDataCursor& target, const TRestructureRequest& request,
                                 std::span<uint8_t> old, std::span<uint8_t> fresh,
                                 TRestructurePlan& plan) {
    bool keepId = true;
    for (int p = 1; p <= fieldCount_ && plan.Continue; ++p) {
        const FieldDescriptor od = GetCursorFieldDef(p);
        const FieldDescriptor* nd = FindByNumber(request.Fields, od.FieldNumber());
        if (!nd) {
            if (!plan.StopAsking) AskDataLost(dlFieldDeletion, od.Name(), plan);
            continue;
        }
        if (nd->IsAutoInc()) keepId = false;
        const uint16_t number = nd->FieldNumber();
        if (od.DataType() == ftBlob) {
            if (GetFieldValue(p, old)) continue;
            if (nd->DataType() != ftBlob) {
                if (!plan.StopAsking) AskDataLost(dlFieldConversion, od.Name(), plan);
                continue;
            }
            int32_t size = 0;
            CheckErrorWithField(OpenBlob(p, old, TBlobOpenMode::Read, false, true, size),
                                od.Name());
            std::vector<uint8_t> bytes(size_t(std::max(size, 0)));
            int32_t got = 0;
            CheckErrorWithField(GetBlob(p, old, 0, bytes, size, got), od.Name());
            int32_t ignored = 0;
            target.CheckErrorWithField(
                target.OpenBlob(number, fresh, TBlobOpenMode::Write, true, false, ignored),
                nd->Name());
            target.CheckErrorWithField(target.PutBlob(number, fresh, 0, bytes, got, true),
                                       nd->Name());
            continue;
        }
        std::array<uint8_t, kConversionBufferSize> value{};
        const size_t oldSize =
            std::min<size_t>(od.IsAutoInc() ? 4 : od.PhysicalSize(), value.size());
        if (GetFieldValue(p, old, std::span<uint8_t>(value.data(), oldSize))) continue;
        if (nd->DataType() == ftBlob) {
            // No value converts into a BLOB: the new field stays empty.
            if (!plan.StopAsking) AskDataLost(dlFieldConversion, od.Name(), plan);
            continue;
        }
        const uint8_t oldType = od.IsAutoInc() ? uint8_t(ftInteger) : od.DataType();
        const ConversionBuffer buffer(value);
        const bool converted =
            ConvertFieldValue(oldType, uint8_t(oldSize), buffer, nd->PhysicalDecimals(),
                              nd->PhysicalSize(), nd->DataType());
        if ((!converted || TextWasCut(*nd, buffer)) && !plan.StopAsking)
            AskDataLost(dlFieldConversion, od.Name(), plan);
        target.PutFieldValueByNumber(
            number, fresh, false,
            std::span<const uint8_t>(value.data(),
                                     std::min<size_t>(nd->PhysicalSize(), value.size())));
    }
    if (!plan.Continue) return false;
    if (keepId) StoreLE<int32_t>(fresh.data() + 5, LoadLE<int32_t>(old.data() + 5));
    try {
        target.AppendRecord(fresh, false);
    } catch (const EOSTRIMEngineError& e) {
        if (!plan.StopAsking) {
            switch (e.ErrorCode()) {
                case OSTRIM_KEYVIOL:
                    AskDataLost(dlKeyViolation, e.IndexName(), plan);
                    break;
                case OSTRIM_MINVALERR:
                case OSTRIM_MAXVALERR:
                case OSTRIM_REQDERR:
                    AskDataLost(dlValidityCheckFail, e.FieldName(), plan);
                    break;
                default:
                    AskDataLost(dlUnknown, {}, plan);
                    break;
            }
        }
        return false;
    }
    return true;
}

void TDataCursor::CopyIntoNewStructure(TRestructureRequest& request, TRestructurePlan& plan) {
    TDataSession& session = GetSession();
    // Closed, and the new table deleted unless it was swapped in, on every way out.
    TTableRebuildTarget rebuild(*this);
    TDataCursor& target = rebuild.Cursor();
    target.SetRestructureTarget(true);
    TCreateTableRequest create;
    create.Locale = request.Locale;
    create.Overwrite = true;
    create.StopWords = &plan.TextParams.StopWords;
    create.SpaceChars = plan.TextParams.SpaceChars;
    create.IncludeChars = plan.TextParams.IncludeChars;
    create.AllowNoPrimary = request.AllowNoPrimary;
    create.Indexes = request.Indexes;
    create.SecondaryCount = request.SecondaryCount;
    create.Fields = request.Fields;
    create.BlobBlockSize = request.BlobBlockSize;
    create.Description = request.Description;
    create.Password = request.Password;
    create.Encrypted = request.Encrypted;
    create.UserMajorVersion = request.UserMajorVersion;
    create.UserMinorVersion = request.UserMinorVersion;
    target.CreateTable(create);

    // The new table's password is needed only while it is made; a session that did not
    // know it does not learn it.
    struct TPasswordGuard {
        TDataSession& Session;
        std::string Password;
        bool Added = false;
        ~TPasswordGuard() {
            if (Added) Session.RemovePassword(Password);
        }
    } password{session, request.Password};
    if (request.Encrypted && !session.HasPassword(request.Password)) {
        session.AddPassword(request.Password);
        password.Added = true;
    }
    target.Open();
    target.SetSuppressAutoInc(true);
    target.SelectIndexNumber(kNoIndex);

    const int32_t total = table_->GetPhysicalRecordCount();
    TRestructureProgress progress(*this, total, plan);
    const uint16_t storedSize = table_->GetRecordSize();
    std::vector<uint8_t> old(std::max<size_t>(storedSize, recordSize_), 0);
    std::vector<uint8_t> fresh(target.GetRecordSize(), 0);
    int32_t highestId = 0;
    for (int32_t n = 1; n <= total && plan.Continue; ++n) {
        TRecord* record = nullptr;
        if (!table_->GetRecord(nullptr, n, true, TReadDirection::Forward, false, record) || !record)
            table_->RaiseTableError(OSTRIM_FILECORRUPT);
        const bool deleted = record->IsDeleted();
        std::memcpy(old.data(), record->GetData(), storedSize);
        table_->ReleaseRecord(record);
        if (!deleted) {
            target.InitRecord(fresh);
            TAllSteps steps;
            bool appended = false;
            steps.Run([&] { appended = CopyRecordInto(target, request, old, fresh, plan); });
            steps.Run([&] { FreeAllBlobs(true); });
            steps.Run([&] { target.FreeAllBlobs(true); });
            steps.Finish();
            if (appended) highestId = std::max(highestId, LoadLE<int32_t>(fresh.data() + 5));
        }
        progress.RecordDone(n);
    }
    if (!plan.Continue) return;  // the old table stays; the new one goes with `rebuild`

    target.RenumberFields();
    // Ids below those the records carry would be given out again.
    TDataTable& made = *target.GetTable();
    made.SetLastUniqueId(std::max(plan.LastAutoIncValue, highestId));
    if (!inMemory_) {
        // The swap only renames: what it puts in place must be on the disk already.
        made.WriteBuffers(false, true, true, true, true);
        SyncTableFiles(made);
    }
    target.Close(false);
    // The close clears the hooks; the last report comes after the swap.
    const TProgressHook hook = restructureHook_;
    Close(false);
    restructureHook_ = hook;
    try {
        // An in-memory table has nothing to come back to after a crash: no backup either.
        rebuild.SwapInto(*this, request.NoBackup || inMemory_);
        progress.Finish();
    } catch (...) {
        restructureHook_ = {};
        throw;
    }
    restructureHook_ = {};
}

}  // namespace ostrim
