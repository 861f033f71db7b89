/*
 * Turns a table reference from a query into an open cursor and passes column details on to
 * expression nodes. SetTableName splits the reference into folder and bare name; Open then finds
 * the data directory, builds the cursor and opens it. Column lookups and the record buffer depend
 * on that cursor. While it is open the setters do nothing, so the names keep matching the open
 * table.
 */
#include "source_table.h"

#include "data_cursor.h"
#include "data_directory.h"
#include "data_query.h"
#include "data_session.h"
#include "exp_token.h"
#include "nw_assert.h"
#include "path_utils.h"
#include "query_join.h"
#include "query_statement.h"
#include "sql_services.h"
#include "statement_confinement.h"

namespace ostrim {

namespace {

constexpr std::string_view kMemoryDatabase = "Memory";

}  // namespace

// The root stays the root rather than becoming "no folder".
std::string ReferenceFolder(std::string_view path) {
    // With '/' as the separator, "a/b.DAT" gives "a" and a bare "b.DAT" gives an empty string.
    const size_t sep = path.find_last_of(kPathSeparator);
    if (sep == std::string_view::npos) return {};
    std::string folder = StripTrailingSeparators(path.substr(0, sep + 1));
    if (folder.empty() && sep == 0) folder.assign(1, kPathSeparator);
    return folder;
}

// The cursor was built on the data directory, so it goes first. Errors are swallowed because an
// exception leaving a destructor ends the program.
TSourceTable::~TSourceTable() {
    FreeJoinLinks();
    FreeRecordBuffer();
    if (Cursor) {
        try {
            Cursor->Close();
        } catch (...) {
            // Close gives the shared table back whatever fails; nothing to add here.
        }
        Cursor.reset();
    }
    if (Database) {
        try {
            Database->Session.CloseDataDirectory(Database);
        } catch (...) {
        }
        Database = nullptr;
    }
}

void TSourceTable::SetTableName(std::string_view reference) {
    if (Cursor && Cursor->IsOpen()) return;
    const std::string path = NormalizePathSeparators(reference);
    if (path == TableName) return;
    TableName = ExtractBareFileName(path, ".DAT");
    // InMemory has to be set before this call, since it overrides any folder in the reference.
    if (InMemory) {
        DatabaseName.assign(kMemoryDatabase);
    } else if (ContainsPathDelimiter(path)) {
        DatabaseName = ReferenceFolder(path);
    } else {
        const TDataDirectory* db =
            Query && Query->Statement ? Query->Statement->Database() : nullptr;
        DatabaseName = db ? ReferenceFolder(db->Directory) : std::string();
    }
    // Fills in a default only: a name set earlier stays, even when the table name changes later.
    if (CorrelationName.empty()) CorrelationName = TableName;
}

void TSourceTable::SetCorrelationName(std::string_view name) {
    if (Cursor && Cursor->IsOpen()) return;
    if (name == CorrelationName) return;
    CorrelationName.assign(name);
}

void TSourceTable::Open(StatementPasswordOwner& passwords, bool live) {
    // Tables are opened for statements made on a database only.
    TDataDirectory* statementDb = Query->Statement->Database();
    NW_ASSERT(statementDb != nullptr);
    // Checked before any directory or cursor is opened, so a refused table leaves nothing behind.
    if (Query->Statement->ConfineTables) CheckSourceConfinement(*this);
    TDataSession& session = statementDb->Session;
    if (!Database) {
        Database = InMemory ? &session.OpenDataDirectory(kMemoryDatabase, "")
                            : &session.OpenDataDirectory("", DatabaseName);
    }
    if (!Cursor) Cursor = std::make_unique<TDataCursor>(*Database);
    Cursor->SetTableName(TableName);
    Cursor->SetReadOnly(!live);
    Cursor->SetExclusive(false);
    Cursor->SetInMemory(InMemory);
    Cursor->SetSQLInternal(true);
    // The hook refers to the caller's password owner, so it is taken off again on success and on
    // failure alike.
    Cursor->SetPasswordHook(StatementPasswordHook(passwords));
    try {
        Cursor->Open();
    } catch (...) {
        Cursor->SetPasswordHook(TPasswordHook{});
        throw;
    }
    Cursor->SetPasswordHook(TPasswordHook{});
    // The record size may differ after a reopen; AllocRecordBuffer has to be called again.
    FreeRecordBuffer();
}

void TSourceTable::AllocRecordBuffer() {
    RecordSize = Cursor ? Cursor->GetRecordSize() : 0;
    RecordBuffer.assign(RecordSize, 0);
}

void TSourceTable::FreeRecordBuffer() noexcept {
    // The swap releases the memory, which clear() need not do.
    std::vector<uint8_t>().swap(RecordBuffer);
    RecordSize = 0;
}

int TSourceTable::FindFieldPosition(std::string_view columnName) const {
    return Cursor ? Cursor->GetTableFieldPosition(columnName) : 0;
}

// Needs an existing cursor. The node gets the correlation name, so a column of "Notes n" is bound
// under "n".
void TSourceTable::BindColumnNode(TExpToken& node, std::string_view columnName,
                                  int16_t fieldNumber) const {
    const FieldDescriptor d = Cursor->GetTableFieldDefByName(columnName);
    node.FieldNumber = static_cast<uint16_t>(fieldNumber);
    node.Cursor = Cursor.get();
    node.TableName = CorrelationName;
    node.DataType = d.DataType();
    node.SubType = d.SubType();
    node.SetDataSize(d.PhysicalSize());
    node.Scale = d.PhysicalDecimals();
}

void TSourceTable::GetFirstField(int16_t& number, std::string& name) const {
    const FieldDescriptor first = Cursor->GetFieldDefByNumber(1);
    number = static_cast<int16_t>(first.FieldNumber());
    name.assign(first.Name());
}

bool CompareSourceNumbers(const TSourceTable* a, const TSourceTable* b) noexcept {
    return a->SourceNumber < b->SourceNumber;
}

bool CompareSourcePositions(const TSourceTable* a, const TSourceTable* b) noexcept {
    return a->JoinPosition < b->JoinPosition;
}

}  // namespace ostrim
