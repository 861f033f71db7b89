// Helpers of the expression tests and the fuzz target: a canonical dump of trees and a fake
// SQL statement that parses sub-selects from the shared lexer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "expression_parser.h"
#include "field_types.h"

namespace ostrim::exptest {

// {kind,code,"text",type,size ...} without its closing brace: names for columns, flags and
// the value for constants.
inline std::string DumpNode(const TExpToken* node) {
    std::string s = "{" + std::to_string(node->Kind) + "," + std::to_string(node->Code) + ",\"" +
                    node->Text + "\"," + std::to_string(node->DataType) + "," +
                    std::to_string(node->DataSize);
    if (node->SubType) s += " st=" + std::to_string(node->SubType);
    if (node->Scale) s += " sc=" + std::to_string(node->Scale);
    if (node->Kind == enkColumn) {
        s += " c=" + node->ColumnName;
        if (!node->TableName.empty()) s += " t=" + node->TableName;
    }
    if (node->Kind == enkConstant) {
        if (node->IsNull) s += " null";
        if (node->IsParameter) s += " param";
        if (node->QuoteChar) s += std::string(" q") + node->QuoteChar;
        if (!node->IsNull && !node->IsParameter) {
            switch (node->DataType) {
                case ftString:
                    s += " v=" + std::string(node->ValueString());
                    break;
                case ftBoolean:
                case ftSmallInt:
                    s += " v=" + std::to_string(node->ValueInt16());
                    break;
                case ftInteger:
                case ftDate:
                case ftTime:
                    s += " v=" + std::to_string(node->ValueInt32());
                    break;
                case ftLargeInt:
                    s += " v=" + std::to_string(node->ValueInt64());
                    break;
                case ftFloat:
                case ftTimeStamp: {
                    char buf[40];
                    snprintf(buf, sizeof buf, "%.17g", node->ValueFloat());
                    s += std::string(" v=") + buf;
                    break;
                }
                default:
                    break;
            }
        }
    }
    if (node->Kind == enkSubSelect && node->SubQuery) s += " query";
    return s;
}

// Every node as DumpNode has it, then its children: Left, Right and every argument ({} for
// a null one), then "}". Down Left in a loop, so that a long chain dumps too.
inline std::string DumpTree(const TExpToken* node) {
    if (!node) return "{}";
    std::string s;
    std::vector<const TExpToken*> spine;
    for (const TExpToken* n = node; n; n = n->Left) {
        if (!spine.empty()) s += " ";
        s += DumpNode(n);
        spine.push_back(n);
    }
    for (auto at = spine.rbegin(); at != spine.rend(); ++at) {
        if ((*at)->Right) s += " " + DumpTree((*at)->Right);
        for (const TExpToken* a : (*at)->Arguments) s += " " + DumpTree(a);
        s += "}";
    }
    return s;
}

class FakeSubSelect : public SubSelectQuery {
  public:
    void SetRequestLive(bool live) override { RequestLive = live; }
    void ParseSubSelect(TExpressionParser& parser) override {
        parser.NextToken();  // SELECT
        Column = parser.ParseExpression(epfStarColumn);
        if (parser.IsKeyword("FROM")) {
            parser.NextToken();
            if (parser.IsNameToken()) parser.NextToken();
        }
        if (parser.IsKeyword("WHERE")) {
            parser.NextToken();
            Where = parser.ParseExpression(epfExtendedPredicates | epfSubSelects | epfParameters);
        }
    }

    bool RequestLive = false;
    ExpressionTree Column;
    ExpressionTree Where;
};

class FakeStatement : public ExpressionStatement {
  public:
    SubSelectQuery& CreateSubSelect() override {
        Queries.push_back(std::make_unique<FakeSubSelect>());
        return *Queries.back();
    }
    void AddParameter(TExpToken& node) override { Parameters.push_back(&node); }

    std::vector<std::unique_ptr<FakeSubSelect>> Queries;
    std::vector<TExpToken*> Parameters;
};

}  // namespace ostrim::exptest
