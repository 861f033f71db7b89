// The twin cursors of a client session: one local cursor of the served database for each
// cursor the client made, found by the handle the client was given, and the cursor and
// table requests served on them.
//
// Handles count up and are never given twice while the session lives, so a request with
// a stale handle can never reach another cursor; an unknown handle is a coded refusal.
// The twins live with the session, not its connection: a client that reconnects finds its
// cursors where they were.
//
// Thread contract: used by the one connection the session is attached to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "cursor_server_side.h"
#include "engine_version.h"
#include "remote_protocol.h"

namespace noteweald::server {

class TServerSession;

// What the requests need of the connection that serves them.
struct TCursorRequestContext {
    TServerSession& Session;
    // Asks the client a question (a callback of that type) and returns its answer byte.
    std::function<uint8_t(uint16_t type)> AskClient;
    // Names in the client's requests are plain table names only.
    std::function<void(ostrim::TDataDirectory& database, const std::string& name)> CheckName;
    // In-memory tables are not served.
    std::function<void(ostrim::TDataDirectory& database)> RefuseInMemory;
    // Asks the client whether its callback filter keeps a record; the answer byte.
    std::function<uint8_t(std::span<const uint8_t> record, int32_t recordNumber)> AskFilter;
    // Sends a callback of that type with what addItems adds. With answerCount 0 the client
    // answers nothing and the request goes on at once; else its answer's first bytes (0
    // for those it left out), taken while its other requests are served.
    std::function<std::vector<uint8_t>(uint16_t type,
                                       const std::function<void(ostrim::TMessageWriter&)>& addItems,
                                       size_t answerCount)>
        CallClient;
    // The version announced to the client, whose request forms follow it.
    int64_t ServerVersion = ostrim::kEngineVersion;
};

class TServerCursors {
  public:
    TServerCursors() = default;
    ~TServerCursors();
    TServerCursors(const TServerCursors&) = delete;
    TServerCursors& operator=(const TServerCursors&) = delete;

    // Whether the code is one of the requests served here.
    static bool Serves(uint16_t code) noexcept;
    // Reads the request's items and fills the reply; failures raise.
    void Serve(uint16_t code, ostrim::TMessageReader& items, ostrim::TMessageWriter& reply,
               const TCursorRequestContext& context);

    size_t Count() const noexcept { return twins_.size(); }

    // ---- the result cursors of the session's statements ----
    // A statement's result cursor, which its statement keeps owning, entered under a new
    // handle so that the client's cursor requests reach it; the client may read, move and
    // edit it, never open, close or free it.
    uint32_t AddQueryResult(ostrim::TDataCursor& cursor);
    // What the client adopts the result from: its open parameters (as a query result
    // whose open carries the structure), the structure, the state and the index number.
    void AddQueryResultOpen(uint32_t handle, ostrim::TMessageWriter& reply, int64_t version);
    void AddQueryResultState(uint32_t handle, ostrim::TMessageWriter& reply);
    // Before the statement frees the cursor; nothing for a handle that is gone.
    void RemoveQueryResult(uint32_t handle) noexcept;
    // While a statement runs, its result is in use as a twin is during a request: the
    // requests the client sends meanwhile (while a callback waits) may not reach it. The
    // holds are let go in the reverse order of taking.
    void HoldQueryResult(uint32_t handle);
    void ReleaseQueryResult() noexcept;
    // Frees the twins of one database (it is about to go), or all of them.
    void FreeCursorsOf(const ostrim::TDataDirectory& database) noexcept;
    void FreeAll() noexcept;
    // The client is gone: the edit locks its cursors hold go, so that no other user waits
    // for a client that may never come back. The cursors stay for a reconnect.
    void ReleaseEditLocks() noexcept;

  private:
    // The routine that serves a request.
    enum class TGroup : uint8_t {
        Create,
        Open,
        Close,
        Clone,
        Free,
        Refresh,
        SuppressAutoInc,
        IndexDescriptors,
        TextIndexParams,
        Navigate,
        ReadRecords,
        Table,
        CreateTable,
        Empty,
        Edit,
        Blobs,
        Filters,
        Maintain,
    };
    struct TRoute {
        uint16_t Code;
        TGroup Group;
        // The request carries the client's key, BOF and EOF first, and the twin goes there
        // before anything else is read.
        bool Positions;
    };
    static const TRoute* RouteOf(uint16_t code) noexcept;

    struct TTwin {
        std::unique_ptr<ostrim::TDataCursor> Cursor;
        // The position last reported to the client; a request that carries the same
        // needs no positioning.
        std::vector<uint8_t> ReportedKey;
        bool ReportedBOF = false;
        bool ReportedEOF = false;
        bool Reported = false;
        // The client's filter handles and the twin's filters they name.
        std::map<uint32_t, ostrim::TFilter*> Filters;
        // A statement's result cursor, which the statement owns.
        bool Borrowed = false;

        TTwin() = default;
        TTwin(TTwin&&) = default;
        ~TTwin() {
            if (Borrowed) (void)Cursor.release();
        }
    };

    // Marks a twin in use for as long as the hold lives; a twin already in use (its
    // request waits for a callback's answer) is a coded refusal.
    class [[nodiscard]] THold {
      public:
        explicit THold(TServerCursors& self) : self_(&self) {}
        THold(THold&& other) noexcept : self_(std::exchange(other.self_, nullptr)) {}
        THold& operator=(THold&&) = delete;
        ~THold();

      private:
        TServerCursors* self_;
    };
    THold Hold(uint32_t handle, const TTwin& twin);

    uint32_t Add(std::unique_ptr<ostrim::TDataCursor> cursor);
    TTwin& Find(uint32_t handle);
    // Reads the client's key, BOF and EOF and brings the twin there.
    void Position(TTwin& twin, ostrim::TMessageReader& items);
    void AddState(TTwin& twin, ostrim::TMessageWriter& reply);
    // A request's result code, then the state it left the twin in.
    void AddResult(TTwin& twin, ostrim::TMessageWriter& reply, uint16_t result);
    // The twin opens or closes its table: what it reported before and the filters the
    // client named are gone.
    static void Forget(TTwin& twin);
    // Aims the twin at a table of its database as its client's cursor names it (a plain
    // name, and newName too when given; never an in-memory table), its password asked of
    // the client.
    void AimAt(ostrim::TDataCursor& cursor, const std::string& name, bool inMemory,
               const TCursorRequestContext& context, const std::string* newName = nullptr);
    // The record size of the twin's open table; 10031 when none is open.
    static size_t OpenRecordSize(ostrim::TDataCursor& cursor);
    // The bytes of a record as the client sends and receives it: the table's record.
    static size_t StoredRecordSize(ostrim::TDataCursor& cursor);
    // A record of the twin's table as the client sent it: exactly one record's bytes.
    static std::vector<uint8_t> ReadRecord(ostrim::TDataCursor& cursor,
                                           ostrim::TMessageReader& items);
    // The rest of an open (or clone) reply: the structure by the rule, the state and the
    // index number.
    void AddOpenReply(TTwin& twin, ostrim::TMessageWriter& reply);
    void InstallHooks(ostrim::TDataCursor& cursor, const TCursorRequestContext& context);

    void CreateCursor(ostrim::TMessageReader& items, ostrim::TMessageWriter& reply,
                      const TCursorRequestContext& context);
    void OpenCursor(TTwin& twin, ostrim::TMessageReader& items, ostrim::TMessageWriter& reply,
                    const TCursorRequestContext& context);
    void CloneCursor(TTwin& twin, ostrim::TMessageWriter& reply,
                     const TCursorRequestContext& context);
    void IndexDescriptors(TTwin& twin, ostrim::TMessageWriter& reply);
    // Requests that move the twin, and those that read its records (the twin stands where
    // its client does when the request says where that is).
    void Navigate(uint16_t code, TTwin& twin, ostrim::TMessageReader& items,
                  ostrim::TMessageWriter& reply);
    void ReadRecords(uint16_t code, TTwin& twin, ostrim::TMessageReader& items,
                     ostrim::TMessageWriter& reply);
    void TableRequest(uint16_t code, TTwin& twin, ostrim::TMessageReader& items,
                      ostrim::TMessageWriter& reply, const TCursorRequestContext& context);
    void CreateTable(TTwin& twin, ostrim::TMessageReader& items,
                     const TCursorRequestContext& context);

    // Editing, BLOB values and filters (server_cursor_edits.cpp).
    void Edit(uint16_t code, TTwin& twin, ostrim::TMessageReader& items,
              ostrim::TMessageWriter& reply);
    void Blobs(uint16_t code, TTwin& twin, ostrim::TMessageReader& items,
               ostrim::TMessageWriter& reply);
    void Filters(uint16_t code, TTwin& twin, ostrim::TMessageReader& items,
                 ostrim::TMessageWriter& reply);
    // Optimising (55), repairing (50) and restructuring (49) a table on the twin, with the
    // client's hooks called back (server_maintenance.cpp).
    void Maintain(uint16_t code, TTwin& twin, ostrim::TMessageReader& items,
                  ostrim::TMessageWriter& reply, const TCursorRequestContext& context);
    // The twin made ready for one of them: the table, exclusive and writable (the client's
    // cursor checked that it is both), and only the asked hooks.
    void PrepareMaintenance(TTwin& twin, const std::string& name, bool inMemory,
                            const TCursorRequestContext& context);

    // A filter handle the client sent: one of the twin's filters, or null for 0.
    ostrim::TFilter* FindFilter(TTwin& twin, uint32_t handle) const;
    // Whether the client's requests have the forms of a server that keeps BLOB values.
    bool KeepsClientBlobs() const noexcept;
    // A posted record's BLOB fields as the twin is to save them, in the client's form.
    void AdoptBlobs(ostrim::TDataCursor& cursor, ostrim::TMessageReader& items,
                    std::span<uint8_t> record, bool append) const;
    // The callback filters ask through the request being served (there is one at a time,
    // and a request served while one waits for its answer comes from the same client).
    uint8_t AskFilter(std::span<const uint8_t> record, int32_t recordNumber) const;

    std::map<uint32_t, TTwin> twins_;
    // The twins the requests in progress work on, held in the order taken (a request
    // served while another waits for a callback's answer comes after it): a request the
    // client sends meanwhile may not reach them.
    std::vector<uint32_t> busy_;
    const TCursorRequestContext* serving_ = nullptr;
    uint32_t nextFilterHandle_ = 1;
    uint32_t nextHandle_ = 1;
};

}  // namespace noteweald::server
