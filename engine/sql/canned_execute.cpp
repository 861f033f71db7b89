// Running a SELECT whose rows go into a result table of its own: the WHERE condition
// spread over the sources' cursors and the row conditions, the row loop over the joined
// rows with its limits and progress, the copying of values (BLOBs through the open source
// value) and the computed columns, and the IN (SELECT ...) tests over a sub-select's
// result.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cursor_filters.h"
#include "data_cursor.h"
#include "data_query.h"
#include "engine_error.h"
#include "evaluator.h"
#include "expression_folding.h"
#include "field_types.h"
#include "filter_plan.h"
#include "little_endian.h"
#include "query_statement.h"

namespace ostrim {

namespace {

[[noreturn]] void FailSql(std::string_view text) {
    RaiseEngineError(OSTRIM_SQLPARSE, {.Message = ShortString(text)});
}

constexpr std::string_view kTableFilterError = "Internal table filter error";
// The value bytes a computed column takes at the most.
constexpr size_t kMaxComputedValue = 250;

bool IsComparison(const TExpToken& node) noexcept {
    return node.Kind == enkBinary && node.Code >= eocEqual && node.Code <= eocLessOrEqual;
}

// Values of these types take the same bytes whatever their source.
bool HasFixedWidth(uint8_t type) noexcept {
    switch (type) {
        case ftSmallInt:
        case ftWord:
        case ftInteger:
        case ftLargeInt:
        case ftFloat:
            return true;
        default:
            return false;
    }
}

// How the row loop writes a plain column or an aggregate's input straight from the
// source record: as stored, or converted as ConvertAggregateInput converts it.
constexpr uint8_t kDirectAsStored = 0;
constexpr uint8_t kDirectToInt32 = 1;
constexpr uint8_t kDirectToInt64 = 2;
constexpr uint8_t kDirectToFloat = 3;
constexpr uint8_t kDirectCountOne = 4;

// What one byte-copy step of the row loop does with its column.
constexpr uint8_t kFillCountAll = 0;  // COUNT(*): 1, also for an unmatched outer row
constexpr uint8_t kFillConvert = 1;   // an integer converted (TFillStep::Convert)
constexpr uint8_t kFillString = 2;
constexpr uint8_t kFillBoolean = 3;
constexpr uint8_t kFillBytes4 = 4;
constexpr uint8_t kFillBytes8 = 5;
constexpr uint8_t kFillBytes = 6;

size_t DirectResultSize(uint8_t convert, size_t storedSize) noexcept {
    switch (convert) {
        case kDirectToInt32:
        case kDirectCountOne:
            return 4;
        case kDirectToInt64:
        case kDirectToFloat:
            return 8;
        default:
            return storedSize;
    }
}

int64_t StoredInteger(uint8_t type, const uint8_t* value) noexcept {
    switch (type) {
        case ftSmallInt:
            return LoadLE<int16_t>(value);
        case ftWord:
            return LoadLE<uint16_t>(value);
        case ftInteger:
            return LoadLE<int32_t>(value);
        default:
            return LoadLE<int64_t>(value);
    }
}

// A copied text of `length` bytes in a room of `size` that ends in a blank or fills its
// room is cut as a put cuts it: no trailing blanks, room for the terminator.
inline void CutTextAsPut(uint8_t* out, size_t size, size_t& length) noexcept {
    if (length != size && (length == 0 || out[length - 1] != ' ')) [[likely]]
        return;
    while (length > 0 && out[length - 1] == ' ') --length;
    length = std::min(length, size > 0 ? size - 1 : 0);
    std::memset(out + length, 0, size - length);
}

#if defined(__SSE2__)
// A room of sixteen bytes or more, sixteen at a time: the terminator found first, then each
// block stored with the bytes from the terminator on cleared. The room's last sixteen
// overlap the blocks before: searched, they add only the bytes past those; stored, they
// store the same bytes there. A room of up to two blocks takes no loop and no branch.
// Returns the text's length (the room's size without a terminator).
size_t FillTextBlocks(const uint8_t* text, uint8_t* out, size_t size) noexcept {
    // Byte i of a block at `from` is kept where from + i < length: the block's mask is the
    // sixteen bytes of kKeepBytes from 16 - kept on.
    alignas(16) static constexpr uint8_t kKeepBytes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                           0xFF, 0xFF, 0xFF, 0xFF};
    const __m128i zero = _mm_setzero_si128();
    const auto load = [&](size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    };
    const auto zerosOf = [&](__m128i block) {
        return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(block, zero)));
    };
    const auto store = [&](size_t from, __m128i block, size_t length) {
        const size_t kept = length > from ? std::min<size_t>(length - from, 16) : 0;
        const __m128i keep =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepBytes + 16 - kept));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + from), _mm_and_si128(block, keep));
    };
    const size_t last = size - 16;
    if (size <= 32) {
        const __m128i first = load(0);
        const __m128i end = load(last);
        // The zero bytes by their place in the room; none: the room's size.
        const uint64_t zeros =
            uint64_t(zerosOf(first)) | uint64_t(zerosOf(end)) << last | uint64_t{1} << size;
        const size_t length = size_t(std::countr_zero(zeros));
        store(0, first, length);
        store(last, end, length);
        return length;
    }
    size_t length = size;
    size_t at = 0;
    for (; at + 16 <= size; at += 16) {
        const uint32_t zeros = zerosOf(load(at));
        if (zeros != 0) {
            length = at + size_t(std::countr_zero(zeros));
            break;
        }
    }
    if (length == size && at < size) {
        // The last block's bytes past the whole blocks: those before were searched.
        const uint32_t zeros = zerosOf(load(last)) & (~0u << (16 - (size - at))) & 0xFFFFu;
        if (zeros != 0) length = last + size_t(std::countr_zero(zeros));
    }
    for (at = 0; at + 16 <= size; at += 16) store(at, load(at), length);
    if (at < size) store(last, load(last), length);
    return length;
}
#endif

// A text as a put stores it: up to the terminator, without trailing blanks, the rest of
// the room cleared; an empty text is NULL. The room is copied a word at a time (its last
// bytes, past the whole words, as an overlapping word), the terminator found on the way
// and the bytes after it cleared; a text ending in a blank or filling its room is then cut
// as a put cuts it.
void FillText(const uint8_t* text, uint8_t* to, size_t size) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    uint8_t* const out = to + 1;
    size_t length = size;
#if defined(__SSE2__)
    if (size >= 16) {
        length = FillTextBlocks(text, out, size);
        CutTextAsPut(out, size, length);
        to[0] = length > 0 ? 1 : 0;
        return;
    }
#endif
    uint64_t live = ~uint64_t{0};  // all ones until the terminator is met
    size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        uint64_t word = LoadLE<uint64_t>(text + at) & live;
        // The lowest byte flagged is the first zero byte; flags above it may be false.
        const uint64_t zeros = (word - kOnes) & ~word & kHighs;
        if ((zeros & live) != 0) {
            const int bits = std::countr_zero(zeros) & ~7;
            length = at + size_t(bits / 8);
            word &= bits == 0 ? 0 : ~uint64_t{0} >> (64 - bits);
            live = 0;
        }
        StoreLE<uint64_t>(out + at, word);
    }
    if (at < size && size >= 8) {
        // The bytes left as the top of the room's last word, which overlaps the words
        // before: those keep what they were given.
        const int rest = int(size - at);
        const int shift = 8 * (8 - rest);
        const uint64_t restBytes = ~uint64_t{0} >> shift;
        uint64_t tail = (LoadLE<uint64_t>(text + size - 8) >> shift) & live;
        const uint64_t zeros = (tail - kOnes) & ~tail & kHighs & restBytes & live;
        if (zeros != 0) {
            const int bits = std::countr_zero(zeros) & ~7;
            length = at + size_t(bits / 8);
            tail &= bits == 0 ? 0 : ~uint64_t{0} >> (64 - bits);
        }
        const uint64_t before = LoadLE<uint64_t>(out + size - 8) & (~uint64_t{0} >> (64 - shift));
        StoreLE<uint64_t>(out + size - 8, before | (tail << shift));
    } else {
        for (; at < size; ++at) {
            const uint8_t c = live != 0 ? text[at] : 0;
            if (live != 0 && c == 0) {
                length = at;
                live = 0;
            }
            out[at] = c;
        }
    }
    CutTextAsPut(out, size, length);
    to[0] = length > 0 ? 1 : 0;
}

// Aggregate inputs in the type their running value is kept in.
void ConvertAggregateInput(uint8_t aggregate, uint8_t sourceType, std::vector<uint8_t>& value) {
    const auto asInt64 = [&]() -> int64_t { return StoredInteger(sourceType, value.data()); };
    const bool integer = sourceType == ftSmallInt || sourceType == ftWord ||
                         sourceType == ftInteger || sourceType == ftLargeInt;
    switch (aggregate) {
        case akSum:
        case akRunSum:
            if (sourceType == ftSmallInt || sourceType == ftWord) {
                const auto v = static_cast<int32_t>(asInt64());
                value.assign(sizeof v, 0);
                StoreLE<int32_t>(value.data(), v);
            } else if (sourceType == ftInteger) {
                const int64_t v = asInt64();
                value.assign(sizeof v, 0);
                StoreLE<int64_t>(value.data(), v);
            }
            break;
        case akAvg:
            if (integer) {
                const auto v = static_cast<double>(asInt64());
                value.assign(sizeof v, 0);
                std::memcpy(value.data(), &v, sizeof v);
            }
            break;
        case akCount:
            value.assign(sizeof(int32_t), 0);
            StoreLE<int32_t>(value.data(), 1);
            break;
        default:
            break;
    }
}

}  // namespace

// ---- canned execution ------------------------------------------------------------------

void TDataQuery::ExecuteCanned() {
    if (!WithLocks) {
        RunCannedSteps();
        return;
    }
    size_t begun = 0;
    const auto endReads = [&]() noexcept {
        for (size_t i = 0; i < begun; ++i) {
            try {
                SourceTables[i]->Cursor->EndTableRead();
            } catch (...) {
            }
        }
    };
    try {
        for (auto& source : SourceTables) {
            source->Cursor->CheckTableChanged();
            ++begun;
        }
        RunCannedSteps();
    } catch (...) {
        endReads();
        throw;
    }
    const size_t all = begun;
    begun = 0;
    for (size_t i = 0; i < all; ++i) SourceTables[i]->Cursor->EndTableRead();
}

void TDataQuery::RunCannedSteps() {
    ResultCursor->DropFilter(nullptr);
    ResultCursor->EmptyTable();
    for (auto& source : SourceTables)
        if (source->RecordBuffer.size() != source->Cursor->GetRecordSize())
            source->AllocRecordBuffer();
    if (WhereExpression) DistributeWhere(1);
    if (HasJoins && ShouldReorderJoins()) ReorderJoins();
    if (WhereExpression) DistributeWhere(2);
    if (AggregateOnly)
        RunAggregateQuery();
    else
        RunSelectRows();
    ResultCursor->Refresh();
    ResultCursor->First();
}

void TDataQuery::RunAggregateQuery() {
    TDataCursor& result = *ResultCursor;
    std::vector<uint8_t> accumulator(result.GetRecordSize(), 0);
    result.InitRecord(accumulator);
    TSourceTable& first = *FirstSourceTable();
    TRowProgress progress(*this, first.Cursor->GetRecordCount());
    if (CountAllOnly) {
        // The source's filters hold all of WHERE: its count is the answer.
        uint8_t count[4];
        StoreLE<int32_t>(count, first.Cursor->GetRecordCount());
        result.PutFieldValue(ResultFields[0]->ResultFieldNumber, accumulator, false, false,
                             std::span<const uint8_t>(count, sizeof count));
    } else {
        FirstMerge = true;
        bool any = false;
        WalkResultRows(progress, [&](std::span<uint8_t> row) {
            if (!any) {
                MergeAggregates(true, row.data(), row.data());
                std::copy(row.begin(), row.end(), accumulator.begin());
                any = true;
            } else {
                MergeAggregates(false, row.data(), accumulator.data());
            }
            return true;
        });
    }
    if (HasAvg) FinishAverages(accumulator.data());
    result.AppendRecord(accumulator, false);
    progress.Finish();
}

void TDataQuery::FinishSelectRows() {
    SortGrouping();
    // A UNION is ordered as a whole once its parts are merged.
    if (!HasUnion && !NextUnionPart && !IsUnionPart) SortOrderBy();
}

bool TDataQuery::FirstRow() {
    return FirstSourceTable()->FirstRow(kJoinPlain);
}

bool TDataQuery::NextRow() {
    return FirstSourceTable()->NextRow();
}

bool TDataQuery::ContinueRow() {
    return FirstSourceTable()->ContinueRow();
}

// ---- the row loop ------------------------------------------------------------------------

void TDataQuery::RunSelectRows() {
    const int32_t sourceRows = FirstSourceTable()->Cursor->GetRecordCount();
    TRowProgress progress(*this, sourceRows);
    const bool topStops = TopCount != -1 && !HasOrderBy && !HasGroupBy && !Distinct;
    int32_t appended = 0;
    // Rows without BLOB values go into the table a block at a time; a BLOB value is saved
    // with its row and freed after it.
    TDataCursor& result = *ResultCursor;
    const size_t recordSize = result.GetRecordSize();
    const bool inBlocks = !HasBlobColumns && !HasComputedBlob && recordSize > 0;
    // Every row of one table without a condition reaches the result: the result's cache
    // makes room for them all at once instead of growing through them.
    if (inBlocks && SourceTables.size() == 1 && !HasJoins && !WhereExpression) {
        int32_t rows = std::max(0, sourceRows);
        if (MaxRowCount >= 0) rows = std::min(rows, MaxRowCount);
        if (topStops) rows = std::min(rows, std::max(0, TopCount));
        result.ReserveResultRows(size_t(rows));
    }
    constexpr size_t kAppendBlockBytes = 64 * 1024;
    const int32_t blockRows =
        inBlocks ? int32_t(std::max<size_t>(1, kAppendBlockBytes / recordSize)) : 0;
    std::vector<uint8_t>& block = appendBlock_;
    block.resize(size_t(blockRows) * recordSize);
    int32_t pending = 0;
    // The place in the block the next row is filled in.
    std::span<uint8_t> slot(block.data(), inBlocks ? recordSize : 0);
    const auto flush = [&] {
        const int32_t rows = pending;
        pending = 0;
        slot = {block.data(), recordSize};
        result.AppendRecords(block, rows);
    };
    try {
        WalkResultRows(progress, [&](std::span<uint8_t> record) {
            // Checked before the append, so a limit of 0 gives an empty result.
            if ((MaxRowCount >= 0 && appended >= MaxRowCount) || (topStops && appended >= TopCount))
                return false;
            if (inBlocks) {
                // The row is already in its place in the block.
                if (++pending == blockRows)
                    flush();
                else
                    slot = {block.data() + size_t(pending) * recordSize, recordSize};
            } else {
                result.AppendRecord(record, false);
            }
            ++appended;
            return true;
        }, inBlocks ? &slot : nullptr);
    } catch (...) {
        // The rows before the failing one are in the table, as each was appended in turn.
        try {
            if (pending > 0) flush();
        } catch (...) {
        }
        throw;
    }
    if (pending > 0) flush();
    FinishSelectRows();
    progress.Finish();
}

void TDataQuery::WalkResultRows(TRowProgress& progress,
                                const std::function<bool(std::span<uint8_t>)>& take,
                                const std::span<uint8_t>* into) {
    TDataCursor& result = *ResultCursor;
    std::vector<uint8_t> own(into ? 0 : result.GetRecordSize(), 0);
    TSourceTable& first = *FirstSourceTable();
    int64_t lastRecord = -1;
    fillPositions_.clear();
    computedPlaces_.clear();
    // The sources' cursors are the statement's own: nothing else stands on them while the
    // rows are walked, so they may read ahead.
    struct TReadAhead {
        std::vector<std::unique_ptr<TSourceTable>>& Sources;
        explicit TReadAhead(std::vector<std::unique_ptr<TSourceTable>>& sources)
            : Sources(sources) {
            for (auto& source : Sources) source->SetReadAhead(true);
        }
        ~TReadAhead() {
            for (auto& source : Sources) source->SetReadAhead(false);
        }
        TReadAhead(const TReadAhead&) = delete;
        TReadAhead& operator=(const TReadAhead&) = delete;
    } readAhead(SourceTables);
    // One source's rows share its record layout: the remaining condition then runs as a
    // program over the record as it stands, where the tree allows one.
    std::unique_ptr<FilterPlan> residualPlan;
    if (HasResidualFilter && SourceTables.size() == 1 && ResidualFilterExpression &&
        !ContainsSubSelect(ResidualFilterExpression.Get()))
        residualPlan = FilterPlan::Compile(*ResidualFilterExpression, *this, Locale());
    // The computed columns so too, those whose values have a fixed width.
    std::vector<std::unique_ptr<FilterPlan>> computedPlans;
    if (HasComputedColumns && SourceTables.size() == 1) {
        computedPlans.resize(ResultFields.size());
        for (size_t i = 0; i < ResultFields.size(); ++i) {
            const TResultField& field = *ResultFields[i];
            if (field.IsExpression && field.Expression && HasFixedWidth(field.ResultType) &&
                !ContainsSubSelect(field.Expression.Get()))
                computedPlans[i] = FilterPlan::Compile(*field.Expression, *this, Locale());
        }
    }
    // A row filled in its place in the block: where the fill writes all of it, only its
    // header is cleared of the row before. Known once the first row is filled, which
    // plans the fill as before.
    bool covered = false;
    bool coverKnown = into == nullptr;
    const auto residualHolds = [&] {
        return residualPlan ? residualPlan->Holds(first.RecordBuffer.data()) : TestResidualFilter();
    };
    // Rows without BLOB values have none to give back. The conditions and columns a row
    // takes are the statement's, the same for every row: read once, not again after every
    // call.
    const bool rowBlobs = HasBlobColumns || HasComputedBlob;
    const bool joinFilter = HasJoinFilter;
    const bool residualFilter = HasResidualFilter;
    const bool computedColumns = HasComputedColumns;
    // One table read ahead under a planned condition alone: the records it drops are asked
    // where they lie in the block read, as many at once as count without a progress report,
    // and only the one it keeps is copied out. That one is counted already and known to
    // pass.
    const bool passOver = residualPlan && !joinFilter && SourceTables.size() == 1 &&
                          first.JoinLinks.empty() && first.ReadsAhead();
    bool held = false;
    bool more = FirstRow();
    while (more && !progress.Aborted()) {
        const int64_t current = first.RecordsRead;
        if (current != lastRecord) {
            lastRecord = current;
            if (!held) progress.Advance();
        }
        bool stop = false;
        try {
            const bool keep = held || ((!joinFilter || TestJoinFilter()) &&
                                       (!residualFilter || residualHolds()));
            held = false;
            if (keep) {
                const std::span<uint8_t> record = into ? *into : std::span<uint8_t>(own);
                if (covered)
                    std::memset(record.data(), 0, kRecordHeaderSize);
                else
                    result.InitRecord(record);
                FillResultRecord(record);
                if (!coverKnown) {
                    coverKnown = true;
                    if (computedPlaces_.size() != ResultFields.size()) PlanComputedPlaces();
                    covered = FillCoversRow();
                }
                if (computedColumns) ComputeExpressionColumns(record, computedPlans);
                stop = !take(record);
            }
        } catch (...) {
            ClearRowBlobs();
            throw;
        }
        if (rowBlobs) ClearRowBlobs();
        if (stop) break;
        if (passOver) {
            const auto quiet =
                int32_t(std::min<int64_t>(progress.QuietRows(), std::numeric_limits<int32_t>::max()));
            const int32_t asked = first.PassOverAhead(*residualPlan, quiet, held);
            progress.AdvanceQuietly(asked);
            if (held) continue;
        }
        more = first.NextRow();
    }
}

void TDataQuery::ClearRowBlobs() noexcept {
    if (!HasBlobColumns && !HasComputedBlob) return;
    for (auto& source : SourceTables) {
        try {
            if (!source->RecordBuffer.empty()) source->Cursor->SetBlobHandles(source->RecordBuffer);
            source->Cursor->FreeAllBlobs(true);
        } catch (...) {
            // Freeing gives every value back whatever fails; the row's error comes first.
        }
    }
    try {
        ResultCursor->FreeAllBlobs(true);
    } catch (...) {
    }
}

void TDataQuery::PlanResultFill() {
    const TDataCursor& result = *ResultCursor;
    const size_t count = ResultFields.size();
    fillPositions_.assign(count, 0);
    fillTypes_.assign(count, 0);
    fillSizes_.assign(count, 0);
    fillDirect_.assign(count, {});
    fillSteps_.clear();
    fillSlow_ = false;
    for (size_t i = 0; i < count; ++i) {
        const TResultField& field = *ResultFields[i];
        if (field.IsExpression || !field.SourceTable) continue;
        const TDataCursor& cursor = *field.SourceTable->Cursor;
        fillPositions_[i] = field.SourceTable->FindFieldPosition(field.ColumnName);
        const FieldDescriptor d = cursor.GetFieldDef(fillPositions_[i]);
        fillTypes_[i] = d.DataType();
        fillSizes_[i] = d.PhysicalSize();
        const auto fits = [&](const FieldDescriptor& r, uint8_t type, size_t size) {
            return r.DataType() == type && r.PhysicalSize() == size && !r.IsAutoInc() &&
                   !r.Computed() && r.CharCase() == 0 && r.Offset() >= kRecordHeaderSize &&
                   size_t(r.Offset()) + 1 + size <= result.GetRecordSize();
        };
        if (field.CountAll) {
            const FieldDescriptor r = result.GetFieldDef(field.ResultFieldNumber);
            if (field.AggregateKind == akCount && fits(r, ftInteger, 4))
                fillDirect_[i] = {0, r.Offset(), kDirectCountOne};
            continue;
        }
        // A source copy keeps its type and room in the result (an aggregate's input the
        // type its running value is kept in); the counter becomes a plain field there, and
        // a BLOB goes through its open value.
        if (d.IsAutoInc() || d.DataType() == ftBlob ||
            (d.DataType() == ftBoolean && d.PhysicalSize() < 2))
            continue;
        uint8_t convert = kDirectAsStored;
        uint8_t type = d.DataType();
        size_t size = d.PhysicalSize();
        const bool narrow = type == ftSmallInt || type == ftWord;
        const bool integer = narrow || type == ftInteger || type == ftLargeInt;
        switch (field.AggregateKind) {
            case akNone:
            case akMin:
            case akMax:
                break;
            case akSum:
            case akRunSum:
                if (narrow)
                    convert = kDirectToInt32, type = ftInteger, size = 4;
                else if (type == ftInteger)
                    convert = kDirectToInt64, type = ftLargeInt, size = 8;
                break;
            case akAvg:
                if (integer) convert = kDirectToFloat, type = ftFloat, size = 8;
                break;
            case akCount:
                convert = kDirectCountOne, type = ftInteger, size = 4;
                break;
            default:
                continue;
        }
        const FieldDescriptor r = result.GetFieldDef(field.ResultFieldNumber);
        if (!fits(r, type, size) || d.Offset() < kRecordHeaderSize ||
            size_t(d.Offset()) + 1 + d.PhysicalSize() > cursor.GetRecordSize())
            continue;
        fillDirect_[i] = {d.Offset(), r.Offset(), convert};
    }
    for (size_t i = 0; i < count; ++i) {
        const TResultField& field = *ResultFields[i];
        const TDirectCopy direct = fillDirect_[i];
        if (direct.To == 0) {
            fillSlow_ = fillSlow_ || !field.IsExpression;
            continue;
        }
        const uint16_t size = fillSizes_[i];
        const uint8_t type = fillTypes_[i];
        uint8_t kind = kFillBytes;
        if (field.CountAll)
            kind = kFillCountAll;
        else if (direct.Convert != kDirectAsStored)
            kind = kFillConvert;
        else if (type == ftString)
            kind = kFillString;
        else if (type == ftBoolean)
            kind = kFillBoolean;
        else if (size == 4)
            kind = kFillBytes4;
        else if (size == 8)
            kind = kFillBytes8;
        fillSteps_.push_back(
            {field.SourceTable, direct.From, direct.To, size, type, kind, direct.Convert});
    }
}

void TDataQuery::FillResultRecord(std::span<uint8_t> record) {
    TDataCursor& result = *ResultCursor;
    std::vector<uint8_t>& value = fillValue_;
    if (fillPositions_.size() != ResultFields.size()) PlanResultFill();
    // The plan is read through locals: a copy into the record could alias the vectors'
    // own fields, and the compiler would load them again for every column.
    const TFillStep* const steps = fillSteps_.data();
    const size_t stepCount = fillSteps_.size();
    uint8_t* const base = record.data();
    for (size_t i = 0; i < stepCount; ++i) {
        const TFillStep step = steps[i];
        uint8_t* const to = base + step.To;
        const size_t size = step.Size;
        // COUNT(*) counts every row, also an unmatched outer one.
        if (step.Kind == kFillCountAll) {
            StoreLE<int32_t>(to + 1, 1);
            to[0] = 1;
            continue;
        }
        const TSourceTable& source = *step.Source;
        const uint8_t* const from = source.RecordBuffer.data() + step.From;
        // An unmatched outer table's columns are NULL; so is a value its record lacks.
        if (source.AtEnd || from[0] == 0) {
            std::memset(to, 0, DirectResultSize(step.Convert, size) + 1);
            continue;
        }
        switch (step.Kind) {
            case kFillConvert: {
                const int64_t v = StoredInteger(step.Type, from + 1);
                switch (step.Convert) {
                    case kDirectToInt32:
                        StoreLE<int32_t>(to + 1, int32_t(v));
                        break;
                    case kDirectToInt64:
                        StoreLE<int64_t>(to + 1, v);
                        break;
                    case kDirectToFloat:
                        StoreLE<uint64_t>(to + 1, std::bit_cast<uint64_t>(double(v)));
                        break;
                    default:
                        StoreLE<int32_t>(to + 1, 1);
                        break;
                }
                to[0] = 1;
                break;
            }
            case kFillString:
                FillText(from + 1, to, size);
                break;
            case kFillBoolean:
                StoreLE<uint16_t>(to + 1, from[1] != 0 || from[2] != 0 ? 1 : 0);
                std::memset(to + 3, 0, size - 2);
                to[0] = 1;
                break;
            // The common widths as one move each, not a call.
            case kFillBytes4:
                std::memcpy(to + 1, from + 1, 4);
                to[0] = 1;
                break;
            case kFillBytes8:
                std::memcpy(to + 1, from + 1, 8);
                to[0] = 1;
                break;
            default:
                std::memcpy(to + 1, from + 1, size);
                to[0] = 1;
                break;
        }
    }
    if (!fillSlow_) return;
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        const TResultField* field = ResultFields[i].get();
        if (field->IsExpression || fillDirect_[i].To != 0) continue;
        const int target = field->ResultFieldNumber;
        TSourceTable* source = field->SourceTable;
        if (!source) {
            result.PutFieldValue(target, record, true, false, std::nullopt);
            continue;
        }
        TDataCursor& cursor = *source->Cursor;
        const int position = fillPositions_[i];
        const uint8_t type = fillTypes_[i];
        const bool countAll = field->CountAll;
        // An unmatched outer table has no row: its columns are NULL, its counter too.
        if (source->AtEnd && !countAll) {
            result.PutFieldValue(target, record, true, false, std::nullopt);
            continue;
        }
        if (type == ftBlob && field->AggregateKind == akNone) {
            if (cursor.GetFieldValue(position, source->RecordBuffer)) {
                result.PutFieldValue(target, record, true, false, std::nullopt);
                continue;
            }
            int32_t size = 0;
            cursor.CheckError(cursor.OpenBlob(position, source->RecordBuffer, TBlobOpenMode::Read,
                                              false, true, size),
                              {});
            const TBlobBuffer* open = cursor.FindOpenBlob(position, source->RecordBuffer);
            if (!open)
                RaiseEngineError(OSTRIM_MEMOCORRUPT, {.DatabaseName = cursor.GetDirectoryText(),
                                                      .TableName = source->TableName});
            int32_t written = 0;
            result.CheckError(
                result.OpenBlob(target, record, TBlobOpenMode::Write, false, false, written), {});
            const int32_t length = open->GetSize();
            if (length > 0)
                result.CheckError(
                    result.PutBlob(target, record, 0, {open->GetData(), size_t(length)}, length),
                    {});
            continue;
        }
        value.assign(std::max<size_t>(fillSizes_[i], 8), 0);
        const bool isNull = cursor.GetFieldValue(position, source->RecordBuffer,
                                                 std::span<uint8_t>(value.data(), value.size()));
        if (isNull && !countAll) {
            result.PutFieldValue(target, record, true, false, std::nullopt);
            continue;
        }
        ConvertAggregateInput(field->AggregateKind, type, value);
        result.PutFieldValue(target, record, false, false,
                             std::span<const uint8_t>(value.data(), value.size()));
    }
}

void TDataQuery::PlanComputedPlaces() {
    const TDataCursor& result = *ResultCursor;
    computedPlaces_.assign(ResultFields.size(), {});
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        const TResultField& field = *ResultFields[i];
        if (!field.IsExpression || !field.Expression || field.AggregateKind != akNone) continue;
        const FieldDescriptor r = result.GetFieldDef(field.ResultFieldNumber);
        // As a put stores a fixed-width value: its bytes, and the has-value byte before
        // them.
        if (!HasFixedWidth(r.DataType()) || r.IsAutoInc() || r.Computed() ||
            r.Offset() < kRecordHeaderSize ||
            size_t(r.Offset()) + 1 + r.PhysicalSize() > result.GetRecordSize())
            continue;
        computedPlaces_[i] = {r.Offset(), uint16_t(r.PhysicalSize()), r.DataType()};
    }
}

bool TDataQuery::FillCoversRow() const {
    const TDataCursor& result = *ResultCursor;
    const size_t size = result.GetRecordSize();
    if (result.HasDefaults() || fillSlow_ || size < kRecordHeaderSize ||
        computedPlaces_.size() != ResultFields.size())
        return false;
    std::vector<bool> written(size, false);
    const auto write = [&](size_t at, size_t bytes) {
        for (size_t b = at; b < at + bytes && b < size; ++b) written[b] = true;
    };
    write(0, kRecordHeaderSize);
    for (const TFillStep& step : fillSteps_)
        write(step.To, 1 + (step.Kind == kFillCountAll ? 4 : DirectResultSize(step.Convert, step.Size)));
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        if (!ResultFields[i]->IsExpression) continue;
        const TComputedPlace place = computedPlaces_[i];
        if (place.To == 0) return false;
        write(place.To, 1 + size_t(place.Size));
    }
    return std::find(written.begin(), written.end(), false) == written.end();
}

void TDataQuery::ComputeExpressionColumns(std::span<uint8_t> record,
                                          std::span<const std::unique_ptr<FilterPlan>> plans) {
    TDataCursor& result = *ResultCursor;
    std::vector<uint8_t>& value = fillValue_;
    if (computedPlaces_.size() != ResultFields.size()) PlanComputedPlaces();
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        const TResultField* field = ResultFields[i].get();
        if (!field->IsExpression || !field->Expression) continue;
        const int target = field->ResultFieldNumber;
        const TComputedPlace place = computedPlaces_[i];
        // A row the loop left uninitialised has its room cleared before a put, as the
        // initialisation would have left it.
        const auto clearPlace = [&] {
            if (place.To != 0) std::memset(record.data() + place.To, 0, size_t(place.Size) + 1);
        };
        if (i < plans.size() && plans[i]) {
            const TOperandValue& planned = plans[i]->Run(FirstSourceTable()->RecordBuffer.data());
            if (place.To != 0) {
                uint8_t* const to = record.data() + place.To;
                if (planned.IsNull) {
                    std::memset(to, 0, size_t(place.Size) + 1);
                    continue;
                }
                if (planned.Type == place.Type && planned.Size == place.Size &&
                    planned.Bytes.size() >= place.Size) {
                    CopyFixedWidthBytes(to + 1, planned.Bytes.data(), place.Size);
                    to[0] = 1;
                    continue;
                }
                clearPlace();
            }
            if (planned.IsNull) {
                result.PutFieldValue(target, record, true, false, std::nullopt);
                continue;
            }
            if (HasFixedWidth(planned.Type) && planned.Size > 0 &&
                planned.Bytes.size() >= size_t(planned.Size)) {
                value.assign(planned.Bytes.begin(), planned.Bytes.begin() + planned.Size);
                value.resize(std::max<size_t>(value.size(), 8), 0);
                ConvertAggregateInput(field->AggregateKind, planned.Type, value);
                result.PutFieldValue(target, record, false, false,
                                     std::span<const uint8_t>(value.data(), value.size()));
                continue;
            }
        }
        clearPlace();
        const TExpToken* computed = &RowEvaluator().Evaluate(*field->Expression, nullptr);
        if (computed->IsNull) {
            result.PutFieldValue(target, record, true, false, std::nullopt);
            continue;
        }
        const auto size = static_cast<size_t>(std::max(computed->DataSize, int32_t(0)));
        if (field->ResultType == ftBlob) {
            const bool text = computed->DataType == ftString || computed->SubType == fstMemo;
            const size_t length = text && size > 0 ? size - 1 : size;
            int32_t opened = 0;
            result.CheckError(
                result.OpenBlob(target, record, TBlobOpenMode::Write, false, false, opened), {});
            if (length > 0)
                result.CheckError(
                    result.PutBlob(target, record, 0, {computed->Value(), length}, int32_t(length)),
                    {});
            continue;
        }
        const size_t taken = std::min(size, kMaxComputedValue);
        value.assign(computed->Value(), computed->Value() + taken);
        value.resize(std::max<size_t>(value.size(), 8), 0);
        ConvertAggregateInput(field->AggregateKind, computed->DataType, value);
        result.PutFieldValue(target, record, false, false,
                             std::span<const uint8_t>(value.data(), value.size()));
    }
}

// ---- row conditions ------------------------------------------------------------------------

ExpressionEvaluator& TDataQuery::RowEvaluator() {
    if (!rowEvaluator_) rowEvaluator_ = std::make_unique<ExpressionEvaluator>(this, Locale());
    return *rowEvaluator_;
}

bool TDataQuery::TestJoinFilter() {
    const TExpToken& value = RowEvaluator().Evaluate(*JoinFilterExpression, nullptr);
    return !value.IsNull && value.ValueInt16() != 0;
}

bool TDataQuery::TestResidualFilter() {
    const TExpToken& value = RowEvaluator().Evaluate(*ResidualFilterExpression, nullptr);
    return !value.IsNull && value.ValueInt16() != 0;
}

void TDataQuery::AddResidualFilter(ExpressionTree condition) {
    ResidualFilterExpression = JoinByAnd(std::move(ResidualFilterExpression), std::move(condition));
    HasResidualFilter = true;
}

void TDataQuery::AddJoinFilter(ExpressionTree condition) {
    JoinFilterExpression = JoinByAnd(std::move(JoinFilterExpression), std::move(condition));
    HasJoinFilter = true;
}

// ---- WHERE to filters ----------------------------------------------------------------------

void TDataQuery::DistributeWhere(int pass) {
    DistributeCondition(pass, *WhereExpression);
}

void TDataQuery::DistributeCondition(int pass, TExpToken& node) {
    bool several = false;
    if (node.Kind == enkUnary) {
        if (!node.Left) return;
        const std::string name = ResolveExpressionTable(*node.Left, several);
        if (!several && !HasCrossTableComparison(*node.Left))
            SendToTable(pass, node, name);
        else
            DistributeCondition(pass, *node.Left);
        return;
    }
    if (node.Kind == enkBinary && (node.Code == eocAnd || node.Code == eocOr)) {
        if (!node.Left || !node.Right) return;
        bool severalLeft = false;
        bool severalRight = false;
        const std::string left = ResolveExpressionTable(*node.Left, severalLeft);
        const std::string right = ResolveExpressionTable(*node.Right, severalRight);
        bool conflict = false;
        const std::string merged = MergeTableNames(left, right, conflict);
        if (!severalLeft && !severalRight && !conflict && !HasCrossTableComparison(*node.Left) &&
            !HasCrossTableComparison(*node.Right)) {
            SendToTable(pass, node, merged);
            return;
        }
        DistributeCondition(pass, *node.Left);
        DistributeCondition(pass, *node.Right);
        return;
    }
    if (IsComparison(node) && node.Left && node.Right) {
        const bool leftColumns = ContainsColumnReference(node.Left);
        const bool rightColumns = ContainsColumnReference(node.Right);
        bool severalLeft = false;
        bool severalRight = false;
        const std::string left = ResolveExpressionTable(*node.Left, severalLeft);
        const std::string right = ResolveExpressionTable(*node.Right, severalRight);
        if (leftColumns && rightColumns) {
            if (severalLeft || severalRight || left != right) FailSql(kTableFilterError);
            SendToTable(pass, node, left);
        } else if (leftColumns || rightColumns) {
            if (leftColumns ? severalLeft : severalRight) FailSql(kTableFilterError);
            SendToTable(pass, node, leftColumns ? left : right);
        } else {
            SendToTable(pass, node, left);
        }
        return;
    }
    if (node.Kind == enkBinary || node.Kind == enkColumn || node.Kind == enkConstant) return;
    // Predicates, and boolean functions such as TEXTSEARCH standing as a condition of
    // their own: a condition is never dropped.
    const std::string name = ResolveExpressionTable(node, several);
    if (several) FailSql(kTableFilterError);
    SendToTable(pass, node, name);
}

void TDataQuery::SendToTable(int pass, TExpToken& node, std::string_view tableName) {
    TSourceTable* source = FindSourceByCorrelation(tableName);
    if (!source) {
        std::string m("Table correlation name '");
        FailSql(m.append(tableName).append(
            "' referenced in WHERE clause is not defined in the FROM clause"));
    }
    AttachTableCondition(pass, node, *source);
}

bool TDataQuery::IsLeftTarget(const TSourceTable& source) const {
    return IsLinkTargetOfKind(kJoinLeft, source);
}

bool TDataQuery::IsInnerTarget(const TSourceTable& source) const {
    return IsLinkTargetOfKind(kJoinInner, source);
}

void TDataQuery::AttachTableCondition(int pass, TExpToken& node, TSourceTable& source) {
    ExpressionTree copy = PrepareExpression(node, this, {}, Locale());
    if (pass == 0) {
        AddCursorFilter(source, std::move(copy));
        return;
    }
    // A COUNT(*) alone is the filtered count of its one source; one filter is enough.
    if (CountAllOnly) {
        if (pass == 1) AddCursorFilter(source, std::move(copy));
        return;
    }
    const bool served =
        !ContainsSubSelect(copy.Get()) && source.Cursor->OptimizeExpression(*copy, true, true) != 0;
    if (served) {
        if (pass != 1) return;
        // WHERE applies after the outer join: as a cursor filter it would turn matches
        // into NULL rows instead of dropping them.
        if (HasJoins && IsLeftTarget(source))
            AddResidualFilter(std::move(copy));
        else
            AddCursorFilter(source, std::move(copy));
        return;
    }
    if (pass == 1) return;
    if (!HasJoins || IsInnerTarget(source) || IsLeftTarget(source))
        AddResidualFilter(std::move(copy));
    else
        AddCursorFilter(source, std::move(copy));
}

void TDataQuery::AddCursorFilter(TSourceTable& source, ExpressionTree prepared) {
    TDataCursor& cursor = *source.Cursor;
    TFilterOptions options;
    options.EstimateCounts = true;
    options.CostBased = true;
    TFilter* filter = nullptr;
    if (ContainsSubSelect(prepared.Get())) {
        // The cursor cannot run a sub-select itself: the query evaluates the condition
        // over the record the cursor offers.
        auto tree = std::make_shared<ExpressionTree>(std::move(prepared));
        filter = cursor.AddFilter(
            this,
            [this, tree](void*, TDataCursor&, const uint8_t* record, int32_t) -> uint8_t {
                ExpressionTree value = EvaluateExpression(**tree, record, this, Locale());
                return !value->IsNull && value->ValueInt16() != 0 ? 1 : 0;
            },
            options);
    } else {
        filter =
            cursor.AddFilter(nullptr, std::nullopt, prepared.Release(), true, nullptr, options);
    }
    WhereFilter = filter;
    cursor.ActivateFilter(filter);
}

// ---- IN (SELECT ...) -------------------------------------------------------------------------

int32_t TDataQuery::SubSelectColumnCount(SubSelectQuery& query) {
    return static_cast<int32_t>(static_cast<TDataQuery&>(query).ResultFields.size());
}

bool TDataQuery::BindSubSelectColumn(SubSelectQuery& query, TExpToken& node) {
    TDataQuery& sub = static_cast<TDataQuery&>(query);
    if (sub.ResultFields.empty()) return false;
    const TResultField& column = *sub.ResultFields.front();
    if (sub.LiveResult) {
        int16_t fieldNumber = 0;
        TSourceTable* source = sub.FindSourceTable(node.TableName, column.ColumnName, fieldNumber);
        if (!source || fieldNumber == 0) return false;
        source->BindColumnNode(node, column.ColumnName, fieldNumber);
        return true;
    }
    node.Cursor = sub.ResultCursor;
    node.FieldNumber = static_cast<uint16_t>(column.ResultFieldNumber);
    node.TableName = column.TableName;
    node.DataType = column.ResultType;
    node.SubType = column.ResultSubType;
    node.SetDataSize(column.ResultSize);
    node.Scale = column.ResultScale;
    return true;
}

int32_t TDataQuery::FilterSubSelect(SubSelectQuery& query, ExpressionTree equalNode) {
    TDataQuery& sub = static_cast<TDataQuery&>(query);
    if (!sub.ResultCursor || !equalNode || !equalNode->Left || !equalNode->Right)
        FailSql("Internal error: sub-select tested without its result");
    // The sub-select's column goes left, the tested value, in the column's type, right.
    const TExpToken& column = *equalNode->Right;
    ExpressionTree filter = NewExpToken();
    filter->Assign(*equalNode);
    filter->Left = CloneExpression(&column).Release();
    filter->Right = EvaluateConstantOperand(column, *equalNode->Left, this, Locale()).Release();
    filter->Arguments.clear();
    filter->Parent = nullptr;
    MirrorComparison(*filter);
    if (IsCaseFoldedColumn(equalNode->Left) && IsUpperCall(equalNode->Right) &&
        equalNode->Left->Code == equalNode->Right->Code)
        filter->CaseInsensitive = 1;
    TDataCursor& cursor = *sub.ResultCursor;
    if (sub.SubSelectFilter) {
        cursor.SetFilterOptimizer(filter.Release(), sub.SubSelectFilter);
    } else {
        sub.SubSelectFilter =
            cursor.AddFilter(nullptr, std::nullopt, filter.Release(), true, nullptr, {});
        cursor.ActivateFilter(sub.SubSelectFilter);
    }
    return cursor.GetRecordCount();
}

}  // namespace ostrim
