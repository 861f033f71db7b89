// Text primitives on both sides: the engine's comparison without regard to case, in byte
// order and by a locale table's collation, next to sqlite3_stricmp, and the engine's LIKE
// (case-sensitive) next to sqlite3_strglob, SQLite's case-sensitive matcher, with each pattern
// written in its syntax. SQLite's own LIKE folds ASCII case, which would be other work.
#pragma once

#include <cstddef>

#include "engine_locale.h"

namespace nwbench {

struct TComparePair {
    const char* Left;
    const char* Right;
};
// Letters, digits and spaces only: where both fold case the same way (SQLite lowers
// ASCII, the engine raises by its code page) and where a German collation orders as both
// do, so that the order is the same work.
inline constexpr TComparePair kComparePairs[] = {
    {"Quarterly report on sales 2", "Quarterly report on sales 3"},
    {"QUARTERLY REPORT ON SALES", "quarterly report on sales"},
    {"Annual summary", "annual Review"},
    {"Zebra crossing", "apple orchard"},
};

struct TLikeCase {
    const char* Like;  // the engine's pattern
    const char* Glob;  // the same in SQLite's GLOB syntax
};
inline constexpr const char* kLikeValue =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do";
inline constexpr TLikeCase kLikeCases[] = {
    {"%ipsum%elit%", "*ipsum*elit*"},
    {"Lorem%", "Lorem*"},
    {"%adipiscing_elit%x", "*adipiscing?elit*x"},
    {"lorem%", "lorem*"},
};

// One pass over every case. The comparison signs and the matches are packed (a base-3
// sum, a bit per pattern), so that two answers are equal only when every case is.
int EngineCompareSigns();
int EngineCompareSigns(ostrim::EngineLocale locale);
int SqliteCompareSigns();
unsigned EngineLikeMatches();
unsigned SqliteGlobMatches();

}  // namespace nwbench
