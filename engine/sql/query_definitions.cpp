// Data definition and transactions: CREATE TABLE, CREATE INDEX, DROP TABLE, DROP INDEX and
// ALTER TABLE turn the parsed column and index definitions into field and index
// descriptors for the cursor's table operations; START TRANSACTION, COMMIT and ROLLBACK act
// on the statement's database. None of them makes a result or changes RowsAffected.
//
// A table password written with ENCRYPTED WITH goes only into the table request; it is
// never part of an error text or context.
#include <string.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_query.h"
#include "data_session.h"
#include "engine_error.h"
#include "field_types.h"
#include "index_key_compression.h"
#include "index_page.h"
#include "language_string_list.h"
#include "query_statement.h"
#include "sql_services.h"
#include "text_index_words.h"

namespace ostrim {

namespace {

// Because this is marked as never returning, callers use it as a plain guard: IndexFromDefinition
// can use its field pointer and FindColumn its iterator right after the check, with no extra
// return.
[[noreturn]] void FailSql(std::string_view text, std::string_view tableContext = {}) {
    RaiseEngineError(OSTRIM_SQLPARSE,
                     {.TableName = ShortString(tableContext), .Message = ShortString(text)});
}

// The field among the definitions whose name is the given one in any letter case.
const FieldDescriptor* FindField(const std::vector<FieldDescriptor>& fields,
                                 std::string_view name) {
    // The result points into the caller's vector, so it holds only until that vector is changed.
    // Null means no match, which lets IndexFromDefinition word its own error.
    for (const FieldDescriptor& d : fields)
        if (SameTextIgnoringCase(d.Name(), name)) return &d;
    return nullptr;
}

// An index descriptor from a definition, its columns matched among the fields by name.
TIndexDefinition IndexFromDefinition(TCreateIndex& definition,
                                     const std::vector<FieldDescriptor>& fields,
                                     bool textIndex) {
    // Must run before ColumnNames is read below.
    definition.BuildColumnNames();
    TIndexDefinition index;
    if (textIndex) {
        // A text index takes a fixed name and compression, and the flags written in the definition
        // are not looked at; Unique, Descending and CaseInsensitive keep the defaults of
        // TIndexDefinition.
        index.Name = "Sys Text";
        index.Compression = kCompressBoth;
    } else {
        index.Name = definition.Name.substr(0, kMaxFieldNameLength);
        index.Unique = definition.Unique;
        index.Descending = definition.Descending;
        index.CaseInsensitive = definition.NoCase;
        index.Compression = definition.Compression;
    }
    // Columns past kMaxIndexFields are left out, and FieldCount tells how many entries of
    // FieldNumbers and FieldDescending are filled.
    const size_t count = std::min<size_t>(definition.ColumnNames.size(), kMaxIndexFields);
    index.FieldCount = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string& column = definition.ColumnNames[i];
        const FieldDescriptor* field = FindField(fields, column);
        if (!field) {
            std::string m("Invalid field name '");
            m.append(column);
            if (textIndex)
                m.append("' specified for text index");
            else
                m.append("' specified for index '").append(definition.Name).append("'");
            FailSql(m);
        }
        // An index refers to a column by its field number, not its position, so ALTER TABLE can
        // move columns about without touching the index descriptors.
        index.FieldNumbers[i] = field->FieldNumber();
        // The direction is one flag for the whole index, copied to each of its columns.
        index.FieldDescending[i] = index.Descending ? 1 : 0;
    }
    return index;
}

// Tells whether a REDEFINE wrote a type at all. Without one, ExecuteAlterTable leaves the column's
// type, size and decimals as they were.
bool HasType(const TCreateField& definition) {
    const TExpToken* node = definition.Definition.Get();
    return node && node->DataType != ftNone;
}

// Type, subtype, declared size and decimals of the definition.
void SetDefinedType(FieldDescriptor& d, const TCreateField& definition) {
    d.SetDataType(definition.DataType);
    d.SetSubType(definition.SubType);
    // Only strings and the two byte types carry a declared size, and only ftBCD carries decimals.
    // Both are set to 0 for the rest, so that redefining a string column as another type doesn't
    // leave the old length behind.
    const bool sized = definition.DataType == ftString || definition.DataType == ftBytes ||
                       definition.DataType == ftVarBytes;
    d.SetSize(sized ? definition.Size : 0);
    d.SetDecimals(definition.DataType == ftBCD ? definition.Scale : 0);
}

// The attributes written for the column; with onlyGiven the others stay as they are.
void SetDefinedAttributes(FieldDescriptor& d, const TCreateField& definition, bool onlyGiven) {
    // A new column passes false and takes all six values, written or not. A redefined column
    // passes true, so a clause that only changes the default keeps the old description, case,
    // limits and required flag.
    if (!onlyGiven || definition.DescriptionGiven) d.SetDescription(definition.Description);
    if (!onlyGiven || definition.CharCaseGiven) d.SetCharCase(definition.CharCase);
    if (!onlyGiven || definition.RequiredGiven) d.SetRequired(definition.Required);
    if (!onlyGiven || definition.MinimumGiven) d.SetMinValue(definition.MinimumText);
    if (!onlyGiven || definition.MaximumGiven) d.SetMaxValue(definition.MaximumText);
    if (!onlyGiven || definition.DefaultGiven) d.SetDefaultValue(definition.DefaultText);
}

// Relies on LoadDefinition having been called on the definition. The caller chooses the field
// number, which must not be in use by another field of the table.
FieldDescriptor NewFieldDescriptor(const TCreateField& definition, uint16_t fieldNumber) {
    FieldDescriptor d;
    d.SetFieldNumber(fieldNumber);
    d.SetName(definition.Name);
    SetDefinedType(d, definition);
    SetDefinedAttributes(d, definition, false);
    d.SetComputed(false);
    return d;
}

// Position n (1-based) among the fields, or the end when n is 0 or beyond them.
void PlaceField(std::vector<FieldDescriptor>& fields, FieldDescriptor d, int n) {
    // With fields A, B, C and n = 2 the new field goes before B, giving A, D, B, C. With n = 4, or
    // n = 0 for no position, it goes after C. The size is compared before any offset is formed, so
    // the iterator stays within the vector.
    if (n >= 1 && size_t(n) <= fields.size())
        fields.insert(fields.begin() + (n - 1), d);
    else
        fields.push_back(d);
}

// Unlike FindField, this raises an error when nothing matches, so callers may erase or write
// through the iterator without checking for the end.
std::vector<FieldDescriptor>::iterator FindColumn(std::vector<FieldDescriptor>& fields,
                                                  std::string_view name) {
    const auto at = std::find_if(fields.begin(), fields.end(), [&](const FieldDescriptor& d) {
        return SameTextIgnoringCase(d.Name(), name);
    });
    if (at == fields.end()) FailSql("Column " + std::string(name) + " not found");
    return at;
}

// Uses explicit_bzero because a plain memset of a buffer about to be released may be optimised
// away. The bytes are overwritten before clear(), which would set the size to 0 and leave the old
// characters in memory.
void WipeText(std::string& s) noexcept {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

void CopyCharSet(const TSqlCharSet& from, TCharSet& to) noexcept {
    // The copy is byte for byte, so a change to the size of either set type must stop the build
    // rather than read or write past the end.
    static_assert(sizeof(TCharSet) == sizeof(TSqlCharSet));
    std::memcpy(&to, from.data(), sizeof(to));
}

// The table options of a creation or restructuring request, as the statement holds them.
template <class TRequest>
void SetTableOptions(const TDataQuery& query, TRequest& request) {
    // Reads the query's members as they stand, so a caller must fill in defaults for unwritten
    // options first: CREATE TABLE does so for BlobBlockSize, ALTER TABLE for all those it takes
    // from the open table.
    request.Locale = EngineLocale{query.LanguageId, static_cast<uint16_t>(query.SortId)};
    request.BlobBlockSize = static_cast<uint16_t>(query.BlobBlockSize);
    request.Description = query.Description;
    request.Password = query.Password;
    request.Encrypted = query.Encrypted;
    request.UserMinorVersion = static_cast<uint16_t>(query.UserMinorVersion);
    request.UserMajorVersion = static_cast<uint16_t>(query.UserMajorVersion);
}

// Closes the cursor on every way out of a table operation that opened it.
class TCloseOnExit {
  public:
    explicit TCloseOnExit(TDataCursor& cursor) noexcept : cursor_(cursor) {}
    // An exception leaving a destructor would end the program, hence the catch. The IsOpen test
    // allows for an operation that has already closed the cursor itself.
    ~TCloseOnExit() {
        try {
            if (cursor_.IsOpen()) cursor_.Close();
        } catch (...) {
            // The table is given back whatever fails; the statement's own error counts.
        }
    }
    TCloseOnExit(const TCloseOnExit&) = delete;
    TCloseOnExit& operator=(const TCloseOnExit&) = delete;

  private:
    // Held by reference: the cursor belongs to definitionTable_ and must outlive this guard.
    TDataCursor& cursor_;
};

}  // namespace

// Sets up definitionTable_, which the table and index methods below dereference without a check,
// so it must have run before any of them.
void TDataQuery::PrepareDefinition() {
    TDataDirectory* statementDb = Statement->Database();
    if (!statementDb) FailSql("The SQL statement has no database");
    auto table = std::make_unique<TSourceTable>(*this);
    table->InMemory = InMemory;
    table->SetTableName(TableName);
    TDataSession& session = statementDb->Session;
    table->Database = InMemory ? &session.OpenDataDirectory("Memory", "")
                               : &session.OpenDataDirectory("", table->DatabaseName);
    // A table written in another letter case than its file's is that table, as on the
    // systems the knowledge bases come from.
    if (!table->Database->TableExists(table->TableName, table->InMemory)) {
        std::vector<std::string> names;
        table->Database->GetTableNames(names);
        for (const std::string& name : names)
            if (SameTextIgnoringCase(name, table->TableName)) {
                table->TableName = name;
                break;
            }
    }
    table->Cursor = std::make_unique<TDataCursor>(*table->Database);
    // Stored last, so an error on the way leaves the previous definitionTable_ in place.
    definitionTable_ = std::move(table);
}

namespace {

// Before each table operation: exclusive, not temporary, not a query result.
TDataCursor& ReadyCursor(TSourceTable& table, TQueryStatement& statement) {
    // Returns the cursor closed and set up; callers that need to read the table open it
    // themselves. ALTER TABLE calls this twice, once to read the table and once to restructure it.
    TDataCursor& cursor = *table.Cursor;
    if (cursor.IsOpen()) cursor.Close();
    cursor.SetTableName(table.TableName);
    cursor.SetInMemory(table.InMemory);
    cursor.SetTemporary(false);
    cursor.SetQueryResult(false);
    cursor.SetReadOnly(false);
    cursor.SetExclusive(true);
    cursor.SetPasswordHook(StatementPasswordHook(statement));
    return cursor;
}

}  // namespace

void TDataQuery::ExecuteCreateTable() {
    TSourceTable& table = *definitionTable_;
    std::vector<FieldDescriptor> fields;
    fields.reserve(CreateFields.size());
    for (size_t k = 0; k < CreateFields.size(); ++k) {
        TCreateField& definition = *CreateFields[k];
        // Loads the definition's values before NewFieldDescriptor reads them. Fields are numbered
        // from 1 in the order written.
        definition.LoadDefinition(static_cast<int16_t>(k + 1));
        fields.push_back(NewFieldDescriptor(definition, static_cast<uint16_t>(k + 1)));
    }
    TCreateTableRequest request;
    request.AllowNoPrimary = true;
    // Slot 0 is the primary index and the secondary ones follow, so three definitions fill slots 0
    // to 2 and give a SecondaryCount of 2. The loop stops before kTextIndexSlot, which is kept for
    // the text index.
    for (size_t i = 0; i < CreateIndexes.size() && i < size_t(kTextIndexSlot); ++i)
        request.Indexes[i] = IndexFromDefinition(*CreateIndexes[i], fields, false);
    request.SecondaryCount = CreateIndexes.empty() ? 0 : int(CreateIndexes.size()) - 1;
    request.Indexes[kTextIndexSlot] =
        TextIndex ? IndexFromDefinition(*TextIndex, fields, true) : TIndexDefinition{};
    // Tested after the columns and indexes are resolved, so an index on an unknown column is an
    // error even when IF NOT EXISTS would skip the creation.
    if (IfNotExists && table.Database->TableExists(table.TableName, table.InMemory)) return;
    request.Overwrite = false;
    CopyCharSet(IncludeChars, request.IncludeChars);
    CopyCharSet(SpaceChars, request.SpaceChars);
    // The request holds only a pointer to this list, so it has to live until CreateTable returns.
    // Without written stop words the pointer is left at its default.
    TLanguageStringList stopWords;
    if (StopWordsGiven) {
        for (const std::string& word : StopWords) stopWords.Add(word);
        request.StopWords = &stopWords;
    }
    // Moved only now because the index definitions above look up their columns in this vector.
    request.Fields = std::move(fields);
    if (!BlobBlockSizeGiven) BlobBlockSize = 512;
    SetTableOptions(*this, request);
    TDataCursor& cursor = ReadyCursor(table, *Statement);
    cursor.CreateTable(request);
}

void TDataQuery::ExecuteCreateIndex() {
    TDataCursor& cursor = ReadyCursor(*definitionTable_, *Statement);
    // Opened before the fields are read, since the column names of the index are matched against
    // the existing table.
    cursor.Open();
    TCloseOnExit closer(cursor);
    std::vector<FieldDescriptor> fields;
    for (int p = 1; p <= cursor.GetFieldCount(); ++p) fields.push_back(cursor.GetFieldDefByNumber(p));
    TCreateIndex& definition = *CreateIndexes.front();
    // Resolved before the IF NOT EXISTS test, so an unknown column fails even if an index of that
    // name exists.
    const TIndexDefinition index = IndexFromDefinition(definition, fields, false);
    if (IfNotExists && cursor.IndexExists(definition.Name)) return;
    cursor.AddIndex(index);
}

void TDataQuery::ExecuteDropTable() {
    TSourceTable& table = *definitionTable_;
    // Tested before the cursor is touched, so a missing table ends the statement quietly under IF
    // EXISTS. The table is deleted without being opened here.
    if (IfExists && !table.Database->TableExists(table.TableName, table.InMemory)) return;
    TDataCursor& cursor = ReadyCursor(table, *Statement);
    cursor.DeleteTable();
}

void TDataQuery::ExecuteDropIndex() {
    TDataCursor& cursor = ReadyCursor(*definitionTable_, *Statement);
    cursor.Open();
    TCloseOnExit closer(cursor);
    if (SameTextIgnoringCase(IndexName, "PRIMARY")) {
        // A true GetIndexState means the table has no primary index defined by the user, as
        // ExecuteAlterTable also reads it, so under IF EXISTS there is nothing to drop.
        if (IfExists && cursor.GetIndexState()) return;
        cursor.DeleteIndex("", false);
        return;
    }
    if (IfExists && !cursor.IndexExists(IndexName)) return;
    cursor.DeleteIndex(IndexName, true);
}

void TDataQuery::ExecuteAlterTable() {
    TSourceTable& table = *definitionTable_;
    TDataCursor& cursor = ReadyCursor(table, *Statement);
    TRestructureRequest request;
    {
        // This block gathers everything needed from the open table into the request. It ends
        // before the restructuring so that the guard closes the cursor first.
        cursor.Open();
        TCloseOnExit closer(cursor);
        // Options the statement did not write stay the table's. The table keeps only a
        // verifier of its password: the one to keep is the session's password it accepts,
        // which is the one the open used.
        if (!EncryptedGiven) {
            Encrypted = cursor.IsEncrypted();
            Password.clear();
            if (Encrypted) {
                const std::string* known = cursor.GetSession().FindPassword(
                    [&](std::string_view p) { return cursor.StoredPasswordMatches(p); });
                if (known) Password = *known;
            }
        }
        if (!LanguageGiven) LanguageId = cursor.GetLocaleLanguage();
        if (!SortGiven) SortId = static_cast<int16_t>(cursor.GetLocaleSortId());
        if (!BlobBlockSizeGiven) BlobBlockSize = static_cast<int16_t>(cursor.GetBlobBlockSize());
        if (!DescriptionGiven) Description = cursor.GetDescription();
        if (!UserMajorVersionGiven)
            UserMajorVersion = static_cast<int16_t>(cursor.GetUserMajorVersion());
        if (!UserMinorVersionGiven)
            UserMinorVersion = static_cast<int16_t>(cursor.GetUserMinorVersion());

        std::vector<FieldDescriptor> fields;
        uint16_t highest = 0;
        for (int p = 1; p <= cursor.GetFieldCount(); ++p) {
            fields.push_back(cursor.GetFieldDefByNumber(p));
            highest = std::max(highest, fields.back().FieldNumber());
        }
        // Clauses are applied in the order written, each to the result of those before it, so a
        // later clause can name a column that an earlier one added or renamed.
        for (auto& clause : CreateFields) {
            TCreateField& definition = *clause;
            if (definition.IsAdd) {
                definition.LoadDefinition(static_cast<int16_t>(fields.size() + 1));
                // Field numbers are never used twice, not even those of dropped fields.
                ++highest;
                // The highest number is not lowered by a drop: with fields 1 to 3, dropping field
                // 3 and then adding a column in the same statement gives the new one number 4.
                PlaceField(fields, NewFieldDescriptor(definition, highest), definition.Position);
            } else if (definition.IsRedefine) {
                definition.LoadDefinition(0);
                const auto at = FindColumn(fields, definition.Name);
                // Works on a copy, which keeps the field number, so existing indexes still refer
                // to the column after a rename or move. The copy must be taken before erase, which
                // invalidates the iterator.
                FieldDescriptor d = *at;
                definition.FieldNumber = static_cast<int16_t>(d.FieldNumber());
                if (HasType(definition)) SetDefinedType(d, definition);
                if (!definition.NewName.empty()) d.SetName(definition.NewName);
                SetDefinedAttributes(d, definition, true);
                d.SetComputed(false);
                if (definition.Position != 0) {
                    // The position counts in the list without the moved column: moving A to 3 in
                    // A, B, C, D leaves B, C, D, and inserting at 3 gives B, C, A, D.
                    fields.erase(at);
                    PlaceField(fields, d, definition.Position);
                } else {
                    *at = d;
                }
            } else if (definition.IsDrop) {
                definition.LoadDefinition(0);
                fields.erase(FindColumn(fields, definition.Name));
            }
        }

        // True when the table has no primary index of the user's; slot 0 then stays empty unless a
        // clause below fills it.
        const bool internalPrimary = cursor.GetIndexState();
        if (!internalPrimary)
            request.Indexes[0] = TIndexFile::DecodeIndexDescriptor(cursor.GetIndexDef(0).data());
        int secondary = 0;
        for (unsigned n = 1; n <= cursor.GetSecondaryIndexCount(); ++n) {
            TIndexDefinition index =
                TIndexFile::DecodeIndexDescriptor(cursor.GetIndexDef(uint8_t(n)).data());
            // Temporary indexes are not carried over and the rest close up: of indexes 1, 2 and 3
            // with 2 temporary, 1 and 3 go to slots 1 and 2, and SecondaryCount is 2.
            if (index.Temporary) continue;
            request.Indexes[size_t(++secondary)] = index;
        }
        request.SecondaryCount = secondary;
        // Follows the primary index through the clauses, so DROP followed by ADD works, while ADD
        // on top of an existing key fails. A clause that is neither ADD nor DROP replaces the key,
        // or makes one if there is none.
        bool userPrimary = !internalPrimary;
        for (auto& clause : CreateIndexes) {
            TCreateIndex& definition = *clause;
            if (definition.IsDrop) {
                request.Indexes[0] = TIndexDefinition{};
                userPrimary = false;
                continue;
            }
            if (definition.IsAdd && userPrimary)
                FailSql("Cannot REDEFINE the primary key using the ADD keyword");
            // Matched against the changed field list, so the key can use columns added or renamed
            // by this statement.
            request.Indexes[0] = IndexFromDefinition(definition, fields, false);
            userPrimary = true;
        }
        // Without a new text index the table's own descriptor is passed on as it is.
        request.Indexes[kTextIndexSlot] =
            TextIndex ? IndexFromDefinition(*TextIndex, fields, true)
                      : TIndexFile::DecodeIndexDescriptor(cursor.GetIndexDef(kTextIndexSlot).data());
        request.Fields = std::move(fields);
    }
    // Declared outside the block above because the request points to it until RestructureTable has
    // returned. Character sets and stop words are sent only along with a new text index.
    TLanguageStringList stopWords;
    if (TextIndex) {
        CopyCharSet(IncludeChars, request.IncludeChars);
        CopyCharSet(SpaceChars, request.SpaceChars);
        if (StopWordsGiven) {
            for (const std::string& word : StopWords) stopWords.Add(word);
            request.StopWords = &stopWords;
        }
    }
    request.NoBackup = NoBackup;
    request.AllowNoPrimary = true;
    request.LastAutoIncValue = LastAutoInc;
    SetTableOptions(*this, request);
    // The cursor was closed at the end of the block, and its settings are made again before the
    // table is rebuilt.
    TDataCursor& closed = ReadyCursor(table, *Statement);
    try {
        closed.RestructureTable(request);
    } catch (...) {
        // The request's copy of the password is wiped on failure as well as on success, and the
        // error then goes on unchanged.
        WipeText(request.Password);
        throw;
    }
    WipeText(request.Password);
}

void TDataQuery::ExecuteTransaction() {
    TDataDirectory* database = Statement->Database();
    if (!database) FailSql("The SQL statement has no database");
    const std::string& text = database->GetDirectoryText();
    // Every message names the database, whose text is also passed as the error's table context.
    // FailSql does not return, so each check below stops the statement before the database is
    // called.
    const auto fail = [&](std::string_view lead) {
        std::string m(lead);
        FailSql(m.append(" for database '").append(text).append("'"), text);
    };
    switch (Kind) {
        case qkStartTransaction:
            if (database->InTransaction) fail("Transaction already in progress");
            database->StartTransaction(false);
            break;
        case qkRollback:
            if (!database->InTransaction) fail("Transaction not in progress");
            database->Rollback(false);
            break;
        // Any kind other than the two above is taken as COMMIT, so a new transaction statement
        // needs its own case. CommitFlush is passed on from the statement.
        default:
            if (!database->InTransaction) fail("Transaction not in progress");
            database->Commit(true, CommitFlush, false);
            break;
    }
}

}  // namespace ostrim
