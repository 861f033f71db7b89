// The fake table of the expression tests laid out as a data file lays out its records, with
// a reader that reads them as a data file's reader does, and what an evaluation gave: the
// ground on which the filter plan is held to the general evaluator, by the tests and the
// fuzz target alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine_error.h"
#include "evaluator.h"
#include "expression_test_table.h"
#include "filter_plan.h"
#include "little_endian.h"
#include "operator_eval.h"

namespace ostrim::exptest {

// The fake table's fields laid out as a data file lays out its records: a byte that is
// zero for NULL, then the value. The memo field has no place in the record.
class FlatLayout {
  public:
    FlatLayout() {
        uint32_t at = 0;
        for (size_t i = 0; i < kFakeFieldCount; ++i) {
            if (kFakeFields[i].Type == ftBlob) continue;
            offsets_[i] = at;
            at += 1 + uint32_t(kFakeFields[i].Size);
        }
        size_ = at;
    }
    bool Placed(size_t field) const noexcept { return kFakeFields[field].Type != ftBlob; }
    uint32_t Offset(size_t field) const noexcept { return offsets_[field]; }
    uint32_t Size(size_t field) const noexcept { return uint32_t(kFakeFields[field].Size); }
    uint32_t RecordSize() const noexcept { return size_; }

  private:
    uint32_t offsets_[kFakeFieldCount] = {};
    uint32_t size_ = 0;
};

// Reads the flat records three ways, as a data file's reader does: by copy, in place, and
// by the place a compiled filter reads for itself.
class FlatReader : public ColumnValueReader {
  public:
    explicit FlatReader(const FlatLayout& layout) : layout_(layout) {}
    void ReadColumn(const TExpToken& column, const uint8_t* record, TExpToken& result) override {
        const size_t f = column.FieldNumber - 1u;
        if (!layout_.Placed(f)) {
            result.IsNull = 1;
            return;
        }
        const uint8_t* at = record + layout_.Offset(f);
        result.IsNull = at[0] == 0;
        if (result.IsNull)
            std::memset(result.Value(), 0, layout_.Size(f));
        else
            std::memcpy(result.Value(), at + 1, layout_.Size(f));
    }
    bool ReadColumnInPlace(const TExpToken& column, const uint8_t* record,
                           TOperandValue& value) override {
        const size_t f = column.FieldNumber - 1u;
        if (!layout_.Placed(f)) return false;
        const uint8_t* at = record + layout_.Offset(f);
        value.IsNull = at[0] == 0;
        value.Bytes = {at + 1, layout_.Size(f)};
        return true;
    }
    bool ColumnPlace(const TExpToken& column, TColumnPlace& place) override {
        const size_t f = column.FieldNumber - 1u;
        if (!layout_.Placed(f)) return false;
        place = {layout_.Offset(f), layout_.Offset(f) + 1, layout_.Size(f)};
        return true;
    }

  private:
    const FlatLayout& layout_;
};

// What one evaluation gave: the error code it raised, or the value with its shape, NULL
// flag and what Holds makes of it.
struct EvaluationOutcome {
    uint16_t Error = 0;
    bool IsNull = false;
    uint8_t Type = 0, SubType = 0, Scale = 0;
    int32_t Size = 0;
    std::vector<uint8_t> Bytes;  // the value's, when it is not NULL
    bool Holds = false;

    friend bool operator==(const EvaluationOutcome&, const EvaluationOutcome&) = default;

    static EvaluationOutcome Of(bool isNull, uint8_t type, uint8_t subType, uint8_t scale,
                                int32_t size, const uint8_t* bytes) {
        EvaluationOutcome o;
        o.IsNull = isNull;
        o.Type = type;
        o.SubType = subType;
        o.Scale = scale;
        o.Size = size;
        if (!isNull) o.Bytes.assign(bytes, bytes + std::max(size, 0));
        o.Holds = LoadLE<int16_t>(bytes) != 0;
        return o;
    }
    static EvaluationOutcome OfGeneral(const TExpToken& tree, const uint8_t* record,
                                       ColumnValueReader& reader, EngineLocale locale) {
        try {
            ExpressionTree v = EvaluateExpression(tree, record, &reader, locale);
            return Of(v->IsNull, v->DataType, v->SubType, v->Scale, v->DataSize, v->Value());
        } catch (const EOSTRIMEngineError& e) {
            EvaluationOutcome o;
            o.Error = e.ErrorCode();
            return o;
        }
    }
    static EvaluationOutcome OfPlan(FilterPlan& plan, const uint8_t* record) {
        try {
            const TOperandValue& v = plan.Run(record);
            return Of(v.IsNull, v.Type, v.SubType, v.Scale, v.Size, v.Bytes.data());
        } catch (const EOSTRIMEngineError& e) {
            EvaluationOutcome o;
            o.Error = e.ErrorCode();
            return o;
        }
    }
};

}  // namespace ostrim::exptest
