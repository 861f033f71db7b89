#include "like_pattern.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "collation.h"

namespace ostrim {

namespace {

// Two characters compare equal: as bytes for language 0, by their ranks otherwise.
struct TByteEqual {
    bool operator()(uint8_t a, uint8_t b) const noexcept { return a == b; }
};

struct TRankEqual {
    const std::array<uint8_t, 256>& Rank;
    bool operator()(uint8_t a, uint8_t b) const noexcept { return Rank[a] == Rank[b]; }
};

// A run of pattern characters without '%', laid over the same number of value characters.
template <class Equal>
bool SegmentMatches(const uint8_t* v, const uint8_t* p, size_t n, Equal equal) noexcept {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != '_' && !equal(v[i], p[i])) return false;
    return true;
}

// The first place in [from, from + room] where a value character equal to `c` stands;
// null when there is none.
template <class Equal>
const uint8_t* FindChar(const uint8_t* from, size_t room, uint8_t c, Equal equal) noexcept {
    if constexpr (std::is_same_v<Equal, TByteEqual>) {
        return static_cast<const uint8_t*>(std::memchr(from, c, room + 1));
    } else {
        const uint8_t want = equal.Rank[c];
        for (const uint8_t* end = from + room; from <= end; ++from)
            if (equal.Rank[*from] == want) return from;
        return nullptr;
    }
}

// The leftmost place in [v, end) where the n pattern characters at p match; null when
// there is none. The search steps from one value character that equals the segment's
// first literal to the next.
template <class Equal>
const uint8_t* FindSegment(const uint8_t* v, const uint8_t* end, const uint8_t* p, size_t n,
                           Equal equal) noexcept {
    if (size_t(end - v) < n) return nullptr;
    size_t lead = 0;
    while (lead < n && p[lead] == '_') ++lead;
    if (lead == n) return v;                  // only '_': any n characters do
    const size_t last = size_t(end - v) - n;  // the last place the segment fits
    for (const uint8_t* at = v; at <= v + last;) {
        const uint8_t* hit = FindChar(at + lead, size_t(v + last - at), p[lead], equal);
        if (!hit) return nullptr;
        at = hit - lead;
        if (SegmentMatches(at, p, n, equal)) return at;
        ++at;
    }
    return nullptr;
}

// The pattern splits at its '%'s into a head, middle segments and a tail. The head must
// match where the value starts and the tail where it ends; each middle segment then takes
// its leftmost place after the one before, which leaves the most room for the rest, so no
// other placing can succeed where that one fails.
template <class Equal>
bool MatchSegments(const uint8_t* v, const uint8_t* p, Equal equal) noexcept {
    for (; *p != '%'; ++p, ++v) {
        if (*p == 0) return *v == 0;
        if (*v == 0 || (*p != '_' && !equal(*v, *p))) return false;
    }
    const size_t patternLeft = std::strlen(reinterpret_cast<const char*>(p));
    const uint8_t* lastPercent = static_cast<const uint8_t*>(memrchr(p, '%', patternLeft));
    const uint8_t* tail = lastPercent + 1;
    const size_t tailLength = patternLeft - size_t(tail - p);
    const uint8_t* end = v + std::strlen(reinterpret_cast<const char*>(v));
    if (size_t(end - v) < tailLength) return false;
    end -= tailLength;
    if (!SegmentMatches(end, tail, tailLength, equal)) return false;
    while (p < lastPercent) {
        while (*p == '%') ++p;
        if (p >= lastPercent) break;
        const uint8_t* next =
            static_cast<const uint8_t*>(std::memchr(p, '%', size_t(lastPercent - p) + 1));
        const size_t n = size_t(next - p);
        const uint8_t* at = FindSegment(v, end, p, n, equal);
        if (!at) return false;
        v = at + n;
        p = next;
    }
    return true;
}

}  // namespace

bool MatchLikePattern(EngineLocale locale, const char* value, const char* pattern) {
    const auto* v = reinterpret_cast<const uint8_t*>(value);
    const auto* p = reinterpret_cast<const uint8_t*>(pattern);
    if (locale.IsByteOrder()) return MatchSegments(v, p, TByteEqual{});
    return MatchSegments(v, p, TRankEqual{LocaleCharRanks(locale)});
}

}  // namespace ostrim
