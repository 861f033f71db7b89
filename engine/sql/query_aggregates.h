// Folding the rows of a group into its first row: one aggregate value into an accumulator
// by aggregate kind and result type, and where each aggregate of a result record lies.
#pragma once

#include <cstdint>
#include <string>

namespace ostrim {

// The accumulator and the value hold the stored bytes of the field's type (2, 4, 8 or 34
// bytes). SUM and RUNSUM of dates, times, integers and words add as 32-bit (word: 16-bit
// unsigned) integers, of large integers as 64-bit ones, of floats and timestamps as
// doubles and of BCD values through currency, rounded to scale; MIN and MAX compare signed
// values (a word unsigned) and take the value itself into a NULL accumulator; AVG adds as
// SUM does; COUNT adds one. A total that leaves the range of its type gives false and
// leaves the accumulator as it was; other types are left alone.
bool AccumulateAggregate(uint8_t kind, uint8_t type, bool accumulatorIsNull, uint8_t* accumulator,
                         const uint8_t* value, uint8_t scale);

// One aggregate column of a result record, with its AVG counter when it has one: the
// offsets of the has-value byte and of the value in the record image.
struct TAggregatePlace {
    uint8_t Kind = 0;
    uint8_t Type = 0;
    uint8_t Scale = 0;
    uint8_t Length = 0;
    uint32_t NullAt = 0;
    uint32_t ValueAt = 0;
    // The counter of an AVG column; 0 when none.
    uint32_t CounterNullAt = 0;
    uint32_t CounterValueAt = 0;
    // For AVG of dates and times, the slot of the group's 64-bit sum; -1 otherwise.
    int32_t WideSum = -1;
    std::string Name;
};

}  // namespace ostrim
