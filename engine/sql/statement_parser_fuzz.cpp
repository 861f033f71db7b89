// Random text through the statement parser: every input ends in query models or a coded
// engine error, never a crash, a leak or a sanitizer report; a failed parse frees its
// nodes with its queries. Seeded with the parser tests' statements: on its first run in
// an empty corpus folder the target writes them there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data_cursor.h"
#include "data_query.h"
#include "engine_error.h"
#include "query_statement.h"
#include "sql_fuzz_seeds.h"
#include "sql_statement_cases.h"

namespace {

using namespace ostrim;

// What later steps read of a model must be there to read.
void Walk(TDataQuery& query) {
    for (auto& field : query.CreateFields) field->LoadDefinition(1);
    for (auto& index : query.CreateIndexes) index->BuildColumnNames();
    if (query.TextIndex) query.TextIndex->BuildColumnNames();
    for (size_t i = 0; i < query.JoinClauses.size(); ++i)
        if (query.JoinClauses[i]->Condition != query.JoinConditions[i].Get()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    std::vector<std::string> seeds;
    for (const sqlcases::ErrorCase& c : sqlcases::kErrorCases) seeds.emplace_back(c.Sql);
    for (const std::string& s : sqlcases::ProgramStatements()) seeds.push_back(s);
    sqlfuzz::SeedFirstCorpus(*argc, *argv, "", seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TQueryStatement statement;
    try {
        statement.SetText(text);
        // Every statement parsed consumes its first keyword, so the script ends.
        for (size_t n = 0; !statement.Parser().IsToken(0); ++n) {
            if (n > size) __builtin_trap();
            statement.ParseNext();
            for (auto& query : statement.Queries) Walk(*query);
        }
    } catch (const EOSTRIMEngineError& e) {
        if (e.ErrorCode() == 0) __builtin_trap();
        if (!statement.Params.empty()) __builtin_trap();
    }
    return 0;
}
