/*
 * Folds the comparison signs and pattern matches of one shared set of cases into a number per
 * side.
 */
#include "text_pair.h"

#include <sqlite3.h>

#include "collation.h"
#include "like_pattern.h"

namespace nwbench {

namespace {

// Only the sign of a comparison has meaning, so its size is dropped before weighting.
int Sign(int v) {
    return (v > 0) - (v < 0);
}

}  // namespace

// The signs are weighted by position, so that a sum agrees only when every sign does.
int EngineCompareSigns(ostrim::EngineLocale locale) {
    int sum = 0, weight = 1;
    for (const TComparePair& p : kComparePairs) {
        sum += weight * Sign(ostrim::CompareLocaleStrings(locale, p.Left, p.Right, 0, true));
        weight *= 3;
    }
    return sum;
}

int EngineCompareSigns() {
    return EngineCompareSigns(ostrim::kAnsiStandard);
}

int SqliteCompareSigns() {
    int sum = 0, weight = 1;
    for (const TComparePair& p : kComparePairs) {
        // The four pairs give -1, 0, 1 and 1, so the sum is -1 + 0 + 9 + 27 = 35.
        sum += weight * Sign(sqlite3_stricmp(p.Left, p.Right));
        weight *= 3;
    }
    return sum;
}

unsigned EngineLikeMatches() {
    unsigned n = 0;
    for (const TLikeCase& c : kLikeCases)
        n = n * 2 + ostrim::MatchLikePattern(ostrim::kAnsiStandard, kLikeValue, c.Like);
    return n;
}

unsigned SqliteGlobMatches() {
    unsigned n = 0;
    // sqlite3_strglob returns 0 on a match; outcomes 1, 1, 0, 0 pack to binary 1100, which is 12.
    for (const TLikeCase& c : kLikeCases) n = n * 2 + (sqlite3_strglob(c.Glob, kLikeValue) == 0);
    return n;
}

}  // namespace nwbench
