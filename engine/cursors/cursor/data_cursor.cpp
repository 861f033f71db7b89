#include "data_cursor.h"

#include <algorithm>
#include <array>
#include <exception>

#include "all_steps.h"
#include "collation.h"
#include "data_directory.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "field_types.h"
#include "records_bitmap.h"
#include "remote_protocol.h"
#include "string_utils.h"
#include "table_swap.h"
#include "text_index_chain.h"

namespace ostrim {
namespace {

constexpr std::string_view kDataExt = ".DAT";

bool AddedAny(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    for (const std::string& p : after)
        if (std::find(before.begin(), before.end(), p) == before.end()) return true;
    return false;
}

}  // namespace

// ---- lifecycle ------------------------------------------------------------------------------

TDataCursor::TDataCursor(TDataDirectory& database, bool noRemoteCreate)
    : database_(database), textParams_(kAnsiStandard) {
    if (IsRemote()) {
        if (!noRemoteCreate) CreateRemote();
    } else {
        rangeBitmap_ = AllocRecordsBitmap();
        liveBitmap_ = AllocRecordsBitmap();
        visibleBitmap_ = AllocRecordsBitmap();
    }
    // Last: a cursor whose construction failed is never listed.
    database_.AddCursor(*this);
}

TDataCursor::~TDataCursor() {
    if (databaseGone_) return;
    database_.RemoveCursor(*this);
    LetGoOfDatabase();
}

void TDataCursor::DatabaseClosing() noexcept {
    LetGoOfDatabase();
    databaseGone_ = true;
}

void TDataCursor::LetGoOfDatabase() noexcept {
    try {
        Close(true);
    } catch (...) {
    }
    // Close leaves nothing held even when a step failed; this only makes sure.
    ReleaseCursorState();
    table_ = nullptr;
    if (IsRemote()) FreeRemote();
}

TDataSession& TDataCursor::GetSession() const noexcept {
    return database_.Session;
}

bool TDataCursor::IsRemote() const noexcept {
    return database_.Session.Remote();
}

double TDataCursor::GetServerVersion() const noexcept {
    return static_cast<double>(GetSession().ServerVersion());
}

uint16_t TDataCursor::GetProgressPercentStep() const noexcept {
    return GetSession().ProgressPercentStep();
}

const std::string& TDataCursor::GetDirectoryText() const noexcept {
    // The errors of a cursor whose database went name no database.
    static const std::string none;
    return databaseGone_ ? none : database_.GetDirectoryText();
}

void TDataCursor::RaiseCursorError(uint16_t code) const {
    RaiseEngineError(code, {.DatabaseName = GetDirectoryText(), .TableName = tableName_});
}

void TDataCursor::RaiseRemoteUnavailable() const {
    // No server can do what no request asks: the caller learns it as a lost connection.
    RaiseEngineError(OSTRIM_REMOTECONNECT, {.RemoteName = GetSession().RemoteName(),
                                            .DatabaseName = GetDirectoryText(),
                                            .TableName = tableName_});
}

void TDataCursor::CheckNotOpen() const {
    CheckDatabaseThere();
    if (open_) RaiseCursorError(OSTRIM_TABLEOPEN);
}

void TDataCursor::CheckDatabaseThere() const {
    // Without the database there is no directory text to name either.
    if (databaseGone_) RaiseEngineError(OSTRIM_FILENOACCESS, {.TableName = tableName_});
}

void TDataCursor::Open(bool reuseRemoteReply) {
    if (open_) return;
    CheckDatabaseThere();
    fieldDefs_.clear();
    // A remote table counts its uses as the twin's table does, or the open reply's
    // structure rule would judge by other counts than the server's.
    const bool remote = IsRemote();
    const TSharedTableRequest request{.SQLInternal = remote ? twinSQLInternal_ : sqlInternal_,
                                      .QueryResult = remote ? twinQueryResult_ : queryResult_,
                                      .Temporary = temporary_,
                                      .InMemory = inMemory_,
                                      .ExclusiveClone = exclusiveClone_,
                                      .Exclusive = exclusive_,
                                      .CheckHeaders = !verifyOrRepairOpen_ && !restructureTarget_,
                                      .KeepReadLock = !remote};
    // A swap of the table's files that a crash cut short is undone before the files are
    // looked at; a table this process holds open has none.
    if (!remote && !database_.FindSharedTable(tableName_, inMemory_))
        RecoverTableSwap(database_, tableName_, inMemory_);
    TDataTable* table = nullptr;
    int r = database_.OpenSharedTable(tableName_, table, request);
    if (r < 0) RaiseCursorError(static_cast<uint16_t>(-r));
    if (!remote && RecoverWritePass(*table)) {
        table = nullptr;
        r = database_.OpenSharedTable(tableName_, table, request);
        if (r < 0) RaiseCursorError(static_cast<uint16_t>(-r));
    }
    // The header check's read lock, kept for the first read below when no other cursor has
    // the table open; a table that asks for its password gives it back before the hook runs.
    bool kept = !remote && table->GetOpenCount() == 1 && table->IsReadLocked();
    // The table is this cursor's from here on: whatever fails below, the lock's release
    // included, gives it back through Close.
    table_ = table;
    open_ = true;
    try {
        if (kept && table_->IsEncrypted()) {
            kept = false;
            table_->EndRead();
        }
        if (IsRemote())
            OpenRemote(reuseRemoteReply);
        else
            OpenLocal();
        if (kept && table_->IsReadLocked()) table_->EndRead();
    } catch (...) {
        try {
            Close(true);
        } catch (...) {
        }
        throw;
    }
}

bool TDataCursor::RecoverWritePass(TDataTable& table) {
    if (writePassRecovery_ || !table.IsWritePassCutShort() || table.GetOpenCount() != 1 ||
        table.IsReadOnly() || table.IsFilesReadOnly() || table.IsInMemory() ||
        table.IsTemporary() || database_.InTransaction)
        return false;
    const int r = database_.ReleaseSharedTable(&table, false, sqlInternal_, queryResult_);
    if (r < 0) RaiseCursorError(static_cast<uint16_t>(-r));
    try {
        TDataCursor repair(database_);
        repair.SetTableName(tableName_);
        repair.SetExclusive(true);
        repair.writePassRecovery_ = true;
        (void)repair.VerifyOrRepairTable(true, false, false);
    } catch (const EOSTRIMEngineError&) {
        // Another user holds the table, or the repair failed and put the table back: it
        // opens as it is, and a repair asked for later mends it.
    }
    return true;
}

void TDataCursor::OpenLocal() {
    filesReadOnly_ = table_->IsFilesReadOnly();
    readOnlyByTable_ = table_->IsReadOnly() || filesReadOnly_;

    if (table_->IsEncrypted()) {
        const TDataFile& file = table_->GetDataFile();
        CheckTablePassword([&file](std::string_view p) { return file.PasswordMatches(p); });
    }

    locale_ = EngineLocale{table_->GetLocaleLanguage(), table_->GetLocaleSortId()};
    keyState_.SetTable(locale_, tableName_, GetDirectoryText());
    fieldCount_ = table_->GetFieldCount();
    recordSize_ = table_->GetRecordSize();
    LoadTableCounters();
    BuildFieldDefs();

    currentRecord_ = table_->NewRecordObject();
    currentPage_ = std::make_unique<TPage>(table_->GetIndexFile());
    entry_ = 1;
    position_ = 1;
    rangeFirst_ = 1;
    rangeLast_ = GetLiveRecordCount();
    rangeActive_ = false;
    rangeStartKey_ = std::make_unique<std::array<uint8_t, kMaxKeySize>>();
    rangeEndKey_ = std::make_unique<std::array<uint8_t, kMaxKeySize>>();
    bitmapNavigation_ = false;
    filteredCount_ = 0;
    bof_ = eof_ = false;
    if (verifyOrRepairOpen_) return;

    // The first cursor of a table whose index file was made again rebuilds what the
    // records alone can give back; later cursors find it done.
    if (table_->IsIndexRecreated() && table_->GetOpenCount() == 1 && !table_->IsReadOnly())
        RebuildDeletedIndex();
    SetIndexNumberRaw(sqlInternal_ ? kNoIndex : 0);
    ClearRange();
    if (IsRecordOrder()) {
        // The cursor moves over the set of visible records.
        ComputeRangeBounds();
        RebuildVisibleSet();
        CombineVisibleSet();
    }
    First();
}

void TDataCursor::CheckTablePassword(const std::function<bool(std::string_view)>& isTablePassword) {
    const auto known = [&] {
        for (const std::string& p : GetSession().Passwords())
            if (isTablePassword(p)) return true;
        return false;
    };
    while (!known()) {
        const std::vector<std::string> before = GetSession().Passwords();
        if (RequestPassword() == 0) RaiseCursorError(OSTRIM_NOTSUFFTABLERIGHTS);
        // Looking again finds something new only when the hook added a password: a hook
        // that says "look again" and adds none would be asked for ever.
        if (!known() && !AddedAny(before, GetSession().Passwords()))
            RaiseCursorError(OSTRIM_NOTSUFFTABLERIGHTS);
    }
}

void TDataCursor::BuildFieldDefs() {
    fieldDefs_.clear();
    fieldDefs_.reserve(fieldCount_);
    computedTrees_.clear();
    hasComputed_ = false;
    hasConstraints_ = hasDefaults_ = hasAutoInc_ = false;
    const std::string& databaseText =
        GetSession().ObjectLists() ? database_.Name : database_.Directory;
    for (int position = 1; position <= fieldCount_; ++position) {
        FieldDescriptor d = table_->GetFieldDescriptor(position);
        if (d.DataType() == ftInteger && d.SubType() == fstAutoInc) hasAutoInc_ = true;
        if (d.Required() || !d.MinValue().empty() || !d.MaxValue().empty()) hasConstraints_ = true;
        if (!d.DefaultValue().empty()) hasDefaults_ = true;
        if (!queryResult_) {
            d.SetOriginTable(tableName_ + "." + std::string(d.Name()));
            d.SetOriginField(static_cast<int16_t>(d.FieldNumber()));
            d.SetOriginDatabase(databaseText);
        } else if (!sqlInternal_) {
            d.SetOriginField(static_cast<int16_t>(d.FieldNumber()));
        }
        fieldDefs_.push_back(d);
    }
}

void TDataCursor::ReleaseCursorState() noexcept {
    if (currentRecord_ && table_) table_->FreeRecordObject(currentRecord_);
    currentRecord_.reset();
    currentPage_.reset();
    rangeStartKey_.reset();
    rangeEndKey_.reset();
    for (TRecordsBitmapRef* b : {&rangeBitmap_, &liveBitmap_, &visibleBitmap_})
        if (*b) (*b)->SetSize(0);
    filters_.clear();
    filterReader_.reset();
    filterRecordCopy_.clear();
    bitmapNavigation_ = false;
    rangeActive_ = false;
    rangeStartOpen_ = rangeEndOpen_ = true;
    entry_ = position_ = rangeFirst_ = rangeLast_ = filteredCount_ = 0;
    stood_.Active = false;
    recordNumber_ = loadedRecord_ = 0;
    navDepth_ = 0;
    resyncPending_ = false;
    bof_ = eof_ = false;
}

void TDataCursor::Close(bool discardTemporary) {
    if (!open_) return;
    TAllSteps steps;
    if (IsRemote()) CloseRemote();
    // The open BLOB values go before the table they were read from; unsaved changes go
    // with them. The filters a cursor opens are freed here once they exist.
    DropBlobBuffers(true);
    const bool local = table_ && !IsRemote();
    // A temporary table closed for good goes with its files: nothing of it is written.
    const bool discarded =
        local && discardTemporary && table_->IsTemporary() && table_->GetOpenCount() == 1;
    const auto dropLiveKeys = [&] {
        if (liveKeyRecords_.empty()) return;
        liveKeyBatch_ = {};
        liveKeyRecords_ = {};
        if (wordBatch_.Empty()) table_->SetPendingWrites({});
    };
    if (discarded) dropLiveKeys();
    if (local) steps.Run([&] { WriteWordBatch(); });
    DropGatheredWords(0);
    // What a failed write left gathered goes with the cursor.
    if (local) dropLiveKeys();
    if (local && textParams_.Changed && !discarded) steps.Run([&] { SaveTextIndexParams(); });
    // An edit lock left behind would keep every other cursor off the record for as long
    // as the table stays open.
    if (local && lockedRecord_ != 0) steps.Run([&] { UnlockRecord(lockedRecord_); });
    lockedRecord_ = 0;
    if (local && tableWriteLocked_) steps.Run([&] { UnlockTableForWrite(); });
    tableWriteLocked_ = false;
    editSlotsLoaded_ = 0;
    ReleaseCursorState();
    if (table_) {
        TDataTable* table = table_;
        table_ = nullptr;
        steps.Run([&] {
            const bool remote = IsRemote();
            const int r = database_.ReleaseSharedTable(table, discardTemporary,
                                                       remote ? twinSQLInternal_ : sqlInternal_,
                                                       remote ? twinQueryResult_ : queryResult_);
            if (r < 0) RaiseCursorError(static_cast<uint16_t>(-r));
        });
    }
    locale_ = kAnsiStandard;
    keyState_.FreeIndexFieldDefs();
    steps.Run([&] { keyState_.LoadIndexState(kNoIndex, nullptr, TFieldLookup{}, 0, false); });
    fieldDefs_.clear();
    // A result structure's trees go with its definitions.
    computedTrees_.clear();
    hasComputed_ = false;
    remoteTrees_.clear();
    fieldCount_ = recordSize_ = 0;
    hasConstraints_ = hasDefaults_ = hasAutoInc_ = false;
    textParams_ = TTextIndexParams(kAnsiStandard);
    filesReadOnly_ = readOnlyByTable_ = false;
    path_.Reset();
    ClearHooks();
    open_ = false;
    steps.Finish();
}

void TDataCursor::CopyOpenOptionsTo(TDataCursor& clone) const {
    clone.tableName_ = tableName_;
    clone.exclusive_ = exclusive_;
    clone.exclusiveClone_ = exclusive_;
    clone.readOnly_ = readOnly_;
    clone.inMemory_ = inMemory_;
    clone.queryResult_ = queryResult_;
    clone.sqlInternal_ = sqlInternal_;
}

void TDataCursor::CopyFieldDefsTo(TDataCursor& clone) const {
    // The same table, so the same definitions; an installed (result) structure with its
    // computed columns is the source's own, which a server's twin knows nothing of.
    if (hasComputed_)
        clone.SetFieldDefs(fieldDefs_, computedTrees_);
    else
        clone.fieldDefs_ = fieldDefs_;
}

std::unique_ptr<TDataCursor> TDataCursor::Clone() {
    if (!open_) RaiseCursorError(OSTRIM_FILENOACCESS);
    if (IsRemote()) return CloneRemote();
    // The clone reads the index as this cursor would.
    WriteWordBatch();
    auto clone = std::make_unique<TDataCursor>(database_);
    CopyOpenOptionsTo(*clone);
    TAllSteps steps;
    steps.Run([&] {
        const bool reloaded = BeginCursorRead();
        (void)reloaded;  // the clone takes the state just taken in
        clone->Open();
        CopyFieldDefsTo(*clone);
        const uint8_t index = GetIndexNumber();
        if (index == kNoIndex || index > table_->GetIndexFile().GetIndexCount())
            clone->SelectIndexNumber(index);
        else
            clone->SetIndexName(keyState_.GetIndexName());
        // The bounds as the source holds them: set again from its keys, the padding of a
        // prefix bound would be applied twice.
        if (rangeActive_) {
            *clone->rangeStartKey_ = *rangeStartKey_;
            *clone->rangeEndKey_ = *rangeEndKey_;
            clone->rangeStartOpen_ = rangeStartOpen_;
            clone->rangeEndOpen_ = rangeEndOpen_;
            clone->ActivateRange();
            clone->RecountRange();
        }
        CopyFiltersTo(*clone);
        // Onto the source's record, or before the first or after the last as it stands.
        clone->GoBackAndLoad(SavePlace());
    });
    steps.Run([&] { FinishTableRead(); });
    steps.Finish();
    return clone;
}

void TDataCursor::Refresh() {
    if (!open_) return;
    if (IsRemote()) {
        RefreshRemote();
        return;
    }
    TAllSteps steps;
    steps.Run([&] {
        if (BeginTableRead()) return;
        ResyncAndLoad(SavePlace());
    });
    steps.Run([&] { FinishTableRead(); });
    steps.Finish();
}

// ---- options --------------------------------------------------------------------------------

void TDataCursor::SetTableName(std::string_view name) {
    CheckNotOpen();
    if (name.size() >= kDataExt.size() &&
        SameTextIgnoringAsciiCase(name.substr(name.size() - kDataExt.size()), kDataExt))
        name.remove_suffix(kDataExt.size());
    tableName_.assign(name);
}

void TDataCursor::SetExclusive(bool on) {
    CheckNotOpen();
    exclusive_ = on;
}

void TDataCursor::SetExclusiveClone(bool on) {
    CheckNotOpen();
    exclusiveClone_ = on;
}

void TDataCursor::SetReadOnly(bool on) {
    CheckNotOpen();
    readOnly_ = on;
}

void TDataCursor::SetInMemory(bool on) {
    CheckNotOpen();
    inMemory_ = on;
}

void TDataCursor::SetSQLInternal(bool on) {
    if (on == sqlInternal_) return;
    CheckNotOpen();
    sqlInternal_ = on;
}

void TDataCursor::SetTemporary(bool on) {
    if (on == temporary_) return;
    CheckNotOpen();
    temporary_ = on;
}

void TDataCursor::SetVerifyOrRepairOpen(bool on) {
    CheckNotOpen();
    verifyOrRepairOpen_ = on;
}

void TDataCursor::SetRestructureTarget(bool on) {
    CheckNotOpen();
    restructureTarget_ = on;
}

void TDataCursor::SetSuppressAutoInc(bool on) {
    if (!open_ || !hasAutoInc_ || on == suppressAutoInc_) return;
    if (IsRemote()) SuppressAutoIncRemote(on);
    suppressAutoInc_ = on;
}

// ---- hooks ------------------------------------------------------------------------------------

void TDataCursor::SetPasswordHook(const TPasswordHook& hook) {
    if (!hook.Call) {
        passwordHook_ = {};
        return;
    }
    const TPasswordHandler call = hook.Call;
    passwordHook_ = {hook.Owner,
                     [call](void* owner, TDataCursor& cursor) { return call(owner, &cursor); }};
}

bool TDataCursor::HasAnyHook() const noexcept {
    return passwordHook_ || steppedHook_ || logHook_ || progressHook_ || restructureHook_ ||
           dataLostHook_;
}

void TDataCursor::ClearHooks() noexcept {
    passwordHook_ = {};
    steppedHook_ = {};
    logHook_ = {};
    progressHook_ = {};
    restructureHook_ = {};
    dataLostHook_ = {};
}

uint8_t TDataCursor::RequestPassword() {
    if (!passwordHook_) return 0;
    // A copy: the hook may set another hook (or none) on this cursor while it runs.
    const TCursorPasswordHook hook = passwordHook_;
    return hook.Handler(hook.Owner, *this);
}

void TDataCursor::ReportSteppedProgress(std::string_view step, uint16_t percent) {
    if (!steppedHook_) return;
    const TSteppedProgressHook hook = steppedHook_;
    hook.Handler(hook.Owner, *this, step, percent);
}

void TDataCursor::ReportLog(std::string_view text) {
    if (!logHook_) return;
    const TCursorLogHook hook = logHook_;
    hook.Handler(hook.Owner, *this, text);
}

void TDataCursor::ReportProgress(uint16_t percent) {
    if (!progressHook_) return;
    const TProgressHook hook = progressHook_;
    hook.Handler(hook.Owner, *this, percent);
}

void TDataCursor::ReportRestructureProgress(uint16_t percent) {
    if (!restructureHook_) return;
    const TProgressHook hook = restructureHook_;
    hook.Handler(hook.Owner, *this, percent);
}

void TDataCursor::ReportDataLost(TDataLossCause cause, std::string_view context,
                                 uint8_t& continueRestructure, uint8_t& stopAsking) {
    if (!dataLostHook_) return;
    const TDataLostHook hook = dataLostHook_;
    uint8_t goOn = continueRestructure, stop = stopAsking;
    hook.Handler(hook.Owner, *this, cause, context, goOn, stop);
    continueRestructure = goOn;
    stopAsking = stop;
}

// ---- queries -----------------------------------------------------------------------------------

int32_t TDataCursor::GetPhysicalRecordCount() const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    return table_->GetPhysicalRecordCount();
}

int32_t TDataCursor::GetLiveRecordCount() const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    return table_->GetRecordCount();
}

std::string TDataCursor::GetDescription() {
    return open_ ? table_->GetDescription() : GetDataHeader().Description();
}

bool TDataCursor::IsEncrypted() {
    return open_ ? table_->IsEncrypted() : GetDataHeader().Encrypted();
}

bool TDataCursor::HasStoredPassword() {
    if (open_) return table_->GetDataFile().HasPassword();
    const DataHeader header = GetDataHeader();
    return header.Encrypted() && header.HasPassword();
}

bool TDataCursor::StoredPasswordMatches(std::string_view password) {
    if (open_) return table_->GetDataFile().PasswordMatches(password);
    return GetDataHeader().PasswordMatches(password);
}

int32_t TDataCursor::GetLastAutoIncValue() {
    return open_ ? table_->GetLastUniqueId() : GetDataHeader().LastUniqueId();
}

// A remote cursor holds no table of its own: its header comes from the server.
uint32_t TDataCursor::GetBlobBlockSize() {
    return open_ && table_ ? table_->GetBlobBlockSize() : GetDataHeader().EffectiveBlobBlockSize();
}

uint16_t TDataCursor::GetLocaleLanguage() {
    return open_ && table_ ? table_->GetLocaleLanguage() : GetDataHeader().LanguageId();
}

uint16_t TDataCursor::GetLocaleSortId() {
    return open_ && table_ ? table_->GetLocaleSortId() : GetDataHeader().SortId();
}

uint16_t TDataCursor::GetUserMajorVersion() {
    return open_ && table_ ? table_->GetUserMajorVersion() : GetDataHeader().UserMajorVersion();
}

uint16_t TDataCursor::GetUserMinorVersion() {
    return open_ && table_ ? table_->GetUserMinorVersion() : GetDataHeader().UserMinorVersion();
}

uint8_t TDataCursor::GetCollationPosition(char c) const noexcept {
    const LanguageCharMap& map = keyState_.GetCharMap();
    for (size_t i = 0; i < map.size(); ++i)
        if (map[i] == static_cast<uint8_t>(c)) return static_cast<uint8_t>(i);
    return 0;
}

bool TDataCursor::IsFirstCollationChar(char c) const noexcept {
    return CompareLocaleChars(locale_, c, static_cast<char>(keyState_.GetCharMap()[0])) == 0;
}

bool TDataCursor::IsLastCollationChar(char c) const noexcept {
    return CompareLocaleChars(locale_, c, static_cast<char>(keyState_.GetCharMap()[255])) == 0;
}

char TDataCursor::GetPriorCollationChar(char c) const noexcept {
    const LanguageCharMap& map = keyState_.GetCharMap();
    const int start = GetCollationPosition(c);
    for (int i = start == 0 ? 255 : start - 1; i > 0; --i) {
        const char candidate = static_cast<char>(map[size_t(i)]);
        if (CompareLocaleChars(locale_, candidate, c) != 0) return candidate;
    }
    return static_cast<char>(map[0]);
}

char TDataCursor::GetNextCollationChar(char c) const noexcept {
    const LanguageCharMap& map = keyState_.GetCharMap();
    for (int i = GetCollationPosition(c) + 1; i < 255; ++i) {
        const char candidate = static_cast<char>(map[size_t(i)]);
        if (CompareLocaleChars(locale_, candidate, c) != 0) return candidate;
    }
    return static_cast<char>(map[255]);
}

// ---- indexes ------------------------------------------------------------------------------------

void TDataCursor::SetIndexNumberRaw(uint8_t indexNumber) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    // Whatever reads "Sys Text" reads it with every appended record's words.
    if (indexNumber == kTextIndexSlot) WriteWordBatch();
    if (indexNumber == kDeletedIndexSlot) WriteLiveKeyBatch();
    keyState_.LoadIndexState(indexNumber, table_->GetIndexFile(), table_->GetDataFile());
    path_.Reset();
    DropListedKeys();
    UpdateBitmapNavigation();
}

void TDataCursor::SelectEditIndex(uint8_t slot) {
    if (slot == kDeletedIndexSlot && !liveKeyRecords_.empty()) WriteLiveKeyBatch();
    const uint64_t bit = slot < 64 ? uint64_t(1) << slot : 0;
    if (editSlotsLoaded_ != 0 && !EditLayoutUnchanged()) editSlotsLoaded_ = 0;
    if ((editSlotsLoaded_ & bit) == 0 || !keyState_.ReselectKept(slot)) {
        CheckOpenFor(OSTRIM_FILENOACCESS);
        keyState_.LoadIndexState(slot, table_->GetIndexFile(), table_->GetDataFile());
        // Record order keeps nothing to come back to.
        if (!keyState_.IsRecordOrder()) {
            if (editSlotsLoaded_ == 0) {
                editIndexStamp_ = table_->GetIndexFile().GetLayoutStamp();
                editFieldStamp_ = table_->GetDataFile().GetLayoutStamp();
            }
            editSlotsLoaded_ |= bit;
        }
    }
    // Inside the edit every key insert and removal starts its path afresh.
    if (!editLog_) path_.Reset();
    UpdateBitmapNavigation();
}

bool TDataCursor::EditLayoutUnchanged() const noexcept {
    // The stamps are unique in the process: equal ones mean the same file objects, unchanged.
    return table_ && table_->GetIndexFile().GetLayoutStamp() == editIndexStamp_ &&
           table_->GetDataFile().GetLayoutStamp() == editFieldStamp_;
}

bool TDataCursor::IndexExists(std::string_view name) const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckKeyOperations();
    return table_->IndexNameExists(name);
}

void TDataCursor::SetIndexDescriptor(uint8_t n, const TIndexDefinition& definition) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    table_->SetIndexDescriptor(n, definition);
    if (n == GetIndexNumber()) SetIndexNumberRaw(n);
}

void TDataCursor::SetIndexNameAndFields(uint8_t n, const TIndexDefinition& definition) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    table_->SetIndexNameAndFields(n, definition);
    if (n == GetIndexNumber()) SetIndexNumberRaw(n);
}

// ---- keys of the current index ------------------------------------------------------------

TIndexKeyMaintenance TDataCursor::KeyMaintenance() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    return TIndexKeyMaintenance(table_->GetIndexFile(), *this, keyState_.KeyFacts());
}

template <typename F>
auto TDataCursor::ReadKeys(F&& lookup) {
    TIndexKeyMaintenance keys = KeyMaintenance();
    TDataTable& table = *table_;
    // A read step the look-up's page reads open is closed again here; one the caller (or a
    // lock) holds stays.
    const bool held = maintaining_ || table.IsReadLocked() || table.IsWriteLocked();
    if (held) return lookup(keys);
    decltype(lookup(keys)) result{};
    TAllSteps steps;
    steps.Run([&] { result = lookup(keys); });
    steps.Run([&] { FinishTableRead(); });
    steps.Finish();
    return result;
}

template <typename F>
void TDataCursor::EditKeys(F&& edit) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    TDataTable& table = *table_;
    const bool taking = !table.IsWriteLocked();
    if (taking && table.BeginWrite() == TReadResult::Reloaded) {
        // Another process changed the table: its index may have been redefined.
        LoadTableCounters();
        try {
            SetIndexNumberRaw(GetIndexNumber());
        } catch (...) {
            try {
                table.EndWrite();
            } catch (...) {
                // The first failure is the one to report.
            }
            throw;
        }
    }
    TIndexKeyMaintenance keys = KeyMaintenance();
    // An exclusive table takes no lock, and keeps its changes cached until it closes.
    const bool locked = taking && table.IsWriteLocked();
    const bool wasMaintaining = maintaining_;
    maintaining_ = true;
    TAllSteps steps;
    steps.Run([&] { edit(keys); });
    maintaining_ = wasMaintaining;
    if (locked) {
        // Others see the change once the lock is gone: it must be in the files by then, and
        // the index header's change count must move, or another process would go on
        // reading (and write back) the pages it cached before.
        steps.Run([&] { table.WriteBuffers(false, false, true, false, false); });
        steps.Run([&] { table.EndWrite(); });
    }
    steps.Finish();
}

bool TDataCursor::KeyExists(const uint8_t* key) {
    return ReadKeys([&](TIndexKeyMaintenance& keys) { return keys.KeyExists(key); });
}

bool TDataCursor::KeyExistsForRecord(const uint8_t* key, int32_t recordNumber) {
    return ReadKeys(
        [&](TIndexKeyMaintenance& keys) { return keys.KeyExistsForRecord(key, recordNumber); });
}

bool TDataCursor::IsKeyTaken(const uint8_t* key) {
    return ReadKeys([&](TIndexKeyMaintenance& keys) { return keys.IsKeyTaken(key); });
}

void TDataCursor::RaiseKeyViolation() const {
    RaiseEngineError(OSTRIM_KEYVIOL, {.DatabaseName = GetDirectoryText(),
                                      .TableName = tableName_,
                                      .IndexName = keyState_.GetIndexName()});
}

void TDataCursor::InsertKey(const uint8_t* key, int32_t recordNumber) {
    EditKeys([&](TIndexKeyMaintenance& keys) { keys.InsertKey(key, recordNumber); });
}

void TDataCursor::InsertSortedKeys(std::span<const uint8_t> keys,
                                   std::span<const int32_t> recordNumbers, size_t& inserted) {
    inserted = 0;
    EditKeys([&](TIndexKeyMaintenance& maintenance) {
        maintenance.InsertSortedKeys(keys, recordNumbers, inserted);
    });
}

bool TDataCursor::InsertSortedKeysIfAbsent(std::span<const uint8_t> keys,
                                           std::span<const int32_t> recordNumbers,
                                           size_t& inserted) {
    inserted = 0;
    bool whole = false;
    EditKeys([&](TIndexKeyMaintenance& maintenance) {
        whole = maintenance.InsertSortedKeysIfAbsent(keys, recordNumbers, inserted);
    });
    return whole;
}

bool TDataCursor::InsertKeyIfAbsent(const uint8_t* key, int32_t recordNumber) {
    bool inserted = false;
    EditKeys(
        [&](TIndexKeyMaintenance& keys) { inserted = keys.InsertKeyIfAbsent(key, recordNumber); });
    return inserted;
}

void TDataCursor::RemoveKey(const uint8_t* key) {
    EditKeys([&](TIndexKeyMaintenance& keys) { keys.RemoveKey(key); });
}

// Only a guess, each level checked against its page: the path may be of an older tree.
TDataCursor::TPathGuess TDataCursor::KeyPathGuess() const noexcept {
    TPathGuess guess;
    const TKeyPath& path = keyPath_;
    if (path.Index != CurrentIndexSlot()) return guess;
    guess.Depth = std::min<int>(path.Depth, kMaxPathLevels);
    for (int i = 0; i < guess.Depth; ++i) {
        guess.Pages[size_t(i)] = path.Levels[size_t(i)].Page;
        guess.Entries[size_t(i)] = path.Levels[size_t(i)].Entry;
    }
    return guess;
}

void TDataCursor::RemoveLookedUpKey(const uint8_t* key) {
    const TPathGuess guess = KeyPathGuess();
    EditKeys([&](TIndexKeyMaintenance& keys) { keys.RemoveKey(key, guess.Get()); });
}

void TDataCursor::ReplaceLookedUpKey(const uint8_t* oldKey, const uint8_t* newKey,
                                     int32_t recordNumber) {
    const TPathGuess guess = KeyPathGuess();
    EditKeys([&](TIndexKeyMaintenance& keys) {
        keys.ReplaceKey(oldKey, newKey, recordNumber, guess.Get());
    });
}

void TDataCursor::RemoveSortedKeys(std::span<const uint8_t> keys, size_t count, size_t& removed) {
    removed = 0;
    EditKeys([&](TIndexKeyMaintenance& maintenance) {
        maintenance.RemoveSortedKeys(keys, count, removed);
    });
}

void TDataCursor::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber) {
    EditKeys([&](TIndexKeyMaintenance& keys) { keys.ReplaceKey(oldKey, newKey, recordNumber); });
}

std::span<const uint8_t> TDataCursor::CurrentKey() const noexcept {
    if (entry_ < 1 || entry_ > StoodKeyCount()) return {};
    if (stood_.Active) return {stood_.Key.data(), stood_.KeySize};
    return {currentPage_->GetEntry(entry_), currentPage_->KeySize()};
}

void TDataCursor::TakeCurrentPage(const TPage& leaf, int32_t entry) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    currentPage_->Assign(leaf);
    stood_.Active = false;
    entry_ = entry;
}

// ---- change detection
// -----------------------------------------------------------------------------

void TDataCursor::LoadTableCounters() noexcept {
    if (!table_) return;
    dataCounter_ = table_->GetDataChangeCount();
    indexCounter_ = table_->GetIndexChangeCount();
    blobCounter_ = table_->GetBlobChangeCount();
}

bool TDataCursor::CountersChanged() const noexcept {
    if (!table_ || (exclusive_ && !exclusiveClone_) || filesReadOnly_) return false;
    return dataCounter_ != table_->GetDataChangeCount() ||
           indexCounter_ != table_->GetIndexChangeCount() ||
           blobCounter_ != table_->GetBlobChangeCount();
}

uint64_t TDataCursor::TableChangeStamp() const noexcept {
    return table_ ? table_->ChangeStamp() : 0;
}

// The read bracket and the read-ahead estimate are navigation's (cursor_navigation.cpp).

// ---- full-text rules
// ---------------------------------------------------------------------------------

void TDataCursor::LoadTextIndexParams() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (textParams_.Loaded) return;
    if (IsRemote()) return LoadTextIndexParamsRemote();
    TTextIndexParams params(locale_);
    TAllSteps steps;
    steps.Run([&] {
        const bool reloaded = BeginTableRead();
        (void)reloaded;  // read afresh below either way
        ReadTextIndexParams(table_->GetIndexFile(), params);
    });
    steps.Run([&] { FinishTableRead(); });
    steps.Finish();
    params.Loaded = true;
    params.Changed = false;
    textParams_ = std::move(params);
}

void TDataCursor::SetTextIndexParams(TTextIndexParams params) {
    textParams_ = std::move(params);
    textParams_.Loaded = true;
    textParams_.Changed = true;
}

void TDataCursor::SaveTextIndexParams() {
    TDataTable& table = *table_;
    // A cursor opened read-only writes nothing, its rules included.
    if (table.IsReadOnly() || IsReadOnly()) return;
    const TReadResult ignored = table.BeginWrite();
    (void)ignored;  // the rules overwrite whatever chain the reload found
    TAllSteps steps;
    steps.Run([&] {
        WriteTextIndexParams(table.GetIndexFile(), textParams_);
        table.WriteBuffers(false, false, true, false, false);
        textParams_.Changed = false;
    });
    steps.Run([&] { table.EndWrite(); });
    steps.Finish();
}

// ---- the shared table, for the query folder --------------------------------------------

TDataFile& TDataCursor::TableDataFile() const noexcept {
    return table_->GetDataFile();
}

TIndexFile& TDataCursor::TableIndexFile() const noexcept {
    return table_->GetIndexFile();
}

uint16_t TDataCursor::TableRecordSize() const noexcept {
    return table_->GetRecordSize();
}

bool TDataCursor::TableIndexesText() const {
    std::array<uint16_t, kMaxIndexFields> numbers{};
    table_->GetIndexFieldNumbers(kTextIndexSlot, numbers.data());
    return numbers[0] != 0;
}

TDataCursor::TTableRecordHold::~TTableRecordHold() {
    if (record_) table_->ReleaseRecord(record_);
}

TDataCursor::TTableRecordHold TDataCursor::ReadTableRecord(int32_t n, bool readAhead) {
    TRecord* r = nullptr;
    if (!table_->GetRecord(this, n, readAhead, TReadDirection::Forward, false, r)) r = nullptr;
    return {*table_, r};
}

void TDataCursor::AddSharedUseRef() noexcept {
    if (table_ && sqlInternal_ == queryResult_) table_->AddSharedUseRef();
}

}  // namespace ostrim
