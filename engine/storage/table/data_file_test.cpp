#include "data_file.h"

#include "file_test_support.h"
#include "page_scrambler.h"
#include "test_file_layers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;

namespace fs = std::filesystem;

std::vector<FieldDescriptor> Numbered(std::vector<FieldDescriptor> fields) {
    for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(uint16_t(i + 1));
    LayOutRecordFields(fields);
    return fields;
}

// string(10), integer, auto-increment, BLOB: a record of 9 + 12 + 5 + 9 = 35 bytes.
std::vector<FieldDescriptor> SampleFields() {
    return Numbered({MakeFieldDescriptor("Title", ftString, 10),
                     MakeFieldDescriptor("Count", ftInteger),
                     MakeFieldDescriptor("Id", ftInteger, 0, fstAutoInc),
                     MakeFieldDescriptor("Body", ftBlob, 0, fstMemo)});
}

// One bytes field per 250 bytes and a last one for the rest: a record of exactly `size`.
std::vector<FieldDescriptor> FieldsOfRecordSize(uint32_t size) {
    std::vector<FieldDescriptor> fields;
    uint32_t left = size - 9;
    while (left > 0) {
        const uint32_t take = std::min<uint32_t>(left, 251);
        fields.push_back(MakeFieldDescriptor("B", ftBytes, uint8_t(take - 1)));
        left -= take;
    }
    return Numbered(fields);
}

// Remembers every read and write that reaches the operating system.
class TCountingFileLayer : public TForwardingFileLayer {
  public:
    using TForwardingFileLayer::TForwardingFileLayer;
    struct TTransfer {
        int64_t Offset;
        size_t Count;
        friend bool operator==(const TTransfer&, const TTransfer&) = default;
    };
    int64_t Read(int fd, void* buffer, size_t count, int64_t offset) override {
        Reads.push_back({offset, count});
        return TForwardingFileLayer::Read(fd, buffer, count, offset);
    }
    int64_t Write(int fd, const void* buffer, size_t count, int64_t offset) override {
        Writes.push_back({offset, count});
        return TForwardingFileLayer::Write(fd, buffer, count, offset);
    }
    int SetLock(int fd, short type, int64_t offset, int64_t length) override {
        if (type != F_UNLCK) Locks.push_back({offset, size_t(length)});
        return TForwardingFileLayer::SetLock(fd, type, offset, length);
    }
    std::vector<TTransfer> Reads, Writes, Locks;
};

class DataFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "nw-datafile-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        folder = tmpl;
        path = (folder / "ARTICLE.DAT").string();
    }
    void TearDown() override { fs::remove_all(folder); }

    std::unique_ptr<TDataFile> NewHandle() {
        auto file = std::make_unique<TDataFile>(owner);
        file->SetFileName(path);
        return file;
    }
    std::unique_ptr<TDataFile> Create(const std::vector<FieldDescriptor>& fields,
                                      bool encrypted = false) {
        auto file = NewHandle();
        file->InitHeader({0, 0}, 2, 7, encrypted, "Pass-1", "Articles", 0, fields);
        WriteBuffers(*file);
        return file;
    }
    std::unique_ptr<TDataFile> Reopen() {
        auto file = NewHandle();
        file->Open();
        return file;
    }
    static void WriteBuffers(TDataFile& file) {
        file.FlushRecords();
        file.WriteHeader(false);
        file.WriteFieldDescriptors();
    }
    // Appends records whose Title is "row<n>" and Count n.
    static void AppendRows(TDataFile& file, int count) {
        for (int i = 0; i < count; ++i) {
            TRecord* r = nullptr;
            ASSERT_TRUE(file.AllocateRecord(nullptr, r));
            FillRow(*r, r->GetRecordNumber());
            file.ReleaseRecord(r);
        }
        WriteBuffers(file);
    }
    static void DeleteRecords(TDataFile& file, std::initializer_list<int32_t> numbers) {
        for (int32_t n : numbers) {
            TRecord* r = nullptr;
            ASSERT_TRUE(file.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
            file.FreeRecord(r);
            file.ReleaseRecord(r);
        }
    }
    static void FillRow(TRecord& r, int32_t n) {
        TRecord scratch(r.GetDataFile());
        uint8_t* d = scratch.GetData();
        const std::string title = "row" + std::to_string(n);
        d[9] = 1;
        std::memcpy(d + 10, title.data(), title.size());
        d[21] = 1;
        StoreLE<int32_t>(d + 22, n);
        r.SetFieldData(d);
        r.SetDeleted(false);
        r.SetNextFreeRecord(n);
        r.SetUniqueId(r.GetDataFile()->NextUniqueId());
    }
    static int32_t CountOf(const TRecord& r) { return LoadLE<int32_t>(r.GetData() + 22); }

    std::vector<uint8_t> FileBytes() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void PatchFile(size_t offset, std::span<const uint8_t> bytes) const {
        std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(std::streamoff(offset));
        io.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    template <class T>
    void PatchValue(size_t offset, T value) const {
        uint8_t b[sizeof(T)];
        StoreLE(b, value);
        PatchFile(offset, b);
    }

    fs::path folder;
    std::string path;
    TPlainTableFileOwner owner;
};

TEST_F(DataFile, HeaderAndDescriptorsLieAtTheirOffsets) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        Create(SampleFields(), encrypted)->Close();
        const std::vector<uint8_t> b = FileBytes();
        ASSERT_EQ(b.size(), 127u + 4 * 768);
        EXPECT_EQ(LoadLE<int32_t>(&b[0]), 1);  // one header write so far
        EXPECT_EQ(b[8], 5);
        EXPECT_EQ(LoadLE<int32_t>(&b[9]), 0);
        EXPECT_EQ(LoadLE<int32_t>(&b[13]), 1);
        EXPECT_EQ(LoadLE<int32_t>(&b[17]), 0);
        EXPECT_EQ(LoadLE<uint16_t>(&b[21]), 35);
        EXPECT_EQ(LoadLE<uint16_t>(&b[23]), 4);
        EXPECT_EQ(LoadLE<uint16_t>(&b[25]), 1);
        EXPECT_EQ(b[86], encrypted ? 1 : 0);
        EXPECT_EQ(LoadLE<uint16_t>(&b[107]), 2);
        EXPECT_EQ(LoadLE<uint16_t>(&b[109]), 7);
        EXPECT_EQ(LoadLE<int64_t>(&b[116]), 32700);
        EXPECT_EQ(b[87], encrypted ? 15 : 0);  // a verifier, or nothing at all

        std::vector<uint8_t> block(b.begin() + 127, b.end());
        const bool plainText =
            std::string_view(reinterpret_cast<const char*>(&block[3]), 5) == "Title";
        EXPECT_EQ(plainText, !encrypted);
        if (encrypted) UnscrambleBlock(block.data(), uint32_t(block.size()), FileContentSeeds);
        const uint16_t offsets[] = {9, 21, 5, 26};
        for (size_t i = 0; i < 4; ++i) {
            const uint8_t* d = &block[i * 768];
            EXPECT_EQ(LoadLE<uint16_t>(d + fd::FieldNumber), i + 1);
            EXPECT_EQ(LoadLE<uint16_t>(d + fd::Offset), offsets[i]);
        }

        auto file = Reopen();
        EXPECT_EQ(file->GetRecordSize(), 35);
        EXPECT_EQ(file->GetFieldCount(), 4);
        EXPECT_EQ(file->GetBlobFieldCount(), 1);
        EXPECT_EQ(file->GetBlobBlockSize(), 512u);
        EXPECT_EQ(file->GetDescription(), "Articles");
        EXPECT_EQ(file->GetFieldDescriptor(4), SampleFields()[3]);
        EXPECT_EQ(file->PasswordMatches("Pass-1"), encrypted);
        EXPECT_EQ(file->PasswordMatches(""), !encrypted);
        EXPECT_FALSE(file->PasswordMatches("pass-1"));
        FieldDescriptor found;
        ASSERT_TRUE(file->FindFieldDescriptorByName("body", found));
        EXPECT_EQ(found.Position(), 4);
        EXPECT_EQ(file->FindFieldPosition("COUNT"), 2);
        EXPECT_EQ(file->FindFieldPosition("missing"), 0);
        file->Close();
        fs::remove(path);
    }
}

TEST_F(DataFile, RecordsRoundTripPlainAndScrambled) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        AppendRows(*Create(SampleFields(), encrypted), 3);
        const std::vector<uint8_t> b = FileBytes();
        ASSERT_EQ(b.size(), 127u + 4 * 768 + 3 * 35);
        const size_t second = 127 + 4 * 768 + 35;
        const std::string_view stored(reinterpret_cast<const char*>(&b[second + 10]), 4);
        EXPECT_EQ(stored == "row2", !encrypted);

        auto file = Reopen();
        EXPECT_EQ(file->GetRecordCount(), 3);
        EXPECT_EQ(file->GetLastUniqueId(), 3);
        for (int32_t n = 3; n >= 1; --n) {
            TRecord* r = nullptr;
            ASSERT_TRUE(file->GetRecord(nullptr, n, true, TReadDirection::Backward, false, r));
            EXPECT_EQ(CountOf(*r), n);
            EXPECT_EQ(LoadLE<int32_t>(r->GetData() + 1), n);
            EXPECT_EQ(r->GetUniqueId(), n);
            EXPECT_FALSE(r->IsDeleted());
            file->ReleaseRecord(r);
        }
        file->Close();
        fs::remove(path);
    }
}

TEST_F(DataFile, FreeRecordChainReusesTheLastDeletedFirst) {
    auto file = Create(SampleFields());
    AppendRows(*file, 10);
    DeleteRecords(*file, {5, 9});
    WriteBuffers(*file);
    file->Close();
    file = Reopen();
    EXPECT_EQ(file->GetHeader().FreeRecordHead(), 9);
    const auto link = [&](int32_t n) {
        TRecord* r = nullptr;
        EXPECT_TRUE(file->GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        file->ReleaseRecord(r);
        return r->IsDeleted() ? r->GetNextFreeRecord() : -1;
    };
    EXPECT_EQ(link(9), 5);
    EXPECT_EQ(link(5), 0);
    for (int32_t expected : {9, 5, 11}) {
        TRecord* r = nullptr;
        ASSERT_TRUE(file->AllocateRecord(nullptr, r));
        EXPECT_EQ(r->GetRecordNumber(), expected);
        FillRow(*r, r->GetRecordNumber());
        file->ReleaseRecord(r);
    }
    EXPECT_EQ(file->GetHeader().FreeRecordHead(), 0);
    EXPECT_EQ(file->GetRecordCount(), 11);
}

// Scans find the record they ask for, whichever way they go over the cache, and leave the
// recency order a lookup would: the record fetched last is the newest, the one before next.
TEST_F(DataFile, ScansOverTheCacheFindTheirRecordsAndKeepTheRecencyOrder) {
    auto file = Create(SampleFields());
    AppendRows(*file, 40);
    const auto fetch = [&](int32_t n) {
        TRecord* r = nullptr;
        EXPECT_TRUE(file->GetRecord(nullptr, n, true, TReadDirection::Forward, false, r));
        EXPECT_EQ(r->GetRecordNumber(), n);
        EXPECT_EQ(CountOf(*r), n);
        file->ReleaseRecord(r);
    };
    const auto newest = [&](size_t count) {
        std::vector<int32_t> numbers;
        for (const TRecord* r = file->GetRecordCache().Newest(); r && numbers.size() < count;
             r = TRecordCache::Older(r))
            numbers.push_back(r->GetRecordNumber());
        return numbers;
    };
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t n = 1; n <= 40; ++n) fetch(n);
        EXPECT_EQ(newest(3), (std::vector<int32_t>{40, 39, 38}));
        EXPECT_EQ(file->GetRecordCache().Oldest()->GetRecordNumber(), 1);
    }
    // Out of order, backwards, and the same record twice.
    for (int32_t n : {7, 3, 3, 40, 1, 2, 20, 19, 18}) fetch(n);
    EXPECT_EQ(newest(5), (std::vector<int32_t>{18, 19, 20, 2, 1}));
    EXPECT_EQ(file->GetRecordCache().Oldest()->GetRecordNumber(), 4);
    fetch(4);
    EXPECT_EQ(newest(1), std::vector<int32_t>{4});
    EXPECT_EQ(file->GetRecordCache().Oldest()->GetRecordNumber(), 5);
    EXPECT_EQ(file->GetCachedRecordCount(), 40u);
}

TEST_F(DataFile, TableWithInternalPrimaryNeverReusesARecord) {
    owner.InternalPrimaryIndex = true;
    auto file = Create(SampleFields());
    AppendRows(*file, 10);
    DeleteRecords(*file, {5, 9});
    for (int32_t n : {5, 9})
        EXPECT_EQ(file->GetRecordCache().FindCached(n)->GetNextFreeRecord(), 0);
    EXPECT_EQ(file->GetHeader().FreeRecordHead(), 9);
    for (int32_t expected : {11, 12}) {
        TRecord* r = nullptr;
        ASSERT_TRUE(file->AllocateRecord(nullptr, r));
        EXPECT_EQ(r->GetRecordNumber(), expected);
        EXPECT_EQ(file->GetHeader().FreeRecordHead(), 0);
        file->ReleaseRecord(r);
    }
}

// An image appended whole becomes the record an allocation, a clear with a new unique id
// and the image's fields make: at the end, whatever the free chain says, cached modified
// and not held, and in the file after a flush. Where the chain is in use it is refused.
TEST_F(DataFile, AnAppendedImageIsTheRecordAnAllocationWouldMake) {
    owner.InternalPrimaryIndex = true;
    auto file = Create(SampleFields());
    AppendRows(*file, 3);
    DeleteRecords(*file, {2});
    const size_t size = file->GetRecordSize();
    // The header bytes of the image are not taken.
    std::vector<uint8_t> image(size, 0xEE);
    image[21] = 1;
    StoreLE<int32_t>(image.data() + 22, 77);
    const int32_t lastId = file->GetLastUniqueId();
    const uint8_t* data = file->AppendRecordImage(image.data());
    EXPECT_EQ(file->GetRecordCount(), 4);
    EXPECT_EQ(file->GetLastUniqueId(), lastId + 1);
    EXPECT_EQ(file->GetHeader().FreeRecordHead(), 0);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(LoadLE<int32_t>(data + 1), 4);
    EXPECT_EQ(LoadLE<int32_t>(data + 5), lastId + 1);
    EXPECT_TRUE(std::equal(data + 9, data + size, image.begin() + 9));
    const std::vector<uint8_t> stored(data, data + size);
    const TRecord* cached = file->GetRecordCache().FindCached(4);
    ASSERT_NE(cached, nullptr);
    EXPECT_TRUE(cached->IsModified());
    EXPECT_FALSE(cached->InUse());
    WriteBuffers(*file);
    file->Close();
    auto reopened = Reopen();
    TRecord* r = nullptr;
    ASSERT_TRUE(reopened->GetRecord(nullptr, 4, false, TReadDirection::Forward, false, r));
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), r->GetData()));
    reopened->ReleaseRecord(r);
    reopened->Close();

    owner.InternalPrimaryIndex = false;
    auto chained = Reopen();
    DeleteRecords(*chained, {3});
    EXPECT_EQ(ErrorCodeOf([&] { chained->AppendRecordImage(image.data()); }), OSTRIM_FILECORRUPT);
    EXPECT_EQ(chained->GetRecordCount(), 4);
}

TEST_F(DataFile, BrokenFreeChainNeverHandsOutALiveRecord) {
    auto file = Create(SampleFields());
    AppendRows(*file, 4);
    file->SetFreeRecordHead(2);  // record 2 is live
    TRecord* r = nullptr;
    EXPECT_EQ(ErrorCodeOf([&] { file->AllocateRecord(nullptr, r); }), OSTRIM_FILECORRUPT);
    EXPECT_EQ(r, nullptr);
    TRecord* two = nullptr;
    ASSERT_TRUE(file->GetRecord(nullptr, 2, false, TReadDirection::Forward, false, two));
    EXPECT_EQ(two->GetUseCount(), 1);
    EXPECT_EQ(CountOf(*two), 2);
}

TEST_F(DataFile, ReadAheadAndCacheLimitFollowTheRecordSize) {
    struct Case {
        uint32_t RecordSize;
        int32_t ReadAhead;
        size_t CacheLimit;
    } cases[] = {{100, 81, 163}, {9000, 1, 1}, {35, 234, 468}, {20000, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.RecordSize);
        auto file = Create(FieldsOfRecordSize(c.RecordSize));
        ASSERT_EQ(file->GetRecordSize(), c.RecordSize);
        file->Close();
        file = Reopen();
        EXPECT_EQ(file->GetReadAheadCount(), c.ReadAhead);
        EXPECT_EQ(file->GetCacheLimit(), c.CacheLimit);
        file->Close();
        fs::remove(path);
    }
}

// A cleared cache of many records keeps their objects for the records read next rather
// than freeing each: the records read back are the file's, uncached objects handed out
// are not taken for cached ones, and a trim gives back what the cache may no longer hold.
TEST_F(DataFile, AClearedLargeCacheIsReusedAndTrimmedAway) {
    owner.Settings.RecordCacheBytes = 1000 * 35;
    AppendRows(*Create(SampleFields()), 1000);
    auto file = Reopen();
    for (int32_t n = 1; n <= 1000; ++n) {
        TRecord* r = nullptr;
        ASSERT_TRUE(file->GetRecord(nullptr, n, true, TReadDirection::Forward, false, r));
        file->ReleaseRecord(r);
    }
    ASSERT_EQ(file->GetCachedRecordCount(), 1000u);
    file->ClearRecordCache();
    EXPECT_EQ(file->GetCachedRecordCount(), 0u);
    EXPECT_EQ(file->GetSpareRecordCount(), 1000u);

    std::unique_ptr<TRecord> loose = file->NewRecordObject();
    EXPECT_FALSE(loose->IsCached());
    loose->SetRecordNumber(77);  // refused by a record that still thought itself cached
    EXPECT_EQ(loose->GetRecordNumber(), 77);
    file->FreeRecordObject(loose);
    for (int32_t n = 1000; n >= 1; --n) {
        TRecord* r = nullptr;
        ASSERT_TRUE(file->GetRecord(nullptr, n, true, TReadDirection::Backward, false, r));
        ASSERT_EQ(CountOf(*r), n);
        file->ReleaseRecord(r);
    }
    EXPECT_EQ(file->GetCachedRecordCount(), 1000u);
    EXPECT_LT(file->GetSpareRecordCount(), 1000u);

    file->ClearRecordCache();
    owner.Settings.RecordCacheBytes = 100 * 35;
    file->TrimRecordCache();
    EXPECT_EQ(file->GetSpareRecordCount(), 100u);
    file->Close();
    EXPECT_EQ(file->GetSpareRecordCount(), 0u);
}

// A table with a budget of its own takes its objects a block at a time. Each object keeps
// its bytes when it outgrows its place, and the memory of a block lasts as long as any of
// its objects, whether the cache, the spares or a caller holds it, past the file's close:
// the next table filled never gets a block an object still lives in.
TEST_F(DataFile, ObjectsOfATableKeepingItsRowsOutliveTheirFile) {
    constexpr int32_t kRows = 3000;  // blocks of every size, the largest several times
    std::unique_ptr<TRecord> loose;
    for (int round = 0; round < 2; ++round) {
        auto file = Create(SampleFields());
        file->SetOwnRecordCacheBytes(size_t(1) << 20);
        AppendRows(*file, kRows);
        ASSERT_EQ(file->GetCachedRecordCount(), size_t(kRows));
        TRecord* grown = nullptr;
        ASSERT_TRUE(file->GetRecord(nullptr, 17, false, TReadDirection::Forward, false, grown));
        grown->SetRecordSize(4000);
        EXPECT_EQ(CountOf(*grown), 17);
        std::memset(grown->GetData() + 35, 0xAB, 4000 - 35);
        grown->SetRecordSize(35);
        file->ReleaseRecord(grown);
        for (int32_t n = kRows; n >= 1; --n) {
            TRecord* r = nullptr;
            ASSERT_TRUE(file->GetRecord(nullptr, n, false, TReadDirection::Backward, false, r));
            ASSERT_EQ(CountOf(*r), n);
            file->ReleaseRecord(r);
        }
        if (round == 0) {
            loose = file->NewRecordObject();
            FillRow(*loose, 99999);
        }
        std::vector<TRecord*> aside(size_t(kRows), nullptr);
        ASSERT_TRUE(file->SetAsideCachedRecords(aside));
        EXPECT_EQ(CountOf(*aside[41]), 42);
        file->Close();
        file.reset();
        EXPECT_EQ(CountOf(*loose), 99999);
    }
    loose.reset();
}

// Setting the cached records aside hands each at its number and empties the cache as a
// clear does; the objects then serve the records read next. A cache that lacks a record,
// or a list of the wrong length, is refused, and the cache is emptied all the same.
TEST_F(DataFile, SetAsideCachedRecordsHandsThemOverByNumber) {
    owner.Settings.RecordCacheBytes = 1000 * 35;
    AppendRows(*Create(SampleFields()), 1000);
    auto file = Reopen();
    const auto readAll = [&](int32_t last) {
        for (int32_t n = last; n >= 1; --n) {
            TRecord* r = nullptr;
            ASSERT_TRUE(file->GetRecord(nullptr, n, true, TReadDirection::Backward, false, r));
            file->ReleaseRecord(r);
        }
    };
    readAll(1000);
    ASSERT_EQ(file->GetCachedRecordCount(), 1000u);
    std::vector<TRecord*> records(1000, nullptr);
    ASSERT_TRUE(file->SetAsideCachedRecords(records));
    EXPECT_EQ(file->GetCachedRecordCount(), 0u);
    EXPECT_EQ(file->GetSpareRecordCount(), 1000u);
    for (int32_t n = 1; n <= 1000; ++n) {
        ASSERT_NE(records[size_t(n - 1)], nullptr);
        ASSERT_EQ(CountOf(*records[size_t(n - 1)]), n);
        ASSERT_FALSE(records[size_t(n - 1)]->InUse());
    }
    TRecord* one = nullptr;
    ASSERT_TRUE(file->GetRecord(nullptr, 1, false, TReadDirection::Forward, false, one));
    EXPECT_EQ(one, records[0]);  // record 1 back in the object it had
    EXPECT_EQ(CountOf(*one), 1);
    file->ReleaseRecord(one);

    file->ClearRecordCache();
    readAll(1000);
    std::vector<TRecord*> tooFew(999, nullptr);
    EXPECT_FALSE(file->SetAsideCachedRecords(tooFew));
    EXPECT_EQ(file->GetCachedRecordCount(), 0u);
    EXPECT_EQ(std::count(tooFew.begin(), tooFew.end(), nullptr), 999);

    readAll(999);  // record 1000 is not cached
    std::vector<TRecord*> all(999, nullptr);
    EXPECT_FALSE(file->SetAsideCachedRecords(all));
    EXPECT_EQ(file->GetCachedRecordCount(), 0u);
    EXPECT_EQ(file->GetSpareRecordCount(), 1000u);
    file->Close();
}

TEST_F(DataFile, ReadAheadFillsTheCacheWithoutOverwritingModifiedRecords) {
    AppendRows(*Create(SampleFields()), 100);
    auto file = Reopen();
    TRecord* five = nullptr;
    ASSERT_TRUE(file->GetRecord(nullptr, 5, false, TReadDirection::Forward, false, five));
    EXPECT_EQ(file->GetCachedRecordCount(), 1u);
    StoreLE<int32_t>(five->GetData() + 22, 555);
    five->SetModified();
    file->ReleaseRecord(five);

    TRecord* one = nullptr;
    ASSERT_TRUE(file->GetRecord(nullptr, 1, true, TReadDirection::Forward, false, one));
    file->ReleaseRecord(one);
    // 8192 div 35 = 234 records asked, 100 there, all taken in one run.
    EXPECT_EQ(file->GetCachedRecordCount(), 100u);
    EXPECT_EQ(CountOf(*file->GetRecordCache().FindCached(5)), 555);
    EXPECT_EQ(CountOf(*file->GetRecordCache().FindCached(100)), 100);
}

// A run being read that needs room flushes only what lies outside it: a modified record
// inside the run keeps its bytes (and stays to be written) instead of being written and
// then taken back from the stale run.
TEST_F(DataFile, AFlushDuringAReadSkipsTheRecordsBeingRead) {
    owner.Settings.RecordCacheBytes = 2 * 35;
    AppendRows(*Create(SampleFields()), 5);
    auto file = Reopen();
    for (int32_t n : {3, 4}) {
        TRecord* r = nullptr;
        ASSERT_TRUE(file->GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        StoreLE<int32_t>(r->GetData() + 22, -n);
        r->SetModified();
        file->ReleaseRecord(r);
    }
    TCountingFileLayer counting(OSFileLayer());
    TScopedOSFileLayer scoped(counting);
    TRecord* two = nullptr;
    ASSERT_TRUE(file->GetRecord(nullptr, 2, true, TReadDirection::Forward, false, two));
    file->ReleaseRecord(two);
    using T = TCountingFileLayer::TTransfer;
    EXPECT_EQ(counting.Reads, (std::vector<T>{{file->RecordOffset(2), 70}}));
    EXPECT_EQ(counting.Writes, (std::vector<T>{{file->RecordOffset(4), 35}}));
    const TRecord* three = file->GetRecordCache().FindCached(3);
    ASSERT_NE(three, nullptr);
    EXPECT_TRUE(three->IsModified());
    EXPECT_EQ(CountOf(*three), -3);
    // Left for later, not forgotten.
    EXPECT_TRUE(file->FlushRecords());
    EXPECT_EQ(FileBytes()[size_t(file->RecordOffset(3)) + 22], uint8_t(-3));
}

// A flush looks only at the records handed out since the last one, or, after more of them
// than the cache holds, at the whole cache; either way a record still held at a flush is
// looked at again by the next one, and every change reaches the file.
TEST_F(DataFile, EveryChangeOfAHeldRecordIsWrittenByTheNextFlush) {
    owner.Settings.RecordCacheBytes = 2 * 35;  // room for two records
    for (const int reads : {0, 300}) {
        SCOPED_TRACE(reads);
        AppendRows(*Create(SampleFields()), 100);
        auto file = Reopen();
        for (int32_t n = 1; n <= reads; ++n) {
            TRecord* r = nullptr;
            ASSERT_TRUE(
                file->GetRecord(nullptr, n % 100 + 1, true, TReadDirection::Forward, false, r));
            file->ReleaseRecord(r);
        }
        const auto stored = [&](int32_t n) {
            return LoadLE<int32_t>(FileBytes().data() + file->RecordOffset(n) + 22);
        };
        TRecord* held = nullptr;
        ASSERT_TRUE(file->GetRecord(nullptr, 7, false, TReadDirection::Forward, false, held));
        TRecord* other = nullptr;
        ASSERT_TRUE(file->GetRecord(nullptr, 3, false, TReadDirection::Forward, false, other));
        StoreLE<int32_t>(other->GetData() + 22, -3);
        other->SetModified();
        file->ReleaseRecord(other);
        EXPECT_TRUE(file->FlushRecords());
        EXPECT_EQ(stored(3), -3);

        StoreLE<int32_t>(held->GetData() + 22, -7);
        held->SetModified();
        EXPECT_FALSE(file->FlushRecords());  // still held
        file->ReleaseRecord(held);
        EXPECT_TRUE(file->FlushRecords());
        EXPECT_EQ(stored(7), -7);
        EXPECT_FALSE(file->FlushRecords());
        file->Close();
        fs::remove(path);
    }
}

TEST_F(DataFile, InsideATransactionTheCacheGrowsInsteadOfWriting) {
    owner.Settings.RecordCacheBytes = 2 * 35;  // room for two records
    AppendRows(*Create(SampleFields()), 5);
    auto file = Reopen();
    ASSERT_EQ(file->GetCacheLimit(), 2u);
    const std::vector<uint8_t> before = FileBytes();
    owner.TransactionLocked = true;
    for (int32_t n = 1; n <= 3; ++n) {
        TRecord* r = nullptr;
        ASSERT_TRUE(file->GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        StoreLE<int32_t>(r->GetData() + 22, -n);
        r->SetModified();
        file->ReleaseRecord(r);
    }
    EXPECT_EQ(file->GetCacheLimit(), 2u + 64);
    EXPECT_EQ(file->GetCachedRecordCount(), 3u);
    file->TrimRecordCache();  // may not write either
    EXPECT_EQ(file->GetCachedRecordCount(), 3u);
    EXPECT_EQ(FileBytes(), before);

    owner.TransactionLocked = false;
    EXPECT_TRUE(file->FlushRecords());
    file->TrimRecordCache();
    EXPECT_EQ(file->GetCachedRecordCount(), 2u);
    EXPECT_EQ(file->GetCacheLimit(), 2u);
    EXPECT_NE(FileBytes(), before);
}

// Rows changed in place under the transaction lock: records join them from the file or from
// their cached objects, which go (one in use stays the record's copy); nothing reaches the
// file before the flush, which writes them in one piece; a record handed out puts them into
// modified objects; a cleared cache drops them.
TEST_F(DataFile, RowsChangedInPlaceUnderTheTransactionLockWaitForTheFlush) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        AppendRows(*Create(SampleFields(), encrypted), 8);
        auto file = Reopen();
        const std::vector<uint8_t> before = FileBytes();
        const auto count = [&](int32_t n) {
            TRecord* r = nullptr;
            EXPECT_TRUE(file->GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
            const int32_t c = CountOf(*r);
            file->ReleaseRecord(r);
            return c;
        };
        const auto change = [&](int32_t n, int32_t to) {
            uint8_t* row = file->ChangeRowInPlace(n);
            ASSERT_NE(row, nullptr) << n;
            EXPECT_EQ(LoadLE<int32_t>(row + 1), n);  // plain, carrying its own number
            StoreLE<int32_t>(row + 22, to);
        };
        // Only under the transaction lock.
        EXPECT_EQ(file->ChangeRowInPlace(1), nullptr);
        owner.TransactionLocked = true;
        TRecord* two = nullptr;
        ASSERT_TRUE(file->GetRecord(nullptr, 2, false, TReadDirection::Forward, false, two));
        StoreLE<int32_t>(two->GetData() + 22, -2);
        two->SetModified();
        file->ReleaseRecord(two);
        TRecord* held = nullptr;
        ASSERT_TRUE(file->GetRecord(nullptr, 5, false, TReadDirection::Forward, false, held));
        const size_t cached = file->GetCachedRecordCount();

        change(1, 100);
        change(3, 300);  // record 2 joins from its object, modified as it is
        EXPECT_EQ(file->GetCachedRecordCount(), cached - 1);
        EXPECT_EQ(file->ChangeRowInPlace(5), nullptr);  // its object is in use
        // A row taken in unchanged goes back; one not the last, or not the file's, stays.
        ASSERT_NE(file->ChangeRowInPlace(6), nullptr);  // record 5 joins as a copy
        EXPECT_FALSE(file->GiveBackChangeRow(3));
        EXPECT_TRUE(file->GiveBackChangeRow(6));
        EXPECT_FALSE(file->GiveBackChangeRow(6));
        change(6, 600);
        EXPECT_EQ(file->ChangeRowInPlace(1)[22], 100);
        // Changed, it stays, asked for again or not.
        ASSERT_NE(file->ChangeRowInPlace(6), nullptr);
        EXPECT_FALSE(file->GiveBackChangeRow(6));
        EXPECT_EQ(file->ChangeRowInPlace(9), nullptr);  // beyond the table
        EXPECT_EQ(FileBytes(), before);

        // Block reads see the rows, and the held object where it is one.
        StoreLE<int32_t>(held->GetData() + 22, -5);
        held->SetModified();
        std::vector<uint8_t> out(6 * 35);
        const int32_t picks[] = {0, 1, 2, 3, 4, 5};
        ASSERT_TRUE(file->CopyRecordRun(nullptr, 1, 6, picks, out.data(), 35));
        const int32_t seen[] = {100, -2, 300, 4, -5, 600};
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(LoadLE<int32_t>(&out[i * 35 + 22]), seen[i]) << i;
        file->ReleaseRecord(held);
        EXPECT_TRUE(file->GetPackedRows().Unwritten());

        // The flush writes them, the held object over its copy.
        owner.TransactionLocked = false;
        TCountingFileLayer counting(OSFileLayer());
        {
            TScopedOSFileLayer scoped(counting);
            EXPECT_TRUE(file->FlushRecords());
        }
        EXPECT_EQ(counting.Writes.front(),
                  (TCountingFileLayer::TTransfer{file->RecordOffset(1), 6 * 35}));
        file->Close();
        file = Reopen();
        for (int32_t n = 1; n <= 8; ++n) EXPECT_EQ(count(n), n > 6 ? n : seen[n - 1]) << n;

        // A record handed out takes its rows into modified objects; a clear drops them.
        const std::vector<uint8_t> written = FileBytes();
        file->ClearRecordCache();
        owner.TransactionLocked = true;
        change(7, 700);
        EXPECT_EQ(count(7), 700);
        EXPECT_TRUE(file->GetPackedRows().Empty());
        change(8, 800);
        file->ClearRecordCache();
        EXPECT_TRUE(file->GetPackedRows().Empty());
        EXPECT_EQ(count(8), 8);
        file->ClearRecordCache();
        EXPECT_EQ(FileBytes(), written);
        owner.TransactionLocked = false;
        file->Close();
        fs::remove(path);
    }
}

// A block of every record of a span, one after another, comes with one read straight into
// its place: plain from a scrambled file, each record carrying its number, a cached record
// with its own bytes (a few cached put over the span, more looked up one by one); the same
// as the records picked one by one. A span the file cuts short fails as the picked read
// does.
TEST_F(DataFile, AWholeSpanReadsStraightIntoTheBlock) {
    constexpr int32_t kSpan = 40;
    const std::vector<int32_t> fewCached{4}, manyCached{4, 10, 20, 33, 40};
    for (const bool encrypted : {false, true}) {
        for (const std::vector<int32_t>* changed : {&fewCached, &manyCached}) {
            SCOPED_TRACE(testing::Message() << encrypted << " " << changed->size());
            AppendRows(*Create(SampleFields(), encrypted), kSpan);
            auto file = Reopen();
            for (const int32_t n : *changed) {
                TRecord* r = nullptr;
                ASSERT_TRUE(file->GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
                StoreLE<int32_t>(r->GetData() + 22, -n);
                r->SetModified();
                file->ReleaseRecord(r);
            }
            std::vector<int32_t> straight(kSpan), picked(kSpan);
            for (int32_t i = 0; i < kSpan; ++i) straight[size_t(i)] = i, picked[size_t(i)] = kSpan - 1 - i;
            std::vector<uint8_t> out(kSpan * 35), other(kSpan * 35);
            TCountingFileLayer counting(OSFileLayer());
            {
                TScopedOSFileLayer scoped(counting);
                ASSERT_TRUE(file->CopyRecordRun(nullptr, 1, kSpan, straight, out.data(), 35));
                ASSERT_TRUE(file->CopyRecordRun(nullptr, 1, kSpan, picked, other.data(), 35));
            }
            EXPECT_EQ(counting.Reads.front(),
                      (TCountingFileLayer::TTransfer{file->RecordOffset(1), kSpan * 35}));
            for (int32_t n = 1; n <= kSpan; ++n) {
                const uint8_t* row = &out[size_t(n - 1) * 35];
                const bool modified =
                    std::find(changed->begin(), changed->end(), n) != changed->end();
                EXPECT_EQ(LoadLE<int32_t>(row + 1), n);
                EXPECT_EQ(LoadLE<int32_t>(row + 22), modified ? -n : n);
                const std::string title = "row" + std::to_string(n);
                EXPECT_EQ(std::memcmp(row + 10, title.data(), title.size()), 0);
                EXPECT_TRUE(std::equal(row, row + 35, &other[size_t(kSpan - n) * 35])) << n;
            }
            file->Close();
            fs::resize_file(path, fs::file_size(path) - 35);
            file = Reopen();
            const auto code = ErrorCodeOf(
                [&] { file->CopyRecordRun(nullptr, 1, kSpan, picked, other.data(), 35); });
            EXPECT_NE(code, 0);
            EXPECT_EQ(ErrorCodeOf([&] {
                          file->CopyRecordRun(nullptr, 1, kSpan, straight, out.data(), 35);
                      }),
                      code);
            file->Close();
            fs::remove(path);
        }
    }
}

TEST_F(DataFile, LimitsOfANewTable) {
    EXPECT_EQ(Create(FieldsOfRecordSize(65535))->GetRecordSize(), 65535);
    fs::remove(path);
    EXPECT_EQ(ErrorCodeOf([&] { Create(FieldsOfRecordSize(65536)); }), OSTRIM_RECTOOBIG);
    EXPECT_FALSE(fs::exists(path));  // a failed InitHeader creates nothing

    std::vector<FieldDescriptor> blobs(128, MakeFieldDescriptor("M", ftBlob));
    EXPECT_EQ(Create(Numbered(blobs))->GetBlobFieldCount(), 128);
    fs::remove(path);
    blobs.push_back(MakeFieldDescriptor("M", ftBlob));
    EXPECT_EQ(ErrorCodeOf([&] { Create(Numbered(blobs)); }), OSTRIM_BLOBLIMIT);
    EXPECT_FALSE(fs::exists(path));

    auto file = Create(SampleFields());
    file->SetLastUniqueId(2147483646);
    EXPECT_EQ(file->NextUniqueId(), 2147483647);
    EXPECT_EQ(file->NextUniqueId(), 1);
    EXPECT_EQ(file->NextBlobId(), 1);
}

TEST_F(DataFile, AppendingPastTheRecordOrFileLimitIsTableFull) {
    // No fields: 9-byte records, so the record limit comes before the file size limit.
    // With 35-byte records the file size limit of 4000000000 bytes ends the table first.
    struct Case {
        std::vector<FieldDescriptor> Fields;
        int32_t LastAllowed;
    } cases[] = {{{}, 200000000}, {SampleFields(), (4000000000 - 127 - 4 * 768) / 35}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.LastAllowed);
        Create(c.Fields)->Close();
        PatchValue<int32_t>(dh::NextRecordNumber, c.LastAllowed);
        auto file = Reopen();
        TRecord* r = nullptr;
        const auto get = [&](int32_t n) {
            return ErrorCodeOf([&] {
                ASSERT_TRUE(file->GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
                file->ReleaseRecord(r);
            });
        };
        EXPECT_EQ(get(c.LastAllowed), 0);
        EXPECT_EQ(get(c.LastAllowed + 1), OSTRIM_TABLEFULL);
        EXPECT_EQ(get(0), OSTRIM_FILECORRUPT);
        file->Close();
        fs::remove(path);
    }
}

TEST_F(DataFile, AReaderNeverRewritesTheHeaderItRead) {
    AppendRows(*Create(SampleFields()), 2);
    ASSERT_EQ(FileBytes()[dh::HeaderModified], 1);  // the flag as it was during the write
    const std::vector<uint8_t> before = FileBytes();
    auto file = Reopen();
    EXPECT_FALSE(file->IsHeaderModified());
    TRecord* r = nullptr;
    ASSERT_TRUE(file->GetRecord(nullptr, 1, true, TReadDirection::Forward, false, r));
    file->ReleaseRecord(r);
    WriteBuffers(*file);
    file->Close();
    EXPECT_EQ(FileBytes(), before);
}

// A write pass writes its mark into the stored header before its first record, and the
// headers written during the pass keep it; the header that ends the pass holds the byte as
// usual again. A pass that never ended (the process died, or it failed) leaves the mark: it
// is seen at the next read and kept by every header written until it is forgotten.
TEST_F(DataFile, TheWritePassMarkStandsUntilThePassEnds) {
    auto file = Create(SampleFields());
    AppendRows(*file, 2);
    const std::vector<uint8_t> before = FileBytes();
    file->MarkWritePass();
    file->MarkWritePass();  // once a pass
    std::vector<uint8_t> marked = before;
    marked[dh::HeaderModified] = kWritePassUnderway;
    EXPECT_EQ(FileBytes(), marked);  // the byte alone
    EXPECT_TRUE(file->IsWritePassMarked());
    EXPECT_FALSE(file->IsWritePassCutShort());
    EXPECT_TRUE(file->WriteHeader(true));
    EXPECT_EQ(FileBytes()[dh::HeaderModified], kWritePassUnderway);
    EXPECT_TRUE(file->EndWritePass());
    EXPECT_EQ(FileBytes()[dh::HeaderModified], 0);
    EXPECT_FALSE(file->IsWritePassMarked());
    EXPECT_FALSE(file->EndWritePass());

    file->MarkWritePass();
    file->Close();  // the pass never ends
    auto again = Reopen();
    EXPECT_TRUE(again->IsWritePassCutShort());
    EXPECT_TRUE(again->EndWritePass(true));
    EXPECT_EQ(FileBytes()[dh::HeaderModified], kWritePassUnderway);
    again->ForgetCutShortWritePass();
    EXPECT_TRUE(again->EndWritePass());
    EXPECT_EQ(FileBytes()[dh::HeaderModified], 0);
    again->Close();
    EXPECT_FALSE(Reopen()->IsWritePassCutShort());
}

// Another process writes the header; this one notices once, takes the new counters over
// and has nothing to write back because of it. The peer opens the file itself: sharing
// this process's descriptor would share its locks and position as well.
TEST_F(DataFile, AnotherProcessesHeaderWriteIsSeenOnce) {
    AppendRows(*Create(SampleFields()), 2);
    auto file = Reopen();
    EXPECT_FALSE(file->HeaderChanged());
    const int32_t count = file->GetChangeCount();
    ASSERT_TRUE(file->LockRecord(1));
    {
        testkit::TPeerProcess peer([&](const testkit::TPeerProcess::THold& hold) {
            auto other = Reopen();
            // On a descriptor of its own the parent's record lock is another process's:
            // refused, and not the peer's to unlock.
            if (other->LockRecord(1) || other->UnlockRecord(1))
                throw std::runtime_error("the parent's lock was shared");
            AppendRows(*other, 1);
            other->Close();
            hold();
        });
        ASSERT_TRUE(peer.Ready());
        EXPECT_TRUE(peer.Release());
    }

    EXPECT_TRUE(file->HeaderChanged());
    EXPECT_EQ(file->GetChangeCount(), count + 1);
    EXPECT_EQ(file->GetRecordCount(), 3);
    EXPECT_FALSE(file->IsHeaderModified());
    EXPECT_FALSE(file->HeaderChanged());
    EXPECT_FALSE(file->WriteHeader(false));
    EXPECT_TRUE(file->UnlockRecord(1));
}

// A reader keeps what it worked out from the fields while the stamp stays: a field changed
// or a file opened anew moves it, appending records does not.
TEST_F(DataFile, LayoutStampMovesWithTheFieldsNotTheRecords) {
    auto file = Create(SampleFields());
    uint64_t before = file->GetLayoutStamp();
    AppendRows(*file, 3);
    WriteBuffers(*file);
    EXPECT_EQ(file->GetLayoutStamp(), before);
    FieldDescriptor d = file->GetFieldDescriptor(2);
    d.SetDescription("How many");
    file->UpdateFieldDescriptor(2, d);
    EXPECT_NE(file->GetLayoutStamp(), before);
    before = file->GetLayoutStamp();
    file->Close();
    EXPECT_NE(Reopen()->GetLayoutStamp(), before);
}

// Another process may have left any counter: bumping it wraps, at the largest signed value
// and at the largest unsigned one alike.
TEST_F(DataFile, ChangeCounterWrapsFromAnyValue) {
    const struct {
        uint32_t Stored, Written, Marked;
    } cases[] = {
        {0x7FFFFFFFu, 0x80000000u, 0x80000001u},
        {0xFFFFFFFFu, 0u, 1u},
        {0xFFFFFFFEu, 0xFFFFFFFFu, 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stored);
        Create(SampleFields())->Close();
        PatchValue<uint32_t>(dh::ChangeCount, c.Stored);
        auto file = Reopen();
        EXPECT_EQ(uint32_t(file->GetChangeCount()), c.Stored);
        EXPECT_TRUE(file->WriteHeader(true));
        EXPECT_EQ(uint32_t(file->GetChangeCount()), c.Written);
        EXPECT_EQ(LoadLE<uint32_t>(FileBytes().data() + dh::ChangeCount), c.Written);
        file->MarkHeaderChanged();
        EXPECT_EQ(uint32_t(file->GetChangeCount()), c.Marked);
        file->Close();
    }
}

TEST_F(DataFile, DamagedHeadersAreRefusedAtOpen) {
    const size_t firstDescriptor = kDataHeaderSize;
    struct Case {
        const char* What;
        size_t Offset;
        std::vector<uint8_t> Bytes;
        uint16_t Code;
    } cases[] = {
        {"version 4", dh::Version, {4}, OSTRIM_OLDVERSION},
        {"1025 fields", dh::FieldCount, {0x01, 0x04}, OSTRIM_HEADERCORRUPT},
        {"more fields than the file holds", dh::FieldCount, {9, 0}, OSTRIM_READERR},
        {"record size 3", dh::RecordSize, {3, 0}, OSTRIM_HEADERCORRUPT},
        {"record size below its fields", dh::RecordSize, {30, 0}, OSTRIM_HEADERCORRUPT},
        {"BLOB block size 18", dh::BlobBlockSize, {18, 0, 0, 0}, OSTRIM_HEADERCORRUPT},
        {"200 BLOB fields", dh::BlobFieldCount, {200, 0}, OSTRIM_HEADERCORRUPT},
        {"free head past the end", dh::FreeRecordHead, {7, 0, 0, 0}, OSTRIM_HEADERCORRUPT},
        {"negative next record",
         dh::NextRecordNumber,
         {0xFF, 0xFF, 0xFF, 0xFF},
         OSTRIM_HEADERCORRUPT},
        {"field offset past the record",
         firstDescriptor + fd::Offset,
         {0xF0, 0xFF},
         OSTRIM_HEADERCORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        AppendRows(*Create(SampleFields()), 2);
        PatchFile(c.Offset, c.Bytes);
        auto file = NewHandle();
        EXPECT_EQ(ErrorCodeOf([&] { file->Open(); }), c.Code);
        EXPECT_FALSE(file->IsOpen());
        fs::remove(path);
    }
    // A file shorter than its header.
    std::ofstream(path, std::ios::binary) << "short";
    auto file = NewHandle();
    EXPECT_EQ(ErrorCodeOf([&] { file->Open(); }), OSTRIM_READERR);
    EXPECT_FALSE(file->IsOpen());
}

// Random damage to the header and descriptors of a real file: opening either refuses
// the file with an engine error or gives a file whose every record can be read.
TEST_F(DataFile, RandomlyDamagedFilesNeverReadOutOfBounds) {
    AppendRows(*Create(SampleFields()), 6);
    const std::vector<uint8_t> good = FileBytes();
    std::mt19937 rng(17);
    int opened = 0;
    for (int round = 0; round < 100; ++round) {
        std::vector<uint8_t> bytes = good;
        const int hits = 1 + int(rng() % 4);
        for (int h = 0; h < hits; ++h) {
            const size_t at = rng() % (kDataHeaderSize + 4 * kFieldDescriptorStoredSize);
            const size_t field = at < kDataHeaderSize ? 0 : (at - kDataHeaderSize) / 247;
            const size_t offset =
                at < kDataHeaderSize ? at
                                     : kDataHeaderSize + field * 768 + (at - kDataHeaderSize) % 247;
            bytes[offset] = uint8_t(rng());
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        auto file = NewHandle();
        if (ErrorCodeOf([&] { file->Open(); }) != 0) {
            EXPECT_FALSE(file->IsOpen());
            continue;
        }
        ++opened;
        const uint16_t code = ErrorCodeOf([&] {
            for (int32_t n = 1; n <= file->GetRecordCount(); ++n) {
                TRecord* r = nullptr;
                ASSERT_TRUE(file->GetRecord(nullptr, n, true, TReadDirection::Forward, false, r));
                for (int p = 1; p <= file->GetFieldCount(); ++p) {
                    const FieldDescriptor& f = file->GetFieldDescriptor(p);
                    if (!f.TakesRecordSpace()) continue;
                    ASSERT_LE(f.Offset() + 1u + f.PhysicalSize(), file->GetRecordSize());
                }
                file->ReleaseRecord(r);
            }
        });
        EXPECT_TRUE(code == 0 || code == OSTRIM_READERR) << code;
    }
    EXPECT_GT(opened, 0);
}

TEST_F(DataFile, EmptyKeepsDescriptorsAndBlobIds) {
    auto file = Create(SampleFields());
    AppendRows(*file, 5);
    file->NextBlobId();
    file->NextBlobId();
    file->Empty();
    WriteBuffers(*file);
    EXPECT_EQ(FileBytes().size(), 127u + 4 * 768);
    file->Close();
    file = Reopen();
    EXPECT_EQ(file->GetRecordCount(), 0);
    EXPECT_EQ(file->GetHeader().LastBlobId(), 2);
    EXPECT_EQ(file->NextUniqueId(), 1);
    EXPECT_EQ(file->GetFieldDescriptor(1).Name(), "Title");
}

TEST_F(DataFile, HeaderInfoKeepsThePasswordSecret) {
    auto file = Create(SampleFields(), true);
    file->SetHeaderInfo("New-pass", "Renamed", 40, 3, 1);
    WriteBuffers(*file);
    file->Close();
    const std::vector<uint8_t> b = FileBytes();
    const std::string_view raw(reinterpret_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(raw.find("New-pass"), std::string_view::npos);
    EXPECT_EQ(raw.find("Renamed"), std::string_view::npos);

    file = Reopen();
    EXPECT_TRUE(file->PasswordMatches("New-pass"));
    EXPECT_TRUE(file->PasswordMatches("New-pass"));  // the second time from the memo
    EXPECT_FALSE(file->PasswordMatches("Pass-1"));
    EXPECT_EQ(file->GetDescription(), "Renamed");
    EXPECT_EQ(file->GetLastUniqueId(), 40);
    EXPECT_EQ(file->GetUserMajorVersion(), 3);

    // A rebuilt table takes the slot over without learning the password.
    const TPasswordSlot slot = file->GetPasswordSlot();
    file->Close();
    fs::remove(path);
    file = Create(SampleFields(), true);
    file->SetHeaderInfo(slot, "Rebuilt", 0, 3, 1);
    EXPECT_TRUE(file->PasswordMatches("New-pass"));
}

TEST_F(DataFile, LocksLieFarBeyondTheData) {
    Create(SampleFields())->Close();
    auto one = Reopen();
    auto two = Reopen();
    TCountingFileLayer counting(OSFileLayer());
    TScopedOSFileLayer scoped(counting);
    ASSERT_TRUE(one->LockRecord(1));
    ASSERT_TRUE(one->LockWrite());
    using T = TCountingFileLayer::TTransfer;
    EXPECT_EQ(counting.Locks, (std::vector<T>{{4294967293, 1}, {4294967295, 1}}));
    // Another handle, even in this process, is refused the record at once.
    EXPECT_FALSE(two->LockRecord(1));
    EXPECT_TRUE(two->LockRecord(2));
    // Only the exact range unlocks: the all-records range was never locked as one.
    EXPECT_FALSE(one->UnlockAllRecords());
    EXPECT_FALSE(two->LockRecord(1));
    EXPECT_TRUE(one->UnlockRecord(1));
    EXPECT_TRUE(two->LockRecord(1));
    EXPECT_TRUE(one->UnlockWrite());
}

TEST_F(DataFile, ARefusedWriteLockGivesUpAfterTheSessionsTriesWaitingThroughTheClock) {
    Create(SampleFields())->Close();
    auto holder = Reopen();
    auto waiter = Reopen();
    ASSERT_TRUE(holder->LockWrite());
    struct Case {
        TLockRetry Retry;
        int64_t Sleeps;
    } cases[] = {{{}, 32766}, {{5, 40}, 4}, {{1, 3}, 0}, {{0, 3}, 0}};
    for (const Case& c : cases) {
        TManualClockFileLayer clock(OSFileLayer());
        TScopedOSFileLayer scoped(clock);
        owner.Settings.FileLockRetry = c.Retry;
        EXPECT_FALSE(waiter->LockWrite());
        EXPECT_EQ(clock.Sleeps(), c.Sleeps);
        EXPECT_EQ(clock.SleptMilliseconds(), c.Sleeps * c.Retry.WaitMilliseconds);
    }
    // Once the holder lets go, the first try takes it and nothing waits.
    ASSERT_TRUE(holder->UnlockWrite());
    TManualClockFileLayer clock(OSFileLayer());
    TScopedOSFileLayer scoped(clock);
    EXPECT_TRUE(waiter->LockWrite());
    EXPECT_EQ(clock.Sleeps(), 0);
    EXPECT_TRUE(waiter->UnlockWrite());
}

TEST_F(DataFile, MissesReadRunsAheadAndModifiedRecordsGoOutInRuns) {
    AppendRows(*Create(FieldsOfRecordSize(100)), 200);
    auto file = Reopen();
    ASSERT_EQ(file->GetReadAheadCount(), 81);
    const auto at = [&](int32_t n) { return file->RecordOffset(n); };

    TCountingFileLayer counting(OSFileLayer());
    TScopedOSFileLayer scoped(counting);
    for (int32_t n = 1; n <= 200; ++n) {
        TRecord* r = nullptr;
        ASSERT_TRUE(file->GetRecord(nullptr, n, true, TReadDirection::Forward, false, r));
        ASSERT_EQ(LoadLE<int32_t>(r->GetData() + 1), n);
        file->ReleaseRecord(r);
    }
    using T = TCountingFileLayer::TTransfer;
    EXPECT_EQ(counting.Reads, (std::vector<T>{{at(1), 8100}, {at(82), 8100}, {at(163), 3800}}));

    // Backward with the cursor's estimate: the run ends with the record asked for, and
    // is no longer than the read-ahead count.
    struct TCursor : TTableFileCursor {
        bool BeginTableRead() override { return Reload; }
        int32_t EstimateReadCount(TReadDirection) override { return 1000; }
        bool Reload = false;
    } cursor;
    file->ClearRecordCache();
    counting.Reads.clear();
    TRecord* r = nullptr;
    ASSERT_TRUE(file->GetRecord(&cursor, 200, true, TReadDirection::Backward, true, r));
    file->ReleaseRecord(r);
    EXPECT_EQ(counting.Reads, (std::vector<T>{{at(120), 8100}}));
    // A cursor whose table-read step reloaded the table gets no record and restarts.
    cursor.Reload = true;
    EXPECT_FALSE(file->GetRecord(&cursor, 1, true, TReadDirection::Forward, true, r));
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(counting.Reads.size(), 1u);

    for (int32_t n : {9, 4, 3, 5}) {
        ASSERT_TRUE(file->GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        r->SetUniqueId(-n);
        file->ReleaseRecord(r);
    }
    EXPECT_TRUE(file->FlushRecords());
    EXPECT_EQ(counting.Writes, (std::vector<T>{{at(3), 300}, {at(9), 100}}));
    EXPECT_FALSE(file->FlushRecords());
    EXPECT_EQ(counting.Writes.size(), 2u);
}

// Along an index a cursor names the records it reads next, scattered over the file: they
// come in with the one asked for, records close together with one read and the asked one's
// last; a cached record keeps its bytes, modified here, and numbers the file does not hold
// are passed over.
TEST_F(DataFile, AMissReadsTheRecordsTheCursorNamesWithTheAskedOne) {
    AppendRows(*Create(FieldsOfRecordSize(100)), 400);
    auto file = Reopen();
    const auto at = [&](int32_t n) { return file->RecordOffset(n); };
    TRecord* r = nullptr;
    ASSERT_TRUE(file->GetRecord(nullptr, 300, false, TReadDirection::Forward, false, r));
    r->SetUniqueId(-300);
    file->ReleaseRecord(r);

    struct TListing : TTableFileCursor {
        bool BeginTableRead() override { return false; }
        int32_t EstimateReadCount(TReadDirection) override { return 1; }
        size_t ListReadAheadRecords(TReadDirection, std::span<int32_t> out) override {
            const size_t n = std::min(out.size(), Names.size());
            std::copy_n(Names.begin(), n, out.begin());
            return n;
        }
        std::vector<int32_t> Names;
    } cursor;
    cursor.Names = {50, 250, 300, 60, 1000, 150, -5, 52};
    TCountingFileLayer counting(OSFileLayer());
    TScopedOSFileLayer scoped(counting);
    ASSERT_TRUE(file->GetRecord(&cursor, 50, true, TReadDirection::Forward, true, r));
    EXPECT_EQ(LoadLE<int32_t>(r->GetData() + 1), 50);
    file->ReleaseRecord(r);
    using T = TCountingFileLayer::TTransfer;
    EXPECT_EQ(counting.Reads, (std::vector<T>{{at(150), 100}, {at(250), 100}, {at(50), 1100}}));

    counting.Reads.clear();
    for (int32_t n : {52, 60, 150, 250, 300}) {
        ASSERT_TRUE(file->GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        EXPECT_EQ(LoadLE<int32_t>(r->GetData() + 1), n);
        if (n == 300) {
            EXPECT_EQ(r->GetUniqueId(), -300);
        }
        file->ReleaseRecord(r);
    }
    EXPECT_TRUE(counting.Reads.empty());
    // A cursor that names nothing but the asked record gets the plain run.
    cursor.Names = {51};
    ASSERT_TRUE(file->GetRecord(&cursor, 51, true, TReadDirection::Forward, true, r));
    file->ReleaseRecord(r);
    EXPECT_EQ(counting.Reads, (std::vector<T>{{at(51), 100}}));
}

// The second run's write fails: the error is the coded one, the file stays readable and
// what did not reach it is written by the next flush.
TEST_F(DataFile, AFailedWriteRaisesAndLosesNothing) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        AppendRows(*Create(SampleFields(), encrypted), 10);
        auto file = Reopen();
        for (int32_t n : {2, 3, 7}) {
            TRecord* r = nullptr;
            ASSERT_TRUE(file->GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
            StoreLE<int32_t>(r->GetData() + 22, 100 + n);
            r->SetModified();
            file->ReleaseRecord(r);
        }
        {
            TFaultFileLayer faults(OSFileLayer());
            TScopedOSFileLayer scoped(faults);
            faults.Arm(TFileOperation::Write, 2, EIO);
            EXPECT_EQ(ErrorCodeOf([&] { file->FlushRecords(); }), OSTRIM_WRITEERR);
        }
        const auto counts = [&](TDataFile& f) {
            std::vector<int32_t> out;
            for (int32_t n = 1; n <= 10; ++n) {
                TRecord* r = nullptr;
                EXPECT_TRUE(f.GetRecord(nullptr, n, true, TReadDirection::Forward, false, r));
                out.push_back(CountOf(*r));
                f.ReleaseRecord(r);
            }
            return out;
        };
        auto reader = Reopen();
        EXPECT_EQ(counts(*reader), (std::vector<int32_t>{1, 102, 103, 4, 5, 6, 7, 8, 9, 10}));
        reader->Close();

        EXPECT_TRUE(file->FlushRecords());
        EXPECT_FALSE(file->FlushRecords());
        file->Close();
        reader = Reopen();
        EXPECT_EQ(counts(*reader), (std::vector<int32_t>{1, 102, 103, 4, 5, 6, 107, 8, 9, 10}));
        reader->Close();
        fs::remove(path);
    }
}

// ---- session settings ----

// With ForceBufferFlush the file asks the system to flush after the writes it makes on its
// own (the descriptor block, emptying); records and header are flushed by the table after
// its whole write. Without it, nothing the file does syncs.
TEST_F(DataFile, ForceBufferFlushSyncsAfterTheFilesOwnWrites) {
    struct Case {
        const char* What;
        std::function<void(std::unique_ptr<TDataFile>&)> Step;
        int SyncsWhenForced;
    };
    const Case cases[] = {
        {"create", [&](auto& f) { f = Create(SampleFields()); }, 1},
        {"records and header", [&](auto& f) { AppendRows(*f, 3); }, 0},
        {"descriptors changed",
         [&](auto& f) {
             FieldDescriptor d = f->GetFieldDescriptor(2);
             d.SetDescription("How many");
             f->UpdateFieldDescriptor(2, d);
             WriteBuffers(*f);
         },
         1},
        {"empty", [&](auto& f) { f->Empty(); }, 1},
        {"nothing to write", [&](auto& f) { WriteBuffers(*f); }, 0},
    };
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        owner.Settings.ForceBufferFlush = force;
        TFaultFileLayer counting(OSFileLayer());
        TScopedOSFileLayer use(counting);
        std::unique_ptr<TDataFile> file;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.What);
            const int before = counting.Calls(TFileOperation::Sync);
            c.Step(file);
            EXPECT_EQ(counting.Calls(TFileOperation::Sync) - before, force ? c.SyncsWhenForced : 0);
        }
        file->Close();
        fs::remove(path);
    }
}

// A failed flush is the write error, and the descriptor the file failed to sync never
// reports a later flush as done: the next forced flush fails too, until the file reopens.
TEST_F(DataFile, AFailedForcedFlushIsAWriteErrorUntilTheFileIsReopened) {
    owner.Settings.ForceBufferFlush = true;
    AppendRows(*Create(SampleFields()), 2);
    auto file = Reopen();
    {
        TFaultFileLayer faults(OSFileLayer());
        TScopedOSFileLayer use(faults);
        faults.Arm(TFileOperation::Sync, 1, EIO);
        const auto e = testkit::CatchEngineError([&] { file->Empty(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), OSTRIM_WRITEERR);
        EXPECT_EQ(e->OSErrorCode(), EIO);
        EXPECT_EQ(e->TableName(), path);
        EXPECT_EQ(testkit::ErrorCodeOf([&] { file->Empty(); }), OSTRIM_WRITEERR);
    }
    file->Close();
    file = Reopen();
    EXPECT_EQ(testkit::ErrorCodeOf([&] { file->Empty(); }), 0);
}

// Without strict change detection a record that must come from disk first runs the
// cursor's table-read step, which rereads the header and finds another handle's change;
// with it the caller has checked already, and the file reads the record straight away.
TEST_F(DataFile, StrictChangeDetectionLeavesTheTableReadToTheCaller) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        owner.Settings.StrictChangeDetection = strict;
        AppendRows(*Create(SampleFields()), 4);
        auto file = Reopen();
        TRecord* r = nullptr;
        ASSERT_TRUE(file->GetRecord(nullptr, 1, false, TReadDirection::Forward, false, r));
        file->ReleaseRecord(r);
        auto other = Reopen();
        AppendRows(*other, 1);

        struct TRereadingCursor : TTableFileCursor {
            bool BeginTableRead() override {
                ++Calls;
                if (!File->HeaderChanged()) return false;
                File->ClearRecordCache();
                return true;
            }
            int32_t EstimateReadCount(TReadDirection) override { return 1; }
            TDataFile* File = nullptr;
            int Calls = 0;
        } cursor;
        cursor.File = file.get();
        TCountingFileLayer counting(OSFileLayer());
        TScopedOSFileLayer use(counting);
        // A cached record needs no table read in either mode.
        ASSERT_TRUE(file->GetRecord(&cursor, 1, false, TReadDirection::Forward, false, r));
        file->ReleaseRecord(r);
        EXPECT_EQ(cursor.Calls, 0);
        EXPECT_TRUE(counting.Reads.empty());

        const bool got = file->GetRecord(&cursor, 2, false, TReadDirection::Forward, false, r);
        using T = TCountingFileLayer::TTransfer;
        if (strict) {
            ASSERT_TRUE(got);
            file->ReleaseRecord(r);
            EXPECT_EQ(cursor.Calls, 0);
            EXPECT_EQ(counting.Reads, (std::vector<T>{{file->RecordOffset(2), 35}}));
            EXPECT_EQ(file->GetRecordCount(), 4);  // the header was not read again
        } else {
            // The header is read again, found changed, and the caller restarts.
            EXPECT_FALSE(got);
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(cursor.Calls, 1);
            EXPECT_EQ(counting.Reads, (std::vector<T>{{0, kDataHeaderSize}}));
            EXPECT_EQ(file->GetRecordCount(), 5);
            ASSERT_TRUE(file->GetRecord(&cursor, 2, false, TReadDirection::Forward, false, r));
            file->ReleaseRecord(r);
            EXPECT_EQ(cursor.Calls, 2);
        }
        EXPECT_EQ(CountOf(*r), 2);
        other->Close();
        file->Close();
        fs::remove(path);
    }
}

}  // namespace
}  // namespace ostrim
