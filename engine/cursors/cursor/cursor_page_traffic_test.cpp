// What the index page layer does with page images under a cursor's posts and reads: a synced
// post packs each page it changed once and writes it once; a read of a page the cache does
// not hold unpacks it once, and the cursor copies each leaf it stands on once, however many
// of the leaf's records it reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_table.h"
#include "data_table_testing.h"
#include "index_file.h"
#include "little_endian.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::IndexOver;
using testkit::NumberedField;
using testkit::TRecordingFileLayer;

constexpr int kRecords = 3000;
constexpr uint8_t kByCount = 1;

std::string TitleOf(int i) {
    char title[12];
    std::snprintf(title, sizeof title, "n%05d", i);
    return title;
}

class PageTraffic : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        if (Remote()) GTEST_SKIP() << "the page layer is the server's";
        // Room for every page of the table's indexes.
        session.SetPageCacheBytes(4 << 20);
        TCreateTableRequest r;
        r.Fields = {NumberedField(1, "Title", ftString, 10), NumberedField(2, "Count", ftInteger)};
        r.Indexes[0] = IndexOver("", {1}, true);
        r.Indexes[kByCount] = IndexOver("ByCount", {2});
        r.SecondaryCount = 1;
        CreateThroughCursor("Notes", r);
        {
            auto loader = OpenCursor("Notes", true);
            for (int i = 0; i < kRecords; ++i) {
                std::vector<uint8_t> record = Record(*loader, TitleOf(i), (i * 7919) % kRecords);
                loader->AppendRecord(record, false);
            }
        }
        cursor = OpenCursor("Notes");
    }
    void TearDown() override {
        cursor.reset();
        CursorTest::TearDown();
    }
    static std::vector<uint8_t> Record(TDataCursor& c, const std::string& title, int32_t count) {
        std::vector<uint8_t> r(c.GetRecordSize(), 0);
        c.InitRecord(r);
        c.PutFieldValue(
            1, r, false, false,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(title.data()), title.size()));
        uint8_t value[4];
        StoreLE<int32_t>(value, count);
        c.PutFieldValue(2, r, false, false, std::span<const uint8_t>(value));
        return r;
    }
    // Record i, locked for its edit, with a count that moves its key to the other end of
    // "ByCount" and its title's key nowhere: two leaves of that index lose and gain a key.
    std::vector<uint8_t> CountMovedToTheOtherEnd(int i) {
        cursor->SetIndexName("");
        std::vector<uint8_t> key = Record(*cursor, TitleOf(i), 0);
        std::vector<uint8_t> record(cursor->GetRecordSize());
        EXPECT_TRUE(cursor->FindKey(false, key.data(), 1, false, 0));
        EXPECT_EQ(cursor->GetCurrentRecord(record), 0);
        EXPECT_EQ(cursor->GetCurrentRecord(record, true), 0);
        uint8_t value[4];
        StoreLE<int32_t>(value, kRecords - 1 - (i * 7919) % kRecords);
        cursor->PutFieldValue(2, record, false, false, std::span<const uint8_t>(value));
        return record;
    }
    TIndexFile& Index() { return cursor->GetTable()->GetIndexFile(); }
    // The slot's cached pages and, among them, its leaves.
    std::pair<uint64_t, uint64_t> CachedPages(uint8_t slot) {
        uint64_t pages = 0, leaves = 0;
        Index().Cache(slot).ForEach([&](TPage& page) {
            ++pages;
            leaves += page.IsLeaf() ? 1 : 0;
        });
        return {pages, leaves};
    }
    std::unique_ptr<TDataCursor> cursor;
};

TEST_F(PageTraffic, ASyncedPostPacksAndWritesEachChangedPageOnce) {
    session.SetForceBufferFlush(true);
    TRecordingFileLayer recorder(clock_);
    TScopedOSFileLayer scoped(recorder);
    for (const int i : {10, 1500, 2990}) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> record;
        ASSERT_NO_FATAL_FAILURE(record = CountMovedToTheOtherEnd(i));
        recorder.Take();
        const TPageTraffic before = Index().PageTraffic();
        cursor->ModifyRecord(record, true, false);
        const TPageTraffic after = Index().PageTraffic();

        std::map<int64_t, int> writes;  // page number: times written
        for (const TRecordingFileLayer::TEvent& e : recorder.Take()) {
            if (e.Kind != 'W' || e.File != "IDX" || e.Offset == 0) continue;
            ASSERT_EQ(e.Offset % kIndexPageSize, 0);
            for (size_t at = 0; at < e.Count; at += kIndexPageSize)
                ++writes[(e.Offset + int64_t(at)) / kIndexPageSize];
        }
        EXPECT_GE(writes.size(), 2u);
        for (const auto& [page, times] : writes) EXPECT_EQ(times, 1) << "page " << page;
        EXPECT_EQ(after.Packed - before.Packed, writes.size());
    }
}

// With the page cache at its smallest a post's edit writes changed pages to make room
// before the post writes its buffers: the pass's mark must be on the disk before the first.
TEST_F(PageTraffic, AForcedFlushPostSyncsItsMarkBeforeAPageTheCacheWritesToMakeRoom) {
    cursor.reset();
    session.SetPageCacheBytes(kIndexBufferBytesPerPage);
    session.SetForceBufferFlush(true);
    cursor = OpenCursor("Notes");
    TRecordingFileLayer recorder(clock_);
    TScopedOSFileLayer scoped(recorder);
    int madeRoom = 0;
    for (const int i : {10, 700, 1500, 2300, 2990}) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> record;
        ASSERT_NO_FATAL_FAILURE(record = CountMovedToTheOtherEnd(i));
        recorder.Take();
        cursor->ModifyRecord(record, true, false);
        const std::string summary = TRecordingFileLayer::Summary(recorder.Take());
        const size_t firstPage = summary.find("W IDX");
        ASSERT_NE(firstPage, std::string::npos) << summary;
        EXPECT_LT(summary.find("S DAT"), firstPage) << summary;
        // The record and the data header are written by the pass, after the pages the
        // edit let go of.
        madeRoom += firstPage < summary.find("W DAT, W DAT") ? 1 : 0;
    }
    EXPECT_GT(madeRoom, 0) << "the edits should write pages to make room";
}

TEST_F(PageTraffic, AReadUnpacksEachPageOnceAndTheCursorCopiesEachLeafOnce) {
    std::vector<uint8_t> record(cursor->GetRecordSize());
    for (const bool cold : {true, false}) {
        SCOPED_TRACE(cold ? "cold" : "warm");
        const TPageTraffic before = Index().PageTraffic();
        cursor->SetIndexName("ByCount");
        cursor->First();
        int read = 0;
        while (cursor->GetNextRecord(record) == 0) ++read;
        ASSERT_EQ(read, kRecords);
        const TPageTraffic after = Index().PageTraffic();
        const auto [pages, leaves] = CachedPages(kByCount);
        ASSERT_GE(leaves, 3u);
        // Every page of the index is held now, each read from the file once; a second walk
        // reads none.
        EXPECT_EQ(after.Unpacked - before.Unpacked, cold ? pages : 0u);
        EXPECT_EQ(after.Copied - before.Copied, leaves);
        EXPECT_EQ(after.Packed, before.Packed);
    }
}

}  // namespace
}  // namespace ostrim
