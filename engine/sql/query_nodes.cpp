/*
 * Turns the expression nodes hung on a clause into the plain fields that later steps read. A
 * column definition copies name, type and size from its token. An index definition chains its
 * column tokens through their Left links and reads the names back from that chain, so AppendColumn
 * has to build it before BuildColumnNames runs.
 */
#include "query_nodes.h"

#include <algorithm>

#include "field_types.h"

namespace ostrim {

void TResultField::SetColumnName(std::string_view name) {
    if (name == ColumnName) return;
    ColumnName.assign(name);
    if (Alias.empty() && name != "*") Alias.assign(name);
}

void TCreateField::LoadDefinition(int16_t fieldNumber) {
    const TExpToken* node = Definition.Get();
    if (!node) return;
    Name = node->ColumnName;
    FieldNumber = fieldNumber;
    DataType = node->DataType;
    SubType = node->SubType;
    // The node counts a string's terminating zero; the definition counts characters.
    const int32_t size = std::clamp<int32_t>(node->DataSize, 0, 255);
    if (DataType == ftString) {
        // A DataSize of 21 gives a Size of 20, while 0 stays 0 instead of wrapping round to 255.
        Size = static_cast<uint8_t>(size > 0 ? size - 1 : 0);
    } else if (DataType == ftBytes || DataType == ftVarBytes) {
        Size = static_cast<uint8_t>(size);
    } else if (DataType == ftBCD) {
        Scale = node->Scale;
    }
    if (IsRedefine && node->Left) {
        // The root node carries the new name and its Left node the old one, so NewName must be
        // saved before Name is overwritten.
        NewName = Name;
        Name = node->Left->ColumnName;
    }
}

void TCreateIndex::BuildColumnNames() {
    ColumnNames.clear();
    for (const TExpToken* node = Columns.Get(); node; node = node->Left) {
        if (node->Kind == enkConstant && !node->IsParameter)
            ColumnNames.emplace_back(node->ValueString());
        else
            ColumnNames.push_back(node->ColumnName);
    }
}

void TCreateIndex::AppendColumn(ExpressionTree column) noexcept {
    if (!Columns) lastColumn_ = nullptr;
    TExpToken* node = column.Release();
    if (lastColumn_)
        lastColumn_->Left = node;
    else
        Columns.Reset(node);
    // The column must hold a node, and it may bring a chain of its own, whose last node becomes
    // the tail.
    lastColumn_ = node;
    while (lastColumn_->Left) lastColumn_ = lastColumn_->Left;
}

uint8_t AggregateKindOf(ExpOperatorCode code) noexcept {
    switch (code) {
        case eocSum:
            return akSum;
        case eocRunSum:
            return akRunSum;
        case eocCount:
            return akCount;
        case eocMin:
            return akMin;
        case eocMax:
            return akMax;
        case eocAvg:
            return akAvg;
        default:
            return akNone;
    }
}

}  // namespace ostrim
