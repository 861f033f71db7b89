// Locate and Lookup of the cursor dataset. A search by fields that lead the current index
// (under its case rule) is a key search on the dataset's own cursor; a table may offer a
// lookup cursor on a fitting index; otherwise an expression tree of comparisons is built
// directly (no text is parsed), put on the cursor as a temporary filter beside the
// dataset's own active ones, so that only visible records are found, and dropped again.
#include <cstring>

#include "db_messages.h"
#include "expression_tree.h"
#include "field_type_map.h"
#include "field_types.h"
#include "ostrim_dataset.h"

namespace ostrim {

namespace {

std::string VariantText(const TVariant& v) {
    switch (v.GetKind()) {
        case TVariant::Kind::String:
            return v.AsString();
        case TVariant::Kind::Integer:
            return std::to_string(v.AsInteger());
        case TVariant::Kind::Boolean:
            return v.AsBoolean() ? "True" : "False";
        case TVariant::Kind::Bytes:
            return std::string(v.AsBytes().begin(), v.AsBytes().end());
        default:
            return std::to_string(v.AsDouble());
    }
}

bool IsTextType(uint8_t engineType) {
    return engineType == ftString || engineType == ftBlob || engineType == ftBytes ||
           engineType == ftVarBytes;
}

// A node from the pool, freed with the tree it joins.
TExpToken* Node(ExpNodeKind kind, ExpOperatorCode code, std::string_view text) {
    TExpToken* n = AllocExpToken();
    n->Kind = kind;
    n->Code = code;
    n->Text = text;
    return n;
}
}  // namespace

std::vector<TField*> TOSTRIMDataSet::KeyFieldList(std::string_view keyFields) const {
    std::vector<TField*> fields;
    for (const std::string& name : SplitFieldNames(keyFields)) fields.push_back(&FieldByName(name));
    return fields;
}

void TOSTRIMDataSet::SetLocateValue(TExpToken& comparison, TExpToken& constant, TField& field,
                                    bool partial, const TVariant& value) {
    const uint8_t type = constant.DataType;
    if (value.GetKind() == TVariant::Kind::Array)
        DatabaseError(msg::FieldNotForLocate, field.FieldName());
    if (value.IsNull()) {
        constant.Text = "NULL";
        constant.IsNull = 1;
        return;
    }
    if (IsTextType(type)) {
        std::string text = VariantText(value);
        if (text.empty()) {
            constant.IsNull = 1;
            return;
        }
        if (partial) {
            if (text.size() >= 2 && text.back() == '*') text.pop_back();
            comparison.PrefixLength = int32_t(text.size());
        }
        constant.Text = text;
        constant.SetValueString(text);
        if (type == ftBlob) constant.DataSize = int32_t(text.size());
        return;
    }
    // Every other type takes the field's own conversion into the work record, and the
    // constant the stored bytes: the form the column is compared in.
    uint8_t* work = TempBuffer();
    field.SetValue(value);
    constant.Text = VariantText(value);
    constant.SetDataSize(field.DataSize());
    if (cursor_->GetFieldValue(field.Position(), RecordSpan(work),
                               std::span<uint8_t>(constant.Value(), size_t(field.DataSize()))))
        constant.IsNull = 1;
    constant.DataSize = field.DataSize();
}

TExpToken* TOSTRIMDataSet::BuildLocateFilter(const std::vector<TField*>& fields,
                                             const std::vector<TVariant>& values, uint8_t options) {
    ExpressionTree tree;
    for (size_t i = 0; i < fields.size(); ++i) {
        TField& f = *fields[i];
        FieldDescriptor d;
        if (f.IsCalculated() || !cursor_->FindFieldDef(f.FieldName(), d))
            DatabaseError(msg::FieldNotFound, f.FieldName());
        const TEngineTypePair engine = EngineTypeOf(f.DataType());
        // The evaluator has no comparison for var-bytes: refused rather than never matched.
        if (engine.Type == ftNone || engine.Type == ftVarBytes)
            DatabaseError(msg::FieldNotForLocate, f.FieldName());
        ExpressionTree comparison(Node(enkPrefixCompare, eocEqual, "="));
        comparison->DataType = ftBoolean;
        comparison->DataSize = 2;
        comparison->CaseInsensitive = (options & loCaseInsensitive) ? 1 : 0;
        TExpToken* column = Node(enkColumn, eocNone, f.FieldName().substr(0, 255));
        comparison->Left = column;
        column->Parent = comparison.Get();
        column->ColumnName = column->Text;
        column->FieldNumber = d.FieldNumber();
        column->DataType = engine.Type;
        column->SubType = engine.SubType;
        column->DataSize = f.DataSize();
        if (f.DataType() == TFieldType::ftBCD) column->Scale = uint8_t(f.Size());
        TExpToken* constant = Node(enkConstant, eocNone, "");
        comparison->Right = constant;
        constant->Parent = comparison.Get();
        constant->DataType = engine.Type;
        constant->SubType = engine.SubType;
        constant->Scale = column->Scale;
        SetLocateValue(*comparison, *constant, f, (options & loPartialKey) != 0,
                       i < values.size() ? values[i] : TVariant());
        if (!tree.Get()) {
            tree = std::move(comparison);
            continue;
        }
        // The tree grows to the left: (a AND b) AND c.
        ExpressionTree both(Node(enkBinary, eocAnd, "AND"));
        both->DataType = ftBoolean;
        both->DataSize = 2;
        both->Left = tree.Release();
        both->Left->Parent = both.Get();
        both->Right = comparison.Release();
        both->Right->Parent = both.Get();
        tree = std::move(both);
    }
    return tree.Release();
}

bool TOSTRIMDataSet::LocateRecord(std::string_view keyFields, const std::vector<TVariant>& values,
                                  uint8_t options, bool syncCursor) {
    CheckBrowseMode();
    CursorPosChanged();
    uint8_t* work = TempBuffer();
    const std::vector<TField*> fields = KeyFieldList(keyFields);
    const bool caseInsensitive = (options & loCaseInsensitive) != 0;
    TDataCursor* lookup = MapsToIndex(fields, caseInsensitive)
                              ? cursor_.get()
                              : FindLookupCursor(keyFields, caseInsensitive);
    const TDataSetState saved = State();
    const uint8_t* savedRecord = filterRecord_;
    // The key values go into the work record through the fields, in dsFilter.
    const auto restore = [&] {
        RestoreState(saved);
        filterRecord_ = savedRecord;
    };
    filterRecord_ = work;
    SetTempState(dsFilter);
    bool found = false;
    try {
        cursor_->ClearRecordBuffer(RecordSpan(work));
        if (lookup) {
            for (size_t i = 0; i < fields.size(); ++i)
                fields[i]->SetValue(i < values.size() ? values[i] : TVariant());
            int count = int(fields.size());
            uint8_t partial = 0;
            TField* last = fields.empty() ? nullptr : fields.back();
            if ((options & loPartialKey) && last && last->DataType() == TFieldType::ftString) {
                --count;
                partial = uint8_t(std::min<size_t>(last->AsString().size(), 255));
            }
            found = lookup->FindKey(false, work, count, false, partial, RecordSpan(work));
            if (found && syncCursor && lookup != cursor_.get()) {
                const uint16_t code = cursor_->SetToCursor(*lookup);
                if (code != 0) cursor_->CheckError(code, {});
            }
        } else {
            TFilter* filter =
                cursor_->AddFilter(nullptr, std::nullopt,
                                   BuildLocateFilter(fields, values, options), true, nullptr, {});
            try {
                cursor_->ActivateFilter(filter);
                cursor_->First();
                found = cursor_->GetNextRecord(RecordSpan(work)) == 0;
            } catch (...) {
                cursor_->DropFilter(filter);
                throw;
            }
            cursor_->DropFilter(filter);
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return found;
}

bool TOSTRIMDataSet::Locate(std::string_view keyFields, const std::vector<TVariant>& values,
                            uint8_t options) {
    CheckActive();
    DoBeforeScroll();
    const bool found = LocateRecord(keyFields, values, options, true);
    if (found) {
        Resync(rmExact | rmCenter);
        DoAfterScroll();
    }
    return found;
}

TVariant TOSTRIMDataSet::Lookup(std::string_view keyFields, const std::vector<TVariant>& values,
                                std::string_view resultFields) {
    CheckActive();
    if (!LocateRecord(keyFields, values, 0, false)) return {};
    const std::vector<TField*> results = KeyFieldList(resultFields);
    // The found record stays in the work buffer; the dataset does not move.
    GetCalcFields(TempBuffer());
    const TDataSetState saved = State();
    SetTempState(dsCalcFields);
    TVariant out;
    try {
        if (results.size() == 1) {
            out = results[0]->Value();
        } else {
            std::vector<TVariant> values;
            for (TField* f : results) values.push_back(f->Value());
            out = TVariant::Array(std::move(values));
        }
    } catch (...) {
        RestoreState(saved);
        throw;
    }
    RestoreState(saved);
    return out;
}

}  // namespace ostrim
