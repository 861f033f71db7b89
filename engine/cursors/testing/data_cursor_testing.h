// Test helpers for cursors: the shared-table fixture with cursors made on its database and
// tables created through a cursor from a small definition.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "data_cursor.h"
#include "data_table_testing.h"
#include "field_types.h"
#include "little_endian.h"
#include "table_definitions.h"

namespace ostrim::testkit {

inline FieldDescriptor NumberedField(uint16_t number, std::string_view name, uint8_t type,
                                     uint8_t size = 0, uint8_t subType = 0) {
    FieldDescriptor f = MakeFieldDescriptor(name, type, size, subType);
    f.SetFieldNumber(number);
    return f;
}

inline TIndexDefinition IndexOver(std::string_view name, std::initializer_list<uint16_t> fields,
                                  bool unique = false) {
    TIndexDefinition index;
    index.Name = name;
    index.Unique = unique;
    size_t i = 0;
    for (uint16_t number : fields) index.FieldNumbers[i++] = number;
    return index;
}

// "Title" string(10) and "Count" integer (Count's value at kCountOffset, as the table
// fixture's rows have it), with a "Body" memo when asked; no primary index of its own.
inline TCreateTableRequest NotesRequest(bool withBlob = false) {
    TCreateTableRequest r;
    r.Fields = {NumberedField(1, "Title", ftString, 10), NumberedField(2, "Count", ftInteger)};
    if (withBlob) r.Fields.push_back(NumberedField(3, "Body", ftBlob, 0, fstMemo));
    r.AllowNoPrimary = true;
    return r;
}

// The notes table with a "ByCount" index on Count (unique when asked) at slot 1, and with a
// "ByTitle" index on Title (not unique) at slot 2 when asked.
inline TCreateTableRequest IndexedNotesRequest(bool uniqueCount, bool byTitle,
                                               bool withBlob = false, EngineLocale locale = {}) {
    TCreateTableRequest r = NotesRequest(withBlob);
    r.Locale = locale;
    r.Indexes[1] = IndexOver("ByCount", {2}, uniqueCount);
    r.SecondaryCount = 1;
    if (byTitle) {
        r.Indexes[2] = IndexOver("ByTitle", {1}, false);
        r.SecondaryCount = 2;
    }
    return r;
}

// A record of the notes table in the cursor's record size: the Title and Count given, the
// fields not given null.
inline std::vector<uint8_t> NotesRecord(TDataCursor& c, const std::optional<std::string>& title,
                                        std::optional<int32_t> count) {
    std::vector<uint8_t> r(c.GetRecordSize(), 0);
    if (title)
        c.PutFieldValue(1, r, false, false,
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(title->data()),
                                                 title->size()));
    if (count) {
        uint8_t v[4];
        StoreLE<int32_t>(v, *count);
        c.PutFieldValue(2, r, false, false, std::span<const uint8_t>(v, 4));
    }
    return r;
}

// The BLOB values the record's buffer has open saved, and their places put into the record,
// as a post writes them; the values are freed.
inline void SaveRecordValues(TDataCursor& cursor, std::span<uint8_t> data) {
    cursor.AssignNewBlobIds(data);
    cursor.SaveModifiedBlobs();
    cursor.SetBlobHandles(data);
    cursor.FreeAllBlobs(false);
}

// The caller's record stored with its BLOB values under the table's write lock, as the
// editing code stores it but without keys: a new record (n = 0) or over record n. The
// record's number.
inline int32_t PostStoredRecord(TDataCursor& cursor, TDataTable& table,
                                std::span<const uint8_t> caller, int32_t n = 0) {
    const TReadResult ignored = table.BeginWrite();
    (void)ignored;
    TRecord* r = nullptr;
    if (n == 0) {
        EXPECT_TRUE(table.AllocateRecord(&cursor, r));
        r->SetUniqueId(table.NextUniqueId());
        table.IncRecordCount();
    } else {
        EXPECT_TRUE(table.GetRecord(&cursor, n, false, TReadDirection::Forward, false, r));
    }
    r->SetFieldData(caller.data());
    r->SetDeleted(false);
    SaveRecordValues(cursor, std::span<uint8_t>(r->GetData(), table.GetRecordSize()));
    r->SetModified();
    const int32_t number = r->GetRecordNumber();
    table.ReleaseRecord(r);
    table.WriteBuffers(false, false, false, false, false);
    table.EndWrite();
    return number;
}

// "Vault": the notes table, encrypted with this password and described as private.
inline TCreateTableRequest VaultRequest(std::string_view password) {
    TCreateTableRequest r = NotesRequest();
    r.Encrypted = true;
    r.Password = password;
    r.Description = "Private notes";
    return r;
}

// An active filter that accepts the records set in a copy of the bitmap.
struct TCursorTestAccess {
    // The cursor's own steps, for tests that drive them one at a time.
    static TIndexPath& Path(TDataCursor& cursor) { return cursor.Path(); }
    template <class... A>
    static decltype(auto) TakeCurrentPage(TDataCursor& cursor, A&&... args) {
        return cursor.TakeCurrentPage(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) SetIndexNumberRaw(TDataCursor& cursor, A&&... args) {
        return cursor.SetIndexNumberRaw(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) KeyExists(TDataCursor& cursor, A&&... args) {
        return cursor.KeyExists(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) KeyExistsForRecord(TDataCursor& cursor, A&&... args) {
        return cursor.KeyExistsForRecord(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) IsKeyTaken(TDataCursor& cursor, A&&... args) {
        return cursor.IsKeyTaken(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) RaiseKeyViolation(TDataCursor& cursor, A&&... args) {
        return cursor.RaiseKeyViolation(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) InsertKey(TDataCursor& cursor, A&&... args) {
        return cursor.InsertKey(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) InsertKeyIfAbsent(TDataCursor& cursor, A&&... args) {
        return cursor.InsertKeyIfAbsent(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) RemoveKey(TDataCursor& cursor, A&&... args) {
        return cursor.RemoveKey(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) ReplaceKey(TDataCursor& cursor, A&&... args) {
        return cursor.ReplaceKey(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) LoadTableCounters(TDataCursor& cursor, A&&... args) {
        return cursor.LoadTableCounters(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) CountersChanged(TDataCursor& cursor, A&&... args) {
        return cursor.CountersChanged(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) BeginTableRead(TDataCursor& cursor, A&&... args) {
        return cursor.BeginTableRead(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) FinishTableRead(TDataCursor& cursor, A&&... args) {
        return cursor.FinishTableRead(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) BeginCursorRead(TDataCursor& cursor, A&&... args) {
        return cursor.BeginCursorRead(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) RefreshIfCountersChanged(TDataCursor& cursor, A&&... args) {
        return cursor.RefreshIfCountersChanged(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) EstimateReadCount(TDataCursor& cursor, A&&... args) {
        return cursor.EstimateReadCount(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) SeekFirst(TDataCursor& cursor, A&&... args) {
        return cursor.SeekFirst(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) SeekLast(TDataCursor& cursor, A&&... args) {
        return cursor.SeekLast(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) MoveBy(TDataCursor& cursor, A&&... args) {
        return cursor.MoveBy(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) GotoPosition(TDataCursor& cursor, A&&... args) {
        return cursor.GotoPosition(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) GotoRecordInOrder(TDataCursor& cursor, A&&... args) {
        return cursor.GotoRecordInOrder(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) SeekKey(TDataCursor& cursor, A&&... args) {
        return cursor.SeekKey(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) Reposition(TDataCursor& cursor, A&&... args) {
        return cursor.Reposition(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) LoadCurrentRecord(TDataCursor& cursor, A&&... args) {
        return cursor.LoadCurrentRecord(std::forward<A>(args)...);
    }
    // The keys index order steps over instead of the index: their number, -1 when the
    // cursor steps the index.
    static bool IsSmallAnswer(int32_t visible, int32_t physical) {
        return TDataCursor::IsSmallAnswer(visible, physical);
    }
    static int32_t ListedKeyCount(const TDataCursor& cursor) {
        return cursor.listedKeys_.Built && !cursor.listedKeys_.Refused ? cursor.listedKeys_.Count
                                                                       : -1;
    }
    template <class... A>
    static decltype(auto) RecountAfterWrite(TDataCursor& cursor, A&&... args) {
        return cursor.RecountAfterWrite(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) RecountAfterDelete(TDataCursor& cursor, A&&... args) {
        return cursor.RecountAfterDelete(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) SetLiveRecordCount(TDataCursor& cursor, A&&... args) {
        return cursor.SetLiveRecordCount(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) IncLiveRecordCount(TDataCursor& cursor, A&&... args) {
        return cursor.IncLiveRecordCount(std::forward<A>(args)...);
    }
    template <class... A>
    static decltype(auto) DecLiveRecordCount(TDataCursor& cursor, A&&... args) {
        return cursor.DecLiveRecordCount(std::forward<A>(args)...);
    }
    static void AddFilterBitmap(TDataCursor& cursor, const TRecordsBitmap& bitmap) {
        auto accepted = std::make_shared<TRecordsBitmapRef>(AllocRecordsBitmap());
        (*accepted)->Assign(bitmap);
        TFilter* filter = cursor.AddFilter(
            nullptr, [accepted](void*, TDataCursor&, const uint8_t*, int32_t n) -> uint8_t {
                return (*accepted)->IsSet(n) ? 1 : 0;
            });
        cursor.ActivateFilter(filter);
    }
    static void ClearFilterBitmaps(TDataCursor& cursor) { cursor.DropFilter(nullptr); }
    // The next `pages` index page fetches and `records` record fetches report a reload, as
    // they would after another process changed the table.
    static void ForceReloads(TDataCursor& cursor, int32_t pages, int32_t records) {
        cursor.forcedPageReloads_ = pages;
        cursor.forcedRecordReloads_ = records;
    }
    static int32_t PageReloadsLeft(const TDataCursor& cursor) { return cursor.forcedPageReloads_; }
    static int32_t RecordReloadsLeft(const TDataCursor& cursor) {
        return cursor.forcedRecordReloads_;
    }
};

// Record order for a suite that runs locally and through a server: a remote cursor has
// none, and goes by its primary index instead, which for the suites' tables (the engine's
// internal primary index, keyed in the order records are added) lists the same records in
// the same order.
inline void SelectRecordOrder(TDataCursor& cursor) {
    if (cursor.IsRemote())
        cursor.SetIndexName("");
    else
        cursor.SelectIndexNumber(kNoIndex);
}

// The slots a record has keys in: the table's own primary, the secondary indexes and
// "Sys Deleted".
inline std::vector<uint8_t> KeyedSlots(TDataCursor& cursor) {
    std::vector<uint8_t> slots;
    TIndexFile& file = cursor.GetTable()->GetIndexFile();
    if (!file.HasInternalPrimary()) slots.push_back(0);
    for (uint8_t slot = 1; slot <= file.GetIndexCount(); ++slot) slots.push_back(slot);
    slots.push_back(kDeletedIndexSlot);
    return slots;
}

// Appends the record (a record buffer of the cursor's table) and inserts its keys through
// the cursor, as editing will; the new record's number. The cursor's current index stays.
inline int32_t AddKeyedRecord(TDataCursor& writer, std::span<const uint8_t> record) {
    TDataTable& table = *writer.GetTable();
    std::vector<uint8_t> data(record.begin(), record.end());
    int32_t n = 0;
    {
        const TReadResult ignored = table.BeginWrite();
        (void)ignored;
        TRecord* r = nullptr;
        EXPECT_TRUE(table.AllocateRecord(nullptr, r));
        r->SetFieldData(data.data());
        r->SetDeleted(false);
        r->SetUniqueId(table.NextUniqueId());
        n = r->GetRecordNumber();
        std::memcpy(data.data(), r->GetData(), std::min<size_t>(data.size(), r->GetRecordSize()));
        table.ReleaseRecord(r);
        table.IncRecordCount();
        table.WriteBuffers(false, false, false, false, false);
        table.EndWrite();
    }
    const uint8_t keep = writer.GetIndexNumber();
    for (uint8_t slot : KeyedSlots(writer)) {
        testkit::TCursorTestAccess::SetIndexNumberRaw(writer, slot);
        uint8_t key[kMaxKeySize] = {};
        if (slot == kDeletedIndexSlot)
            writer.KeyState().BuildDeletedKey(data.data(), key);
        else
            writer.KeyState().BuildKey(data.data(), key);
        testkit::TCursorTestAccess::InsertKey(writer, key, n);
    }
    testkit::TCursorTestAccess::SetIndexNumberRaw(writer, keep);
    return n;
}

// Takes record n's key out of the index in that slot, as a damaged index lacks it; nothing
// else changes.
inline void RemoveRecordKey(TDataCursor& cursor, uint8_t slot, int32_t n) {
    TDataTable& table = *cursor.GetTable();
    TRecord* r = nullptr;
    ASSERT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
    std::vector<uint8_t> data(r->GetData(), r->GetData() + r->GetRecordSize());
    table.ReleaseRecord(r);
    const uint8_t keep = cursor.GetIndexNumber();
    TCursorTestAccess::SetIndexNumberRaw(cursor, slot);
    uint8_t key[kMaxKeySize] = {};
    cursor.KeyState().BuildKey(data.data(), key);
    TCursorTestAccess::RemoveKey(cursor, key);
    TCursorTestAccess::SetIndexNumberRaw(cursor, keep);
}

// Marks record n deleted, takes its keys out and keys it as deleted in "Sys Deleted".
inline void DeleteKeyedRecord(TDataCursor& writer, int32_t n) {
    TDataTable& table = *writer.GetTable();
    std::vector<uint8_t> data(table.GetRecordSize());
    {
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        std::memcpy(data.data(), r->GetData(), data.size());
        table.ReleaseRecord(r);
    }
    const uint8_t keep = writer.GetIndexNumber();
    for (uint8_t slot : KeyedSlots(writer)) {
        testkit::TCursorTestAccess::SetIndexNumberRaw(writer, slot);
        uint8_t key[kMaxKeySize] = {};
        if (slot == kDeletedIndexSlot) {
            writer.KeyState().BuildDeletedKey(data.data(), key);
            uint8_t deleted[kMaxKeySize] = {};
            std::memcpy(deleted, key, kDeletedKeySize);
            deleted[0] = 1;
            testkit::TCursorTestAccess::ReplaceKey(writer, key, deleted, n);
        } else {
            writer.KeyState().BuildKey(data.data(), key);
            testkit::TCursorTestAccess::RemoveKey(writer, key);
        }
    }
    testkit::TCursorTestAccess::SetIndexNumberRaw(writer, keep);
    const TReadResult ignored = table.BeginWrite();
    (void)ignored;
    TRecord* r = nullptr;
    EXPECT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
    r->SetDeleted(true);
    table.ReleaseRecord(r);
    table.DecRecordCount();
    table.WriteBuffers(false, false, false, false, false);
    table.EndWrite();
}

// Appends a notes record with this Count through the cursor's editing.
inline void AppendCount(TDataCursor& cursor, int32_t count) {
    std::vector<uint8_t> r(cursor.GetRecordSize());
    cursor.InitRecord(r);
    uint8_t value[4];
    StoreLE<int32_t>(value, count);
    cursor.PutFieldValue(2, r, false, false, std::span<const uint8_t>(value));
    cursor.AppendRecord(r, false);
}

// Stands on record n, reads it and reads it again for an edit, as editing starts: under the
// pessimistic protocol that locks it, and a lock refused raises.
inline void ReadForEdit(TDataCursor& cursor, int32_t n) {
    std::vector<uint8_t> r(cursor.GetRecordSize());
    ASSERT_TRUE(cursor.SetRecordNumber(n));
    ASSERT_EQ(cursor.GetCurrentRecord(r), 0);
    ASSERT_EQ(cursor.GetCurrentRecord(r, true), 0);
}

// The Count of every record the cursor reads from its first on, in its order.
inline std::vector<int32_t> CountsOf(TDataCursor& cursor) {
    std::vector<int32_t> counts;
    std::vector<uint8_t> r(cursor.GetRecordSize());
    cursor.First();
    while (cursor.GetNextRecord(r) == 0) {
        uint8_t value[4] = {};
        (void)cursor.GetFieldValue(2, r, std::span<uint8_t>(value));
        counts.push_back(LoadLE<int32_t>(value));
    }
    return counts;
}

// ---- the ways the cursor suites run -----------------------------------------------------
// A test program that can start a server hands the cursor fixtures a way to one: their
// cursors are then opened through a server on loopback serving the fixture's folder as
// "Notes", while the fixtures fill and check tables beside it through the local session, as
// another process of the machine would. Without one (the engine's own test program) every
// cursor is local.
class TCursorServer {
  public:
    virtual ~TCursorServer() = default;
    // A remote session, connected and logged in.
    virtual std::unique_ptr<TDataSession> Connect() = 0;
};

using TCursorServerStart =
    std::function<std::unique_ptr<TCursorServer>(const std::filesystem::path& folder)>;

// Set once by a program's main before the tests run; read by every fixture.
inline TCursorServerStart& CursorServerStart() {
    static TCursorServerStart start;
    return start;
}

// Another session on the database the cursors under test use, as a second user of it; it
// logs out (a remote one) and frees its database when it goes, after its cursors.
class TSecondSession {
  public:
    TSecondSession(std::unique_ptr<TDataSession> session, std::string_view folder)
        : session_(std::move(session)), database_(&session_->OpenDataDirectory("Notes", folder)) {}
    ~TSecondSession() {
        try {
            session_->CloseDataDirectory(database_);
            if (session_->Remote()) session_->Logout();
        } catch (...) {
            ADD_FAILURE() << "the second session did not end cleanly";
        }
    }
    TSecondSession(const TSecondSession&) = delete;
    TSecondSession& operator=(const TSecondSession&) = delete;

    TDataSession& Session() { return *session_; }
    TDataDirectory& Database() { return *database_; }
    std::unique_ptr<TDataCursor> OpenCursor(const std::string& name, bool exclusive = false) {
        auto cursor = std::make_unique<TDataCursor>(*database_);
        cursor->SetTableName(name);
        cursor->SetExclusive(exclusive);
        cursor->Open();
        return cursor;
    }

  private:
    std::unique_ptr<TDataSession> session_;
    TDataDirectory* database_;
};

class CursorTest : public TableTest {
  protected:
    void SetUp() override {
        TableTest::SetUp();
        if (!CursorServerStart()) return;
        server_ = CursorServerStart()(folder.Path());
        ASSERT_TRUE(server_);
        remote_ = server_->Connect();
        // The server's twins wait for locks as the local session does. Locally the fixtures'
        // writers share the table object with the cursors under test, whose next read sees
        // their changes; a twin is another session's, which sees them at its next read only
        // when every read looks.
        remote_->SetLockRetryCount(session.LockRetryCount());
        remote_->SetLockWaitTime(session.LockWaitTime());
        remote_->SetStrictChangeDetection(true);
        remoteDb_ = &remote_->OpenDataDirectory("Notes", "");
    }
    // After every cursor of the test and of the derived fixtures is gone.
    ~CursorTest() override {
        if (!remote_) return;
        try {
            if (remoteDb_) remote_->CloseDataDirectory(remoteDb_);
            remote_->Logout();
        } catch (...) {
            ADD_FAILURE() << "the remote session did not end cleanly";
        }
        remote_.reset();
        server_.reset();
    }

    // Whether the cursors under test go through a server.
    bool Remote() const { return remoteDb_ != nullptr; }
    // The database the cursors under test are opened on, and its session.
    TDataDirectory& CursorDatabase() { return remoteDb_ ? *remoteDb_ : *db; }
    TDataSession& CursorSession() { return remote_ ? *remote_ : session; }

    std::unique_ptr<TDataCursor> NewCursor(const std::string& name, bool exclusive = false) {
        // The cases set their lock protocol, progress steps and flushing on the local
        // session; the server's twins follow them from the next cursor on.
        if (remote_) {
            remote_->SetLockProtocol(session.LockProtocol());
            remote_->SetProgressSteps(session.ProgressSteps());
            remote_->SetForceBufferFlush(session.ForceBufferFlush());
        }
        return NewCursorOn(CursorDatabase(), name, exclusive);
    }
    std::unique_ptr<TDataCursor> OpenCursor(const std::string& name, bool exclusive = false) {
        auto cursor = NewCursor(name, exclusive);
        cursor->Open();
        return cursor;
    }
    // A cursor of the local session, which the fixtures fill, damage and inspect tables
    // through. A server's twin holds its table only while the client's cursor is open (or a
    // maintenance request runs): close the cursor under test first where a case needs the
    // files to itself.
    std::unique_ptr<TDataCursor> OpenLocalCursor(const std::string& name, bool exclusive = false) {
        auto cursor = NewCursorOn(*db, name, exclusive);
        cursor->Open();
        return cursor;
    }
    // A closed cursor of the local session, for the fixtures' own maintenance of tables.
    std::unique_ptr<TDataCursor> NewLocalCursor(const std::string& name, bool exclusive = false) {
        return NewCursorOn(*db, name, exclusive);
    }
    // The password, known to the local session and to the one of the cursors under test.
    void AddPassword(std::string_view password) {
        session.AddPassword(password);
        if (remote_) remote_->AddPassword(password);
    }
    void RemoveAllPasswords() {
        session.RemoveAllPasswords();
        if (remote_) remote_->RemoveAllPasswords();
    }
    // A second session of the kind the cursors under test have: through a server a second
    // client, a session of its own there; locally another local session on the folder. It
    // takes the fixture session's lock settings as they are now.
    std::unique_ptr<TSecondSession> SecondSession() {
        std::unique_ptr<TDataSession> other;
        if (server_) {
            other = server_->Connect();
            other->SetStrictChangeDetection(true);
        } else {
            other = std::make_unique<TDataSession>(false);
            other->SetFileLockRetry(session.FileLockRetry());
            other->SetPrivateDirectory(privateFolder.Path());
            other->SetStrictChangeDetection(session.StrictChangeDetection());
        }
        other->SetLockRetryCount(session.LockRetryCount());
        other->SetLockWaitTime(session.LockWaitTime());
        other->SetLockProtocol(session.LockProtocol());
        return std::make_unique<TSecondSession>(std::move(other),
                                                server_ ? std::string() : folder.Path());
    }
    // Creates the table through a closed exclusive cursor; the request is rewritten.
    void CreateThroughCursor(const std::string& name, TCreateTableRequest& request) {
        NewCursor(name, true)->CreateTable(request);
    }
    void CreateThroughCursor(const std::string& name, TCreateTableRequest&& request) {
        CreateThroughCursor(name, request);
    }
    // The same through a cursor of the local session, for tables a case fills and checks.
    void CreateLocally(const std::string& name, TCreateTableRequest request) {
        NewLocalCursor(name, true)->CreateTable(request);
    }
    // Rows with these Count values, appended through a cursor of the table.
    void AppendCounts(const std::string& name, std::initializer_list<int32_t> counts) {
        auto cursor = OpenLocalCursor(name);
        for (int32_t c : counts) AppendRow(*cursor->GetTable(), c);
    }
    std::string FileOf(const std::string& name, const char* ext) const {
        return folder / (name + ext);
    }

  private:
    static std::unique_ptr<TDataCursor> NewCursorOn(TDataDirectory& database,
                                                    const std::string& name, bool exclusive) {
        auto cursor = std::make_unique<TDataCursor>(database);
        cursor->SetTableName(name);
        cursor->SetExclusive(exclusive);
        return cursor;
    }

    std::unique_ptr<TCursorServer> server_;
    std::unique_ptr<TDataSession> remote_;
    TDataDirectory* remoteDb_ = nullptr;
};

}  // namespace ostrim::testkit
