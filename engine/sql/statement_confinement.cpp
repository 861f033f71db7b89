/*
 * Walks a parsed statement and raises an engine error at the first table reference that leaves the
 * database's folder or is in memory. Each query's sources go through CheckSourceConfinement, and
 * the query's own target and index names are tested after them. Nothing is returned: coming back
 * normally means that no reference was refused.
 */
#include "statement_confinement.h"

#include <string>
#include <string_view>

#include "data_directory.h"
#include "data_query.h"
#include "engine_error.h"
#include "path_utils.h"
#include "query_statement.h"
#include "source_table.h"

namespace ostrim {

namespace {

// The colon catches a drive prefix such as "C:t", which has no slash. An empty name holds no
// folder, so a query without a target or index passes.
bool HoldsFolder(std::string_view name) noexcept {
    return name.find_first_of(":\\/") != std::string_view::npos;
}

[[noreturn]] void RefuseFolder(const TDataDirectory& database, std::string_view table) {
    RaiseEngineError(OSTRIM_OSEACCES,
                     {.DatabaseName = database.Name, .TableName = ShortString(table)});
}

[[noreturn]] void RefuseMemory(const TDataDirectory& database) {
    RaiseEngineError(OSTRIM_REMOTENOTAUTH,
                     {.DatabaseName = database.Name, .Message = "in-memory tables are not served"});
}

}  // namespace

void CheckSourceConfinement(const TSourceTable& source) {
    const TDataDirectory& database = *source.Query->Statement->Database();
    if (source.InMemory) RefuseMemory(database);
    // A reference without a folder is given the database's.
    if (source.DatabaseName != StripTrailingSeparators(database.Directory) ||
        HoldsFolder(source.TableName))
        RefuseFolder(database, source.TableName);
}

void CheckStatementConfinement(TQueryStatement& statement) {
    const TDataDirectory& database = *statement.Database();
    // Sub-selects and UNION parts are entries of Queries themselves, so this flat loop reaches
    // them without recursion.
    for (const auto& query : statement.Queries) {
        for (const auto* list : {&query->SourceTables, &query->FunctionTables})
            for (const auto& source : *list) CheckSourceConfinement(*source);
        if (query->InMemory) RefuseMemory(database);
        if (HoldsFolder(query->TableName)) RefuseFolder(database, query->TableName);
        if (HoldsFolder(query->IndexName)) RefuseFolder(database, query->IndexName);
    }
}

}  // namespace ostrim
