// The filter optimiser: which nodes of a filter an index can answer, how well (levels,
// estimates, costs), the order of AND chains, and the building of a filter's bitmap from
// key ranges where an index gives exactly the records a record-by-record evaluation would,
// reading records only for what is left.
//
// Every index answer is and-ed into the candidates it narrows: a range scan or its
// inversion only ever removes records, so deleted records and records outside the cursor's
// range never come back through an inverted scan. Where an index cannot give the
// evaluator's answer (a descending key, a constant of another type or too long for the
// field, a text order that the keys do not share) the node is evaluated record by record.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "all_steps.h"
#include "collation.h"
#include "comparison_order.h"
#include "data_cursor.h"
#include "engine_error.h"
#include "evaluator.h"
#include "expression_folding.h"
#include "field_types.h"
#include "little_endian.h"
#include "records_bitmap.h"
#include "sortable_key.h"
#include "text_index_words.h"

namespace ostrim {

// One range of keys of the current index, both bounds whole keys.
struct TDataCursor::TKeyBounds {
    std::array<uint8_t, kMaxKeySize> Low{}, High{};
    bool LowExclusive = false;
    bool HighExclusive = false;
};

namespace {

bool IsComparisonCode(uint8_t code) noexcept {
    return code >= eocEqual && code <= eocLessOrEqual;
}

bool IsIndexableType(uint8_t type) noexcept {
    switch (type) {
        case ftString:
        case ftDate:
        case ftBoolean:
        case ftSmallInt:
        case ftInteger:
        case ftFloat:
        case ftTime:
        case ftTimeStamp:
        case ftWord:
        case ftLargeInt:
            return true;
        default:
            return false;
    }
}

// The column an index could answer for: the operand itself, or the column inside UPPER or
// LOWER when the comparison is case-insensitive.
const TExpToken* IndexedColumn(const TExpToken* operand, bool caseInsensitive) noexcept {
    if (!operand) return nullptr;
    if (operand->Kind == enkColumn && operand->FieldNumber != 0) return operand;
    if (caseInsensitive && IsCaseFoldedColumn(operand)) {
        const TExpToken* inner = operand->GetArgument(0);
        if (inner && inner->FieldNumber != 0) return inner;
    }
    return nullptr;
}

bool IsConstant(const TExpToken* node) noexcept {
    return node && node->Kind == enkConstant && !node->IsParameter;
}

// Where a NULL text counts as the empty text, as the evaluator's ordering comparisons and
// BETWEEN have it: whether the empty text satisfies the comparison.
bool EmptyTextPasses(EngineLocale locale, uint8_t code, const TExpToken& constant) {
    const int order =
        CompareLocaleStrings(locale, std::string_view(), constant.ValueString(), 0, false);
    return Decide(ExpOperatorCode(code), order);
}

int32_t RoundHalfEven(double v) noexcept {
    const double r = std::nearbyint(v);
    return static_cast<int32_t>(r);
}

}  // namespace

// ---- index choice -------------------------------------------------------------------------

bool TDataCursor::SelectIndexForField(uint16_t fieldNumber, bool caseInsensitive, bool anyCase) {
    const uint8_t remembered = GetIndexNumber();
    const uint8_t count = GetSecondaryIndexCount();
    const bool internalPrimary = GetIndexState();
    for (uint8_t n = 0; n <= count; ++n) {
        if (n == 0 && internalPrimary) continue;
        if (GetIndexFieldNumbers(n)[0] != fieldNumber) continue;
        SetIndexNumberRaw(n);
        const FieldDescriptor* first = keyState_.GetIndexFieldDef(0);
        // Range bounds are built ascending from the constants: an index whose order or
        // first field is descending is not used for them.
        if (!first || first->FieldNumber() != fieldNumber || keyState_.IsDescending() ||
            keyState_.IsFieldDescending(0))
            continue;
        if (anyCase || first->DataType() != ftString ||
            keyState_.IsCaseInsensitive() == caseInsensitive)
            return true;
    }
    SetIndexNumberRaw(remembered);
    return false;
}

bool TDataCursor::UseIndexForNode(const TFilter&, uint8_t level, int32_t cost,
                                  const TRecordsBitmap& candidates) const {
    if (level == 0) return false;
    if (cost < 0) return true;
    // Counted only for the cost's comparison.
    return int64_t(candidates.CountSet()) * GetRecordSize() >= cost;
}

// ---- key ranges ---------------------------------------------------------------------------

void TDataCursor::BuildComparisonRange(uint8_t code, uint8_t fieldType, uint8_t* high, uint8_t* low,
                                       bool descending, int32_t prefix,
                                       uint16_t fieldKeySize) const {
    const uint16_t keySize = keyState_.GetKeySize();
    if (code != eocBetween && code != eocNotBetween) {
        const uint16_t d = fieldType == ftString ? fieldKeySize : uint16_t(fieldKeySize + 1);
        if (code == eocGreater) keyState_.IncrementKey(low, d);
        if (code == eocLess) keyState_.DecrementKey(low, d);
        if (code == eocLess || code == eocLessOrEqual) {
            std::memcpy(high, low, keySize);
            keyState_.SetKeyLow(low);
        } else {
            keyState_.SetKeyHigh(high);
        }
    }
    if (code != eocIsNull) low[0] = high[0] = 1;
    int b = fieldKeySize + 1;
    if (code == eocIsNull || code == eocIsNotNull)
        b = 1;
    else if (prefix != 0)
        b = prefix + 1;
    if (code >= eocIsNull && code <= eocNotEqual) {
        std::memcpy(high, low, keySize);
    } else if (descending) {
        for (uint16_t i = 0; i < keySize; ++i) std::swap(low[i], high[i]);
    }
    if (descending) {
        keyState_.FillKeyTailHigh(low, b);
        keyState_.FillKeyTailLow(high, b);
    } else {
        keyState_.FillKeyTailLow(low, b);
        keyState_.FillKeyTailHigh(high, b);
    }
}

// The bounds of keys whose first field compares with the constant as the code says; the
// current index is the column's. False when the keys cannot give the evaluator's answer.
// Exclusive bounds replace the key stepping of the general form: a key just above a value
// is not always a value of the field (strings under a locale).
bool TDataCursor::BuildConstantBounds(uint8_t code, const FieldDescriptor& field, int32_t prefix,
                                      const TExpToken* constant, TKeyBounds& b) {
    const uint8_t type = field.DataType();
    if (!IsIndexableType(type) || field.IsAutoInc()) return false;
    const uint16_t c = GetFieldKeySize(field);
    b.Low.fill(0);
    b.High.fill(0);
    b.LowExclusive = b.HighExclusive = false;
    if (code == eocIsNull || code == eocIsNotNull) {
        b.Low[0] = b.High[0] = code == eocIsNull ? 0 : 1;
        keyState_.FillKeyTailLow(b.Low.data(), 1);
        keyState_.FillKeyTailHigh(b.High.data(), 1);
        return true;
    }
    if (!constant || constant->DataType != type || constant->Scale != field.PhysicalDecimals())
        return false;
    uint8_t value[256] = {};
    if (type == ftString) {
        const std::string_view text = constant->ValueString();
        if (text.size() > field.Size() || text.size() >= sizeof value) return false;
        if (prefix < 0 || size_t(prefix) > text.size()) return false;
        std::memcpy(value, text.data(), text.size());
    } else {
        if (constant->DataSize < field.PhysicalSize()) return false;
        std::memcpy(value, constant->Value(), field.PhysicalSize());
    }
    b.Low[0] = 1;
    EncodeKeyField(type, field.Size(), value, b.Low.data(), keyState_.IsCaseInsensitive(), false,
                   locale_);
    b.High = b.Low;
    const int whole = c + 1;
    const int kept = prefix > 0 ? prefix + 1 : whole;
    uint8_t* low = b.Low.data();
    uint8_t* high = b.High.data();
    switch (code) {
        case eocEqual:
        case eocNotEqual:
            keyState_.FillKeyTailLow(low, kept);
            keyState_.FillKeyTailHigh(high, kept);
            return true;
        case eocGreater:
        case eocGreaterOrEqual:
            if (code == eocGreater) {
                keyState_.FillKeyTailHigh(low, whole);
                b.LowExclusive = true;
            } else {
                keyState_.FillKeyTailLow(low, whole);
            }
            high[0] = 1;
            keyState_.FillKeyTailHigh(high, 1);
            return true;
        case eocLess:
        case eocLessOrEqual:
            if (code == eocLess) {
                keyState_.FillKeyTailLow(high, whole);
                b.HighExclusive = true;
            } else {
                keyState_.FillKeyTailHigh(high, whole);
            }
            low[0] = 1;
            keyState_.FillKeyTailLow(low, 1);
            return true;
        default:
            return false;
    }
}

// The plan of a node answered by an index: the ranges whose records (or'ed) are the
// answer, inverted within the candidates when Invert is set.
struct TDataCursor::TIndexPlan {
    std::vector<TKeyBounds> Ranges;
    bool Invert = false;
    const TExpToken* Column = nullptr;
};

bool TDataCursor::PlanIndexNode(const TExpToken& node, TIndexPlan& plan) {
    plan.Ranges.clear();
    plan.Invert = false;
    plan.Column = nullptr;
    const bool ci = node.CaseInsensitive != 0;
    const TExpToken* column = nullptr;
    std::vector<std::pair<uint8_t, const TExpToken*>> parts;  // code and constant per range
    int32_t prefix = 0;
    bool nullsIfEmptyPasses = false;
    uint8_t emptyTestCode = 0;
    const TExpToken* emptyTestConstant = nullptr;
    bool anyCase = false;
    if (node.Kind == enkUnary && (node.Code == eocIsNull || node.Code == eocIsNotNull)) {
        column = node.Left && node.Left->Kind == enkColumn ? node.Left : nullptr;
        anyCase = true;
        parts.push_back({node.Code, nullptr});
    } else if ((node.Kind == enkBinary && IsComparisonCode(node.Code)) ||
               (node.Kind == enkPrefixCompare &&
                (node.Code == eocEqual || node.Code == eocNotEqual))) {
        if (!IsConstant(node.Right)) return false;
        column = IndexedColumn(node.Left, ci);
        if (node.Kind == enkPrefixCompare) {
            prefix = node.PrefixLength;
            // Bytes after a prefix are filled with the lowest and highest key bytes, which
            // bound the texts that begin with it only in byte order.
            if (prefix > 0 && !locale_.IsByteOrder()) return false;
        }
        uint8_t code = node.Code;
        const TExpToken* constant = node.Right;
        if (constant->IsNull) {
            if (code == eocEqual)
                code = eocIsNull;
            else if (code == eocNotEqual)
                code = eocIsNotNull;
            else
                return false;
            constant = nullptr;
        }
        if (code == eocNotEqual) {
            plan.Invert = true;
            code = eocEqual;
        }
        if (code >= eocGreater && code <= eocLessOrEqual && column &&
            column->DataType == ftString) {
            nullsIfEmptyPasses = true;
            emptyTestCode = code;
            emptyTestConstant = constant;
        }
        parts.push_back({code, constant});
    } else if (node.Kind == enkPredicate && (node.Code == eocInList || node.Code == eocNotInList)) {
        if (node.ArgumentCount() < 2) return false;
        column = IndexedColumn(node.GetArgument(0), ci);
        for (size_t i = 1; i < node.ArgumentCount(); ++i) {
            const TExpToken* item = node.GetArgument(i);
            if (!IsConstant(item)) return false;
            parts.push_back({item->IsNull ? uint8_t(eocIsNull) : uint8_t(eocEqual),
                             item->IsNull ? nullptr : item});
        }
        plan.Invert = node.Code == eocNotInList;
    } else if (node.Kind == enkPredicate &&
               (node.Code == eocBetween || node.Code == eocNotBetween)) {
        if (node.ArgumentCount() != 3) return false;
        column = IndexedColumn(node.GetArgument(0), ci);
        const TExpToken* low = node.GetArgument(1);
        const TExpToken* high = node.GetArgument(2);
        if (!IsConstant(low) || !IsConstant(high) || low->IsNull || high->IsNull) return false;
        parts.push_back({eocBetween, low});
        parts.push_back({eocBetween, high});
        plan.Invert = node.Code == eocNotBetween;
    } else {
        return false;
    }
    if (!column) return false;
    FieldDescriptor field;
    if (!TableDataFile().FindFieldDescriptor(column->FieldNumber, field)) return false;
    if (column->DataType != field.DataType()) return false;
    const bool isString = field.DataType() == ftString;
    // A comparison marked case-insensitive over something that is no text has no index.
    if (!SelectIndexForField(column->FieldNumber, isString && ci, anyCase)) return false;
    plan.Column = column;
    if (node.Kind == enkPredicate && (node.Code == eocBetween || node.Code == eocNotBetween)) {
        TKeyBounds from, to;
        if (!BuildConstantBounds(eocGreaterOrEqual, field, 0, parts[0].second, from) ||
            !BuildConstantBounds(eocLessOrEqual, field, 0, parts[1].second, to))
            return false;
        TKeyBounds range;
        range.Low = from.Low;
        range.High = to.High;
        plan.Ranges.push_back(range);
        if (isString && EmptyTextPasses(locale_, eocGreaterOrEqual, *parts[0].second) &&
            EmptyTextPasses(locale_, eocLessOrEqual, *parts[1].second)) {
            TKeyBounds nulls;
            BuildConstantBounds(eocIsNull, field, 0, nullptr, nulls);
            plan.Ranges.push_back(nulls);
        }
        return true;
    }
    for (const auto& [code, constant] : parts) {
        TKeyBounds range;
        if (!BuildConstantBounds(code, field, prefix, constant, range)) return false;
        plan.Ranges.push_back(range);
    }
    if (nullsIfEmptyPasses && EmptyTextPasses(locale_, emptyTestCode, *emptyTestConstant)) {
        TKeyBounds nulls;
        BuildConstantBounds(eocIsNull, field, 0, nullptr, nulls);
        plan.Ranges.push_back(nulls);
    }
    return true;
}

// ---- full-text search ----------------------------------------------------------------------

// TEXTSEARCH(text IN column) = TRUE as "Sys Text" key ranges, one per search word that must
// be present; the records of every range, and-ed, are the answer. False where the keys
// cannot give what TextContainsAll gives record by record:
// - a table that is not in byte order: its word keys are ordered by the collator, whose
//   idea of equal words (ignoring accents, with expansions such as a sharp s) the
//   upper-cased keys do not share;
// - a search text of stop words only, or of no words: every record passes, and no key
//   says so;
// - a prefix word that would take a stop word: stop words have no keys, so a record
//   holding only that word would be missed.
bool TDataCursor::PlanTextSearch(const TExpToken& node, std::vector<TKeyBounds>& ranges) {
    ranges.clear();
    if (node.Kind != enkBinary || node.Code != eocEqual || !IsTextSearchCall(node.Left))
        return false;
    const TExpToken* truth = node.Right;
    if (!IsConstant(truth) || truth->IsNull || truth->DataType != ftBoolean ||
        truth->ValueInt16() == 0)
        return false;
    const TExpToken* search = node.Left->GetArgument(0);
    const TExpToken* column = node.Left->GetArgument(1);
    if (!IsConstant(search) || search->IsNull || !column || column->Kind != enkColumn ||
        column->Cursor != static_cast<const ExpressionCursor*>(this))
        return false;
    if (!locale_.IsByteOrder() || !IsTextIndexedField(column->FieldNumber)) return false;
    FieldDescriptor field;
    if (!TableDataFile().FindFieldDescriptor(column->FieldNumber, field)) return false;
    const bool memo = field.DataType() == ftBlob && field.SubType() == fstMemo;
    if (field.DataType() != ftString && !memo) return false;
    // The words are copied: the list is the evaluator's cache, which any search replaces.
    std::vector<std::string> words;
    for (const TLanguageStringList::Item& item : SearchWordsOf(search->ValueString()).Items())
        words.push_back(item.Text);
    const TLanguageStringList& stopWords = textParams_.StopWords;
    for (const std::string& word : words) {
        TKeyBounds& b = ranges.emplace_back();
        if (!word.empty() && word.back() == '*') {
            const std::string_view prefix(word.data(), word.size() - 1);
            for (const TLanguageStringList::Item& stop : stopWords.Items()) {
                if (prefix.empty() || CompareLocaleStrings(locale_, stop.Text, prefix,
                                                           uint16_t(prefix.size()), true) == 0)
                    return false;
            }
            TIndexKeyState::BuildTextKey(locale_, column->FieldNumber, prefix, 0, b.Low.data());
            b.High = b.Low;
            const size_t kept = kTextKeyWord + std::min(prefix.size(), kTextKeyWordSize);
            std::memset(b.High.data() + kept, 0xFF, kTextKeySize - kept);
        } else {
            int at = 0;
            if (stopWords.Find(word, at)) {
                ranges.pop_back();
                continue;
            }
            TIndexKeyState::BuildTextKey(locale_, column->FieldNumber, word, 0, b.Low.data());
            b.High = b.Low;
            std::memset(b.High.data() + kTextKeyUniqueId, 0xFF, kTextKeySize - kTextKeyUniqueId);
        }
        std::memset(b.Low.data() + kTextKeyUniqueId, 0, kTextKeySize - kTextKeyUniqueId);
    }
    return !ranges.empty();
}

namespace {

// Text keys in a byte-order table compare as their bytes: the upper-cased word is
// zero-padded, so a byte comparison orders it as the text comparison does.
int CompareTextKeyBytes(const uint8_t* a, const uint8_t* b) noexcept {
    return std::memcmp(a, b, kTextKeySize);
}

// The record numbers of leaf entries first..last into the bitmap, read in place.
void IncludeLeafEntries(const TPage& page, int first, int last, TRecordsBitmap& into) noexcept {
    if (first > last) return;
    const size_t stride = page.Stride();
    const uint8_t* pointer = page.GetEntry(first) + page.KeySize();
    for (int n = first; n <= last; ++n, pointer += stride) into.Include(LoadLE<int32_t>(pointer));
}

}  // namespace

// The records of the "Sys Text" entries from low to high (both whole keys, both included)
// into the bitmap, leaf by leaf: each leaf's entries up to the bound are taken in place, the
// bound found by one search on the last leaf, never a comparison per entry.
void TDataCursor::IncludeTextRange(const TKeyBounds& range, TRecordsBitmap& into) {
    const uint8_t* low = range.Low.data();
    const uint8_t* high = range.High.data();
    TWalk walk;
    bool equal = false;
    if (!DescendToKey(low, true, walk, equal)) return;
    TPageHold page = std::move(walk.Page);
    // The leaf's last entry when every entry on it lies below the range: it starts on the
    // next leaf.
    int first = CompareTextKeyBytes(page->GetEntry(walk.Entry), low) < 0 ? page->KeyCount() + 1
                                                                         : walk.Entry;
    int32_t hops = 0;
    for (;;) {
        const TPage& leaf = *page;
        int last = leaf.KeyCount();
        const bool onwards = CompareTextKeyBytes(leaf.GetEntry(last), high) <= 0;
        if (!onwards) leaf.FindInsertPosition(*this, high, last);
        IncludeLeafEntries(leaf, first, last, into);
        if (!onwards || leaf.NextPage() == 0) return;
        CountHop(hops);
        TPageHold next = FetchIndexPage(leaf.NextPage(), kTextKeySize, 1);
        if (!next->IsLeaf()) RaiseIndexCorrupt(TableIndexFile());
        page = std::move(next);
        first = 1;
    }
}

// The records holding every searched word, and-ed into the bitmap; "Sys Text" is current.
void TDataCursor::TextSearchViaIndex(const std::vector<TKeyBounds>& ranges,
                                     TRecordsBitmap& bitmap) {
    // The set comes empty from the pool; each later word starts it again.
    TRecordsBitmapRef found = AllocRecordsBitmap();
    found->SetSize(bitmap.Size());
    for (const TKeyBounds& r : ranges) {
        if (&r != &ranges.front()) found->ClearAll();
        IncludeTextRange(r, *found);
        if (resyncPending_) return;
        bitmap.AndWith(*found);
        // Whether any record is left, not how many: the scan stops at the first.
        int32_t at = 0, seen = 0;
        if (!bitmap.SkipForward(at, 1, seen)) return;
    }
}

int32_t TDataCursor::CountKeysInRange(const uint8_t* low, const uint8_t* high) {
    return CountKeysBetween(low, false, high, false);
}

int32_t TDataCursor::CountKeysBetween(const uint8_t* low, bool lowExclusive, const uint8_t* high,
                                      bool highExclusive) {
    const uint16_t keySize = keyState_.GetKeySize();
    if (CompareKeys(low, high, keySize) > 0) return 0;
    int32_t first = 0, last = 0;
    TWalk walk;
    bool equal = false;
    int32_t hops = 0;
    if (!DescendToKey(low, true, walk, equal)) return 0;
    for (;;) {
        const int cmp = CompareKeys(WalkKey(walk), low, keySize);
        if (cmp > 0 || (cmp == 0 && !lowExclusive)) break;
        if (!StepRaw(walk, 1, hops)) return 0;
    }
    first = walk.Position;
    hops = 0;
    if (!DescendToKey(high, false, walk, equal)) return 0;
    for (;;) {
        const int cmp = CompareKeys(WalkKey(walk), high, keySize);
        if (cmp < 0 || (cmp == 0 && !highExclusive)) break;
        if (!StepRaw(walk, -1, hops)) return 0;
    }
    last = walk.Position;
    return last >= first ? last - first + 1 : 0;
}

int32_t TDataCursor::EstimateCount(uint8_t code, const TExpToken& column, int32_t prefix,
                                   const TExpToken* constant) {
    FieldDescriptor field;
    if (!TableDataFile().FindFieldDescriptor(column.FieldNumber, field)) return -1;
    if (constant && constant->IsNull) {
        if (code == eocEqual || code == eocLike) code = eocIsNull;
        if (code == eocNotEqual || code == eocNotLike) code = eocIsNotNull;
        constant = nullptr;
    }
    if (code == eocNotEqual) code = eocEqual;
    TKeyBounds b;
    if (!BuildConstantBounds(code, field, prefix, constant, b)) return -1;
    int32_t count = 0;
    NavigateStep([&] {
        count = CountKeysBetween(b.Low.data(), b.LowExclusive, b.High.data(), b.HighExclusive);
    });
    return count;
}

// The plan's records into the bitmap, sized here; it comes clear from the pool, and a size
// it grows to adds no records, so it is not cleared a second time.
void TDataCursor::ScanPlan(const TFilter& filter, const TIndexPlan& plan, TRecordsBitmap& into,
                           int32_t size) {
    into.SetSize(size);
    const uint16_t keySize = keyState_.GetKeySize();
    bool inverted = plan.Invert;
    // One range that holds most of the table: the keys outside it are fewer to read.
    if (filter.IsCostBased() && locale_.IsByteOrder() && !keyState_.HasNoKeyCounts() &&
        plan.Ranges.size() == 1) {
        const TKeyBounds& r = plan.Ranges[0];
        const int32_t inside =
            CountKeysBetween(r.Low.data(), r.LowExclusive, r.High.data(), r.HighExclusive);
        if (resyncPending_) return;
        if (GetLiveRecordCount() - inside < inside) {
            ScanKeys(nullptr, false, r.Low.data(), !r.LowExclusive, into);
            ScanKeys(r.High.data(), !r.HighExclusive, nullptr, false, into);
            into.InvertAll();
            if (inverted) into.InvertAll();
            return;
        }
    }
    for (const TKeyBounds& r : plan.Ranges) {
        if (CompareKeys(r.Low.data(), r.High.data(), keySize) > 0) continue;
        ScanKeys(r.Low.data(), r.LowExclusive, r.High.data(), r.HighExclusive, into);
        if (resyncPending_) return;
    }
    if (inverted) into.InvertAll();
}

bool TDataCursor::IndexAnswer(TFilter& filter, TRecordsBitmap& bitmap, TExpToken& node) {
    const uint8_t remembered = GetIndexNumber();
    bool answered = false;
    TAllSteps steps;
    steps.Run([&] {
        std::vector<TKeyBounds> words;
        if (PlanTextSearch(node, words)) {
            SetIndexNumberRaw(kTextIndexSlot);
            TextSearchViaIndex(words, bitmap);
            answered = true;
            return;
        }
        TIndexPlan plan;
        if (!PlanIndexNode(node, plan)) return;
        TRecordsBitmapRef found = AllocRecordsBitmap();
        ScanPlan(filter, plan, *found, bitmap.Size());
        if (resyncPending_) return;
        bitmap.AndWith(*found);
        answered = true;
    });
    steps.Run([&] {
        if (GetIndexNumber() != remembered) SetIndexNumberRaw(remembered);
    });
    steps.Finish();
    return answered || resyncPending_;
}

// ---- levels and estimates -----------------------------------------------------------------

void TDataCursor::AnnotateUsable(TExpToken& node, bool estimate, bool costCheck) {
    const uint8_t remembered = GetIndexNumber();
    TAllSteps steps;
    steps.Run([&] {
        // Word look-ups have no estimate: the keys of a word are not counted apart.
        std::vector<TKeyBounds> words;
        if (PlanTextSearch(node, words)) {
            node.OptimizeLevel = 2;
            return;
        }
        TIndexPlan plan;
        if (!PlanIndexNode(node, plan)) return;
        node.OptimizeLevel = 2;
        if (!estimate) return;
        int64_t count = 0;
        NavigateStep([&] {
            count = 0;
            for (const TKeyBounds& r : plan.Ranges)
                count +=
                    CountKeysBetween(r.Low.data(), r.LowExclusive, r.High.data(), r.HighExclusive);
        });
        node.EstimatedCount = int32_t(std::min<int64_t>(count, INT32_MAX));
        node.EstimatedCost = int32_t(std::min<int64_t>(count * keyState_.GetKeySize(), INT32_MAX));
        if (costCheck && node.EstimatedCount > RoundHalfEven(GetLiveRecordCount() * 0.9)) {
            node.OptimizeLevel = 0;
            node.IndexDeclined = 1;
        }
    });
    steps.Run([&] {
        if (GetIndexNumber() != remembered) SetIndexNumberRaw(remembered);
    });
    steps.Finish();
}

uint8_t TDataCursor::OptimizeExpression(TExpToken& node, bool estimateCounts, bool costCheck) {
    node.OptimizeLevel = 0;
    node.IndexDeclined = 0;
    node.EstimatedCount = -1;
    node.EstimatedCost = -1;
    if (IsRemote() || !table_) return 0;
    if (node.Kind == enkUnary &&
        (node.Code == eocNot || node.Code == eocNegate || node.Code == eocUnaryPlus)) {
        if (node.Left) {
            OptimizeExpression(*node.Left, estimateCounts, costCheck);
            node.OptimizeLevel = node.Left->OptimizeLevel;
            node.EstimatedCount = node.Left->EstimatedCount;
            node.EstimatedCost = node.Left->EstimatedCost;
        }
        return node.OptimizeLevel;
    }
    if (node.Kind == enkBinary && (node.Code == eocAnd || node.Code == eocOr)) {
        if (!node.Left || !node.Right) return 0;
        TExpToken& l = *node.Left;
        TExpToken& r = *node.Right;
        OptimizeExpression(l, estimateCounts, costCheck);
        OptimizeExpression(r, estimateCounts, costCheck);
        const bool isAnd = node.Code == eocAnd;
        if (l.EstimatedCount >= 0 && r.EstimatedCount >= 0)
            node.EstimatedCount = isAnd ? std::min(l.EstimatedCount, r.EstimatedCount)
                                        : std::max(l.EstimatedCount, r.EstimatedCount);
        if (l.EstimatedCost >= 0 && r.EstimatedCost >= 0)
            node.EstimatedCost =
                int32_t(std::min<int64_t>(int64_t(l.EstimatedCost) + r.EstimatedCost, INT32_MAX));
        if (costCheck) {
            for (auto [a, b] : {std::pair{&l, &r}, std::pair{&r, &l}}) {
                if (a->OptimizeLevel == 2 && b->OptimizeLevel == 0 && b->IndexDeclined) {
                    b->OptimizeLevel = 2;
                    b->IndexDeclined = 0;
                }
            }
        }
        const uint8_t ll = l.OptimizeLevel, rl = r.OptimizeLevel;
        if (!isAnd) {
            node.OptimizeLevel = ll == 2 && rl == 2 ? 2 : 0;
        } else if (ll == 2 && rl == 2) {
            node.OptimizeLevel = 2;
        } else if (ll >= 1 && rl <= 1) {
            node.OptimizeLevel = 1;
        } else if (rl >= 1 && ll <= 1) {
            node.OptimizeLevel = 1;
            SwapOperands(node);
        }
        return node.OptimizeLevel;
    }
    AnnotateUsable(node, estimateCounts, costCheck);
    return node.OptimizeLevel;
}

// ---- AND chains ---------------------------------------------------------------------------

namespace {

bool IsAndOf(const TExpToken* node) noexcept {
    return node && node->Kind == enkBinary && node->Code == eocAnd && node->Left && node->Right;
}

const TExpToken* Better(const TExpToken* a, const TExpToken* b) noexcept {
    if (a->EstimatedCost >= 0 && b->EstimatedCost >= 0)
        return b->EstimatedCost < a->EstimatedCost ? b : a;
    if (a->OptimizeLevel == 0 && b->OptimizeLevel >= 1) return b;
    if (a->OptimizeLevel == 1 && b->OptimizeLevel == 2) return b;
    return a;
}

TExpToken* BestConjunct(TExpToken& operand, TExpToken& parent) {
    operand.Parent = &parent;
    if (!IsAndOf(&operand)) return &operand;
    operand.Left->AndDepth = operand.Right->AndDepth = operand.AndDepth + 1;
    TExpToken* l = BestConjunct(*operand.Left, operand);
    TExpToken* r = BestConjunct(*operand.Right, operand);
    return const_cast<TExpToken*>(Better(l, r));
}

void Exchange(TExpToken& a, TExpToken& b) noexcept {
    ExchangeNodes(a, b);
    std::swap(a.Parent, b.Parent);
    std::swap(a.AndDepth, b.AndDepth);
}

}  // namespace

void TDataCursor::ReorderAndChain(TExpToken& node) {
    node.AndDepth = 1;
    if (!IsAndOf(&node)) return;
    node.Left->AndDepth = node.Right->AndDepth = node.AndDepth + 1;
    TExpToken* l = BestConjunct(*node.Left, node);
    TExpToken* r = BestConjunct(*node.Right, node);
    if (Better(l, r) == l) {
        if (r->AndDepth < l->AndDepth) {
            Exchange(*l, *r);
            SwapOperands(node);
        }
    } else if (l->AndDepth < r->AndDepth) {
        Exchange(*l, *r);
    } else {
        SwapOperands(node);
    }
    ReorderAndChain(*node.Left);
    ReorderAndChain(*node.Right);
}

// ---- building a filter's bitmap -----------------------------------------------------------

void TDataCursor::OptimizeFilter(TFilter& filter, TRecordsBitmap& bitmap, TExpToken& node,
                                 uint8_t parentCode) {
    (void)parentCode;
    if (bitmap.Size() == 0 || resyncPending_) return;
    if (!ContainsColumnReference(&node)) {
        ExpressionTree value = EvaluateExpression(node, nullptr, &FilterColumnReader(), locale_);
        if (value->IsNull || value->ValueInt16() == 0) bitmap.ClearAll();
        return;
    }
    // Whether any candidate is left, not how many: a count is taken only where a cost asks.
    int32_t first = 0, seen = 0;
    if (!bitmap.SkipForward(first, 1, seen)) return;
    const bool usable = UseIndexForNode(filter, node.OptimizeLevel, node.EstimatedCost, bitmap);
    // Every operand below works on the candidates it is given, so a record scan never looks
    // at more records than this node's.
    const auto scan = [&] { ScanFilterRecords(filter, bitmap, &node, eocAnd); };
    if (node.Kind == enkBinary && node.Code == eocAnd && node.Left && node.Right) {
        if (!usable) return scan();
        OptimizeFilter(filter, bitmap, *node.Left, eocAnd);
        if (resyncPending_) return;
        OptimizeFilter(filter, bitmap, *node.Right, eocAnd);
        return;
    }
    if (node.Kind == enkBinary && node.Code == eocOr && node.Left && node.Right) {
        if (node.OptimizeLevel != 2) return scan();
        TRecordsBitmapRef left = AllocRecordsBitmap();
        left->Assign(bitmap);
        OptimizeFilter(filter, *left, *node.Left, eocOr);
        if (resyncPending_) return;
        TRecordsBitmapRef right = AllocRecordsBitmap();
        right->Assign(bitmap);
        OptimizeFilter(filter, *right, *node.Right, eocOr);
        if (resyncPending_) return;
        left->OrWith(*right);
        bitmap.AndWith(*left);
        return;
    }
    if (node.Kind == enkUnary && node.Code == eocNot && node.Left) {
        if (!usable) return scan();
        TRecordsBitmapRef operand = AllocRecordsBitmap();
        operand->Assign(bitmap);
        OptimizeFilter(filter, *operand, *node.Left, eocNot);
        if (resyncPending_) return;
        operand->InvertAll();
        bitmap.AndWith(*operand);
        return;
    }
    if (usable && IndexAnswer(filter, bitmap, node)) return;
    scan();
}

}  // namespace ostrim
