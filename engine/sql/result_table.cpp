// The table a canned result is written into: where it lives (the INTO table's database,
// "Memory", or the session's private folder for a temporary one) and how its fields follow
// from the select list. Data-definition statements open their named table through the
// same result cursor.
#include <algorithm>
#include <string>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_query.h"
#include "data_session.h"
#include "field_types.h"
#include "language_string_list.h"
#include "path_utils.h"
#include "query_statement.h"
#include "table_definition_items.h"

namespace ostrim {

namespace {

constexpr std::string_view kMemoryDatabase = "Memory";
constexpr size_t kMaxOriginLength = 100;

std::string Cut(std::string s, size_t n) {
    if (s.size() > n) s.resize(n);
    return s;
}

// The session holds a table password only while the result table opens, when it did not
// hold it before.
class TPasswordLoan {
  public:
    TPasswordLoan(TDataSession& session, const std::string& password, bool needed)
        : session_(session), password_(password) {
        if (needed && !password.empty() && !session.HasPassword(password)) {
            session.AddPassword(password);
            added_ = true;
        }
    }
    ~TPasswordLoan() {
        if (added_) session_.RemovePassword(password_);
    }
    TPasswordLoan(const TPasswordLoan&) = delete;
    TPasswordLoan& operator=(const TPasswordLoan&) = delete;

  private:
    TDataSession& session_;
    const std::string& password_;
    bool added_ = false;
};

}  // namespace

void TDataQuery::CreateResultCursor(bool usePrivateDirectory) {
    CloseResult();
    TDataDirectory& statementDb = *Statement->Database();
    TDataSession& session = statementDb.Session;
    const std::string reference = NormalizePathSeparators(TableName);
    std::string tableName;
    if (!reference.empty()) {
        if (InMemory) {
            ResultDatabase = &session.OpenDataDirectory(kMemoryDatabase, "");
        } else if (ContainsPathDelimiter(reference) || reference.find(':') != std::string::npos) {
            ResultDatabase = &session.OpenDataDirectory("", ReferenceFolder(reference));
        } else if (usePrivateDirectory) {
            ResultDatabase = &session.OpenDataDirectory("", session.TempFilesDirectory());
        } else {
            ResultDatabase = &session.OpenDataDirectory(statementDb.Name, statementDb.Directory);
        }
        tableName = ExtractBareFileName(reference, ".DAT");
    } else if (InMemory) {
        ResultDatabase = &session.OpenDataDirectory(kMemoryDatabase, "");
        tableName = ExtractBareFileName(ResultDatabase->MakeTempTableName(true), ".DAT");
    } else {
        ResultDatabase = &session.OpenDataDirectory("", session.TempFilesDirectory());
        tableName = ExtractBareFileName(ResultDatabase->MakeTempTableName(false), ".DAT");
    }
    OwnedResult = std::make_unique<TDataCursor>(*ResultDatabase);
    OwnedResult->SetTableName(tableName);
    ResultCursor = OwnedResult.get();
}

void TDataQuery::WidenForUnion(const TResultField& field, FieldDescriptor& d) const {
    const uint8_t type = d.DataType();
    if (type != ftString && type != ftBytes && type != ftVarBytes) return;
    // The parts that follow write their rows into this table: none of their values may be
    // cut to a narrower column of this part.
    const size_t column = size_t(field.ResultFieldNumber - 1);
    uint8_t size = d.Size();
    for (const TDataQuery* part = NextUnionPart; part; part = part->NextUnionPart) {
        if (column >= part->ResultFields.size()) continue;
        const TResultField& other = *part->ResultFields[column];
        if (other.ResultType != type) continue;
        size = std::max<uint8_t>(
            size, type == ftString ? uint8_t(other.ResultSize - 1) : other.ResultSize);
    }
    if (size == d.Size()) return;
    d.SetSize(size);
    d.SetPhysicalSize(FieldPhysicalSize(type, size));
}

void TDataQuery::CreateResultTable() {
    TCreateTableRequest request;
    request.Locale = Locale();
    request.Overwrite = true;
    request.AllowNoPrimary = true;
    const TLanguageStringList noStopWords;
    request.StopWords = &noStopWords;
    request.SpaceChars = {};
    request.IncludeChars = {};
    request.Fields.resize(ResultFields.size());
    for (const auto& field : ResultFields) {
        FieldDescriptor d;
        const TSourceTable* source = field->SourceTable;
        const bool plain = !field->IsExpression && field->AggregateKind == akNone && source;
        if (plain) {
            d = source->Cursor->GetFieldDef(source->FindFieldPosition(field->ColumnName));
            d.SetOffset(0);
        } else {
            d.SetDataType(field->ResultType);
            d.SetSubType(field->ResultSubType);
            const uint8_t size = field->ResultType == ftString ? uint8_t(field->ResultSize - 1)
                                 : field->ResultType == ftBytes || field->ResultType == ftVarBytes
                                     ? field->ResultSize
                                     : 0;
            d.SetSize(size);
            d.SetDecimals(field->ResultType == ftBCD ? field->ResultScale : 0);
        }
        if (d.IsAutoInc()) d.SetSubType(0);
        WidenForUnion(*field, d);
        d.SetFieldNumber(static_cast<uint16_t>(field->ResultFieldNumber));
        d.SetName(std::string_view(field->Alias).substr(0, kMaxResultNameLength));
        d.SetRequired(false);
        d.SetCharCase(0);
        d.SetDefaultValue({});
        d.SetMinValue({});
        d.SetMaxValue({});
        d.SetComputed(false);
        d.SetHidden(false);
        if (!field->IsExpression && source) {
            d.SetOriginTable(Cut(source->TableName + "." + field->ColumnName, kMaxOriginLength));
            d.SetOriginDatabase(Cut(
                source->Cursor->IsRemote() ? source->Database->Name : source->Database->Directory,
                kMaxOriginLength));
        }
        request.Fields[size_t(field->ResultFieldNumber - 1)] = d;
    }
    HiddenFieldCount = 0;
    if (HasAvg) {
        for (const auto& field : ResultFields) {
            if (field->AggregateKind != akAvg) continue;
            const auto number = static_cast<uint16_t>(request.Fields.size() + 1);
            FieldDescriptor d;
            d.SetDataType(ftInteger);
            d.SetFieldNumber(number);
            d.SetName("Sys__Avg__Count" + std::to_string(number));
            d.SetHidden(true);
            request.Fields.push_back(d);
            field->AvgCountField = static_cast<int16_t>(number);
            ++HiddenFieldCount;
        }
    }
    request.BlobBlockSize = static_cast<uint16_t>(BlobBlockSize);
    request.Description = Description;
    request.Password = Password;
    request.Encrypted = Encrypted;
    request.UserMinorVersion = static_cast<uint16_t>(UserMinorVersion);
    request.UserMajorVersion = static_cast<uint16_t>(UserMajorVersion);

    TDataCursor& cursor = *ResultCursor;
    cursor.SetExclusive(true);
    cursor.SetInMemory(InMemory);
    cursor.SetTemporary(TableName.empty());
    cursor.SetQueryResult(true);
    cursor.CreateTable(request);
    TPasswordLoan loan(ResultDatabase->Session, Password, Encrypted);
    cursor.Open();
    // The table is this query's alone: its rows stay packed in memory while they fit the
    // sort's memory, none written until the table is read or closed, sorted where they
    // are, and read back row by row or in blocks straight from there.
    cursor.SetResultCacheBytes(ResultDatabase->Session.SortMemoryBytes());
}

}  // namespace ostrim
