#include "collation.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/uset.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#include "case_map.h"
#include "code_page.h"
#include "language_list.h"

namespace ostrim {

namespace {

struct CollatorCloser {
    void operator()(UCollator* c) const noexcept { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// One locale's comparison state. Built once, then only read, so any thread may use it
// without a lock: ucol_strcoll does not change the collator.
struct LocaleCollator {
    EngineLocale Locale;
    std::string IcuLocale;
    const CodePageTables* Page = nullptr;
    CollatorPtr CaseSensitive;
    CollatorPtr CaseInsensitive;
    bool Installed = false;
    std::array<uint8_t, 256> Ranks{};
    // For each byte its primary rank when it is an ASCII character whose weight never
    // depends on its neighbours within a run of ASCII (no contraction over ASCII, no
    // expansion, not ignorable); kNoAsciiRank for every other byte.
    std::array<uint8_t, 256> AsciiPrimary{};
    // Every byte from 0x20 to 0x7E has a rank, the same for both cases of a letter: runs
    // of them equal but for case can be passed in bulk.
    bool PrintableRanked = false;
};

constexpr uint8_t kNoAsciiRank = 0xFF;

inline uint8_t UpperAscii(uint8_t b) noexcept {
    return b >= 'a' && b <= 'z' ? uint8_t(b - 0x20) : b;
}

std::array<uint8_t, 256> IdentityRanks() {
    std::array<uint8_t, 256> r{};
    std::iota(r.begin(), r.end(), uint8_t(0));
    return r;
}

const std::array<uint8_t, 256> kIdentityRanks = IdentityRanks();

// Non-spacing marks are ignored (primary strength), punctuation is not (non-ignorable),
// case is the one difference kept above the letters when case counts.
CollatorPtr OpenCollator(const std::string& icuLocale, bool caseSensitive, bool normalize) {
    UErrorCode openStatus = U_ZERO_ERROR;
    CollatorPtr c(ucol_open(icuLocale.c_str(), &openStatus));
    if (U_FAILURE(openStatus)) return nullptr;
    UErrorCode s = U_ZERO_ERROR;
    ucol_setAttribute(c.get(), UCOL_STRENGTH, UCOL_PRIMARY, &s);
    ucol_setAttribute(c.get(), UCOL_CASE_LEVEL, caseSensitive ? UCOL_ON : UCOL_OFF, &s);
    ucol_setAttribute(c.get(), UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &s);
    ucol_setAttribute(c.get(), UCOL_NORMALIZATION_MODE, normalize ? UCOL_ON : UCOL_OFF, &s);
    if (U_FAILURE(s)) return nullptr;
    return c;
}

// Text from a code page without combining marks is always in the form the collator
// needs, so only the pages that have them (Thai, Hebrew, Arabic, Vietnamese) pay for
// normalising.
bool HasCombiningMarks(const CodePageTables& page) {
    return std::any_of(page.ToUnicode.begin(), page.ToUnicode.end(),
                       [](char16_t u) { return u_getCombiningClass(u) != 0; });
}

UCollationResult CompareOne(const LocaleCollator& lc, uint8_t a, uint8_t b) {
    const UChar ua = lc.Page->ToUnicode[a];
    const UChar ub = lc.Page->ToUnicode[b];
    return ucol_strcoll(lc.CaseSensitive.get(), &ua, 1, &ub, 1);
}

// The ASCII characters whose weights the collator takes one character at a time, ranked
// by primary weight. A character drops out when a contraction or expansion could join it
// with ASCII neighbours: one whose ASCII start is a single character followed by other
// characters needs a non-ASCII byte in the text, and the shortcut never looks past one.
void BuildAsciiPrimary(LocaleCollator& lc) {
    lc.AsciiPrimary.fill(kNoAsciiRank);
    UCollator* c = lc.CaseInsensitive.get();
    std::array<bool, 128> ranked{};
    for (int b = 1; b < 128; ++b) ranked[b] = lc.Page->ToUnicode[b] == char16_t(b);

    struct SetCloser {
        void operator()(USet* set) const noexcept { uset_close(set); }
    };
    std::unique_ptr<USet, SetCloser> contractions(uset_openEmpty());
    std::unique_ptr<USet, SetCloser> expansions(uset_openEmpty());
    UErrorCode status = U_ZERO_ERROR;
    ucol_getContractionsAndExpansions(c, contractions.get(), expansions.get(), true, &status);
    if (U_FAILURE(status)) return;
    for (USet* set : {contractions.get(), expansions.get()}) {
        const int32_t items = uset_getItemCount(set);
        for (int32_t i = 0; i < items; ++i) {
            UChar32 first = 0, last = 0;
            UChar text[64];
            UErrorCode itemStatus = U_ZERO_ERROR;
            const int32_t len = uset_getItem(set, i, &first, &last, text, 64, &itemStatus);
            if (len == 0) {
                for (UChar32 u = first; u <= last && u < 128; ++u) ranked[size_t(u)] = false;
                continue;
            }
            if (U_FAILURE(itemStatus) || len > 64) {
                ranked.fill(false);  // a string too long to look at: trust nothing
                return;
            }
            int32_t ascii = 0;
            while (ascii < len && text[ascii] < 128) ++ascii;
            if (ascii == len || ascii >= 2)
                for (int32_t k = 0; k < ascii; ++k) ranked[text[k]] = false;
        }
    }
    // Characters the collator ignores have no primary weight to rank.
    for (int b = 1; b < 128; ++b) {
        if (!ranked[b]) continue;
        const UChar u = UChar(b);
        uint8_t key[64];
        const int32_t n = ucol_getSortKey(c, &u, 1, key, sizeof key);
        if (n <= 1 || n > int32_t(sizeof key) || key[0] <= 1) ranked[b] = false;
    }
    std::vector<uint8_t> order;
    for (int b = 1; b < 128; ++b)
        if (ranked[b]) order.push_back(uint8_t(b));
    if (order.empty()) return;
    const auto compare = [&](uint8_t a, uint8_t b) {
        const UChar ua = a, ub = b;
        return ucol_strcoll(c, &ua, 1, &ub, 1);
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](uint8_t a, uint8_t b) { return compare(a, b) == UCOL_LESS; });
    uint8_t rank = 0;
    lc.AsciiPrimary[order[0]] = 0;
    for (size_t i = 1; i < order.size(); ++i) {
        if (compare(order[i - 1], order[i]) != UCOL_EQUAL) ++rank;
        lc.AsciiPrimary[order[i]] = rank;
    }
    lc.PrintableRanked = true;
    for (int b = 0x20; b <= 0x7E; ++b)
        if (lc.AsciiPrimary[b] == kNoAsciiRank ||
            lc.AsciiPrimary[b] != lc.AsciiPrimary[UpperAscii(uint8_t(b))])
            lc.PrintableRanked = false;
}

std::unique_ptr<LocaleCollator> BuildCollator(EngineLocale locale) {
    auto lc = std::make_unique<LocaleCollator>();
    lc->Locale = locale;
    lc->Page = FindCodePageTables(LocaleCodePage(locale));
    if (!lc->Page) return lc;  // not a language of the list: byte order

    char name[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = uloc_getLocaleForLCID(locale.LocaleId(), name, sizeof name, &status);
    if (U_FAILURE(status) || len <= 0 || len >= int32_t(sizeof name)) return lc;
    lc->IcuLocale.assign(name, size_t(len));

    const bool normalize = HasCombiningMarks(*lc->Page);
    lc->CaseSensitive = OpenCollator(lc->IcuLocale, true, normalize);
    lc->CaseInsensitive = OpenCollator(lc->IcuLocale, false, normalize);
    if (!lc->CaseSensitive || !lc->CaseInsensitive) {
        lc->CaseSensitive.reset();
        lc->CaseInsensitive.reset();
        return lc;
    }
    // A sort id other than 0 is real only when ICU maps it to a collation of its own;
    // otherwise ICU hands back the bare language, as it does for any unknown sort id.
    const bool sortKnown =
        locale.SortId == 0 || lc->IcuLocale.find("collation=") != std::string::npos;
    lc->Installed = lc->Page->Available && sortKnown;

    std::array<uint8_t, 256> order{};
    std::iota(order.begin(), order.end(), uint8_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](uint8_t a, uint8_t b) { return CompareOne(*lc, a, b) == UCOL_LESS; });
    uint8_t rank = 0;
    lc->Ranks[order[0]] = 0;
    for (size_t i = 1; i < order.size(); ++i) {
        if (CompareOne(*lc, order[i - 1], order[i]) != UCOL_EQUAL) ++rank;
        lc->Ranks[order[i]] = rank;
    }
    BuildAsciiPrimary(*lc);
    return lc;
}

class CollatorRegistry {
  public:
    const LocaleCollator& Get(EngineLocale locale) {
        std::lock_guard lock(mutex_);
        for (const auto& c : collators_)
            if (c->Locale == locale) return *c;
        collators_.push_back(BuildCollator(locale));
        return *collators_.back();
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<LocaleCollator>> collators_;
};

CollatorRegistry& Registry() {
    static CollatorRegistry registry;
    return registry;
}

// Entries live until the process ends, so a per-thread memo of the last one asked for
// spares the hot paths the registry's lock.
struct TLastCollator {
    uint32_t Id = 0;
    const LocaleCollator* Collator = nullptr;
};
thread_local TLastCollator lastCollator;

[[gnu::noinline]] const LocaleCollator& LookUpCollator(EngineLocale locale) {
    const LocaleCollator& c = Registry().Get(locale);
    lastCollator = {locale.LocaleId(), &c};
    return c;
}

inline const LocaleCollator& CollatorFor(EngineLocale locale) {
    const TLastCollator& last = lastCollator;
    if (last.Collator && last.Id == locale.LocaleId()) return *last.Collator;
    return LookUpCollator(locale);
}

// The characters a collator sees: up to the terminator, at most Length, never past the
// readable bytes.
size_t TextLength(std::string_view text, uint16_t length) noexcept {
    const size_t limit = length == 0 ? text.size() : std::min<size_t>(length, text.size());
    if (limit == 0) return 0;
    const void* end = std::memchr(text.data(), 0, limit);
    return end ? size_t(static_cast<const char*>(end) - text.data()) : limit;
}

// A byte of a text, reading past its readable end as the zeros of a cleared buffer.
inline uint8_t ByteAt(std::string_view text, size_t i) noexcept {
    return i < text.size() ? uint8_t(text[i]) : 0;
}

// Which bytes a scan of two texts may pass without looking them up: both equal once ASCII
// letters are upper-cased, and besides that not zero (kStopAtZero), anything (kPastZero),
// or printable ASCII, 0x20..0x7E (kPrintable).
enum class TPass : uint8_t { kStopAtZero, kPastZero, kPrintable };

inline bool Passes(uint8_t a, uint8_t b, TPass pass) noexcept {
    if (UpperAscii(a) != UpperAscii(b)) return false;
    switch (pass) {
        case TPass::kStopAtZero:
            return a != 0;
        case TPass::kPastZero:
            return true;
        default:
            return a >= 0x20 && a <= 0x7E;
    }
}

// The first of positions 0..n-1 that the scan may not pass; n when it passes them all.
size_t FirstStop(const char* left, const char* right, size_t n, TPass pass) noexcept {
    size_t i = 0;
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i beforeA = _mm_set1_epi8('a' - 1);
        const __m128i afterZ = _mm_set1_epi8('z' + 1);
        const __m128i caseBit = _mm_set1_epi8(0x20);
        const __m128i beforeSpace = _mm_set1_epi8(0x1F);
        const __m128i del = _mm_set1_epi8(0x7F);
        const __m128i zero = _mm_setzero_si128();
        // Signed compares: bytes from 0x80 on are negative, so they are never letters and
        // never printable.
        const auto upper = [&](__m128i v) {
            const __m128i lower =
                _mm_and_si128(_mm_cmpgt_epi8(v, beforeA), _mm_cmpgt_epi8(afterZ, v));
            return _mm_sub_epi8(v, _mm_and_si128(lower, caseBit));
        };
        // A bit for each byte of the sixteen at p and q that the scan may not pass.
        const auto stops = [&](const char* p, const char* q) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            __m128i ok = _mm_cmpeq_epi8(upper(a), upper(b));
            if (pass == TPass::kStopAtZero) {
                ok = _mm_andnot_si128(_mm_cmpeq_epi8(a, zero), ok);
            } else if (pass == TPass::kPrintable) {
                ok = _mm_and_si128(
                    ok, _mm_and_si128(_mm_cmpgt_epi8(a, beforeSpace), _mm_cmpgt_epi8(del, a)));
            }
            return ~unsigned(_mm_movemask_epi8(ok)) & 0xFFFFu;
        };
        for (; i + 16 <= n; i += 16) {
            const unsigned m = stops(left + i, right + i);
            if (m) return i + size_t(__builtin_ctz(m));
        }
        if (i == n) return n;
        // The last sixteen, overlapping bytes already passed: the first stop lies after them.
        const unsigned m = stops(left + n - 16, right + n - 16);
        return m ? n - 16 + size_t(__builtin_ctz(m)) : n;
    }
#endif
    while (i < n && Passes(uint8_t(left[i]), uint8_t(right[i]), pass)) ++i;
    return i;
}

#if defined(__SSE2__)
// Sixteen bytes from p stay inside p's page. Memory is mapped and protected a page at a
// time, so they can be read even where the text ends before them.
inline bool BlockInPage(const uint8_t* p) noexcept {
    constexpr uintptr_t kPage = 4096;
    return (reinterpret_cast<uintptr_t>(p) & (kPage - 1)) <= kPage - 16;
}

// A bit for each of the sixteen bytes at l and r that a scan of whole zero-terminated texts
// may not pass: bytes that differ other than by the case of an ASCII letter, a terminator,
// and with `printableOnly` any byte outside 0x20..0x7E. The block may reach past a
// terminator into bytes that are no part of the text (never past its page), so the address
// and thread sanitizers, which would take that for an overrun or for a race with the writer
// of a neighbouring object, do not watch these loads; a stop at the terminator keeps those
// bytes out of every answer.
__attribute__((no_sanitize("address", "thread"), always_inline)) inline unsigned
TerminatedBlockStops(const uint8_t* l, const uint8_t* r, bool printableOnly) noexcept {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i diff = _mm_xor_si128(a, b);
    // (a | 0x20) - 'a' moved to the bottom of the signed range: a letter lands below
    // -128 + 26.
    const __m128i letter =
        _mm_cmpgt_epi8(_mm_set1_epi8(char(0x80 + 26)),
                       _mm_add_epi8(_mm_or_si128(a, caseBit), _mm_set1_epi8(char(0x80 - 'a'))));
    // Equal bytes, or a letter and the same letter in the other case.
    const __m128i same = _mm_or_si128(_mm_cmpeq_epi8(diff, _mm_setzero_si128()),
                                      _mm_and_si128(_mm_cmpeq_epi8(diff, caseBit), letter));
    // Signed compares: bytes from 0x80 on are negative, never printable. A printable byte is
    // no terminator.
    const __m128i pass =
        printableOnly ? _mm_and_si128(same, _mm_and_si128(_mm_cmpgt_epi8(a, _mm_set1_epi8(0x1F)),
                                                          _mm_cmpgt_epi8(_mm_set1_epi8(0x7F), a)))
                      : _mm_andnot_si128(_mm_cmpeq_epi8(a, _mm_setzero_si128()), same);
    return ~unsigned(_mm_movemask_epi8(pass)) & 0xFFFFu;
}
#endif

// Moves both texts past their leading sixteen-byte blocks that pass, and into the block that
// stops, to its first stopping byte; near a page end it leaves them where they are.
__attribute__((no_sanitize("address", "thread"), always_inline)) inline void SkipPassingBlocks(
    const uint8_t*& l, const uint8_t*& r, bool printableOnly) noexcept {
#if defined(__SSE2__)
    while (BlockInPage(l) && BlockInPage(r)) {
        const unsigned stops = TerminatedBlockStops(l, r, printableOnly);
        if (stops != 0) {
            const unsigned k = unsigned(__builtin_ctz(stops));
            l += k;
            r += k;
            return;
        }
        l += 16;
        r += 16;
    }
#else
    (void)l;
    (void)r;
    (void)printableOnly;
#endif
}

// Whole zero-terminated texts, every byte upper-cased by `up` (which upper-cases ASCII as
// plain ASCII does). Sixteen bytes at a time pass while they are equal but for the case of
// ASCII letters and hold no terminator; the first byte that stops a block, and every byte
// near a page end, goes through the table.
__attribute__((no_sanitize("address", "thread"))) int CompareTerminatedNoCase(
    const uint8_t* l, const uint8_t* r, const CaseTable& up) noexcept {
    for (;;) {
        SkipPassingBlocks(l, r, false);
        const uint8_t a = up[*l], b = up[*r];
        if (a != b) return a < b ? -1 : 1;
        if (a == 0) return 0;
        ++l;
        ++r;
    }
}

struct TByteOrderTables {
    const CaseTable& Upper = UpperCaseTable(kAnsiStandard);
    // The table upper-cases ASCII as plain ASCII does, so passed bytes need no look-up.
    const bool PlainAscii = [this] {
        for (int b = 0; b < 128; ++b)
            if (Upper[b] != UpperAscii(uint8_t(b))) return false;
        return true;
    }();
};

const TByteOrderTables& ByteOrderTables() noexcept {
    static const TByteOrderTables tables;
    return tables;
}

// Byte order, unsigned. Length 0 compares the whole texts, terminator included; any other
// Length compares exactly that many bytes, on past a terminator both texts share: a fixed
// field or key holds bytes there that still tell two values apart. Case-insensitively
// every byte goes through the upper-case table first. With shortcuts, the bytes that
// compare equal by plain ASCII upper-casing are passed in bulk.
int CompareByteOrder(std::string_view left, std::string_view right, uint16_t length,
                     bool caseInsensitive, bool shortcuts) noexcept {
    if (!caseInsensitive && length != 0 && left.size() >= length && right.size() >= length) {
        const int r = std::memcmp(left.data(), right.data(), length);
        return (r > 0) - (r < 0);
    }
    const TByteOrderTables& tables = ByteOrderTables();
    const CaseTable& up = tables.Upper;
    const auto map = [&](uint8_t b) { return caseInsensitive ? up[b] : b; };
    size_t i = 0;
    if (shortcuts && caseInsensitive && tables.PlainAscii) {
        const size_t readable = std::min(left.size(), right.size());
        i = length == 0 ? FirstStop(left.data(), right.data(), readable, TPass::kStopAtZero)
                        : FirstStop(left.data(), right.data(), std::min<size_t>(readable, length),
                                    TPass::kPastZero);
    }
    if (length == 0) {
        for (;; ++i) {
            const uint8_t a = map(ByteAt(left, i));
            const uint8_t b = map(ByteAt(right, i));
            if (a != b) return a < b ? -1 : 1;
            if (a == 0) return 0;
        }
    }
    for (; i < length; ++i) {
        const uint8_t a = map(ByteAt(left, i));
        const uint8_t b = map(ByteAt(right, i));
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

// The answer a collator would give, from the ASCII ranks alone; kUndecided when a byte
// without a rank, or (case-sensitively) a tie only case can break, leaves it to the
// collator. A rank difference decides only when the character after it on either side
// has a rank too (or the text ends there): no contraction can then reach back.
constexpr int kUndecided = 2;

int CompareAsciiPrimary(const LocaleCollator& lc, const char* left, size_t ln, const char* right,
                        size_t rn, bool caseInsensitive) noexcept {
    const auto& rank = lc.AsciiPrimary;
    const auto rankAt = [&rank](const char* text, size_t i) { return rank[uint8_t(text[i])]; };
    const auto ranked = [&](const char* text, size_t n, size_t i) {
        return i >= n || rankAt(text, i) != kNoAsciiRank;
    };
    const size_t n = std::min(ln, rn);
    // Printable bytes equal but for the case of letters have equal ranks.
    size_t i = lc.PrintableRanked ? FirstStop(left, right, n, TPass::kPrintable) : 0;
    for (; i < n; ++i) {
        const uint8_t a = rankAt(left, i);
        const uint8_t b = rankAt(right, i);
        if ((a | b) & 0x80) return kUndecided;
        if (a != b) {
            if (!ranked(left, ln, i + 1) || !ranked(right, rn, i + 1)) return kUndecided;
            return a < b ? -1 : 1;
        }
    }
    if (ln == rn) return caseInsensitive ? 0 : kUndecided;
    // The longer text goes on with a weight the shorter one lacks.
    if (ln < rn)
        return rankAt(right, n) != kNoAsciiRank && ranked(right, rn, n + 1) ? -1 : kUndecided;
    return rankAt(left, n) != kNoAsciiRank && ranked(left, ln, n + 1) ? 1 : kUndecided;
}

// The same over whole zero-terminated texts, without their lengths: a terminator is where
// a text ends. Runs of printable bytes equal but for case pass sixteen at a time.
__attribute__((no_sanitize("address", "thread"))) int CompareTerminatedAsciiPrimary(
    const LocaleCollator& lc, const uint8_t* l, const uint8_t* r, bool caseInsensitive) noexcept {
    const auto& rank = lc.AsciiPrimary;
    const auto ranked = [&rank](const uint8_t* t) { return *t == 0 || rank[*t] != kNoAsciiRank; };
    for (;;) {
        if (lc.PrintableRanked) SkipPassingBlocks(l, r, true);
        const uint8_t x = *l, y = *r;
        if (x == 0 || y == 0) {
            if (x == y) return caseInsensitive ? 0 : kUndecided;
            // The longer text goes on with a weight the shorter one lacks.
            if (x == 0) return rank[y] != kNoAsciiRank && ranked(r + 1) ? -1 : kUndecided;
            return rank[x] != kNoAsciiRank && ranked(l + 1) ? 1 : kUndecided;
        }
        const uint8_t a = rank[x], b = rank[y];
        if ((a | b) & 0x80) return kUndecided;
        if (a != b) return ranked(l + 1) && ranked(r + 1) ? (a < b ? -1 : 1) : kUndecided;
        ++l;
        ++r;
    }
}

// Widened text for the collator; short texts, the common case, stay on the stack.
class WideText {
  public:
    WideText(const CodePageTables& page, const char* text, size_t n) : size_(int32_t(n)) {
        if (n > kInline) {
            heap_ = std::make_unique<UChar[]>(n);
            data_ = heap_.get();
        }
        // Every code page keeps ASCII as it is, so runs of ASCII widen without the
        // table, sixteen bytes at a time; most keys are mostly ASCII.
        size_t i = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
            if (_mm_movemask_epi8(bytes) != 0) {
                for (size_t j = i; j < i + 16; ++j) data_[j] = page.ToUnicode[uint8_t(text[j])];
                continue;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(data_ + i), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(data_ + i + 8),
                             _mm_unpackhi_epi8(bytes, zero));
        }
#endif
        for (; i < n; ++i) data_[i] = page.ToUnicode[uint8_t(text[i])];
    }
    const UChar* Data() const noexcept {
        return data_;
    }
    int32_t Size() const noexcept {
        return size_;
    }

  private:
    static constexpr size_t kInline = 256;
    UChar inline_[kInline];
    std::unique_ptr<UChar[]> heap_;
    UChar* data_ = inline_;
    int32_t size_;
};

}  // namespace

namespace {

// `terminated`: the views end where the texts do and hold no zero byte, so a whole-text
// comparison needs no search for a terminator.
int CompareCollated(EngineLocale locale, std::string_view left, std::string_view right,
                    uint16_t length, bool caseInsensitive, bool shortcuts,
                    bool terminated = false) {
    if (locale.IsByteOrder())
        return CompareByteOrder(left, right, length, caseInsensitive, shortcuts);
    const LocaleCollator& lc = CollatorFor(locale);
    if (!lc.CaseSensitive) return CompareByteOrder(left, right, length, caseInsensitive, shortcuts);
    const size_t ln = terminated && length == 0 ? left.size() : TextLength(left, length);
    const size_t rn = terminated && length == 0 ? right.size() : TextLength(right, length);
    if (shortcuts) {
        const int r = CompareAsciiPrimary(lc, left.data(), ln, right.data(), rn, caseInsensitive);
        if (r != kUndecided) return r;
    }
    // The same bytes are the same characters: no need to widen them.
    if (ln == rn && (ln == 0 || std::memcmp(left.data(), right.data(), ln) == 0)) return 0;
    const WideText l(*lc.Page, left.data(), ln);
    const WideText r(*lc.Page, right.data(), rn);
    UCollator* c = caseInsensitive ? lc.CaseInsensitive.get() : lc.CaseSensitive.get();
    return int(ucol_strcoll(c, l.Data(), l.Size(), r.Data(), r.Size()));
}

}  // namespace

int CompareLocaleStrings(EngineLocale locale, std::string_view left, std::string_view right,
                         uint16_t length, bool caseInsensitive) {
    return CompareCollated(locale, left, right, length, caseInsensitive, true);
}

int CompareLocaleStringsWithoutShortcuts(EngineLocale locale, std::string_view left,
                                         std::string_view right, uint16_t length,
                                         bool caseInsensitive) {
    return CompareCollated(locale, left, right, length, caseInsensitive, false);
}

int CompareLocaleStrings(EngineLocale locale, const char* left, const char* right, uint16_t length,
                         bool caseInsensitive) {
    if (length == 0) {
        // Whole texts in byte order need no lengths first: one pass as long as the shorter
        // text, the bytes upper-cased without case, as the general loop does.
        if (locale.IsByteOrder()) {
            if (!caseInsensitive) {
                const int r = std::strcmp(left, right);
                return (r > 0) - (r < 0);
            }
            const TByteOrderTables& tables = ByteOrderTables();
            const CaseTable& up = tables.Upper;
            const auto* l = reinterpret_cast<const uint8_t*>(left);
            const auto* r = reinterpret_cast<const uint8_t*>(right);
            if (tables.PlainAscii) return CompareTerminatedNoCase(l, r, up);
            for (;; ++l, ++r) {
                const uint8_t a = up[*l], b = up[*r];
                if (a != b) return a < b ? -1 : 1;
                if (a == 0) return 0;
            }
        }
        // A collated locale decides most texts from their ASCII ranks in the same single
        // pass; only what that leaves open needs the lengths and the collator.
        const LocaleCollator& lc = CollatorFor(locale);
        const bool ranks = lc.CaseSensitive != nullptr;
        if (ranks) {
            const int r = CompareTerminatedAsciiPrimary(lc, reinterpret_cast<const uint8_t*>(left),
                                                        reinterpret_cast<const uint8_t*>(right),
                                                        caseInsensitive);
            if (r != kUndecided) return r;
        }
        return CompareCollated(locale, std::string_view(left), std::string_view(right), 0,
                               caseInsensitive, !ranks, true);
    }
    return CompareCollated(locale, std::string_view(left, length), std::string_view(right, length),
                           length, caseInsensitive, true);
}

const std::array<uint8_t, 256>& LocaleCharRanks(EngineLocale locale) {
    if (locale.IsByteOrder()) return kIdentityRanks;
    const LocaleCollator& lc = CollatorFor(locale);
    return lc.CaseSensitive ? lc.Ranks : kIdentityRanks;
}

int CompareLocaleChars(EngineLocale locale, char a, char b) {
    const auto& ranks = LocaleCharRanks(locale);
    const uint8_t ra = ranks[uint8_t(a)];
    const uint8_t rb = ranks[uint8_t(b)];
    return (ra > rb) - (ra < rb);
}

bool IsLocaleInstalled(EngineLocale locale) {
    return locale.IsByteOrder() || CollatorFor(locale).Installed;
}

std::string IcuLocaleName(EngineLocale locale) {
    if (locale.IsByteOrder()) return {};
    const LocaleCollator& lc = CollatorFor(locale);
    return lc.CaseSensitive ? lc.IcuLocale : std::string();
}

LanguageCharMap TLanguageCharMapsList::BuildCharMap(EngineLocale locale) {
    LanguageCharMap map{};
    std::iota(map.begin(), map.end(), uint8_t(0));
    if (locale.IsByteOrder()) return map;
    std::stable_sort(map.begin(), map.end(), [locale](uint8_t a, uint8_t b) {
        return CompareLocaleChars(locale, char(a), char(b)) < 0;
    });
    return map;
}

LanguageCharMap TLanguageCharMapsList::GetLanguageCharMap(EngineLocale locale) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : maps_)
        if (e.Locale == locale) return e.Map;
    maps_.push_back({locale, BuildCharMap(locale)});
    return maps_.back().Map;
}

void TLanguageCharMapsList::Clear() {
    std::lock_guard lock(mutex_);
    maps_.clear();
}

size_t TLanguageCharMapsList::Count() {
    std::lock_guard lock(mutex_);
    return maps_.size();
}

TLanguageCharMapsList& LanguageCharMapsList() {
    static TLanguageCharMapsList list;
    return list;
}

}  // namespace ostrim
