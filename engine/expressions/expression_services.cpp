#include "expression_services.h"

#include <string>

#include "engine_error.h"

namespace ostrim {

namespace {

[[noreturn]] void RaiseNotProvided(std::string_view what) {
    const std::string message =
        "Internal error: the expression's owner does not " + std::string(what);
    RaiseEngineError(OSTRIM_SQLPARSE, {.Message = message});
}

}  // namespace

ExpressionCursor* ColumnBinder::BindTableArgument(std::string_view) {
    // Not a made-up answer: only a compiled query binds the table, and for every other
    // owner (a filter above all) the functions are defined to give 0.
    return nullptr;
}

int32_t ColumnBinder::SubSelectColumnCount(SubSelectQuery&) {
    RaiseNotProvided("count sub-select columns");
}

bool ColumnBinder::BindSubSelectColumn(SubSelectQuery&, TExpToken&) {
    RaiseNotProvided("bind sub-select columns");
}

int32_t ColumnValueReader::FilterSubSelect(SubSelectQuery&, ExpressionTree) {
    RaiseNotProvided("filter sub-selects");
}

bool ColumnValueReader::ReadColumnInPlace(const TExpToken&, const uint8_t*, TOperandValue&) {
    return false;
}

bool ColumnValueReader::ColumnPlace(const TExpToken&, TColumnPlace&) {
    return false;
}

}  // namespace ostrim
