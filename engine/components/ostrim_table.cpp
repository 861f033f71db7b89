/*
 * Keeps a table dataset's cursor, index choice, definitions and master-detail range in step.
 * Opening goes through CreateCursor, which opens the engine cursor, reads the index definitions
 * from it and selects the index, then CursorOpened, which sets the range of a linked master. On an
 * open table the master link's notifications end in MasterChanged or MasterDisabled, while
 * SetIndex resolves, switches and re-ranges in that order. ReadIndexDefs marks the index
 * definitions Updated and the name setters clear that mark, so code that resolves an index calls
 * UpdateIndexDefs first.
 */
#include "ostrim_table.h"

#include <algorithm>

#include "db_messages.h"
#include "field_descriptor.h"
#include "field_type_map.h"
#include "index_file.h"
#include "little_endian.h"
#include "ostrim_database.h"
#include "ostrim_session.h"
#include "path_utils.h"

namespace ostrim {

namespace {

// The wanted names lead the index's names, in order.
bool FieldsLead(const std::vector<std::string>& want, const std::vector<std::string>& have) {
    // "City" leads "City;Name", but "Name" does not, and "City;Name" does not lead "City". An
    // empty wanted list leads any index.
    if (want.size() > have.size()) return false;
    for (size_t k = 0; k < want.size(); ++k)
        if (!SameName(want[k], have[k])) return false;
    return true;
}

bool IsStringType(TFieldType t) {
    return t == TFieldType::ftString || t == TFieldType::ftFixedChar;
}
}  // namespace

// ---- the master link -------------------------------------------------------------------------

void TMasterDataLink::SetFieldNames(std::string_view names) {
    if (names == fieldNames_) return;
    fieldNames_ = names;
    // New link fields mean a new range, so the same path runs as when the master opens: a range
    // for a non-empty list, none for an empty one.
    ActiveChanged();
}

std::vector<TField*> TMasterDataLink::Fields() const {
    std::vector<TField*> out;
    TDataSet* master = DataSet();
    // An inactive link gives an empty list, which callers take as having no master to follow.
    if (!Active() || !master) return out;
    for (const std::string& name : SplitFieldNames(fieldNames_))
        out.push_back(&master->FieldByName(name));
    return out;
}

void TMasterDataLink::ActiveChanged() {
    // A closed detail needs nothing here: CursorOpened sets the range when it opens.
    if (!table_.Active()) return;
    if (Active() && !fieldNames_.empty())
        table_.MasterChanged();
    else
        table_.MasterDisabled();
}

void TMasterDataLink::RecordChanged(TField* field) {
    // Only a move or a change of a link field re-ranges the detail.
    if (!Active() || !table_.Active() || fieldNames_.empty()) return;
    // A null field stands for the whole record, as DataSetChanged and DataSetScrolled pass it; a
    // given field counts only when it is one of the link fields.
    if (field) {
        const auto fields = Fields();
        if (std::find(fields.begin(), fields.end(), field) == fields.end()) return;
    }
    table_.MasterChanged();
}

// ---- the table -------------------------------------------------------------------------------

TOSTRIMTable::TOSTRIMTable(TComponent* owner) : TOSTRIMDBDataSet(owner) {}

TOSTRIMTable::~TOSTRIMTable() {
    // Closed here rather than left to a base destructor: only while this destructor runs do
    // virtual calls still reach this class's DestroyCursor, which releases the lookup cursor.
    CloseForDestruction();
    masterLink_.SetDataSource(nullptr);
}

void TOSTRIMTable::SetTableName(std::string_view name) {
    std::string n = NormalizePathSeparators(name);
    if (n == tableName_) return;
    CheckInactive();
    // The last separator or colon splits the path: "a/b/cust" gives the folder "a/b/" and the name
    // "cust", and "d:cust" gives "d:" and "cust".
    size_t slash = std::string::npos;
    for (size_t i = 0; i < n.size(); ++i)
        if (IsPathSeparator(n[i]) || n[i] == ':') slash = i;
    if (slash != std::string::npos) {
        const std::string folder = n.substr(0, slash + 1);
        n = n.substr(slash + 1);
        // An in-memory table has no folder: the name is all it keeps.
        if (!inMemory_ && !n.empty()) SetDatabaseName(folder);
    }
    tableName_ = std::move(n);
    IndexDefs().Updated = false;
    FieldDefs().Updated = false;
    DataEvent(dePropertyChange);
}

void TOSTRIMTable::SetDatabaseName(std::string_view name) {
    TOSTRIMDBDataSet::SetDatabaseName(name);
    // The database name alone decides whether the table is in memory, so the flag is worked out
    // again at each change; OpenTableCursor passes it to the engine.
    inMemory_ = SameName(name, "Memory");
    IndexDefs().Updated = false;
}

void TOSTRIMTable::SetExclusive(bool on) {
    if (on == exclusive_) return;
    CheckInactive();
    exclusive_ = on;
}

void TOSTRIMTable::SetReadOnly(bool on) {
    if (on == readOnly_) return;
    CheckInactive();
    readOnly_ = on;
}

std::unique_ptr<TDataCursor> TOSTRIMTable::CreateCursor() {
    IndexDefs().Updated = false;
    std::unique_ptr<TDataCursor> c = OpenTableCursor(exclusive_, readOnly_);
    // The engine may open a table read-only of its own accord.
    readOnly_ = c->IsReadOnly();
    // Read from the new cursor before the index is resolved. This marks the definitions Updated,
    // so GetIndexParams uses them instead of opening a second, temporary cursor to read them.
    ReadIndexDefs(*c);
    const std::string index = GetIndexParams(indexText_, fieldsIndex_);
    // An empty result leaves the cursor on the index it opened with.
    if (!index.empty()) c->SetIndexName(index.substr(0, 255));
    return c;
}

void TOSTRIMTable::CursorOpened() {
    // The index choice must still be covered (the field list of a changed table may not be).
    (void)GetIndexParams(indexText_, fieldsIndex_);
    // The link's ActiveChanged ignores a closed table, so a detail opened after its master gets
    // its first range here.
    CheckMasterRange();
}

void TOSTRIMTable::DestroyCursor() {
    // The lookup cursor is a clone of the main one and goes first, while the cursor it came from
    // still exists.
    ReleaseLookupCursor();
    TOSTRIMDBDataSet::DestroyCursor();
}

std::unique_ptr<TDataCursor> TOSTRIMTable::OpenTableCursor(bool exclusive, bool readOnly,
                                                           bool open) {
    if (tableName_.empty()) DatabaseError(msg::MissingTableName);
    TDataDirectory* db = DBHandle();
    if (!db) DatabaseError(msg::DatabaseClosed);
    auto c = std::make_unique<TDataCursor>(*db);
    // Name, modes and password hook are all set before Open, which depends on them. With open
    // false the caller gets a configured cursor that has not touched the table.
    c->SetTableName(tableName_.substr(0, 255));
    c->SetExclusive(exclusive);
    c->SetReadOnly(readOnly);
    c->SetInMemory(inMemory_);
    if (Database() && Database()->Session())
        c->SetPasswordHook(Database()->Session()->CursorPasswordHook());
    if (open) c->Open();
    return c;
}

void TOSTRIMTable::UpdateFieldDefs() {
    // An open table keeps its definitions; only a closed one is read through a temporary,
    // non-exclusive cursor.
    if (Cursor()) return;
    TDBFlagGuard flag(*this, dbfFieldDefs);
    std::unique_ptr<TDataCursor> c = OpenTableCursor(false, false);
    FieldDefs().Clear();
    for (int i = 1; i <= c->GetFieldCount(); ++i) {
        const FieldDescriptor d = c->GetFieldDef(i);
        if (!d.Hidden()) MakeFieldDef(FieldDefs(), d);
    }
    FieldDefs().Updated = true;
    c->Close();
}

void TOSTRIMTable::UpdateIndexDefs() {
    if (IndexDefs().Updated) return;
    if (Cursor()) {
        ReadIndexDefs(*Cursor());
        return;
    }
    TDBFlagGuard flag(*this, dbfIndexDefs);
    std::unique_ptr<TDataCursor> c = OpenTableCursor(false, false);
    ReadIndexDefs(*c);
    c->Close();
}

void TOSTRIMTable::ReadIndexDefs(TDataCursor& c) {
    std::vector<std::string> names;
    // Hidden fields are kept in this list, unlike in UpdateFieldDefs: index descriptors refer to
    // fields by number, and leaving one out would shift every later name.
    for (int i = 1; i <= c.GetFieldCount(); ++i) names.emplace_back(c.GetFieldDef(i).Name());
    IndexDefs().Clear();
    // Slot 0 is the table's own primary only when the engine keeps none of its own there;
    // the engine's slots past the secondaries are never the program's.
    const int last = c.GetSecondaryIndexCount();
    // With three secondaries, slots 0 to 3 are read when GetIndexState gives zero, and slots 1 to
    // 3 otherwise.
    for (int n = c.GetIndexState() ? 1 : 0; n <= last; ++n) {
        const auto d = c.GetIndexDef(uint8_t(n));
        IndexDefs().Add(DecodeIndexDesc(d, n, names));
    }
    IndexDefs().Updated = true;
}

TIndexDef DecodeIndexDesc(std::span<const uint8_t> d, int indexNumber,
                          const std::vector<std::string>& fieldNames) {
    TIndexDef def;
    // A descriptor that is too short gives an empty definition, and no byte past its end is read.
    if (d.size() < kIdxDescriptorSize) return def;
    def.Name = std::string(ReadCountedString(d.data() + kDescName, kMaxIndexNameLength));
    if (indexNumber == 0) def.Options |= ixPrimary;
    if (d[kDescDescending]) def.Options |= ixDescending;
    if (d[kDescCaseInsensitive]) def.Options |= ixCaseInsensitive;
    if (d[kDescUnique]) def.Options |= ixUnique;
    const int count = std::min<int>(d[kDescFieldCount], kMaxIndexFields);
    for (int i = 0; i < count; ++i) {
        const uint16_t number = LoadLE<uint16_t>(d.data() + kDescFieldNumbers + 2 * i);
        // Field numbers start at 1. With the names A, B and C, the numbers 3, 0, 9, 1 give "C;A":
        // 0 and 9 name no field and are skipped.
        if (number == 0 || number > fieldNames.size()) continue;
        if (!def.Fields.empty()) def.Fields += ';';
        def.Fields += fieldNames[number - 1];
    }
    return def;
}

std::string TOSTRIMTable::GetIndexParams(std::string_view text, bool fieldsIndex) {
    if (text.empty()) return {};
    UpdateIndexDefs();
    // A name is returned as it stands, with no check against the definitions; only a field list
    // has to be matched to an index.
    if (!fieldsIndex) return std::string(text);
    for (int i = 0; i < IndexDefs().Count(); ++i) {
        // The first covering index in definition order wins, even if a later one matches the list
        // exactly. Descending and case-insensitive indexes count here, although FindLookupIndex is
        // stricter.
        const TIndexDef& d = IndexDefs().Items(i);
        if (d.Has(ixExpression)) continue;
        // The index covers the fields when they lead it, in order.
        if (FieldsLead(SplitFieldNames(text), SplitFieldNames(d.Fields))) return d.Name;
    }
    DatabaseError(msg::NoIndexForFields, text);
}

void TOSTRIMTable::SetIndex(std::string_view text, bool fieldsIndex) {
    if (Active()) CheckBrowseMode();
    if (text == indexText_ && fieldsIndex == fieldsIndex_) return;
    if (Active()) {
        // The new choice is resolved before it is stored, so a field list no index covers raises
        // its error with the old choice still in place. On a closed table the text is only stored,
        // and CreateCursor resolves it.
        const std::string name = GetIndexParams(text, fieldsIndex);
        SwitchToIndex(name);
        // The range is made of values for the index's leading fields, so a linked detail needs it
        // set again on the new index before the records are fetched.
        CheckMasterRange();
    }
    indexText_ = text;
    fieldsIndex_ = fieldsIndex;
    if (Active()) Resync(0);
}

// ---- the lookup cursor -----------------------------------------------------------------------

void TOSTRIMTable::ReleaseLookupCursor() {
    if (lookupCursor_) lookupCursor_->Close();
    lookupCursor_.reset();
    // Forgetting the key fields along with the cursor makes the next FindLookupCursor search again
    // rather than answer from the old result.
    lookupKeyFields_.clear();
}

const TIndexDef* TOSTRIMTable::FindLookupIndex(std::string_view keyFields, bool caseInsensitive) {
    UpdateIndexDefs();
    const auto qualifies = [&](const TIndexDef& d) {
        for (const std::string& name : SplitFieldNames(d.Fields)) {
            const TFieldDef* f = FieldDefs().Find(name);
            if (!f) DatabaseError(msg::FieldNotFound, name);
            // Case matters only for string fields: an index on numbers alone suits both kinds of
            // search, while one with a string field must have the same case rule as the search.
            if (IsStringType(f->DataType) && d.Has(ixCaseInsensitive) != caseInsensitive)
                return false;
        }
        return true;
    };
    const auto want = SplitFieldNames(keyFields);
    // For the key "A" and the indexes "A;B" and "A", in that order, pass 1 picks the second;
    // without it the wider index would win by position. The pointer returned points into IndexDefs
    // and is good only until those are read again.
    for (int pass = 1; pass <= 2; ++pass)
        for (int i = 0; i < IndexDefs().Count(); ++i) {
            const TIndexDef& d = IndexDefs().Items(i);
            if (d.Has(ixDescending) || d.Has(ixExpression) || !qualifies(d)) continue;
            // Pass 1: the same fields; pass 2: an index the key fields lead.
            if (pass == 1 ? SameName(d.Fields, keyFields)
                          : FieldsLead(want, SplitFieldNames(d.Fields)))
                return &d;
        }
    return nullptr;
}

TDataCursor* TOSTRIMTable::FindLookupCursor(std::string_view keyFields, bool caseInsensitive) {
    // A failed search is remembered too: the key fields are stored with a null cursor, so asking
    // again for the same fields returns null without another look through the indexes.
    if (keyFields == lookupKeyFields_ && caseInsensitive == lookupCaseInsensitive_)
        return lookupCursor_.get();
    ReleaseLookupCursor();
    // Under a range no lookup cursor is made, and the key fields are not stored, so the search is
    // done afresh once the range is gone.
    if (RangeApplied()) return nullptr;
    if (const TIndexDef* d = FindLookupIndex(keyFields, caseInsensitive); d && Cursor()) {
        // A clone can take another index and move about while the main cursor keeps its own order
        // and place.
        lookupCursor_ = Cursor()->Clone();
        lookupCursor_->SetIndexName(d->Name);
    }
    lookupKeyFields_ = keyFields;
    lookupCaseInsensitive_ = caseInsensitive;
    return lookupCursor_.get();
}

void TOSTRIMTable::InternalRefresh() {
    TOSTRIMDBDataSet::InternalRefresh();
    if (lookupCursor_) lookupCursor_->Refresh();
}

// ---- moving with another table ---------------------------------------------------------------

void TOSTRIMTable::GotoCurrent(TOSTRIMTable& other) {
    CheckActive();
    CheckBrowseMode();
    other.CheckBrowseMode();
    if (!SameName(DatabaseName(), other.DatabaseName()) || !SameName(tableName_, other.tableName_))
        DatabaseError(msg::IncompatibleTables);
    // SetToCursor works from the other table's cursor, not its buffers, so that cursor is first
    // brought to the record the other table shows.
    other.UpdateCursorPos();
    if (Cursor() && other.Cursor()) {
        const uint16_t code = Cursor()->SetToCursor(*other.Cursor());
        if (code != 0) Cursor()->CheckError(code, {});
    }
    CursorPosChanged();
    DoBeforeScroll();
    Resync(rmExact | rmCenter);
    DoAfterScroll();
}

// ---- master and detail -----------------------------------------------------------------------

void TOSTRIMTable::SetMasterSource(TDataSource* source) {
    // A master whose own masters lead back here would chase itself.
    CheckNoCircularLink(this, source);
    masterLink_.SetDataSource(source);
}

void TOSTRIMTable::CheckMasterRange() {
    const auto fields = masterLink_.Fields();
    if (fields.empty()) return;
    // The values are set before the cursor is ranged by them. Showing the records is left to the
    // callers: SetIndex resyncs afterwards, and CursorOpened runs as part of opening.
    SetLinkRanges(fields);
    SetCursorRange();
}

void TOSTRIMTable::MasterChanged() {
    CheckBrowseMode();
    SetLinkRanges(masterLink_.Fields());
    ApplyRange();
}

void TOSTRIMTable::MasterDisabled() {
    CancelRange();
}

void TOSTRIMTable::DoOnNewRecord() {
    // A new detail record belongs to the master's current record.
    const auto fields = masterLink_.Fields();
    // Link and index fields pair up by position, and the shorter list sets the limit: three link
    // fields against a two-field index fill two. The base class step comes after, so it finds the
    // link values already in the record.
    for (size_t i = 0; i < fields.size() && int(i) < IndexFieldCount(); ++i)
        IndexFields(int(i)).SetValue(fields[i]->Value());
    TOSTRIMDBDataSet::DoOnNewRecord();
}

}  // namespace ostrim
