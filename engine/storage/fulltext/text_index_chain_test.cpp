/*
 * Exercises reading and writing the full-text rules through a real index file in a test folder.
 * Most tests write a rule set sized to fill a known number of pages, reopen the file so that the
 * next read comes from disk, then compare the rules, the chain and the page count. The damage
 * tests close the file, patch single fields in a copy of its bytes and open the result, expecting
 * an index-corrupt error or a bounded read. The last test needs no file and drives one page
 * directly.
 */
#include "text_index_chain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine_error.h"
#include "field_types.h"
#include "file_test_support.h"
#include "index_file_testing.h"

namespace ostrim::testkit {
namespace {

struct TTestOwner : TTestIndexOwner {
    explicit TTestOwner(std::string folder) : TTestIndexOwner(std::move(folder)) {
        Fields[1] = {"Priority", ftInteger, 0, 4};
    }
};

// A cursor for whichever slot a test wants to walk. Keys compare as plain bytes, which suits the
// big-endian keys built below.
class TAnySlotCursor : public TIndexPathCursor {
  public:
    explicit TAnySlotCursor(uint8_t slot) : slot_(slot) {}
    int CompareKeys(const uint8_t* a, const uint8_t* b, uint16_t n) const override {
        const int c = std::memcmp(a, b, n);
        return (c > 0) - (c < 0);
    }
    TKeyOrder KeyOrder() const override { return TKeyOrder::Bytes; }
    TIndexPath& Path() override { return path_; }
    uint8_t CurrentIndexSlot() const override { return slot_; }

  private:
    uint8_t slot_;
    TIndexPath path_;
};

// Each word is 14 characters padded to 20, so with its 4-byte length it takes 24 bytes and the
// size of the chain follows from the count: 300 words need 300 * 24 + 4 + 2 * 36 = 7276 bytes,
// which is two pages. The two extra set members make the sets differ from the defaults, so a read
// that fell back to the defaults would show.
TTextIndexParams ManyStopWords(int count) {
    TTextIndexParams params = TTextIndexParams::Defaults(kAnsiStandard);
    params.StopWords.Clear();
    for (int i = 0; i < count; ++i) {
        std::string word = "STOPWORD" + std::to_string(100000 + i);
        word.resize(20, 'Q');
        params.StopWords.Add(word);
    }
    params.SpaceChars.Include('#');
    params.IncludeChars.Include(200);
    return params;
}

void ExpectSameParams(const TTextIndexParams& a, const TTextIndexParams& b) {
    // Stops here on unequal counts, since the loop indexes both lists by the first one's count.
    ASSERT_EQ(a.StopWords.Count(), b.StopWords.Count());
    for (int i = 0; i < a.StopWords.Count(); ++i)
        ASSERT_EQ(a.StopWords.Strings(i), b.StopWords.Strings(i));
    EXPECT_EQ(a.SpaceChars.Bytes(), b.SpaceChars.Bytes());
    EXPECT_EQ(a.IncludeChars.Bytes(), b.IncludeChars.Bytes());
}

class TextIndexChain : public ::testing::Test {
  protected:
    void SetUp() override {
        // Unencrypted pages lie on disk as they are in memory, which the tests that patch header
        // fields and data at fixed offsets depend on.
        owner.Encrypted = false;
        file = Make();
        file->CreateFile();
    }
    std::unique_ptr<TIndexFile> Make() {
        auto f = std::make_unique<TIndexFile>(owner);
        f->SetFileName(path);
        return f;
    }
    // Saving leaves the pages modified in the cache, so they are flushed and the header written
    // before the close. The new object starts with an empty cache, and what it reads has been
    // through the disk.
    void Reopen() {
        file->FlushPages(false);
        file->WriteHeader(true);
        file->Close();
        file = Make();
        file->Open();
    }
    TTextIndexParams Read() {
        TTextIndexParams params;
        ReadTextIndexParams(*file, params);
        return params;
    }
    // Follows the links without looking at page types, so it also lists pages that a shorter save
    // left behind the last one in use.
    std::vector<int32_t> TextChain() {
        std::vector<int32_t> pages;
        TAnySlotCursor cursor(kTextIndexSlot);
        for (int32_t n = file->GetDataRootPageNumber(kTextIndexSlot); n != 0;) {
            pages.push_back(n);
            TPage* page = nullptr;
            EXPECT_TRUE(file->GetPage(cursor, n, page, false));
            const TPageHold hold(*file, page);
            n = page->NextPage();
            // Ends the walk if the links run in a circle, so a broken chain fails a test and does
            // not hang it.
            if (pages.size() > 1000) break;
        }
        return pages;
    }
    // Every page of the file in a tree, on a free chain or in the text chain, exactly once.
    void ExpectEveryPageOnce() {
        // Counts how often each page number is reached. As many distinct numbers as the file has
        // pages, each within 1 to the page count and met once, means that no page is lost and none
        // has two owners.
        std::map<int32_t, int> seen;
        for (int s = 0; s < kIndexSlotCount; ++s) {
            TAnySlotCursor cursor{uint8_t(s)};
            std::vector<int32_t> todo;
            if (file->GetRootPageNumber(uint8_t(s)) != 0)
                todo.push_back(file->GetRootPageNumber(uint8_t(s)));
            while (!todo.empty()) {
                const int32_t n = todo.back();
                todo.pop_back();
                ++seen[n];
                TPage* page = nullptr;
                ASSERT_TRUE(file->GetPage(cursor, n, page, false));
                const TPageHold hold(*file, page);
                // Only nodes point to further pages; the entries of a leaf are not followed.
                if (page->IsNode())
                    for (int i = 1; i <= page->KeyCount(); ++i)
                        todo.push_back(page->GetEntryPointer(i));
            }
            for (int32_t n = file->GetFreePageHead(uint8_t(s)); n != 0;) {
                ++seen[n];
                TPage* page = nullptr;
                ASSERT_TRUE(file->GetPage(cursor, n, page, false));
                const TPageHold hold(*file, page);
                n = page->NextPage();
            }
        }
        for (int32_t n : TextChain()) ++seen[n];
        ASSERT_EQ(int32_t(seen.size()), file->GetPageCount());
        for (const auto& [n, times] : seen) {
            EXPECT_GE(n, 1);
            EXPECT_LE(n, file->GetPageCount());
            EXPECT_EQ(times, 1) << "page " << n;
        }
    }

    TTestFolder folder;
    std::string path = folder / "ARTICLE.IDX";
    TTestOwner owner{folder.Path()};
    std::unique_ptr<TIndexFile> file;
};

TEST_F(TextIndexChain, TableWithoutChainReadsDefaults) {
    TTextIndexParams params = ManyStopWords(3);
    // Set beforehand so that the check below proves the read cleared it.
    params.Changed = true;
    ReadTextIndexParams(*file, params);
    ExpectSameParams(params, TTextIndexParams::Defaults(kAnsiStandard));
    EXPECT_FALSE(params.Changed);
    // Reading the defaults must not allocate a page for them.
    EXPECT_EQ(file->GetPageCount(), 0);
}

TEST_F(TextIndexChain, StopWordsSpanningPagesRoundTripThroughReopenedFile) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        owner.Encrypted = encrypted;
        file = Make();
        file->CreateFile();
        const TTextIndexParams written = ManyStopWords(300);
        WriteTextIndexParams(*file, written);
        Reopen();
        EXPECT_EQ(TextChain().size(), 2u);
        TTextIndexParams read = Read();
        ExpectSameParams(read, written);
        EXPECT_FALSE(read.Changed);
        // Word 123 of the 300 is searched for in the raw file: readable without encryption, absent
        // with it, which shows that chain pages are scrambled like the others.
        const bool plainOnDisk = ReadWholeFile(path).find("STOPWORD100123") != std::string::npos;
        EXPECT_EQ(plainOnDisk, !encrypted);
    }
}

TEST_F(TextIndexChain, SavingAgainReusesTheChainAndLeaksNoPage) {
    TIndexDefinition byPriority;
    byPriority.Name = "ByPriority";
    byPriority.KeySize = 8;
    byPriority.Unique = true;
    byPriority.FieldCount = 1;
    byPriority.FieldNumbers[0] = 1;
    file->AddSecondaryIndex(byPriority);
    TAnySlotCursor cursor(1);
    uint8_t key[8] = {};
    auto keyOf = [&](int i) {
        // The number goes in high byte first, so byte order equals numeric order: 300 becomes 01
        // 2C and sorts after 255, 00 FF. All calls share one buffer, so a key is good only until
        // the next call.
        key[6] = uint8_t(i >> 8);
        key[7] = uint8_t(i);
        return key;
    };
    for (int i = 0; i < 3000; ++i) testkit::KeysOf(*file, cursor).InsertKey(keyOf(i), i + 1);
    WriteTextIndexParams(*file, ManyStopWords(600));
    // Dropping every second key empties enough of the tree to put pages on slot 1's free chain, so
    // the page count below covers trees, free pages and the text chain together.
    for (int i = 0; i < 3000; i += 2) testkit::KeysOf(*file, cursor).RemoveKey(keyOf(i));
    Reopen();
    ASSERT_NE(file->GetFreePageHead(1), 0);
    const std::vector<int32_t> longChain = TextChain();
    // 600 words take 600 * 24 + 76 = 14476 bytes, which fill four pages.
    ASSERT_EQ(longChain.size(), 4u);
    ExpectEveryPageOnce();

    // Shorter rules take the chain's first page; the rest stays linked behind it.
    const int32_t pages = file->GetPageCount();
    WriteTextIndexParams(*file, TTextIndexParams::Defaults(kAnsiStandard));
    Reopen();
    ExpectSameParams(Read(), TTextIndexParams::Defaults(kAnsiStandard));
    EXPECT_EQ(TextChain(), longChain);
    EXPECT_EQ(file->GetPageCount(), pages);
    ExpectEveryPageOnce();

    // Longer rules again fill the same pages, then take a page the slot had freed before
    // the file grows.
    TAnySlotCursor textCursor(kTextIndexSlot);
    TPage* spare = nullptr;
    // Allocating and freeing one page puts a known number on the text slot's free chain. The save
    // below needs six pages for 24076 bytes: the four in the chain, this one, and one more from
    // growing the file, hence the count of pages + 2.
    file->AllocatePage(textCursor, spare);
    const int32_t spareNumber = spare->PageNumber();
    file->FreePage(textCursor, *spare);
    file->ReleasePage(spare);
    const TTextIndexParams longer = ManyStopWords(1000);
    WriteTextIndexParams(*file, longer);
    Reopen();
    std::vector<int32_t> expected = longChain;
    expected.push_back(spareNumber);
    expected.push_back(file->GetPageCount());
    EXPECT_EQ(TextChain(), expected);
    EXPECT_EQ(file->GetPageCount(), pages + 2);
    ExpectSameParams(Read(), longer);
    ExpectEveryPageOnce();
}

// Page n's header fields and data area as they lie on disk.
struct TDiskPage {
    // A reference, so copies of this struct passed to a damage function still patch the caller's
    // bytes.
    std::string& disk;
    int32_t number;
    // Page n starts n page sizes into the file.
    char* at(size_t offset) { return &disk[size_t(number) * kIndexPageSize + offset]; }
    void Type(uint8_t type) { *at(0) = char(type); }
    void Count(uint16_t count) { std::memcpy(at(1), &count, 2); }
    void Next(int32_t next) { std::memcpy(at(7), &next, 4); }
    void DataI32(size_t offset, int32_t value) {
        std::memcpy(at(kPageHeaderSize + offset), &value, 4);
    }
};

TEST_F(TextIndexChain, DamagedChainRaisesIndexCorruptWithTableName) {
    struct Case {
        const char* name;
        void (*damage)(TDiskPage first, TDiskPage second);
    };
    const Case cases[] = {
        {"loop back to the first page",
         [](TDiskPage first, TDiskPage second) {
             // The huge count keeps the reader asking for words, so it really goes round the loop;
             // the walk limit of two pages, the size of this file, stops it at the third.
             first.DataI32(0, 1000000);
             second.Next(first.number);
         }},
        {"leaf in the chain",
         [](TDiskPage, TDiskPage second) {
             second.Type(kPageLeaf);
             second.Count(0);
         }},
        {"chain cut after the first page", [](TDiskPage first, TDiskPage) { first.Next(0); }},
        {"negative next page", [](TDiskPage first, TDiskPage) { first.Next(-3); }},
        {"next page past the file", [](TDiskPage first, TDiskPage) { first.Next(9999); }},
        {"word longer than a page", [](TDiskPage first, TDiskPage) { first.DataI32(4, 5000); }},
        {"negative word length", [](TDiskPage first, TDiskPage) { first.DataI32(4, -1); }},
        {"negative count", [](TDiskPage first, TDiskPage) { first.DataI32(0, -2); }},
    };
    const TTextIndexParams written = ManyStopWords(300);
    WriteTextIndexParams(*file, written);
    Reopen();
    const std::vector<int32_t> chain = TextChain();
    ASSERT_EQ(chain.size(), 2u);
    file->Close();
    const std::string sound = ReadWholeFile(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case patches a fresh copy, so damage does not add up.
        std::string disk = sound;
        c.damage({disk, chain[0]}, {disk, chain[1]});
        WriteWholeFile(path, disk);
        file = Make();
        file->Open();
        TTextIndexParams params = ManyStopWords(2);
        const auto error = CatchEngineError([&] { ReadTextIndexParams(*file, params); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->ErrorCode(), OSTRIM_INDEXCORRUPT);
        EXPECT_EQ(error->TableName(), "article");
        // The two words set before the failed read must survive it, because decoding fills a
        // separate object first.
        EXPECT_EQ(params.StopWords.Count(), 2);
        file->Close();
    }
}

TEST_F(TextIndexChain, WriterRefusesALoopingChainBeforeTouchingIt) {
    WriteTextIndexParams(*file, ManyStopWords(300));
    Reopen();
    const std::vector<int32_t> chain = TextChain();
    ASSERT_EQ(chain.size(), 2u);
    file->Close();
    std::string disk = ReadWholeFile(path);
    TDiskPage{disk, chain[1]}.Next(chain[0]);
    WriteWholeFile(path, disk);
    file = Make();
    file->Open();
    // 600 words want four pages, so the walk goes past the second page and meets the first again.
    // A save of two pages or fewer would stop walking before the loop and not notice it.
    EXPECT_EQ(ErrorCodeOf([&] { WriteTextIndexParams(*file, ManyStopWords(600)); }),
              OSTRIM_INDEXCORRUPT);
    // Nothing may be waiting to be written after the refusal.
    EXPECT_FALSE(file->FlushPages(false));
}

TEST_F(TextIndexChain, SetLengthsOtherThan32AreReadSafely) {
    // Without stop words the page holds: count, 32, space set, 32, include set.
    const TTextIndexParams written = ManyStopWords(0);
    WriteTextIndexParams(*file, written);
    Reopen();
    const int32_t first = file->GetDataRootPageNumber(kTextIndexSlot);
    file->Close();
    const std::string sound = ReadWholeFile(path);
    struct Case {
        int32_t includeLength;
        bool includeKept;
    };
    // Lengths 0 and 1 lose members of the set, while 33 and 4000 still yield it from their first
    // 32 bytes. The longest item ends at 44 + 4000 = 4044, inside the page.
    for (const Case c : {Case{0, false}, Case{1, false}, Case{33, true}, Case{4000, true}}) {
        SCOPED_TRACE(c.includeLength);
        std::string disk = sound;
        // Offset 40 is the include set's length: 4 bytes of count, 4 of length and 32 of space set
        // lie before it.
        TDiskPage{disk, first}.DataI32(40, c.includeLength);
        WriteWholeFile(path, disk);
        file = Make();
        file->Open();
        const TTextIndexParams read = Read();
        EXPECT_EQ(read.StopWords.Count(), 0);
        EXPECT_EQ(read.SpaceChars.Bytes(), written.SpaceChars.Bytes());
        EXPECT_EQ(read.IncludeChars.Bytes() == written.IncludeChars.Bytes(), c.includeKept);
        file->Close();
    }
    std::string disk = sound;
    // 4084 bytes do not fit behind the 44 already read, and the chain has no second page to go on
    // to.
    TDiskPage{disk, first}.DataI32(40, 4084);
    WriteWholeFile(path, disk);
    file = Make();
    file->Open();
    EXPECT_EQ(ErrorCodeOf([&] { Read(); }), OSTRIM_INDEXCORRUPT);
}

TEST(TextIndexDataPage, ClearWipesRawBytesBeforeReuse) {
    // The page needs a store to be constructed, but nothing in this test is meant to load,
    // allocate or free through it.
    struct TNoStore : TIndexPageStore {
        bool GetPage(TIndexPathCursor&, int32_t, TPage*&, bool) override { return false; }
        void ReleasePage(TPage*) noexcept override {}
        void AllocatePage(TIndexPathCursor&, TPage*&) override {}
        void FreePage(TIndexPathCursor&, TPage&) override {}
        bool GetRootPage(TIndexPathCursor&, TPage*&, bool&) override { return false; }
        void SetRootPage(uint8_t, int32_t) override {}
        bool IsValidPagePointer(uint8_t, int32_t) const override { return true; }
        void ScrambleImage(uint8_t*) const override {}
        std::string GetTableName() const override { return "article"; }
        std::string GetDatabaseName() const override { return {}; }
    } store;
    TPage page(store);
    page.SetKeyLayout(kTextIndexSlot, 68, false, true, true, kCompressBoth);
    page.SetPageType(kPageData);
    page.AllocateDataBuffer();
    page.SetKeyCount(1);
    // Fills the whole entry area with a nonzero byte, so the loop below finds any part that Clear
    // leaves standing.
    std::memset(page.GetData(), 0x5A, kPageEntryBytes);
    page.Clear();
    for (uint32_t i = 0; i < kPageEntryBytes; ++i) ASSERT_EQ(page.GetData()[i], 0) << i;
}

}  // namespace
}  // namespace ostrim::testkit
