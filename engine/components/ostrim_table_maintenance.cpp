// The table component's maintenance: existence, creation, deletion, emptying, optimising,
// repairing and restructuring, each through a short-lived cursor on the component's
// database (or the component's own where it is open), with the engine's progress, log and
// data-lost reports passed to the component's events.
#include <string.h>

#include <algorithm>

#include "data_directory.h"
#include "db_messages.h"
#include "index_page.h"
#include "language_string_list.h"
#include "ostrim_table.h"
#include "text_index_words.h"

namespace ostrim {

namespace {
constexpr uint8_t kTextIndexCompression = 3;
constexpr uint16_t kCreateBlobBlockSize = 512;
// Longer names, passwords and descriptions are cut to this length without an error.
constexpr size_t kMaxTableText = 255;

// A maintenance cursor: closed (when open) and freed on every path.
class TTemporaryCursor {
  public:
    explicit TTemporaryCursor(std::unique_ptr<TDataCursor> cursor) : cursor_(std::move(cursor)) {}
    ~TTemporaryCursor() {
        try {
            // A cursor that was never opened, as most maintenance calls use, is only freed. An
            // exception from Close is reported here because one leaving a destructor would end the
            // program.
            if (cursor_ && cursor_->IsOpen()) cursor_->Close();
        } catch (...) {
            HandleApplicationException();
        }
    }
    TTemporaryCursor(const TTemporaryCursor&) = delete;
    TTemporaryCursor& operator=(const TTemporaryCursor&) = delete;
    TDataCursor* operator->() const noexcept { return cursor_.get(); }

  private:
    std::unique_ptr<TDataCursor> cursor_;
};

// ---- the event adapters: the engine's short text becomes a string for the event ----------

TOSTRIMTable& TableOf(void* owner) {
    // The hooks are given the component's own this pointer as owner, so the cast back restores
    // exactly the type that was passed.
    return *static_cast<TOSTRIMTable*>(owner);
}

void RepairProgressAdapter(void* owner, TDataCursor&, std::string_view step, uint16_t percent) {
    TOSTRIMTable& t = TableOf(owner);
    // The event is tested again although the hook is set only when there is one: a handler may
    // clear it during the run, and calling an empty std::function throws. The text is copied, so
    // the handler gets a string of its own.
    if (t.OnRepairProgress) t.OnRepairProgress(t, std::string(step), percent);
}

void RepairLogAdapter(void* owner, TDataCursor&, std::string_view text) {
    TOSTRIMTable& t = TableOf(owner);
    if (t.OnRepairLog) t.OnRepairLog(t, std::string(text));
}

void OptimizeProgressAdapter(void* owner, TDataCursor&, uint16_t percent) {
    TOSTRIMTable& t = TableOf(owner);
    if (t.OnOptimizeProgress) t.OnOptimizeProgress(t, percent);
}

void RestructureProgressAdapter(void* owner, TDataCursor&, uint16_t percent) {
    TOSTRIMTable& t = TableOf(owner);
    if (t.OnRestructureProgress) t.OnRestructureProgress(t, percent);
}

void DataLostAdapter(void* owner, TDataCursor&, TDataLossCause cause, std::string_view context,
                     uint8_t& continueRestructure, uint8_t& stopAsking) {
    TOSTRIMTable& t = TableOf(owner);
    // With no handler, or one that leaves both flags alone, the restructure goes on and the next
    // loss is reported too.
    bool go = true;
    bool stop = false;
    if (t.OnDataLost) t.OnDataLost(t, cause, std::string(context), go, stop);
    continueRestructure = go ? 1 : 0;
    stopAsking = stop ? 1 : 0;
}

std::vector<uint16_t> FieldNumbers(std::string_view fields,
                                   const std::function<uint16_t(const std::string&)>& number) {
    std::vector<uint16_t> out;
    // The numbers keep the order of the names, which is the order of the index key. Turning a name
    // into a number is left to the caller, as creating counts positions and restructuring uses
    // stored field numbers.
    for (const std::string& name : SplitFieldNames(fields)) {
        // Names past the sixteenth are not stored.
        if (out.size() == size_t(kMaxIndexFields)) break;
        out.push_back(number(name));
    }
    return out;
}

TIndexDefinition IndexDefinition(std::string_view name, uint8_t options, uint8_t compression,
                                 const std::vector<uint16_t>& numbers) {
    // The definition is encoded as descriptor bytes and decoded again, so a request carries the
    // same form that is read from an index file.
    const TIndexDescBytes d = EncodeIndexDesc(name, options, compression, numbers);
    return TIndexFile::DecodeIndexDescriptor(d.data());
}

// The slots of the definitions, the primary (already first) in slot 0, else an empty slot 0
// for the engine's internal primary; more secondaries than the slots are counted, not
// written, so that the engine refuses them.
template <class Request, class Defs, class Encode>
void FillIndexSlots(Request& r, const Defs& defs, Encode encode) {
    // Only the first definition is tested, so callers must bring the primary to the front
    // beforehand. A primary and two secondaries fill slots 0, 1 and 2; two secondaries alone fill
    // 1 and 2 and set AllowNoPrimary. SecondaryCount is 2 in both cases, and 0 for an empty list.
    const bool primary = !defs.empty() && (defs.front().Options & ixPrimary) != 0;
    r.AllowNoPrimary = !primary;
    int slot = primary ? 0 : 1;
    for (const auto& def : defs) {
        if (slot <= kMaxSecondaryIndexes) r.Indexes[size_t(slot)] = encode(def);
        ++slot;
    }
    r.SecondaryCount = slot - 1;
}

void Wipe(std::string& s) noexcept {
    // Clearing a string leaves its old characters in the buffer, and a plain memset before the
    // clear could be optimised away; explicit_bzero is not.
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}
}  // namespace

bool TOSTRIMTable::Exists() {
    if (Active()) return true;
    if (tableName_.empty()) return false;
    TDBFlagGuard flag(*this, dbfMaintenance);
    TDataDirectory* db = DBHandle();
    // No database handle counts as no table here, where OpenTableCursor would raise an error.
    if (!db) return false;
    return db->TableExists(tableName_.substr(0, kMaxTableText), inMemory_);
}

void TOSTRIMTable::CreateTable() {
    CheckInactive();
    // Definitions built from the persistent fields stay in FieldDefs after the call, so a later
    // CreateTable uses those and does not look at the fields again.
    if (FieldDefs().Count() == 0) {
        for (int i = 0; i < FieldCount(); ++i) {
            const TField& f = Fields(i);
            // Fields of other kinds are passed over without leaving a gap: data, calculated, data
            // gives the numbers 1 and 2, because FieldNo counts the definitions added so far.
            if (f.FieldKind != TFieldKind::fkData) continue;
            FieldDefs().Add({.Name = f.FieldName(),
                             .FieldNo = FieldDefs().Count() + 1,
                             .DataType = f.DataType(),
                             .Size = f.Size(),
                             .Required = f.Required});
        }
    }
    // Declared before the cursor and so destroyed after it: the temporary cursor is closed and
    // freed while the flag is still set. The other maintenance methods keep this order.
    TDBFlagGuard flag(*this, dbfMaintenance);
    // Not opened, since the table does not exist yet; the cursor only carries the name and modes
    // for the request.
    TTemporaryCursor c(OpenTableCursor(true, false, false));
    TCreateTableRequest r;
    for (int i = 0; i < FieldDefs().Count(); ++i) {
        const TFieldDef& d = FieldDefs().Items(i);
        // The field number is the position plus one, the same rule the number lambda below applies
        // to index fields; the two must stay alike or indexes would point at the wrong fields.
        r.Fields.push_back(
            EncodeFieldDesc(uint16_t(i + 1), d.Name, d.DataType, uint16_t(d.Size), d.Required));
    }
    std::vector<TIndexDef> defs;
    for (int i = 0; i < IndexDefs().Count(); ++i) defs.push_back(IndexDefs().Items(i));
    const auto primary =
        std::find_if(defs.begin(), defs.end(), [](const TIndexDef& d) { return d.Has(ixPrimary); });
    // Works on a copy, so the order of IndexDefs is untouched. The rotation moves just the primary
    // and keeps the others in sequence: A, B, P, C becomes P, A, B, C.
    if (primary != defs.end()) std::rotate(defs.begin(), primary, primary + 1);
    const auto number = [&](const std::string& name) {
        const int i = FieldDefs().IndexOf(name);
        if (i < 0) DatabaseError(msg::FieldNotFound, name);
        return uint16_t(i + 1);
    };
    FillIndexSlots(r, defs, [&](const TIndexDef& d) {
        return IndexDefinition(d.Name, d.Options, 0, FieldNumbers(d.Fields, number));
    });
    // The text index has its own fixed slot, written after the ordinary ones, and starts with no
    // fields; AlterTable can give it some.
    r.Indexes[kTextIndexSlot] = IndexDefinition(kTextIndexName, 0, kTextIndexCompression, {});
    r.UserMajorVersion = 1;
    r.UserMinorVersion = 0;
    r.BlobBlockSize = kCreateBlobBlockSize;
    r.Overwrite = false;
    c->CreateTable(r);
}

void TOSTRIMTable::DeleteTable() {
    CheckInactive();
    TDBFlagGuard flag(*this, dbfMaintenance);
    TTemporaryCursor c(OpenTableCursor(true, readOnly_, false));
    c->DeleteTable();
}

void TOSTRIMTable::EmptyTable() {
    TDBFlagGuard flag(*this, dbfMaintenance);
    // An open table is emptied through its own cursor. Its buffers still hold the old records, so
    // they are cleared before the data event makes controls and linked datasets read again.
    if (Active()) {
        CheckBrowseMode();
        Cursor()->EmptyTable();
        ClearBuffers();
        DataEvent(deDataSetChange);
        return;
    }
    // Opened, unlike the cursors of the other exclusive operations here, because the records are
    // removed through an open table.
    TTemporaryCursor c(OpenTableCursor(true, readOnly_, true));
    c->EmptyTable();
}

void TOSTRIMTable::OptimizeTable(std::string_view indexName, bool noBackup) {
    CheckInactive();
    TDBFlagGuard flag(*this, dbfMaintenance);
    TTemporaryCursor c(OpenTableCursor(true, readOnly_, false));
    const bool progress = static_cast<bool>(OnOptimizeProgress);
    // The hook is set only when the event is assigned, and the same flag tells the engine whether
    // to report progress.
    if (progress) c->SetProgressHook({this, &OptimizeProgressAdapter});
    c->OptimizeTable(indexName.substr(0, kMaxTableText), noBackup, progress);
}

bool TOSTRIMTable::RepairTable(bool forceIndexRebuild) {
    CheckInactive();
    TDBFlagGuard flag(*this, dbfMaintenance);
    TTemporaryCursor c(OpenTableCursor(true, readOnly_, false));
    // Progress and log are separate: each has its own hook and its own flag in the call, so a
    // program can ask for either alone.
    const bool stepped = static_cast<bool>(OnRepairProgress);
    const bool log = static_cast<bool>(OnRepairLog);
    if (stepped) c->SetSteppedProgressHook({this, &RepairProgressAdapter});
    if (log) c->SetLogHook({this, &RepairLogAdapter});
    return c->VerifyOrRepairTable(forceIndexRebuild, stepped, log);
}

void TOSTRIMTable::AlterTable(uint16_t language, uint16_t sortId, uint16_t userMajorVersion,
                              uint16_t userMinorVersion, bool encrypted, std::string_view password,
                              std::string_view description, uint16_t blobBlockSize,
                              int32_t lastAutoIncValue, std::string_view textIndexFields,
                              const std::vector<std::string>* stopWords,
                              std::string_view spaceChars, std::string_view includeChars,
                              bool noBackup) {
    CheckInactive();
    TDBFlagGuard flag(*this, dbfMaintenance);
    TTemporaryCursor c(OpenTableCursor(true, false, false));
    TRestructureRequest r;
    // The request's copy of the password goes however the restructure ends.
    struct TWipe {
        // Holds a reference and is set up before the password is copied in, so an exception at any
        // later step still wipes it. Being declared after the request, it runs while the request's
        // string exists.
        std::string& s;
        ~TWipe() { Wipe(s); }
    } wipe{r.Password};
    r.Locale = {language, sortId};
    r.UserMajorVersion = userMajorVersion;
    r.UserMinorVersion = userMinorVersion;
    r.Encrypted = encrypted;
    r.Password = password.substr(0, kMaxTableText);
    r.Description = description.substr(0, kMaxTableText);
    r.BlobBlockSize = blobBlockSize;
    for (int i = 0; i < restructureFieldDefs_.Count(); ++i)
        r.Fields.push_back(EncodeFieldDesc(restructureFieldDefs_.Items(i)));
    // FillIndexSlots looks for the primary only at the front. This reorders the component's own
    // restructure definitions, where CreateTable works on a copy.
    restructureIndexDefs_.MovePrimaryFirst();
    const auto number = [&](const std::string& name) {
        // The number comes from the definition's FieldNo, not from its place in the list as in
        // CreateTable.
        return uint16_t(restructureFieldDefs_.Find(name).FieldNo);
    };
    std::vector<TRestructureIndexDef> defs;
    for (int i = 0; i < restructureIndexDefs_.Count(); ++i)
        defs.push_back(restructureIndexDefs_.Items(i));
    FillIndexSlots(r, defs, [&](const TRestructureIndexDef& d) {
        return IndexDefinition(d.Name, d.Options, d.Compression, FieldNumbers(d.Fields, number));
    });
    // Written after FillIndexSlots, into the text index's own slot. The field list is cut at the
    // same limit as any other index, and an empty one gives a text index without fields.
    r.Indexes[kTextIndexSlot] = IndexDefinition(kTextIndexName, 0, kTextIndexCompression,
                                                FieldNumbers(textIndexFields, number));
    if (OnRestructureProgress) c->SetRestructureProgressHook({this, &RestructureProgressAdapter});
    // Without a handler the hook is left unset, so DataLostAdapter is not involved in the engine's
    // decision on lost data.
    if (OnDataLost) c->SetDataLostHook({this, &DataLostAdapter});
    r.SpaceChars = StringToCharSet(spaceChars);
    r.IncludeChars = StringToCharSet(includeChars);
    // Declared outside the if because the request keeps only a pointer to it: the list has to live
    // until RestructureTable returns.
    TLanguageStringList words;
    if (stopWords) {
        // The list gets the new locale before any word is added, so the words go in under the
        // language the table is changing to.
        words.Locale = r.Locale;
        for (const std::string& w : *stopWords) words.Add(w);
        r.StopWords = &words;
    }
    r.LastAutoIncValue = lastAutoIncValue;
    r.NoBackup = noBackup;
    c->RestructureTable(r);
}

// Runs the reader on the open table's cursor, or on a temporary one that is configured but not
// opened, so asking for a version needs no exclusive access and leaves a closed table closed.
template <class Read>
uint16_t TOSTRIMTable::ReadUserVersion(Read read) {
    TDBFlagGuard flag(*this, dbfMaintenance);
    if (Cursor()) return read(*Cursor());
    // A closed cursor reads the table's data header.
    TTemporaryCursor c(OpenTableCursor(false, readOnly_, false));
    // The wrapper offers only the arrow operator, so it is called by name to get the pointer; the
    // wrapper still owns the cursor and frees it after the value is read.
    return read(*c.operator->());
}

uint16_t TOSTRIMTable::GetUserMajorVersion() {
    return ReadUserVersion([](TDataCursor& c) { return c.GetUserMajorVersion(); });
}

uint16_t TOSTRIMTable::GetUserMinorVersion() {
    return ReadUserVersion([](TDataCursor& c) { return c.GetUserMinorVersion(); });
}

}  // namespace ostrim
