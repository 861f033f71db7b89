#include "index_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "field_types.h"
#include "file_test_support.h"
#include "index_file_testing.h"
#include "index_tree_testing.h"
#include "little_endian.h"
#include "os_file_layer.h"
#include "test_file_layers.h"

namespace ostrim::testkit {
namespace {

// The article table as the index file sees it.
struct TTestOwner : TTestIndexOwner {
    explicit TTestOwner(std::string folder) : TTestIndexOwner(std::move(folder)) {
        Fields[1] = {"Title", ftString, 0, 41};
        Fields[2] = {"Priority", ftInteger, 0, 4};
        Fields[3] = {"Body", ftBlob, fstMemo, 8};
        Fields[5] = {"Author", ftString, 0, 21};
    }
};

class TSlotCursor : public TIndexPathCursor {
  public:
    int CompareKeys(const uint8_t* a, const uint8_t* b, uint16_t n) const override {
        const int c = std::memcmp(a, b, n);
        return (c > 0) - (c < 0);
    }
    TKeyOrder KeyOrder() const override { return TKeyOrder::Bytes; }
    TIndexPath& Path() override { return path_; }
    uint8_t CurrentIndexSlot() const override { return Slot; }
    uint8_t Slot = 1;

  private:
    TIndexPath path_;
};

TIndexDefinition Def(std::string name, std::vector<uint16_t> fields, bool temporary = false) {
    TIndexDefinition d;
    d.Name = std::move(name);
    d.FieldCount = static_cast<uint8_t>(fields.size());
    for (size_t i = 0; i < fields.size() && i < 16; ++i) d.FieldNumbers[i] = fields[i];
    d.KeySize = 8;
    d.Unique = true;
    d.Temporary = temporary;
    return d;
}

class IndexFile : public ::testing::Test {
  protected:
    void SetUp() override {
        owner = std::make_unique<TTestOwner>(folder.Path());
        file = Make();
        file->CreateFile();
    }
    std::unique_ptr<TIndexFile> Make() {
        auto f = std::make_unique<TIndexFile>(*owner);
        f->SetFileName(path);
        return f;
    }
    // A new file at `at` with its leaves edited as images or unpacked, and one secondary
    // index over field 1 of the given key size and compression.
    std::unique_ptr<TIndexFile> MakeWithIndex(const std::string& at, bool images,
                                              const char* name, uint16_t keySize,
                                              uint8_t compression, bool unique = false) {
        auto f = std::make_unique<TIndexFile>(*owner);
        f->SetFileName(at);
        f->CreateFile();
        f->SetLeafImages(images);
        f->DefinePrimaryIndex(Def("", {}));
        TIndexDefinition d = Def(name, {1});
        d.KeySize = keySize;
        d.Compression = compression;
        d.Unique = unique;
        f->AddSecondaryIndex(d);
        return f;
    }
    // Keys 0..count-1 as 8 big-endian bytes, key i pointing at record i + 1.
    static const uint8_t* KeyOf(int i, uint8_t (&key)[8]) {
        std::memset(key, 0, sizeof key);
        key[7] = static_cast<uint8_t>(i);
        key[6] = static_cast<uint8_t>(i >> 8);
        return key;
    }
    void InsertKeys(TIndexPathCursor& cursor, int count) {
        uint8_t key[8];
        for (int i = 0; i < count; ++i)
            testkit::KeysOf(*file, cursor).InsertKey(KeyOf(i, key), i + 1);
    }
    // The header as it lies on disk.
    std::string Disk() { return ReadWholeFile(path).substr(0, kIndexPageSize); }
    static std::string NameAt(const std::string& header, int slot) {
        const size_t at = kIdxDescriptors + slot * kIdxDescriptorSize;
        return header.substr(at + 1, static_cast<uint8_t>(header[at]));
    }

    TTestFolder folder;
    std::string path = folder / "ARTICLE.IDX";
    std::unique_ptr<TTestOwner> owner;
    std::unique_ptr<TIndexFile> file;
};

TEST_F(IndexFile, NewFileLayout) {
    EXPECT_TRUE(file->WriteHeader(false));
    const std::string disk = ReadWholeFile(path);
    ASSERT_EQ(disk.size(), kIndexPageSize);
    auto u8 = [&](size_t at) { return static_cast<uint8_t>(disk[at]); };
    auto u16 = [&](size_t at) { return u8(at) | u8(at + 1) << 8; };
    EXPECT_EQ(u8(kIdxVersion), 5);
    EXPECT_EQ(u16(kIdxNextPage), 1);
    EXPECT_EQ(u16(kIdxNextPage + 2), 0);
    EXPECT_EQ(u8(kIdxSecondaryCount), 0);
    EXPECT_EQ(u16(kIdxChangeCount), 1);
    const size_t deleted = kIdxDescriptors + 31 * kIdxDescriptorSize;  // 3734
    const size_t text = kIdxDescriptors + 32 * kIdxDescriptorSize;     // 3854
    EXPECT_EQ(deleted, 3734u);
    EXPECT_EQ(text, 3854u);
    EXPECT_EQ(NameAt(disk, 31), "Sys Deleted");
    EXPECT_EQ(u16(deleted + kDescKeySize), 5);
    EXPECT_EQ(u8(deleted + kDescCompression), kCompressNone);
    EXPECT_EQ(NameAt(disk, 32), "Sys Text");
    EXPECT_EQ(u16(text + kDescKeySize), 68);
    EXPECT_EQ(u8(text + kDescCompression), kCompressBoth);
    EXPECT_EQ(u8(text + kDescFieldCount), 0);
    EXPECT_FALSE(file->IsValidPagePointer(1));
    EXPECT_TRUE(file->IsValidPagePointer(0));
}

TEST_F(IndexFile, HeaderWrittenOnceUnlessForced) {
    EXPECT_TRUE(file->WriteHeader(false));
    EXPECT_FALSE(file->WriteHeader(false));
    EXPECT_EQ(file->GetChangeCount(), 1);
    EXPECT_TRUE(file->WriteHeader(true));
    EXPECT_EQ(file->GetChangeCount(), 2);
    file->SetRecordCount(0);
    EXPECT_FALSE(file->IsHeaderModified());
    file->IncRecordCount();
    EXPECT_TRUE(file->WriteHeader(false));
    EXPECT_EQ(static_cast<uint8_t>(Disk()[kIdxChangeCount]), 3);
    EXPECT_TRUE(owner->Written);
}

// Another process may have left any counter: bumping it wraps, at the largest signed value
// and at the largest unsigned one alike.
TEST_F(IndexFile, ChangeCounterWrapsFromAnyValue) {
    const struct {
        uint32_t Stored, Written, Marked;
    } cases[] = {
        {0x7FFFFFFFu, 0x80000000u, 0x80000001u},
        {0xFFFFFFFFu, 0u, 1u},
        {0xFFFFFFFEu, 0xFFFFFFFFu, 0u},
    };
    file->WriteHeader(true);
    file->Close();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stored);
        std::string disk = ReadWholeFile(path);
        StoreLE<uint32_t>(disk.data() + kIdxChangeCount, c.Stored);
        WriteWholeFile(path, disk);
        file = Make();
        file->Open();
        EXPECT_EQ(uint32_t(file->GetChangeCount()), c.Stored);
        EXPECT_TRUE(file->WriteHeader(true));
        EXPECT_EQ(uint32_t(file->GetChangeCount()), c.Written);
        EXPECT_EQ(LoadLE<uint32_t>(Disk().data() + kIdxChangeCount), c.Written);
        file->MarkHeaderChanged();
        EXPECT_EQ(uint32_t(file->GetChangeCount()), c.Marked);
        file->Close();
    }
}

// A reader keeps what it worked out from the descriptors while the stamp stays: every
// change of a definition or of the slots moves it, the per-edit counters do not.
TEST_F(IndexFile, LayoutStampMovesWithEveryDefinitionChange) {
    file->AddSecondaryIndex(Def("A", {1}));
    const struct {
        const char* Change;
        bool Moves;
        std::function<void()> Apply;
    } cases[] = {
        {"record count", false, [&] { file->IncRecordCount(); }},
        {"header write", false, [&] { file->WriteHeader(true); }},
        {"index added", true, [&] { file->AddSecondaryIndex(Def("B", {2})); }},
        {"temporary added", true, [&] { file->AddSecondaryIndex(Def("T", {5}, true)); }},
        {"temporary dropped", true, [&] { file->DropTemporaryIndexes(); }},
        {"index deleted", true, [&] { file->DeleteIndex(1, true); }},
        {"internal primary", true, [&] { file->SetInternalPrimary(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Change);
        const uint64_t before = file->GetLayoutStamp();
        c.Apply();
        EXPECT_EQ(file->GetLayoutStamp() != before, c.Moves);
    }
    // A header another writer left is taken over with a new stamp, as is a file opened anew.
    file->WriteHeader(true);
    const uint64_t closed = file->GetLayoutStamp();
    file->Close();
    file = Make();
    file->Open();
    EXPECT_NE(file->GetLayoutStamp(), closed);
    const uint64_t before = file->GetLayoutStamp();
    EXPECT_FALSE(file->HeaderChanged());
    EXPECT_EQ(file->GetLayoutStamp(), before);
    std::string disk = ReadWholeFile(path);
    StoreLE<int32_t>(disk.data() + kIdxChangeCount, file->GetChangeCount() + 1);
    WriteWholeFile(path, disk);
    EXPECT_TRUE(file->HeaderChanged());
    EXPECT_NE(file->GetLayoutStamp(), before);
}

TEST_F(IndexFile, ThirtySecondaryIndexesAtMost) {
    for (int i = 1; i <= 30; ++i) file->AddSecondaryIndex(Def("Idx" + std::to_string(i), {1}));
    const std::vector<uint8_t> before(file->Header(), file->Header() + kIndexPageSize);
    EXPECT_EQ(ErrorCodeOf([&] { file->AddSecondaryIndex(Def("Idx31", {1})); }), OSTRIM_INDEXLIMIT);
    EXPECT_EQ(std::vector<uint8_t>(file->Header(), file->Header() + kIndexPageSize), before);
    EXPECT_EQ(file->GetIndexName(31), "Sys Deleted");
    EXPECT_EQ(file->GetIndexName(32), "Sys Text");
    // Removing the third moves the fourth to thirtieth down; the removed one waits beyond.
    file->DeleteIndex(3, true);
    EXPECT_EQ(file->GetIndexCount(), 29);
    for (int slot = 1; slot <= 29; ++slot)
        EXPECT_EQ(file->GetIndexName(static_cast<uint8_t>(slot)),
                  "Idx" + std::to_string(slot < 3 ? slot : slot + 1));
    EXPECT_EQ(file->GetIndexName(30), "Idx3");
}

TEST_F(IndexFile, CountReachingTheSystemSlotsIsCorrupt) {
    file->WriteHeader(true);
    file->Close();
    std::string disk = ReadWholeFile(path);
    disk[kIdxSecondaryCount] = 31;
    WriteWholeFile(path, disk);
    auto reopened = Make();
    EXPECT_EQ(ErrorCodeOf([&] { reopened->Open(); }), OSTRIM_HEADERCORRUPT);
    disk[kIdxSecondaryCount] = 0;
    disk[kIdxVersion] = 4;
    WriteWholeFile(path, disk);
    EXPECT_EQ(ErrorCodeOf([&] { reopened->Open(); }), OSTRIM_OLDVERSION);
}

// The next page number comes from the file: one below 1 is damage that CheckHeader
// refuses, and until then it counts no page rather than overflowing.
TEST_F(IndexFile, NextPageNumberBelowOneIsCorrupt) {
    const struct {
        int32_t NextPage;
        uint16_t Check;
        int32_t PageCount;
    } cases[] = {
        {INT32_MIN, OSTRIM_HEADERCORRUPT, 0},
        {-1, OSTRIM_HEADERCORRUPT, 0},
        {0, OSTRIM_HEADERCORRUPT, 0},
        {1, 0, 0},
        {3, 0, 2},
        {INT32_MAX, 0, INT32_MAX - 1},
    };
    file->DefinePrimaryIndex(Def("", {}));
    file->WriteHeader(true);
    file->Close();
    const std::string sound = ReadWholeFile(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.NextPage);
        std::string disk = sound;
        StoreLE<int32_t>(disk.data() + kIdxNextPage, c.NextPage);
        WriteWholeFile(path, disk);
        file = Make();
        ASSERT_EQ(ErrorCodeOf([&] { file->Open(); }), 0);
        EXPECT_EQ(file->GetPageCount(), c.PageCount);
        EXPECT_EQ(ErrorCodeOf([&] { file->CheckHeader(); }), c.Check);
        EXPECT_TRUE(file->IsValidPagePointer(0));
        EXPECT_EQ(file->IsValidPagePointer(1), c.PageCount >= 1);
        EXPECT_FALSE(file->IsValidPagePointer(INT32_MIN));
        EXPECT_EQ(ErrorCodeOf([&] { file->VerifyHeader([](const std::string&) {}, true); }), 0);
    }
}

TEST_F(IndexFile, DefinitionsRefusedWithTheirCodes) {
    file->AddSecondaryIndex(Def("ByTitle ", {1}));
    const std::vector<uint8_t> before(file->Header(), file->Header() + kIndexPageSize);
    struct TCase {
        TIndexDefinition Definition;
        uint16_t Code;
    };
    TIndexDefinition tooMany = Def("Wide", {});
    tooMany.FieldCount = 17;
    const TCase cases[] = {
        {Def("", {1}), OSTRIM_INDEXNAMEREQUIRED},
        {Def("1st", {1}), OSTRIM_INVALIDINDEXNAME},
        {Def("bytitle", {2}), OSTRIM_INDEXEXISTS},
        {Def("ByBody", {1, 3}), OSTRIM_SEARCHCOLREQD},
        {tooMany, OSTRIM_INDEXLIMIT},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(ErrorCodeOf([&] { file->AddSecondaryIndex(c.Definition); }), c.Code)
            << c.Definition.Name;
        EXPECT_EQ(std::vector<uint8_t>(file->Header(), file->Header() + kIndexPageSize), before);
    }
    EXPECT_TRUE(file->IndexNameExists("bytitle "));
    EXPECT_FALSE(file->IndexNameExists("bytitle"));  // as stored, untrimmed
    file->DefinePrimaryIndex(Def("", {2}));
    EXPECT_EQ(ErrorCodeOf([&] { file->DefinePrimaryIndex(Def("", {2})); }),
              OSTRIM_PRIMARYKEYREDEFINE);
}

// The system refuses the temporary index file at its creation or its opening: the index is
// not added and no file is left in the private folder.
TEST_F(IndexFile, ATemporaryIndexFileTheSystemRefusesAddsNoIndexAndLeavesNoFile) {
    file->AddSecondaryIndex(Def("A", {1}));
    for (const int failAt : {1, 2}) {
        TFaultFileLayer faults(OSFileLayer());
        TScopedOSFileLayer scoped(faults);
        faults.Arm(TFileOperation::Open, failAt, EMFILE);
        const auto e = CatchEngineError([&] { file->AddSecondaryIndex(Def("T", {1}, true)); });
        ASSERT_TRUE(e) << failAt;
        EXPECT_EQ(e->OSErrorCode(), EMFILE) << failAt;
        EXPECT_EQ(file->GetIndexCount(), 1) << failAt;
        EXPECT_EQ(file->TemporaryIndexFile(), nullptr) << failAt;
        int left = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
            left += entry.path().extension() == ".IDX" && entry.path() != path;
        EXPECT_EQ(left, 0) << failAt;
    }
    file->AddSecondaryIndex(Def("T", {1}, true));
    EXPECT_NE(file->TemporaryIndexFile(), nullptr);
}

TEST_F(IndexFile, TemporaryIndexesNeverReachTheDisk) {
    file->AddSecondaryIndex(Def("A", {1}));
    file->AddSecondaryIndex(Def("B", {2}));
    file->AddSecondaryIndex(Def("T", {1}, true));
    ASSERT_NE(file->TemporaryIndexFile(), nullptr);
    const std::string tempName = file->TemporaryIndexFile()->FileName();
    EXPECT_EQ(tempName.rfind(folder.Path(), 0), 0u);
    EXPECT_TRUE(PathExists(tempName));
    file->WriteHeader(true);
    EXPECT_EQ(Disk()[kIdxSecondaryCount], 2);
    // A regular index added after the temporary one stays in the header on disk.
    file->AddSecondaryIndex(Def("C", {5}));
    file->WriteHeader(true);
    const std::string disk = Disk();
    EXPECT_EQ(disk[kIdxSecondaryCount], 3);
    EXPECT_EQ(NameAt(disk, 1), "A");
    EXPECT_EQ(NameAt(disk, 2), "B");
    EXPECT_EQ(NameAt(disk, 3), "C");
    EXPECT_EQ(NameAt(disk, 4), "");
    EXPECT_EQ(file->GetIndexName(4), "C");  // in memory it keeps its slot
    // The temporary index's pages live in its own file.
    TSlotCursor cursor;
    cursor.Slot = 3;
    TPage* page = nullptr;
    file->AllocatePage(cursor, page);
    EXPECT_EQ(page->PageNumber(), 1);
    file->ReleasePage(page);
    EXPECT_EQ(file->GetPageCount(), 0);
    EXPECT_TRUE(file->FlushPages(true));
    EXPECT_EQ(ReadWholeFile(tempName).size(), 2 * kIndexPageSize);
    file->Close();
    EXPECT_FALSE(PathExists(tempName));
    EXPECT_EQ(file->GetIndexCount(), 3);
    EXPECT_EQ(file->GetIndexName(3), "C");
}

TEST_F(IndexFile, CheckHeaderFindings) {
    file->DefinePrimaryIndex(Def("", {}));
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    EXPECT_NO_THROW(file->CheckHeader());
    file->SetIndexCount(2);
    file->SetIndexDescriptor(2, Def("Gap", {2, 0, 5}));
    EXPECT_EQ(ErrorCodeOf([&] { file->CheckHeader(); }), OSTRIM_HEADERCORRUPT);
    file->SetIndexDescriptor(2, Def("ByBody", {3}));
    EXPECT_EQ(ErrorCodeOf([&] { file->CheckHeader(); }), OSTRIM_HEADERCORRUPT);
    file->SetIndexDescriptor(2, Def("ByPriority", {2}));
    file->SetRootPage(2, 5);
    EXPECT_EQ(ErrorCodeOf([&] { file->CheckHeader(); }), OSTRIM_HEADERCORRUPT);
}

TEST_F(IndexFile, VerifyAndRepairTexts) {
    TIndexDefinition primary = Def("", {2});
    primary.KeySize = 5;
    file->DefinePrimaryIndex(primary);
    file->SetIndexCount(3);
    TIndexDefinition a = Def("9lives", {1});
    a.KeySize = 42;
    file->SetIndexDescriptor(1, a);
    TIndexDefinition b = Def("Dup", {1, 0, 7});
    b.KeySize = 42;
    b.FieldCount = 3;
    file->SetIndexDescriptor(2, b);
    TIndexDefinition c = Def("dup", {5});
    c.KeySize = 30;
    c.Unique = false;
    file->SetIndexDescriptor(3, c);
    file->SetFreePageHead(3, 9);
    std::vector<std::string> verify;
    EXPECT_FALSE(file->VerifyHeader([&](const std::string& s) { verify.push_back(s); }, true));
    EXPECT_EQ(verify, (std::vector<std::string>{
                          "Invalid index name for index 9lives",
                          "Duplicate index name for index Dup",
                          "Invalid field number 0 in index Dup",
                          "Invalid field number 7 in index Dup",
                          "Invalid key field count of 3 for index Dup",
                          "Duplicate index name for index dup",
                          "Invalid key size of 30 for index dup",
                          "Invalid free page pointer for index dup",
                      }));
    std::vector<std::string> repair;
    EXPECT_FALSE(file->VerifyHeader([&](const std::string& s) { repair.push_back(s); }, false));
    EXPECT_EQ(repair, (std::vector<std::string>{
                          "Invalid index name for index 9lives, error fixed",
                          "Duplicate index name for index Dup, error fixed",
                          "Invalid field number 0 in index _Dup, error fixed and field removed "
                          "from index",
                          "Invalid field number 7 in index _Dup, error fixed and field removed "
                          "from index",
                          "Invalid key field count of 3 for index _Dup, error fixed",
                          "Invalid key size of 30 for index dup, error fixed",
                          "Invalid free page pointer for index dup, error fixed",
                      }));
    EXPECT_EQ(file->GetIndexName(1), "_9lives");
    EXPECT_EQ(file->GetIndexName(2), "_Dup");
    EXPECT_EQ(file->Descriptor(2)[kDescFieldCount], 1);
    EXPECT_EQ(file->GetIndexKeySize(3), 26);  // 21 + 1, plus the unique-id suffix
    std::vector<std::string> again;
    file->SetFreePageHead(3, 0);
    EXPECT_TRUE(file->VerifyHeader([&](const std::string& s) { again.push_back(s); }, true));
    EXPECT_TRUE(again.empty());
}

TEST_F(IndexFile, VerifyAndRepairInternalPrimaryAndRemoval) {
    file->SetInternalPrimary(true);
    file->SetIndexNameAndFields(0, Def("", {2}));
    TIndexDefinition empty = Def("Empty", {});
    file->AddSecondaryIndex(empty);
    std::vector<std::string> verify;
    EXPECT_FALSE(file->VerifyHeader([&](const std::string& s) { verify.push_back(s); }, true));
    EXPECT_EQ(verify, (std::vector<std::string>{
                          "Invalid internal primary index flag in header",
                          "Invalid key size of 0 for index ",
                          "Invalid key field count of 0 for index ",
                          "Invalid key size of 0 for index Empty",
                      }));
    std::vector<std::string> repair;
    EXPECT_FALSE(file->VerifyHeader([&](const std::string& s) { repair.push_back(s); }, false));
    EXPECT_EQ(repair, (std::vector<std::string>{
                          "Invalid internal primary index flag in header, error fixed",
                          "Invalid key size of 0 for index , error fixed",
                          "Invalid key field count of 0 for index , error fixed",
                          "Invalid key size of 0 for index Empty, error fixed and index removed",
                      }));
    EXPECT_FALSE(file->HasInternalPrimary());
    EXPECT_EQ(file->GetIndexKeySize(0), 5);
    EXPECT_EQ(file->GetIndexCount(), 0);
    EXPECT_EQ(file->GetIndexName(31), "Sys Deleted");
    EXPECT_EQ(file->GetIndexKeySize(32), 68);
}

// A table keyed by the internal primary still has its slot 0 size checked: one left over
// from a dropped primary index is reported and set back to 0, whether or not the slot
// still names fields of that index.
TEST_F(IndexFile, VerifyFindsAStaleKeySizeOfTheInternalPrimary) {
    const struct {
        const char* Name;
        uint16_t StoredSize;
        std::vector<std::string> Findings;
    } cases[] = {
        {"sound", 0, {}},
        {"size of a dropped primary", 26, {"Invalid key size of 26 for index "}},
        {"size with the suffix", 4, {"Invalid key size of 4 for index "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        file = Make();
        file->CreateFile();
        file->DefinePrimaryIndex(Def("", {}));
        TIndexDefinition byTitle = Def("ByTitle", {1});
        byTitle.KeySize = 42;
        file->AddSecondaryIndex(byTitle);
        file->WriteHeader(true);
        file->Close();
        std::string disk = ReadWholeFile(path);
        StoreLE<uint16_t>(disk.data() + kIdxDescriptors + kDescKeySize, c.StoredSize);
        WriteWholeFile(path, disk);
        file = Make();
        file->Open();
        ASSERT_TRUE(file->HasInternalPrimary());
        for (const bool verifyOnly : {true, false}) {
            std::vector<std::string> log;
            EXPECT_EQ(
                file->VerifyHeader([&](const std::string& t) { log.push_back(t); }, verifyOnly),
                c.Findings.empty());
            std::vector<std::string> expected = c.Findings;
            if (!verifyOnly)
                for (std::string& t : expected) t += ", error fixed";
            EXPECT_EQ(log, expected);
        }
        EXPECT_EQ(file->GetIndexKeySize(0), 0);
        EXPECT_TRUE(file->HasInternalPrimary());
        EXPECT_EQ(file->GetIndexKeySize(1), 42);
        EXPECT_TRUE(file->VerifyHeader([](const std::string&) {}, true));
    }
}

TEST_F(IndexFile, FreedPagesComeBackLastFirst) {
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    TSlotCursor cursor;
    std::vector<TPage*> pages;
    for (int i = 0; i < 9; ++i) {
        TPage* p = nullptr;
        file->AllocatePage(cursor, p);
        p->SetPageType(kPageLeaf);
        pages.push_back(p);
    }
    EXPECT_EQ(pages.back()->PageNumber(), 9);
    file->FreePage(cursor, *pages[6]);
    file->FreePage(cursor, *pages[8]);
    for (TPage* p : pages) file->ReleasePage(p);
    TPage* p = nullptr;
    file->AllocatePage(cursor, p);
    EXPECT_EQ(p->PageNumber(), 9);
    file->ReleasePage(p);
    file->AllocatePage(cursor, p);
    EXPECT_EQ(p->PageNumber(), 7);
    file->ReleasePage(p);
    file->AllocatePage(cursor, p);
    EXPECT_EQ(p->PageNumber(), 10);
    file->ReleasePage(p);
    EXPECT_EQ(file->GetFreePageHead(1), 0);
}

// A damaged free chain that runs into the tree would hand out a live page a second time.
TEST_F(IndexFile, AFreeChainIntoTheTreeIsCorrupt) {
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    TSlotCursor cursor;
    InsertKeys(cursor, 600);
    file->SetFreePageHead(1, file->GetRootPageNumber(1));
    TPage* page = nullptr;
    EXPECT_EQ(ErrorCodeOf([&] { file->AllocatePage(cursor, page); }), OSTRIM_INDEXCORRUPT);
    EXPECT_EQ(page, nullptr);
}

// Counts the writes that reach the disk.
class TWriteLog : public TForwardingFileLayer {
  public:
    using TForwardingFileLayer::TForwardingFileLayer;
    int64_t Write(int fd, const void* buffer, size_t count, int64_t offset) override {
        Writes.emplace_back(offset, count);
        return TForwardingFileLayer::Write(fd, buffer, count, offset);
    }
    std::vector<std::pair<int64_t, size_t>> Writes;
};

TEST_F(IndexFile, DirtyPagesGoOutInRuns) {
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    owner->BufferSize = 16384 * 8;
    file->TrimPageCache();
    TSlotCursor cursor;
    for (int i = 1; i <= 9; ++i) {
        TPage* p = nullptr;
        file->AllocatePage(cursor, p);
        file->ReleasePage(p);
    }
    ASSERT_TRUE(file->FlushPages(false));
    for (int n : {3, 4, 5, 9}) {
        TPage* p = nullptr;
        ASSERT_TRUE(file->GetPage(cursor, n, p, false));
        p->SetModified(true);
        file->ReleasePage(p);
    }
    TWriteLog log(OSFileLayer());
    TScopedOSFileLayer scoped(log);
    EXPECT_TRUE(file->FlushPages(false));
    EXPECT_EQ(log.Writes, (std::vector<std::pair<int64_t, size_t>>{{12288, 12288}, {36864, 4096}}));
    EXPECT_FALSE(file->FlushPages(false));
}

// Each flush writes just the pages changed since the one before, once each and with their
// latest entries; a page set to what it holds, one still in use and one dropped unwritten
// are not written.
TEST_F(IndexFile, AFlushWritesEachChangedPageOnceWithItsLatestEntries) {
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    TSlotCursor cursor;
    uint8_t key[8];
    InsertKeys(cursor, 5);
    ASSERT_TRUE(file->FlushPages(false));
    const int32_t root = file->GetRootPageNumber(1);
    const auto countOnDisk = [&] {
        const std::string bytes = ReadWholeFile(path);
        return LoadLE<uint16_t>(reinterpret_cast<const uint8_t*>(bytes.data()) +
                                int64_t(root) * kIndexPageSize + 1);
    };
    ASSERT_EQ(countOnDisk(), 5);
    TWriteLog log(OSFileLayer());
    TScopedOSFileLayer scoped(log);
    const std::vector<std::pair<int64_t, size_t>> rootWrite{
        {int64_t(root) * kIndexPageSize, kIndexPageSize}};
    for (int round = 6; round <= 7; ++round) {
        SCOPED_TRACE(round);
        log.Writes.clear();
        testkit::KeysOf(*file, cursor).InsertKey(KeyOf(round + 100, key), round);
        EXPECT_TRUE(file->FlushPages(false));
        EXPECT_EQ(log.Writes, rootWrite);
        EXPECT_EQ(countOnDisk(), round);
        EXPECT_FALSE(file->FlushPages(false));
    }
    log.Writes.clear();
    TPage* page = nullptr;
    ASSERT_TRUE(file->GetPage(cursor, root, page, false));
    page->SetEntryPointer(1, page->GetEntryPointer(1));
    uint8_t same[8];
    std::memcpy(same, page->GetEntry(2), sizeof same);
    page->SetEntryKey(2, same);
    file->ReleasePage(page);
    EXPECT_FALSE(file->FlushPages(false));
    // Changed while held: written only once let go.
    ASSERT_TRUE(file->GetPage(cursor, root, page, false));
    page->SetEntryPointer(1, 99);
    EXPECT_FALSE(file->FlushPages(false));
    file->ReleasePage(page);
    EXPECT_TRUE(file->FlushPages(false));
    EXPECT_EQ(log.Writes, rootWrite);
    // Dropped modified, the page is not written afterwards.
    log.Writes.clear();
    testkit::KeysOf(*file, cursor).InsertKey(KeyOf(200, key), 200);
    file->ClearPageCache(false);
    EXPECT_FALSE(file->FlushPages(false));
    EXPECT_TRUE(log.Writes.empty());
    EXPECT_EQ(countOnDisk(), 7);
}

// A write that fails raises the write error and loses no page: what did not reach the
// file is still modified, so the next flush writes it and the tree reads back whole.
TEST_F(IndexFile, AFailedFlushRaisesAndLosesNoPage) {
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    TSlotCursor cursor;
    uint8_t key[8];
    InsertKeys(cursor, 600);
    {
        TFaultFileLayer faults(OSFileLayer());
        TScopedOSFileLayer scoped(faults);
        faults.Arm(TFileOperation::Write, 1, EIO);
        EXPECT_EQ(ErrorCodeOf([&] { file->FlushPages(false); }), OSTRIM_WRITEERR);
    }
    EXPECT_TRUE(file->FlushPages(false));
    EXPECT_FALSE(file->FlushPages(false));
    file->WriteHeader(true);
    file->Close();
    auto reopened = Make();
    reopened->Open();
    for (int i = 0; i < 600; ++i) {
        int32_t record = 0;
        ASSERT_TRUE(testkit::KeysOf(*reopened, cursor).KeyExists(KeyOf(i, key), &record)) << i;
        EXPECT_EQ(record, i + 1);
    }
}

TEST_F(IndexFile, NewPagesAndTheirLimit) {
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    TSlotCursor cursor;
    TPage* a = nullptr;
    TPage* b = nullptr;
    ASSERT_TRUE(file->GetPage(cursor, 1, a, true));
    EXPECT_EQ(file->GetNextPageNumber(1), 2);
    ASSERT_TRUE(file->GetPage(cursor, 1, b, false));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->UseCount(), 2);
    file->ReleasePage(a);
    file->ReleasePage(b);
    EXPECT_EQ(ErrorCodeOf([&] { file->GetPage(cursor, 0, a, false); }), OSTRIM_INDEXCORRUPT);
    EXPECT_EQ(ErrorCodeOf([&] { file->GetPage(cursor, 5, a, false); }), OSTRIM_INDEXCORRUPT);
    file->SetNextPageNumber(1, 976561);
    ASSERT_TRUE(file->GetPage(cursor, 976561, a, true));
    file->ReleasePage(a);
    EXPECT_EQ(ErrorCodeOf([&] { file->GetPage(cursor, 976562, a, true); }), OSTRIM_TABLEFULL);
    file->ClearPageCache(false);
}

TEST_F(IndexFile, CacheRecyclesTheOldestCleanPageOrGrows) {
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    TSlotCursor cursor;
    EXPECT_EQ(file->PageCacheCapacity(1), 2u);
    for (int i = 1; i <= 3; ++i) {
        TPage* p = nullptr;
        file->AllocatePage(cursor, p);
        file->ReleasePage(p);
    }
    file->FlushPages(false);
    // Clean pages: a third recycles the least recently used one that is not in use.
    TPage *p1 = nullptr, *p2 = nullptr, *p3 = nullptr;
    file->GetPage(cursor, 1, p1, false);
    file->GetPage(cursor, 2, p2, false);
    file->ReleasePage(p1);
    file->GetPage(cursor, 3, p3, false);
    EXPECT_EQ(file->CachedPageCount(1), 2u);
    EXPECT_EQ(file->Cache(1).FindCached(1), nullptr);
    EXPECT_NE(file->Cache(1).FindCached(2), nullptr);
    file->ReleasePage(p2);
    file->ReleasePage(p3);
    // Everything modified inside a transaction: the slot grows by 4 instead of writing.
    owner->TransactionLocked = true;
    for (int n : {2, 3}) {
        TPage* p = nullptr;
        file->GetPage(cursor, n, p, false);
        p->SetModified(true);
        file->ReleasePage(p);
    }
    file->GetPage(cursor, 1, p1, false);
    file->ReleasePage(p1);
    EXPECT_EQ(file->PageCacheCapacity(1), 6u);
    EXPECT_EQ(file->CachedPageCount(1), 3u);
    owner->TransactionLocked = false;
    file->TrimPageCache();
    EXPECT_EQ(file->CachedPageCount(1), 2u);
    EXPECT_EQ(file->PageCacheCapacity(1), 2u);
}

// Held to a budget in bytes, the cache keeps as many pages as their bytes allow, counted as
// they are held (objects, entry blocks, lookup tables), whatever the page count per slot
// would be, and gives pages back when the budget shrinks.
TEST_F(IndexFile, AByteBudgetHoldsTheCacheToItsBytes) {
    constexpr int64_t kBudget = 256 << 10;
    owner->CacheBudget = kBudget;  // the page count per slot stays at 2
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    TSlotCursor cursor;
    uint8_t key[8];
    size_t most = 0;
    for (int i = 0; i < 20000; ++i) {
        testkit::KeysOf(*file, cursor).InsertKey(KeyOf((i * 40503) & 0xFFFF, key), i + 1);
        most = std::max(most, file->PageCacheBytes());
    }
    // Inserts grow the blocks of cached pages until the next page comes in and the cache
    // fits itself again: by a few blocks' steps at most.
    EXPECT_LE(most, size_t(kBudget) + 8192);
    // Leaves two thirds full or more hold about 3 KiB: well over the 32 pages of 8 KiB that
    // blocks sized for a full page would allow.
    EXPECT_GT(file->CachedPageCount(1), 60u);
    // The count the pages keep is the bytes they hold: beyond the cached pages and the
    // tables, only the spare pool's few objects.
    size_t cached = 0;
    for (int s = 0; s < kIndexSlotCount; ++s) {
        cached += file->Cache(uint8_t(s)).TableBytes();
        file->Cache(uint8_t(s)).ForEach([&](TPage& page) { cached += page.HeldBytes(); });
    }
    EXPECT_GE(file->PageCacheBytes(), cached);
    EXPECT_LE(file->PageCacheBytes(), cached + 4 * (HeapBytes(sizeof(TPage)) + 8192));
    for (int i = 0; i < 20000; i += 97) {
        int32_t record = 0;
        ASSERT_TRUE(
            testkit::KeysOf(*file, cursor).KeyExists(KeyOf((i * 40503) & 0xFFFF, key), &record));
        ASSERT_EQ(record, i + 1);
    }
    owner->CacheBudget = 64 << 10;
    file->TrimPageCache();
    EXPECT_LE(file->PageCacheBytes(), size_t(64 << 10));
    EXPECT_GT(file->CachedPageCount(1), 0u);
}

// Leaves an edit read stay as their packed images, a fraction of the bytes they take
// unpacked: look-ups that find them cached unpack them, and the cache fits itself to its
// budget again as each one grows.
TEST_F(IndexFile, LeavesUnpackedByCacheHitsStayWithinTheBudget) {
    constexpr int kKeys = 60000;
    constexpr uint16_t kKeySize = 64;
    TIndexDefinition d = Def("ByTitle", {1});
    d.KeySize = kKeySize;
    d.Compression = kCompressTrailing;
    file->AddSecondaryIndex(d);
    TSlotCursor cursor;
    uint8_t key[kKeySize] = {};
    const auto keyOf = [&](int i) {
        for (int b = 0; b < 4; ++b) key[b] = uint8_t(uint32_t(i) >> (24 - 8 * b));
        return key;
    };
    for (int i = 0; i < kKeys; ++i) testkit::KeysOf(*file, cursor).InsertKey(keyOf(i), i + 1);
    file->FlushPages(false);
    constexpr int64_t kBudget = 256 << 10;
    owner->CacheBudget = kBudget;
    file->TrimPageCache();
    // One removal in every 97 keys brings each leaf in for the edit, as its image.
    for (int i = 1; i < kKeys; i += 97) testkit::KeysOf(*file, cursor).RemoveKey(keyOf(i));
    size_t images = 0;
    file->Cache(1).ForEach([&](TPage& page) { images += page.HoldsImage(); });
    ASSERT_GT(images, 10u);
    size_t most = 0, leaf = 0;
    for (int i = 2; i < kKeys; i += 97) {
        int32_t record = 0;
        ASSERT_TRUE(testkit::KeysOf(*file, cursor).KeyExists(keyOf(i), &record));
        ASSERT_EQ(record, i + 1);
        most = std::max(most, file->PageCacheBytes());
        file->Cache(1).ForEach([&](TPage& page) { leaf = std::max(leaf, page.HeldBytes()); });
    }
    // Over the budget by the unpacked leaf in hand at most, where their images alone would
    // take it past twice the budget.
    EXPECT_LE(most, size_t(kBudget) + leaf);
}

// The budget is the file's, not each index's: an index whose keys go in everywhere takes
// the pages of one that is no longer used, and the two together stay within the budget.
TEST_F(IndexFile, OneByteBudgetGoesToTheIndexInUse) {
    constexpr int64_t kBudget = 256 << 10;
    owner->CacheBudget = kBudget;
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    file->AddSecondaryIndex(Def("ByCount", {2}));
    TSlotCursor first, second;
    second.Slot = 2;
    uint8_t key[8];
    for (int i = 0; i < 20000; ++i)
        testkit::KeysOf(*file, first).InsertKey(KeyOf((i * 40503) & 0xFFFF, key), i + 1);
    const size_t firstHeld = file->CachedPageCount(1);
    ASSERT_GT(firstHeld, 60u);
    size_t most = 0;
    for (int i = 0; i < 20000; ++i) {
        testkit::KeysOf(*file, second).InsertKey(KeyOf((i * 40503) & 0xFFFF, key), i + 1);
        most = std::max(most, file->PageCacheBytes());
    }
    // Nodes stay cached while they grow, a block step each time one of their children
    // splits: a few steps more than the leaves alone.
    EXPECT_LE(most, size_t(kBudget) + 12288);
    EXPECT_GT(file->CachedPageCount(2), firstHeld * 3 / 4);
    EXPECT_LT(file->CachedPageCount(1), firstHeld / 4);
    // Every key of both indexes is still found, from the cache or the file.
    for (int i = 0; i < 20000; i += 89) {
        for (TSlotCursor* cursor : {&first, &second}) {
            int32_t record = 0;
            ASSERT_TRUE(testkit::KeysOf(*file, *cursor)
                            .KeyExists(KeyOf((i * 40503) & 0xFFFF, key), &record));
            ASSERT_EQ(record, i + 1);
        }
    }
}

// Random look-ups in an index whose leaves far outnumber the cached pages: the nodes every
// descent passes stay cached while the leaves take turns, so that a look-up reads at most
// its leaf. Under plain recency the leaves read push the nodes out and a look-up reads a
// node as well about every other time.
TEST_F(IndexFile, RandomLookUpsReadOnlyTheirLeaves) {
    constexpr int kKeys = 8000;
    constexpr int kLookUps = 3000;
    owner->CacheBudget = 192 << 10;
    TIndexDefinition wide = Def("ByTitle", {1});
    wide.KeySize = 200;  // about twenty entries a page: a tree of three levels
    file->AddSecondaryIndex(wide);
    TSlotCursor cursor;
    std::mt19937 rng(11);
    std::vector<int> order(kKeys);
    for (int i = 0; i < kKeys; ++i) order[size_t(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    uint8_t key[200] = {};
    const auto keyOf = [&](int i) {
        for (int b = 0; b < 4; ++b) key[b] = static_cast<uint8_t>(uint32_t(i) >> (24 - 8 * b));
        return key;
    };
    for (int i : order) testkit::KeysOf(*file, cursor).InsertKey(keyOf(i), i + 1);
    file->FlushPages(false);
    ASSERT_GT(file->GetPageCount(), 400);
    std::uniform_int_distribution<int> pick(0, kKeys - 1);
    const auto lookUps = [&](int count) {
        for (int n = 0; n < count; ++n) {
            const int i = pick(rng);
            int32_t record = 0;
            ASSERT_TRUE(testkit::KeysOf(*file, cursor).KeyExists(keyOf(i), &record));
            ASSERT_EQ(record, i + 1);
        }
    };
    lookUps(kLookUps);  // warms the cache
    const int before = owner->TableReads;
    lookUps(kLookUps);
    EXPECT_LE(owner->TableReads - before, kLookUps)
        << (owner->TableReads - before) << " pages " << file->GetPageCount() << " cached "
        << file->CachedPageCount(1);
    EXPECT_LE(file->PageCacheBytes(), size_t(owner->CacheBudget) + 8192);
}

// An index short of room writes its own oldest pages to recycle one: the modified pages
// another index holds stay in memory, unwritten, until a flush or their own index's need.
TEST_F(IndexFile, ASlotShortOfRoomWritesOnlyItsOwnPages) {
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    file->AddSecondaryIndex(Def("ByCount", {2}));
    TSlotCursor first, second;
    second.Slot = 2;
    uint8_t key[8];
    testkit::KeysOf(*file, first).InsertKey(KeyOf(1, key), 1);
    ASSERT_EQ(file->CachedPageCount(1), 1u);
    for (int i = 0; i < 3000; ++i)
        testkit::KeysOf(*file, second).InsertKey(KeyOf((i * 40503) & 0xFFFF, key), i + 1);
    ASSERT_GT(file->GetNextPageNumber(2), 8);
    ASSERT_EQ(file->CachedPageCount(1), 1u);
    file->Cache(1).ForEach([](TPage& page) { EXPECT_TRUE(page.IsModified()); });
    file->FlushPages(false);
    file->Cache(1).ForEach([](TPage& page) { EXPECT_FALSE(page.IsModified()); });
    int32_t record = 0;
    EXPECT_TRUE(testkit::KeysOf(*file, first).KeyExists(KeyOf(1, key), &record));
    EXPECT_EQ(record, 1);
}

// A disk read that finds the table changed by another process hands back no page: the
// caller restarts from the root, and a reader finds its key after the restart.
TEST_F(IndexFile, AReloadBeforeADiskReadHoldsNoPage) {
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    TSlotCursor cursor;
    uint8_t key[8] = {};
    InsertKeys(cursor, 600);
    file->FlushPages(false);
    file->ClearPageCache(false);
    const int32_t root = file->GetRootPageNumber(1);
    owner->Reloads = 1;
    TPage* page = nullptr;
    bool reloaded = false;
    EXPECT_FALSE(file->GetRootPage(cursor, page, reloaded));
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(file->CachedPageCount(1), 0u);
    ASSERT_TRUE(file->GetRootPage(cursor, page, reloaded));
    EXPECT_FALSE(reloaded);
    EXPECT_EQ(page->PageNumber(), root);
    // A cached page needs no table read, so a pending reload does not stop it.
    owner->Reloads = 1;
    TPage* again = nullptr;
    ASSERT_TRUE(file->GetPage(cursor, root, again, false));
    EXPECT_EQ(again, page);
    file->ReleasePage(again);
    file->ReleasePage(page);
    // A lookup that meets a reload on its way down starts again and still finds its key.
    int32_t record = 0;
    EXPECT_TRUE(testkit::KeysOf(*file, cursor).KeyExists(KeyOf(44, key), &record));
    EXPECT_EQ(record, 45);
    EXPECT_EQ(owner->Reloads, 0);
}

// Keys in and out through the cache and the file, and back after a reopen.
TEST_F(IndexFile, TreeSurvivesFlushAndReopen) {
    for (bool encrypted : {false, true}) {
        owner->Encrypted = encrypted;
        file = Make();
        file->CreateFile();
        file->DefinePrimaryIndex(Def("", {}));
        TIndexDefinition d = Def("ByKey", {2});
        d.Compression = kCompressBoth;
        file->AddSecondaryIndex(d);
        TSlotCursor cursor;
        std::mt19937_64 rng(7);
        std::set<uint64_t> keys;
        while (keys.size() < 20000) keys.insert(rng());
        uint8_t key[8];
        auto encode = [&](uint64_t v) {
            for (int i = 7; i >= 0; --i, v >>= 8) key[i] = static_cast<uint8_t>(v);
        };
        int32_t record = 0;
        for (uint64_t k : keys) {
            encode(k);
            testkit::KeysOf(*file, cursor).InsertKey(key, ++record);
        }
        size_t removed = 0;
        for (auto it = keys.begin(); it != keys.end(); ++removed) {
            encode(*it);
            testkit::KeysOf(*file, cursor).RemoveKey(key);
            it = keys.erase(it);
            for (int skip = 0; skip < 2 && it != keys.end(); ++skip) ++it;
        }
        file->FlushPages(false);
        file->WriteHeader(false);
        file->Close();
        auto reopened = Make();
        reopened->Open();
        reopened->CheckHeader();
        for (uint64_t k : keys) {
            encode(k);
            ASSERT_TRUE(testkit::KeysOf(*reopened, cursor).KeyExists(key));
        }
        encode(12345);
        EXPECT_FALSE(testkit::KeysOf(*reopened, cursor).KeyExists(key));
        EXPECT_GT(owner->TableReads, 0);
        if (encrypted) {
            const std::string disk = ReadWholeFile(path);
            EXPECT_NE(static_cast<uint8_t>(disk[kIdxVersion]), kIndexFileVersion);
        }
    }
}

// Leaves read for an edit stay packed as their images and are edited so (TPage::HoldsImage);
// the same edits on unpacked leaves must leave the same file, byte for byte, whatever the
// leaves' compression. Keys share prefixes and end in zeros, so that entries pack short, and
// go in and out one by one and in sorted runs through a cache of a few pages, which reads
// the leaves back from the file again and again.
TEST_F(IndexFile, LeavesEditedAsImagesLeaveTheFileAsUnpackedEditsDo) {
    constexpr uint16_t kKeySize = 12;
    for (const uint8_t compression : {kCompressDuplicates, kCompressTrailing, kCompressBoth}) {
        for (const bool unique : {true, false}) {
            SCOPED_TRACE(testing::Message() << "compression " << int(compression)
                                            << (unique ? ", unique" : ", with unique ids"));
            std::string images[2];
            size_t heldAsImages = 0;
            for (const bool asImages : {true, false}) {
                const std::string name = asImages ? "IMAGES.IDX" : "UNPACKED.IDX";
                auto f = MakeWithIndex(folder / name, asImages, "ByWord", kKeySize, compression,
                                       unique);
                owner->BufferSize = 4 * 8192;
                TSlotCursor cursor;
                std::mt19937 rng(11);
                std::set<std::vector<uint8_t>> keys;
                int32_t id = 0;
                const auto newKey = [&] {
                    std::vector<uint8_t> key(kKeySize, 0);
                    key[0] = uint8_t(rng() % 3);
                    const int letters = int(rng() % 7);
                    for (int i = 0; i < letters; ++i) key[size_t(1 + i)] = uint8_t('a' + rng() % 4);
                    StoreLE<int32_t>(key.data() + 8, __builtin_bswap32(uint32_t(++id)));
                    return key;
                };
                const auto records = [](const std::vector<std::vector<uint8_t>>& run) {
                    std::vector<int32_t> numbers;
                    for (const auto& key : run) numbers.push_back(LoadLE<int32_t>(key.data() + 8));
                    return numbers;
                };
                const auto flat = [](const std::vector<std::vector<uint8_t>>& run) {
                    std::vector<uint8_t> bytes;
                    for (const auto& key : run) bytes.insert(bytes.end(), key.begin(), key.end());
                    return bytes;
                };
                // Written and trimmed after each step: the next one reads its leaves again.
                const auto settle = [&] {
                    if (asImages)
                        f->Cache(1).ForEach([&](TPage& page) { heldAsImages += page.HoldsImage(); });
                    f->FlushPages(false);
                    f->TrimPageCache();
                };
                for (int round = 0; round < 6; ++round) {
                    // One by one, then a sorted run of new keys, then some out one by one
                    // and a sorted run out.
                    for (int i = 0; i < 400; ++i) {
                        const std::vector<uint8_t> key = newKey();
                        testkit::KeysOf(*f, cursor, unique)
                            .InsertKey(key.data(), LoadLE<int32_t>(key.data() + 8));
                        keys.insert(key);
                        if (i % 100 == 99) settle();
                    }
                    std::set<std::vector<uint8_t>> batch;
                    while (batch.size() < 600) batch.insert(newKey());
                    const std::vector<std::vector<uint8_t>> run(batch.begin(), batch.end());
                    size_t done = 0;
                    testkit::KeysOf(*f, cursor, unique)
                        .InsertSortedKeys(flat(run), records(run), done);
                    ASSERT_EQ(done, run.size());
                    keys.insert(run.begin(), run.end());
                    settle();
                    std::vector<std::vector<uint8_t>> out;
                    for (auto it = keys.begin(); it != keys.end();) {
                        const uint32_t pick = rng() % 8;
                        if (pick == 0) {
                            testkit::KeysOf(*f, cursor, unique).RemoveKey(it->data());
                            it = keys.erase(it);
                            if (rng() % 50 == 0) settle();
                        } else {
                            if (pick == 1) out.push_back(*it);
                            ++it;
                        }
                    }
                    testkit::KeysOf(*f, cursor, unique).RemoveSortedKeys(flat(out), out.size(), done);
                    ASSERT_EQ(done, out.size());
                    for (const auto& key : out) keys.erase(key);
                    settle();
                    // Keys replaced: most move to another leaf, some stay on theirs, some
                    // keep their place between their neighbours.
                    for (int i = 0; i < 150; ++i) {
                        auto it = keys.begin();
                        std::advance(it, rng() % keys.size());
                        const std::vector<uint8_t> old = *it;
                        std::vector<uint8_t> moved = newKey();
                        if (i % 3 == 0) std::copy(old.begin(), old.begin() + 8, moved.begin());
                        testkit::KeysOf(*f, cursor, unique)
                            .ReplaceKey(old.data(), moved.data(), LoadLE<int32_t>(moved.data() + 8));
                        keys.erase(it);
                        keys.insert(moved);
                        if (i % 50 == 49) settle();
                    }
                }
                for (const auto& key : keys)
                    ASSERT_TRUE(testkit::KeysOf(*f, cursor, unique).KeyExists(key.data()));
                f->FlushPages(false);
                f->WriteHeader(true);
                f->Close();
                images[asImages ? 0 : 1] = ReadWholeFile(folder / name);
            }
            EXPECT_GT(heldAsImages, 0u);
            ASSERT_EQ(images[0].size(), images[1].size());
            EXPECT_TRUE(images[0] == images[1]);
        }
    }
}

TEST_F(IndexFile, DamagedPageOnDiskIsCorruptAndNotCached) {
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    TSlotCursor cursor;
    uint8_t key[8] = {};
    InsertKeys(cursor, 600);
    file->FlushPages(false);
    file->WriteHeader(true);
    file->Close();
    std::string disk = ReadWholeFile(path);
    const int32_t root = file->GetRootPageNumber(1);
    // The root's first child link now points at the root itself.
    std::memcpy(&disk[root * kIndexPageSize + 13 + 8], &root, 4);
    WriteWholeFile(path, disk);
    auto reopened = Make();
    reopened->Open();
    key[7] = 1;
    EXPECT_EQ(ErrorCodeOf([&] { testkit::KeysOf(*reopened, cursor).KeyExists(key); }),
              OSTRIM_INDEXCORRUPT);
    EXPECT_EQ(reopened->CachedPageCount(1), 0u);
}

// Every byte the system is asked to lock for a read lies inside the write range (so a
// writer shuts every reader out) and is never the last byte, is the byte of the slot
// handed back, and the slots spread, so that readers rarely meet.
TEST_F(IndexFile, ReadSlotsLieInsideTheWriteRangeBelowItsLastByte) {
    struct TLockLog : TForwardingFileLayer {
        using TForwardingFileLayer::TForwardingFileLayer;
        int SetLock(int fd, short type, int64_t offset, int64_t length) override {
            if (type != F_UNLCK) Locked.push_back({offset, length});
            return TForwardingFileLayer::SetLock(fd, type, offset, length);
        }
        std::vector<std::pair<int64_t, int64_t>> Locked;
    } log(OSFileLayer());
    TScopedOSFileLayer use(log);
    std::set<uint16_t> slots;
    for (int i = 0; i < 2000; ++i) {
        log.Locked.clear();
        uint16_t s = 0;
        ASSERT_TRUE(file->LockRead(s));
        ASSERT_EQ(log.Locked.size(), 1u);
        const auto [offset, length] = log.Locked[0];
        ASSERT_EQ(length, 1);
        ASSERT_EQ(offset, kIdxReadLockBase - s);
        ASSERT_GE(offset, kIdxWriteLockOffset);
        ASSERT_LT(offset, kIdxWriteLockOffset + kIdxWriteLockLength);
        ASSERT_LT(offset, kIdxReadLockBase);
        slots.insert(s);
        file->UnlockRead(s);
    }
    EXPECT_GT(slots.size(), 1900u);  // 2000 draws from 65535 slots repeat about 30 times
}

TEST_F(IndexFile, WritersExcludeReadersAcrossProcesses) {
    file->WriteHeader(true);
    file->Close();
    owner->Exclusive = false;
    owner->LockRetry.Tries = 3;
    auto open = [&] {
        auto f = Make();
        f->SetExclusive(false);
        f->Open();
        return f;
    };
    {
        TPeerProcess writer([&](const TPeerProcess::THold& hold) {
            auto f = open();
            if (!f->LockWrite()) _exit(2);
            hold();
        });
        ASSERT_TRUE(writer.Ready());
        auto mine = open();
        uint16_t s = 0;
        EXPECT_FALSE(mine->LockRead(s));
        EXPECT_FALSE(mine->LockWrite());
        EXPECT_TRUE(writer.Release());
        EXPECT_TRUE(mine->LockWrite());
        mine->UnlockWrite();
    }
    {
        TPeerProcess reader([&](const TPeerProcess::THold& hold) {
            auto f = open();
            uint16_t s = 0;
            if (!f->LockRead(s)) _exit(2);
            hold();
        });
        ASSERT_TRUE(reader.Ready());
        auto mine = open();
        uint16_t s = 0;
        EXPECT_TRUE(mine->LockRead(s));
        mine->UnlockRead(s);
        EXPECT_FALSE(mine->LockWrite());
        EXPECT_TRUE(reader.Release());
    }
}

TEST_F(IndexFile, RefusedLocksGiveUpAfterTheSessionsTriesWaitingThroughTheClock) {
    file->WriteHeader(true);
    file->Close();
    owner->Exclusive = false;
    auto holder = Make();
    holder->SetExclusive(false);
    holder->Open();
    auto waiter = Make();
    waiter->SetExclusive(false);
    waiter->Open();
    ASSERT_TRUE(holder->LockWrite());
    owner->LockRetry = {4, 3};
    TManualClockFileLayer clock(OSFileLayer());
    TScopedOSFileLayer scoped(clock);
    uint16_t slot = 0;
    EXPECT_FALSE(waiter->LockRead(slot));
    EXPECT_FALSE(waiter->LockWrite());
    EXPECT_EQ(clock.Sleeps(), 6);
    EXPECT_EQ(clock.SleptMilliseconds(), 18);
    holder->UnlockWrite();
    EXPECT_TRUE(waiter->LockWrite());
    EXPECT_EQ(clock.Sleeps(), 6);
    waiter->UnlockWrite();
}

// ---- session settings ----

// With ForceBufferFlush the file flushes after the write it makes on its own (emptying);
// pages and header are flushed by the table after its whole write. Without it, nothing
// the file does syncs.
TEST_F(IndexFile, ForceBufferFlushSyncsAfterTheFilesOwnWrites) {
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    TSlotCursor cursor;
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        owner->ForceFlush = force;
        TFaultFileLayer counting(OSFileLayer());
        TScopedOSFileLayer use(counting);
        InsertKeys(cursor, 300);
        EXPECT_TRUE(file->FlushPages(false));
        EXPECT_TRUE(file->WriteHeader(true));
        EXPECT_EQ(counting.Calls(TFileOperation::Sync), 0);
        file->Empty();
        EXPECT_EQ(counting.Calls(TFileOperation::Sync), force ? 1 : 0);
        EXPECT_EQ(ReadWholeFile(path).size(), kIndexPageSize);
    }
}

// Without strict change detection a page that must come from disk first runs the table's
// read step (which may reload, and the caller restarts); with it the caller has checked
// already, and the page is read straight away.
TEST_F(IndexFile, StrictChangeDetectionLeavesTheTableReadToTheCaller) {
    file->AddSecondaryIndex(Def("ByTitle", {1}));
    TSlotCursor cursor;
    InsertKeys(cursor, 600);
    file->FlushPages(false);
    file->WriteHeader(true);
    const int32_t root = file->GetRootPageNumber(1);
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        owner->Strict = strict;
        file->ClearPageCache(false);
        owner->TableReads = 0;
        owner->Reloads = 1;
        TPage* page = nullptr;
        bool reloaded = false;
        EXPECT_EQ(file->GetRootPage(cursor, page, reloaded), strict);
        EXPECT_EQ(reloaded, !strict);
        EXPECT_EQ(owner->TableReads, strict ? 0 : 1);
        if (!strict) {
            EXPECT_EQ(page, nullptr);
            ASSERT_TRUE(file->GetRootPage(cursor, page, reloaded));
            EXPECT_EQ(owner->TableReads, 2);
        }
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->PageNumber(), root);
        file->ReleasePage(page);
        // A lookup down to a leaf from disk: one table read per page read, or none.
        file->ClearPageCache(false);
        owner->TableReads = 0;
        owner->Reloads = 0;
        TFaultFileLayer counting(OSFileLayer());
        TScopedOSFileLayer use(counting);
        uint8_t key[8];
        int32_t record = 0;
        EXPECT_TRUE(testkit::KeysOf(*file, cursor).KeyExists(KeyOf(444, key), &record));
        EXPECT_EQ(record, 445);
        EXPECT_GE(counting.Calls(TFileOperation::Read), 2);
        EXPECT_EQ(owner->TableReads, strict ? 0 : counting.Calls(TFileOperation::Read));
    }
}


// A removal from a packed leaf can leave the entry after the removed one sharing less with
// its new predecessor than the removed entry and it took together: a base key (a group
// number and zeros) between two members of groups (the group number, zeros, a member
// number in the last bytes) packs short, and so does the member after it against it; gone,
// that member packs against the last member of the group before, sharing almost nothing.
// The leaves fill up as the keys go in in order and then lose every base key (the first of
// many leaves among them): each must split or stay within its page, one by one or as a
// sorted run, in a single root leaf or a tree, leaves held as images or unpacked.
TEST_F(IndexFile, RemovalsThatGrowAPackedLeafSplitIt) {
    constexpr uint16_t kK = 64;
    constexpr int kMembers = 3;
    for (const uint8_t compression : {kCompressDuplicates, kCompressTrailing, kCompressBoth}) {
        for (const int groups : {100, 1500}) {
            for (const bool sorted : {false, true}) {
                for (const bool images : {true, false}) {
                    SCOPED_TRACE(testing::Message()
                                 << "compression " << int(compression) << ", " << groups
                                 << " groups" << (sorted ? ", sorted run" : ", one by one")
                                 << (images ? ", images" : ", unpacked"));
                    file.reset();  // closed before the new one makes its file
                    file = MakeWithIndex(path, images, "ByGroup", kK, compression);
                    TSlotCursor cursor;
                    const auto keyOf = [&](int group, int member) {
                        std::string key(kK, '\0');
                        key[0] = char(group >> 8);
                        key[1] = char(group);
                        key[kK - 1] = char(member);
                        return key;
                    };
                    const auto bytes = [](const std::string& key) {
                        return reinterpret_cast<const uint8_t*>(key.data());
                    };
                    std::map<std::string, int32_t> model;
                    std::string bases;
                    for (int g = 0; g < groups; ++g) {
                        for (int m = 0; m <= kMembers; ++m) {
                            const std::string key = keyOf(g, m);
                            const int32_t record = int32_t(model.size()) + 1;
                            testkit::KeysOf(*file, cursor).InsertKey(bytes(key), record);
                            model.emplace(key, record);
                        }
                        bases += keyOf(g, 0);
                    }
                    // The leaves come back from the file for the removals.
                    file->FlushPages(false);
                    file->ClearPageCache(false);
                    if (sorted) {
                        size_t removed = 0;
                        testkit::KeysOf(*file, cursor)
                            .RemoveSortedKeys(std::span<const uint8_t>(bytes(bases), bases.size()),
                                              size_t(groups), removed);
                        ASSERT_EQ(removed, size_t(groups));
                    } else {
                        for (int g = 0; g < groups; ++g)
                            testkit::KeysOf(*file, cursor).RemoveKey(bytes(keyOf(g, 0)));
                    }
                    for (int g = 0; g < groups; ++g) model.erase(keyOf(g, 0));
                    int overfull = 0;
                    file->Cache(1).ForEach([&](TPage& page) { overfull += page.IsOverfull(); });
                    EXPECT_EQ(overfull, 0);
                    EXPECT_EQ(testkit::TTreeChecker(*file, cursor).Check(model), "");
                    EXPECT_NO_THROW(file->FlushPages(false));
                    file->ClearPageCache(false);
                    for (const auto& [key, record] : model) {
                        int32_t found = 0;
                        ASSERT_TRUE(testkit::KeysOf(*file, cursor).KeyExists(bytes(key), &found));
                        EXPECT_EQ(found, record);
                    }
                    file->Close();
                }
            }
        }
    }
}
}  // namespace
}  // namespace ostrim::testkit
