/*
 * Parses a filter's text into an expression tree and checks the tree's types, in two steps that
 * can also be called apart. The context's error code and names go both to the parser and to the
 * checker, so an error from either step names the same database and table. An error leaves by
 * exception, so a caller that gets a tree back has one that passed.
 */
#include "filter_text.h"

#include "expression_parser.h"
#include "field_types.h"
#include "type_checker.h"

namespace ostrim {
namespace {

constexpr std::string_view kContext = "filter expression";

[[noreturn]] void RaiseFilterError(const FilterTextContext& context, std::string_view message) {
    RaiseEngineError(
        context.ErrorCode,
        {.DatabaseName = context.DatabaseName, .TableName = context.TableName, .Message = message});
}

}  // namespace

ExpressionTree ParseFilterText(std::string_view text, const FilterTextContext& context) {
    TExpressionParser parser;
    parser.ErrorCode = context.ErrorCode;
    parser.DatabaseName = std::string(context.DatabaseName);
    parser.TableName = std::string(context.TableName);
    parser.ContextText = std::string(kContext);
    parser.SetText(text);
    // SetText leaves the token kind at tkEnd, so without this call any text would look empty.
    parser.NextToken();
    if (parser.IsToken(tkEnd)) RaiseFilterError(context, "filter expression is empty");
    ExpressionTree tree = parser.ParseExpression(epfExtendedPredicates);
    if (!tree) RaiseFilterError(context, "filter expression is empty");
    // The message ends in an open quote that RaiseInsteadFound closes: with b left over it reads
    // "Unknown or unexpected symbol 'b' in filter expression".
    if (!parser.IsToken(tkEnd)) parser.RaiseInsteadFound("Unknown or unexpected symbol '");
    return tree;
}

void CheckFilterTree(TExpToken& tree, ColumnBinder* binder, const FilterTextContext& context,
                     FilterCheckOptions options) {
    CheckExpression({context.ErrorCode, context.DatabaseName, context.TableName, kContext}, &tree,
                    nullptr, binder, options.ExpandBooleans, StringColumnBinding::AnyQuote);
    if (options.BooleanRoot && tree.DataType != ftBoolean)
        RaiseFilterError(context, "filter expression must be a boolean expression");
}

ExpressionTree ParseAndCheckFilter(std::string_view text, ColumnBinder* binder,
                                   const FilterTextContext& context, FilterCheckOptions options) {
    ExpressionTree tree = ParseFilterText(text, context);
    // The dereference holds because ParseFilterText raises instead of returning a null tree.
    CheckFilterTree(*tree, binder, context, options);
    return tree;
}

}  // namespace ostrim
