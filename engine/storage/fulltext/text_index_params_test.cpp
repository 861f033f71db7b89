/*
 * Checks that full-text rules survive being laid out as index pages or remote items and read back,
 * and that damaged input ends in the expected engine error. PageBuilder lays down raw page bytes,
 * MemoryChain hands pages to DecodeTextIndexParams, and Decode wraps that call for input that
 * should succeed. Layout checks look at the encoder's bytes directly, while round trips compare
 * through ExpectSameParams. Failing cases build their own chain and params, so that the pages
 * taken or the rules left behind can be inspected after the throw.
 */
#include "text_index_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_error.h"

namespace ostrim {
namespace {

// A chain held in memory; `loopTo` makes the last page lead back to an earlier one, as a
// damaged next-page number would.
class MemoryChain : public TTextIndexPageChain {
  public:
    explicit MemoryChain(std::vector<TTextIndexPageData> pages, int loopTo = -1)
        : pages_(std::move(pages)), loopTo_(loopTo) {}
    // Past the last page, a negative loopTo_ ends the chain with null; otherwise reading resumes
    // at that index, which must be that of an existing page. The returned pointer leads into
    // pages_, which does not change after construction.
    const TTextIndexPageData* NextPage() override {
        if (next_ >= pages_.size()) {
            if (loopTo_ < 0) return nullptr;
            next_ = size_t(loopTo_);
        }
        ++taken;
        return &pages_[next_++];
    }
    // Counts pages handed out, repeats included, so a test can see how far a reader went on a
    // looping chain.
    size_t taken = 0;

  private:
    std::vector<TTextIndexPageData> pages_;
    int loopTo_;
    size_t next_ = 0;
};

// Page data built item by item, exactly as given.
struct PageBuilder {
    // Starts zeroed, so bytes a test does not write read back as zero counts and zero lengths.
    TTextIndexPageData page{};
    size_t at = 0;
    // Stores the value with its low byte first. Going through uint32_t keeps the shifts well
    // defined for negative values: -1 becomes four 0xFF bytes. Neither this nor Bytes checks the
    // page end, so the caller keeps the total within 4083.
    PageBuilder& I32(int32_t v) {
        const uint32_t u = uint32_t(v);
        for (int i = 0; i < 4; ++i) page[at++] = uint8_t(u >> (8 * i));
        return *this;
    }
    PageBuilder& Bytes(size_t n, uint8_t value) {
        std::memset(page.data() + at, value, n);
        at += n;
        return *this;
    }
};

// The page limit of 100 is far above what the callers' pages need, so it plays no part unless a
// test passes its own.
TTextIndexParams Decode(std::vector<TTextIndexPageData> pages, uint32_t pageLimit = 100,
                        int loopTo = -1) {
    MemoryChain chain(std::move(pages), loopTo);
    TTextIndexParams params;
    DecodeTextIndexParams(chain, pageLimit, "article", params);
    return params;
}

// Compares the words and both sets but not the Loaded and Changed flags. ASSERT_EQ leaves only
// this function on a count mismatch, which keeps the indexes below in range; the calling test goes
// on.
void ExpectSameParams(const TTextIndexParams& a, const TTextIndexParams& b) {
    ASSERT_EQ(a.StopWords.Count(), b.StopWords.Count());
    for (int i = 0; i < a.StopWords.Count(); ++i)
        EXPECT_EQ(a.StopWords.Strings(i), b.StopWords.Strings(i));
    EXPECT_EQ(a.SpaceChars, b.SpaceChars);
    EXPECT_EQ(a.IncludeChars, b.IncludeChars);
}

TEST(TextIndexParams, DefaultsRoundTripOnOnePageInTheStoredLayout) {
    const TTextIndexParams defaults = TTextIndexParams::Defaults(kAnsiStandard);
    const auto pages = EncodeTextIndexParams(defaults);
    ASSERT_EQ(pages.size(), 1u);
    const TTextIndexPageData& page = pages[0];
    // Count 22, then the first word in sort order: length 1, "A".
    EXPECT_EQ(page[0], 22);
    EXPECT_EQ(page[1] | page[2] | page[3], 0);
    EXPECT_EQ(page[4], 1);
    EXPECT_EQ(page[8], 'A');
    // The first word takes bytes 4 to 8, a 4-byte length and one character, so the second length
    // starts at 9 and its text at 13.
    EXPECT_EQ(page[9], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&page[13]), 2), "AN");
    ExpectSameParams(Decode(pages), defaults);
}

TEST(TextIndexParams, HundredsOfStopWordsSpanPages) {
    TTextIndexParams params = TTextIndexParams::Defaults(kAnsiStandard);
    params.StopWords.Clear();
    for (int i = 0; i < 300; ++i) {
        std::string word = "stopword" + std::to_string(1000 + i);
        // "stopword1000" has 12 characters; padding to 20 makes each word item take 24 bytes,
        // which the page arithmetic below relies on.
        word.resize(20, 'x');
        params.StopWords.Add(word);
    }
    const auto pages = EncodeTextIndexParams(params);
    // The second page has room to spare: 20 characters carried over, 130 whole words of 24 bytes
    // and two sets of 4 + 32 bytes make 3212 of 4083.
    ASSERT_EQ(pages.size(), 2u);
    // The count and 169 words (4 + 20 bytes each) fill 4060 bytes; the 170th word's length
    // still fits, its 20 characters do not and open the next page.
    EXPECT_EQ(pages[0][4060], 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pages[1].data()), 20),
              params.StopWords.Strings(169));
    ExpectSameParams(Decode(pages), params);
}

TEST(TextIndexParams, DamagedChainsRaiseIndexCorrupt) {
    const auto valid = EncodeTextIndexParams(TTextIndexParams::Defaults(kAnsiStandard));
    // A page that claims many words and repeats itself: the chain loops back to it.
    PageBuilder looping;
    // The loop below adds 8 bytes at a time and stops after 509 words, at byte 4076, far short of
    // the million claimed.
    looping.I32(1'000'000);
    while (looping.at + 8 <= kTextIndexPageDataSize) looping.I32(4).I32(0x41414141);
    struct Case {
        const char* name;
        std::vector<TTextIndexPageData> pages;
        uint32_t pageLimit;
        int loopTo;
    };
    // The lengths sit right at the limits: 4084 is one more than a page holds, and 4 + 4 + 4075
    // fills a page exactly, so the include set's length would need a second page. With a count of
    // 2000, the zeroed rest of the page reads as 1019 empty words before it runs out.
    const Case cases[] = {
        {"negative count", {PageBuilder().I32(-1).page}, 100, -1},
        {"negative word length", {PageBuilder().I32(1).I32(-5).page}, 100, -1},
        {"word longer than a page", {PageBuilder().I32(1).I32(4084).page}, 100, -1},
        {"chain ends before the count's words", {PageBuilder().I32(2000).page}, 100, -1},
        {"chain ends before the include set",
         {PageBuilder().I32(0).I32(4075).Bytes(4075, 0xFF).page},
         100,
         -1},
        {"set length beyond a page", {PageBuilder().I32(0).I32(1 << 30).page}, 100, -1},
        {"chain loops", {looping.page}, 50, 0},
        {"no page allowed", valid, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryChain chain(c.pages, c.loopTo);
        TTextIndexParams params;
        try {
            DecodeTextIndexParams(chain, c.pageLimit, "article", params);
            ADD_FAILURE() << "no error";
        } catch (const EOSTRIMEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), OSTRIM_INDEXCORRUPT);
            EXPECT_EQ(e.TableName(), "article");
        }
        // A limit of 0 is still allowed one page here; otherwise the reader may not take more than
        // its limit.
        EXPECT_LE(chain.taken, std::max<size_t>(c.pageLimit, 1));
    }
}

TEST(TextIndexParams, SetLengthsOtherThan32AreReadSafely) {
    // The space set stored with 40 bytes, the include set with 8: each set takes what it
    // can of its item, and the item after a long one is still found.
    TTextIndexPageData page =
        PageBuilder().I32(0).I32(40).Bytes(32, 0x0F).Bytes(8, 0xFF).I32(8).Bytes(8, 0xF0).page;
    // The space item's 40 bytes start at 8, so the include length lies at 48. A reader that moved
    // on by only 32 would take the 0xFF bytes at 40 as a length of -1 and raise.
    const TTextIndexParams params = Decode({page});
    TCharSet space, include;
    for (int c = 0; c < 256; ++c) {
        // 0x0F sets bits 0 to 3 of a byte and 0xF0 bits 4 to 7. Eight include bytes cover only the
        // values 0 to 63.
        if ((c & 7) < 4) space.Include(uint8_t(c));
        if (c < 64 && (c & 7) >= 4) include.Include(uint8_t(c));
    }
    EXPECT_EQ(params.SpaceChars, space);
    EXPECT_EQ(params.IncludeChars, include);

    page = PageBuilder().I32(0).I32(0).I32(0).page;
    const TTextIndexParams empty = Decode({page});
    EXPECT_EQ(empty.SpaceChars, TCharSet{});
    EXPECT_EQ(empty.IncludeChars, TCharSet{});
}

TEST(TextIndexParams, SetTakesWordsUnderTheTablesLocaleAndMarksThemChanged) {
    TTextIndexParams params = TTextIndexParams::Defaults(kAnsiStandard);
    TLanguageStringList given;  // unsorted, in another order, with a duplicate
    for (const char* w : {"zeta", "Alpha", "ALPHA", "mu"}) given.Add(w);
    TCharSet space = StringToCharSet(" ");
    params.Set(&given, space, TCharSet{});
    EXPECT_TRUE(params.Changed);
    // "ALPHA" equals "Alpha" under the table's locale and is ignored, so the spelling added first
    // stays.
    ASSERT_EQ(params.StopWords.Count(), 3);
    EXPECT_EQ(params.StopWords.Strings(0), "Alpha");
    EXPECT_EQ(params.StopWords.Strings(2), "zeta");
    EXPECT_EQ(params.SpaceChars, space);

    params.Set(nullptr, space, space);
    EXPECT_EQ(params.StopWords.Count(), 0);

    // Reading clears the flag; a damaged chain leaves the rules as they were.
    params.Set(&given, space, space);
    params = Decode(EncodeTextIndexParams(params));
    EXPECT_FALSE(params.Changed);
    // The first word, "AAA", is read without trouble and the second length fails. A reader that
    // filled params as it went would already have lost the three words.
    MemoryChain damaged({PageBuilder().I32(5).I32(3).Bytes(3, 0x41).I32(-1).page});
    EXPECT_THROW(DecodeTextIndexParams(damaged, 10, "article", params), EOSTRIMEngineError);
    EXPECT_EQ(params.StopWords.Count(), 3);
    EXPECT_EQ(params.SpaceChars, space);
}

TEST(TextIndexParams, RemoteFormRoundTrips) {
    const TTextIndexParams defaults = TTextIndexParams::Defaults(kAnsiStandard);
    std::vector<std::string> items;
    const TRemoteItemSink sink = [&](const void* data, uint32_t length) {
        items.emplace_back(static_cast<const char*>(data), length);
    };
    WriteTextIndexParamsItems(&defaults.StopWords, defaults.SpaceChars, defaults.IncludeChars,
                              sink);
    ASSERT_EQ(items.size(), 1u + 22u + 2u);
    // The explicit length keeps the zero bytes: 22 is 0x16 followed by three zeros.
    EXPECT_EQ(items[0], std::string("\x16\0\0\0", 4));
    EXPECT_EQ(items[1], "A");
    EXPECT_EQ(items[23], CharSetToString(defaults.SpaceChars));

    size_t next = 0;
    // Plays the session's part, raising once the items run out. The views point into items, which
    // must not change while a read is under way, and next has to go back to 0 before another read.
    const TRemoteItemSource source = [&]() -> std::string_view {
        if (next >= items.size()) RaiseEngineError(OSTRIM_UNCOMPRESS);
        return items[next++];
    };
    TTextIndexParams back;
    ReadTextIndexParamsItems(source, back);
    ExpectSameParams(back, defaults);

    // No list given: a count of -1 and no word items.
    items.clear();
    WriteTextIndexParamsItems(nullptr, defaults.SpaceChars, TCharSet{}, sink);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(items[2], "");
    next = 0;
    ReadTextIndexParamsItems(source, back);
    // back held 22 words from the first read, so a count of 0 shows that reading replaces the old
    // list.
    EXPECT_EQ(back.StopWords.Count(), 0);
    EXPECT_EQ(back.SpaceChars, defaults.SpaceChars);

    // Three bytes cannot hold the 4-byte count.
    items = {"abc"};
    next = 0;
    try {
        ReadTextIndexParamsItems(source, back);
        ADD_FAILURE() << "no error";
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_UNCOMPRESS);
    }
}

}  // namespace
}  // namespace ostrim
