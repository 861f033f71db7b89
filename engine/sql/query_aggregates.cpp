// Aggregation while a grouping sort streams the records of a group past: every record is
// folded into the group's first record, which the sorter keeps; averages are finished and
// HAVING is tested once the group is complete.
//
// The row loop writes each aggregate column with the row's converted input (1 for COUNT,
// NULL for a NULL input). An AVG column holds its running sum and its hidden counter the
// number of non-NULL inputs until FinishAverages replaces the sum by the mean. Sums of
// dates and times would pass 2^31 long before their mean does, so those run in 64 bits
// beside the record, one set per group still open: the sorter opens the next group before
// it finishes the one before.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "bcd.h"
#include "data_cursor.h"
#include "data_query.h"
#include "engine_error.h"
#include "evaluator.h"
#include "field_types.h"
#include "little_endian.h"
#include "numeric_utils.h"
#include "nw_assert.h"

namespace ostrim {

namespace {

template <typename T>
T Load(const uint8_t* p) noexcept {
    return LoadLE<T>(p);
}

// The eight stored bytes are read as a 64-bit integer first and reinterpreted afterwards, so the
// byte order is settled before the bits become a double.
double LoadDouble(const uint8_t* p) noexcept {
    return std::bit_cast<double>(LoadLE<uint64_t>(p));
}

void StoreDouble(uint8_t* p, double v) noexcept {
    StoreLE<uint64_t>(p, std::bit_cast<uint64_t>(v));
}

bool Is32BitIntegerType(uint8_t type) noexcept {
    return type == ftDate || type == ftTime || type == ftInteger;
}

// Adds in 64 bits and stores only when the sum fits T, so a false return leaves the accumulator's
// bytes unchanged. The callers pass operands of at most 32 bits, so a + b itself cannot overflow.
// With T as int16_t, 32000 + 1000 gives 33000, which is above 32767, and nothing is written.
template <typename T>
bool AddInRange(uint8_t* accumulator, int64_t a, int64_t b) noexcept {
    const int64_t sum = a + b;
    if (sum < int64_t(std::numeric_limits<T>::min()) ||
        sum > int64_t(std::numeric_limits<T>::max()))
        return false;
    StoreLE<T>(accumulator, T(sum));
    return true;
}

// A NULL accumulator counts as 0 and its stored bytes are not read, so whatever they hold cannot
// enter the sum. False means the total left the type's range.
bool AddSum(uint8_t type, bool accumulatorIsNull, uint8_t* accumulator, const uint8_t* value,
            uint8_t scale) {
    if (Is32BitIntegerType(type))
        return AddInRange<int32_t>(accumulator, accumulatorIsNull ? 0 : Load<int32_t>(accumulator),
                                   Load<int32_t>(value));
    switch (type) {
        case ftSmallInt:
            return AddInRange<int16_t>(accumulator,
                                       accumulatorIsNull ? 0 : Load<int16_t>(accumulator),
                                       Load<int16_t>(value));
        case ftWord:
            return AddInRange<uint16_t>(accumulator,
                                        accumulatorIsNull ? 0 : Load<uint16_t>(accumulator),
                                        Load<uint16_t>(value));
        case ftLargeInt: {
            int64_t sum = 0;
            // No wider type is at hand for 64-bit operands, so the overflow is caught by the
            // addition itself. The result goes to a local first, which keeps the accumulator
            // intact on failure.
            if (__builtin_add_overflow(accumulatorIsNull ? 0 : Load<int64_t>(accumulator),
                                       Load<int64_t>(value), &sum))
                return false;
            StoreLE<int64_t>(accumulator, sum);
            return true;
        }
        case ftFloat:
        case ftTimeStamp:
            StoreDouble(accumulator,
                        (accumulatorIsNull ? 0.0 : LoadDouble(accumulator)) + LoadDouble(value));
            return true;
        case ftBCD: {
            Currency sum = 0;
            if (__builtin_add_overflow(accumulatorIsNull ? 0 : BcdToCurrency(accumulator),
                                       BcdToCurrency(value), &sum))
                return false;
            TBcd out;
            // Currency carries four decimals, so a column scale above 4 is rounded at 4. The
            // rounded sum is what gets stored, and the next row adds to that.
            CurrencyToBcd(scale, out, RoundCurrency(std::min<uint8_t>(scale, 4), sum));
            std::memcpy(accumulator, &out, sizeof out);
            return true;
        }
        default:
            return true;
    }
}

// Negative, 0 or positive: value against accumulator.
int CompareValues(uint8_t type, const uint8_t* value, const uint8_t* accumulator) {
    // Compares instead of subtracting, since a difference could overflow for integers far apart. A
    // NaN is neither below nor above anything, so it yields 0 and counts as a tie.
    const auto order = [](auto a, auto b) { return a < b ? -1 : a > b ? 1 : 0; };
    if (Is32BitIntegerType(type)) return order(Load<int32_t>(value), Load<int32_t>(accumulator));
    switch (type) {
        case ftSmallInt:
            return order(Load<int16_t>(value), Load<int16_t>(accumulator));
        case ftWord:
            return order(Load<uint16_t>(value), Load<uint16_t>(accumulator));
        case ftLargeInt:
            return order(Load<int64_t>(value), Load<int64_t>(accumulator));
        case ftFloat:
        case ftTimeStamp:
            return order(LoadDouble(value), LoadDouble(accumulator));
        case ftBCD:
            return order(BcdToCurrency(value), BcdToCurrency(accumulator));
        default:
            return 0;
    }
}

uint8_t ValueLength(uint8_t type) noexcept {
    return type == ftBCD ? uint8_t(kBCDSize) : FieldPhysicalSize(type, 0);
}

// The mean of a currency total over count, to the nearest 1/10000, halves away from zero.
Currency CurrencyMean(Currency total, int64_t count) noexcept {
    const Currency quotient = total / count;
    const Currency remainder = total % count;
    const bool up = 2 * (remainder < 0 ? -remainder : remainder) >= count;
    return up ? quotient + (total < 0 ? -1 : 1) : quotient;
}

// The fold of AccumulateAggregate, inlined where a group's every row folds.
[[gnu::always_inline]] inline bool Accumulate(uint8_t kind, uint8_t type, bool accumulatorIsNull,
                                              uint8_t* accumulator, const uint8_t* value,
                                              uint8_t scale) {
    switch (kind) {
        case akSum:
        case akRunSum:
        case akAvg:
            return AddSum(type, accumulatorIsNull, accumulator, value, scale);
        case akMin:
        case akMax: {
            const uint8_t length = ValueLength(type);
            if (length == 0) return true;
            const int order = accumulatorIsNull ? 0 : CompareValues(type, value, accumulator);
            // A tie keeps the value already held. The order of 0 set for a NULL accumulator is
            // only a filler, because the first half of the test takes the value in that case.
            if (accumulatorIsNull || (kind == akMin ? order < 0 : order > 0))
                std::memcpy(accumulator, value, length);
            return true;
        }
        case akCount: {
            const int32_t count = accumulatorIsNull ? 0 : Load<int32_t>(accumulator);
            // Tested before adding, because signed overflow is undefined. The value is not looked
            // at here, so leaving out NULL inputs is up to the caller.
            if (count == std::numeric_limits<int32_t>::max()) return false;
            StoreLE<int32_t>(accumulator, count + 1);
            return true;
        }
        default:
            return true;
    }
}

}  // namespace

bool AccumulateAggregate(uint8_t kind, uint8_t type, bool accumulatorIsNull, uint8_t* accumulator,
                         const uint8_t* value, uint8_t scale) {
    return Accumulate(kind, type, accumulatorIsNull, accumulator, value, scale);
}

// Builds the list of aggregate columns once per result cursor and hands out the cached one
// afterwards. While FirstMerge is still set the list is rebuilt even for the same cursor pointer,
// so a layout from an earlier run is not reused.
const std::vector<TAggregatePlace>& TDataQuery::AggregatePlaces() {
    if (placesCursor_ == ResultCursor && !FirstMerge) return aggregatePlaces_;
    NW_ASSERT(ResultCursor != nullptr);
    aggregatePlaces_.clear();
    // The slots are numbered along with the places, so open sums of an older numbering must go
    // too. MergeAggregates therefore calls this function before it opens a group's sums.
    wideSumCount_ = 0;
    wideSums_.clear();
    for (const auto& field : ResultFields) {
        if (field->AggregateKind == akNone) continue;
        const FieldDescriptor d = ResultCursor->GetFieldDef(field->ResultFieldNumber);
        TAggregatePlace place;
        place.Kind = field->AggregateKind;
        place.Type = d.DataType();
        place.Scale = d.PhysicalDecimals();
        place.Length = ValueLength(place.Type);
        place.NullAt = d.Offset();
        place.ValueAt = d.Offset() + 1u;
        place.Name.assign(d.Name());
        // The merge and finish steps index the record image by these offsets without further
        // checks, so a column reaching past the record is refused here. A has-value byte at 100
        // with an 8-byte value needs a record of at least 109 bytes.
        if (place.NullAt + 1u + place.Length > ResultCursor->GetRecordSize())
            RaiseEngineError(OSTRIM_INVALIDFLDTYPE, {.FieldName = place.Name});
        if (place.Kind == akAvg && field->AvgCountField > 0) {
            const FieldDescriptor counter = ResultCursor->GetFieldDef(field->AvgCountField);
            place.CounterNullAt = counter.Offset();
            // A value lies one byte after its has-value byte, so a real counter's offset is at
            // least 1 and 0 can stand for no counter.
            place.CounterValueAt = counter.Offset() + 1u;
            if (counter.DataType() != ftInteger ||
                place.CounterValueAt + sizeof(int32_t) > ResultCursor->GetRecordSize())
                RaiseEngineError(OSTRIM_INVALIDFLDTYPE, {.FieldName = counter.Name()});
            if (place.Type == ftDate || place.Type == ftTime)
                place.WideSum = int32_t(wideSumCount_++);
        }
        aggregatePlaces_.push_back(std::move(place));
    }
    placesCursor_ = ResultCursor;
    return aggregatePlaces_;
}

// Folds row a into b, the group's first record; first says that b has just opened a group. The
// has-value bytes of both records are read even then, so a must point to a full record on the
// first call as well.
void TDataQuery::MergeAggregates(bool first, uint8_t* a, uint8_t* b) {
    const std::vector<TAggregatePlace>& places = AggregatePlaces();
    if (first && wideSumCount_ > 0) wideSums_.emplace_back(wideSumCount_, 0);
    for (const TAggregatePlace& place : places) {
        const bool aNull = a[place.NullAt] == 0;
        const bool bNull = b[place.NullAt] == 0;
        bool folded;
        const uint8_t* foldedValue;
        // A running total does not restart with the group: when a later group opens, what a holds
        // is added into b. On the very first merge there is nothing to carry over, so b stands as
        // it is.
        if (!first || (!FirstMerge && place.Kind == akRunSum)) {
            folded = !aNull;
            foldedValue = a + place.ValueAt;
            // A fold that fails leaves its accumulator as it was: it folds in place.
            if (folded && place.WideSum < 0) {
                if (!Accumulate(place.Kind, place.Type, bNull, b + place.ValueAt, a + place.ValueAt,
                                place.Scale))
                    RaiseEngineError(OSTRIM_FLDLIMIT, {.FieldName = place.Name});
                b[place.NullAt] = 1;
            }
        } else {
            folded = !bNull;
            foldedValue = b + place.ValueAt;
            // A group's count starts at 0 when its first input is NULL.
            if (place.Kind == akCount && bNull) {
                std::memset(b + place.ValueAt, 0, place.Length);
                b[place.NullAt] = 1;
            }
        }
        // Counts just the non-NULL inputs, including the one b opened with. For inputs 4, NULL and
        // 9 the counter goes 1, 1, 2 while the sum goes 4, 4, 13, and a float mean comes out as
        // 6.5.
        if (place.Kind != akAvg || !folded || place.CounterValueAt == 0) continue;
        const int32_t count =
            b[place.CounterNullAt] == 0 ? 0 : Load<int32_t>(b + place.CounterValueAt);
        StoreLE<int32_t>(b + place.CounterValueAt, count + 1);
        b[place.CounterNullAt] = 1;
        // The newest group is at the back of the queue, and FinishAverages takes the oldest from
        // the front. Date and time averages skip the fold in the record above, so this is where
        // their inputs are added.
        if (place.WideSum >= 0 && !wideSums_.empty())
            wideSums_.back()[size_t(place.WideSum)] += Load<int32_t>(foldedValue);
    }
    FirstMerge = false;
}

// Overwrites each sum with its mean in place, so it must run once per group and in the order the
// groups were opened. A second run would divide the mean again and drop the sums of another group.
void TDataQuery::FinishAverages(uint8_t* row) {
    const std::vector<TAggregatePlace>& places = AggregatePlaces();
    for (const TAggregatePlace& place : places) {
        if (place.Kind != akAvg || place.CounterValueAt == 0) continue;
        const int64_t count =
            row[place.CounterNullAt] == 0 ? 0 : Load<int32_t>(row + place.CounterValueAt);
        uint8_t* value = row + place.ValueAt;
        const bool isNull = row[place.NullAt] == 0;
        switch (place.Type) {
            case ftDate:
            case ftTime: {
                int64_t sum = isNull ? 0 : Load<int32_t>(value);
                if (place.WideSum >= 0 && !wideSums_.empty())
                    sum = wideSums_.front()[size_t(place.WideSum)];
                // Thirty values of 80,000,000 sum to 2,400,000,000, too much for 32 bits, yet
                // their mean of 80,000,000 fits. The division drops the fraction, so a sum of 3
                // over 2 inputs gives 1.
                StoreLE<int32_t>(value, count == 0 ? 0 : int32_t(sum / count));
                break;
            }
            case ftBCD: {
                const Currency total = isNull ? 0 : BcdToCurrency(value);
                const Currency mean = count == 0 ? 0 : CurrencyMean(total, count);
                TBcd out;
                CurrencyToBcd(place.Scale, out,
                              RoundCurrency(std::min<uint8_t>(place.Scale, 4), mean));
                std::memcpy(value, &out, sizeof out);
                break;
            }
            case ftFloat:
            case ftTimeStamp:
                StoreDouble(value, count == 0 || isNull ? 0.0 : LoadDouble(value) / double(count));
                break;
            default:
                break;
        }
        // Set even when the inputs were all NULL: such an average of a type handled above comes
        // out as 0, not as NULL.
        row[place.NullAt] = 1;
    }
    // Dropped after the loop, since several averages of one group may share the front entry.
    if (wideSumCount_ > 0 && !wideSums_.empty()) wideSums_.pop_front();
}

// Reads the aggregates from the record as they stand, so an AVG has to be finished before this
// runs. Without a HAVING clause or a result cursor the group is kept.
bool TDataQuery::TestHaving(const uint8_t* row) {
    if (!HavingExpression || !ResultCursor) return true;
    // The group record is a record of the result table: its filter reader reads it in place.
    ExpressionTree value =
        EvaluateExpression(*HavingExpression, row, &ResultCursor->FilterColumnReader(),
                           EngineLocale{LanguageId, static_cast<uint16_t>(SortId)});
    // A NULL condition rejects the group just as false does, and it is tested before the value is
    // read.
    return value && !value->IsNull && value->ValueInt16() != 0;
}

}  // namespace ostrim
