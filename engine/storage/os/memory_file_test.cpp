/*
 * Checks in-memory files mostly through TFileHandler, as the engine's callers use them, and
 * through EngineFileList for lookups and listings. The tests cover how long the bytes live,
 * positions, cutting and growing, buffer capacity, byte locks, and renaming, deleting and copying.
 * Two of them reach the TMemoryFile itself, for its capacity and for its lock table. Registered
 * files outlive their handles, so the fixture empties the shared list after each test.
 */
#include "memory_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_error.h"
#include "file_handler.h"
#include "file_list.h"
#include "file_test_support.h"

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;

class MemoryFileTest : public ::testing::Test {
  protected:
    // Several tests use the name t.DAT; without this, one would find the file another left behind.
    void TearDown() override { EngineFileList().FreeAll(); }

    static void Name(TFileHandler& h, const std::string& name) {
        h.SetFileName(name);
        h.SetInMemory(true);
    }
};

TEST_F(MemoryFileTest, ExistsFromItsCreationAndKeepsItsBytesWithoutHandles) {
    TFileHandler h;
    Name(h, "Memory\\Customer.DAT");
    EXPECT_FALSE(h.FileExists());
    std::shared_ptr<TAbstractFile> file;
    bool readOnlyAttribute, readOnly;
    // The list returns the error as a negative number, where the handler's Open below raises the
    // same code.
    EXPECT_EQ(EngineFileList().OpenFile("Memory\\Customer.DAT", true, false, false, file,
                                        readOnlyAttribute, readOnly),
              -OSTRIM_OSENOENT);
    EXPECT_EQ(ErrorCodeOf([&] { h.Open(); }), OSTRIM_OSENOENT);

    h.CreateFile();
    h.Write("0123456789", 10);
    h.Close();
    EXPECT_TRUE(h.FileExists());
    EXPECT_FALSE(EngineFileList().FileExists("Memory\\Customer.DAT", false));  // not on disk

    TFileHandler again;
    // Another case, the other slash and a trailing space still find the same file.
    Name(again, "memory/CUSTOMER.dat ");
    again.Open();
    char buffer[10];
    EXPECT_EQ(again.Read(buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

TEST_F(MemoryFileTest, PositionsArePerHandle) {
    TFileHandler a, b;
    Name(a, "t.DAT");
    Name(b, "t.DAT");
    a.CreateFile();
    a.Write("abcdef", 6);
    a.Close();
    a.Open();
    b.Open();
    a.Seek(0, 4);
    char x[2], y[2];
    a.Read(x, 2);
    b.Read(y, 2);
    EXPECT_EQ(std::string(x, 2), "ef");
    EXPECT_EQ(std::string(y, 2), "ab");
    // From the end: 6 - 3 = 3. The next seek is relative to that: 3 + 1 = 4.
    EXPECT_EQ(a.Seek(2, -3), 3);
    EXPECT_EQ(a.Seek(1, 1), 4);
}

TEST_F(MemoryFileTest, WritingNothingSetsTheSizeAndGrowingShowsNoOldBytes) {
    TFileHandler h;
    Name(h, "t.DAT");
    h.CreateFile();
    h.Write("0123456789", 10);
    h.Seek(0, 5);
    h.Write(nullptr, 0);
    EXPECT_EQ(h.GetSize(), 5);
    std::vector<char> buffer(10, '\xCC');
    h.Seek(0, 0);
    // The last argument lets a read come back short: 5 bytes are left of the 10 asked for.
    EXPECT_EQ(h.Read(buffer.data(), 10, true), 5);
    EXPECT_EQ(std::string(buffer.data(), 5), "01234");

    // Growing again, by a truncation past the end or by a write beyond it, gives zeros.
    h.Seek(0, 10);
    // Extends the file from 5 bytes to 10, over the places where 56789 stood. The write at 12 then
    // leaves a gap at 10 and 11 and ends the file at 13.
    h.Write(nullptr, 0);
    h.Seek(0, 12);
    h.Write("Z", 1);
    EXPECT_EQ(h.GetSize(), 13);
    h.Seek(0, 0);
    h.Read(buffer.data(), 10);
    EXPECT_EQ(std::string(buffer.data(), 10), std::string("01234") + std::string(5, '\0'));

    // A read past the end returns nothing.
    h.Seek(0, 20);
    EXPECT_EQ(h.Read(buffer.data(), 4, true), 0);
}

TEST_F(MemoryFileTest, TheBufferGrowsInPagesAndIsFreedWhenEmptied) {
    TFileHandler h;
    Name(h, "t.DAT");
    h.CreateFile();
    // The capacity is not visible through the handler, so the test looks at the file object, and
    // does so only while the handle is open.
    auto* file = static_cast<TMemoryFile*>(h.FileObject());
    EXPECT_EQ(file->Capacity(), 0);
    std::string bytes(5000, 'q');
    h.Write(bytes.data(), 5000);
    EXPECT_EQ(file->Capacity(), 8192);
    h.Seek(0, 100);
    h.Write(nullptr, 0);
    EXPECT_EQ(file->Capacity(), 8192);  // never shrinks
    h.Seek(0, 0);
    h.Write(nullptr, 0);
    EXPECT_EQ(file->Capacity(), 0);
    h.Close();
    h.CreateFile();  // empties the existing file
    EXPECT_EQ(h.GetSize(), 0);
}

TEST_F(MemoryFileTest, LocksNeedTheirExactRange) {
    TFileHandler a, b;
    Name(a, "t.DAT");
    Name(b, "t.DAT");
    a.CreateFile();
    a.Close();
    a.Open();
    b.Open();
    EXPECT_TRUE(a.LockBytes(true, 100, 10));
    // 105 to 114 overlaps the held 100 to 109, while 110 to 119 below only touches it and is
    // granted.
    EXPECT_FALSE(b.LockBytes(true, 105, 10));
    EXPECT_FALSE(a.LockBytes(true, 100, 10));  // the holder too
    EXPECT_TRUE(b.LockBytes(true, 110, 10));
    // Unlocking part of a held range fails and leaves the whole range locked, as the exact unlock
    // after it shows.
    EXPECT_FALSE(a.LockBytes(false, 100, 5));
    EXPECT_TRUE(a.LockBytes(false, 100, 10));
    // A zero-length lock is refused inside b's range of 110 to 119, but granted at 300, where
    // nothing is held.
    EXPECT_FALSE(a.LockBytes(true, 115, 0));
    EXPECT_TRUE(a.LockBytes(true, 300, 0));
}

TEST_F(MemoryFileTest, RenameDeleteAndListing) {
    for (const char* name : {"Memory\\Orders.DAT", "Memory\\items.dat", "Memory\\Orders.IDX"}) {
        TFileHandler h;
        Name(h, name);
        h.CreateFile();
    }
    TFileHandler disk;
    disk.SetFileName("/nonexistent-folder/Disk.DAT");
    EXPECT_FALSE(disk.FileExists());

    std::vector<std::string> names;
    EngineFileList().GetFileNames(true, "*.DAT", names, true);
    // Names come without their folder. With the last argument true they keep their extension; with
    // false, as below, Orders.DAT and Orders.IDX both become Orders.
    EXPECT_EQ(names, (std::vector<std::string>{"Orders.DAT", "items.dat"}));
    EngineFileList().GetFileNames(true, "memory\\ord*", names, false);
    EXPECT_EQ(names, (std::vector<std::string>{"Orders", "Orders"}));

    TFileHandler h;
    Name(h, "Memory\\items.dat");
    // The target differs from the existing Orders.DAT only in case, so the name counts as taken.
    EXPECT_EQ(ErrorCodeOf([&] { h.Rename("Memory\\ORDERS.dat"); }), OSTRIM_OSUNKNOWN);
    h.Rename("Memory\\Goods.DAT");
    EXPECT_EQ(h.FileName(), "Memory\\Goods.DAT");
    h.Open();
    // An open handle blocks both deleting and renaming; after Close the delete goes through.
    EXPECT_EQ(ErrorCodeOf([&] { h.Delete(); }), OSTRIM_OSEACCES);
    EXPECT_EQ(ErrorCodeOf([&] { h.Rename("Memory\\x.DAT"); }), OSTRIM_OSEACCES);
    h.Close();
    h.Delete();
    EXPECT_FALSE(h.FileExists());
    EXPECT_EQ(ErrorCodeOf([&] { h.Delete(); }), OSTRIM_OSENOENT);
    EXPECT_EQ(ErrorCodeOf([&] { h.Rename("Memory\\y.DAT"); }), OSTRIM_OSENOENT);
}

TEST_F(MemoryFileTest, CopiesStayInTheirNamespace) {
    TFileHandler h;
    Name(h, "a.IDX");
    h.CreateFile();
    const std::string bytes(70000, 'k');
    h.Write(bytes.data(), 70000);
    h.CopyToFile("a.IBK");
    // The copy is found among the memory files and not on disk, so a copy never leaves the
    // namespace of its source.
    EXPECT_TRUE(EngineFileList().FileExists("a.IBK", true));
    EXPECT_FALSE(EngineFileList().FileExists("a.IBK", false));
    TFileHandler backup;
    Name(backup, "a.IBK");
    backup.Open();
    EXPECT_EQ(backup.GetSize(), 70000);
}

TEST_F(MemoryFileTest, LockedRangesNeverOverlapAndZeroLengthOnesArePoints) {
    // Built directly, without the list or a handle, so the steps reach the lock table alone.
    TMemoryFile file("Memory\\Locks.DAT");
    const struct {
        bool Lock;
        int64_t Offset, Length;
        // The expected result of the step. Each step builds on the locks left by those before it,
        // so their order matters.
        bool Done;
    } steps[] = {
        {true, 10, 5, true},   {true, 12, 1, false}, {true, 14, 3, false}, {true, 15, 1, true},
        {true, 5, 5, true},    {true, 9, 2, false},  {true, 10, 0, false}, {true, 20, 0, true},
        {true, 20, 0, true},   {true, 18, 5, false}, {false, 10, 5, true}, {true, 12, 1, true},
        {false, 10, 5, false}, {false, 20, 0, true}, {true, 19, 2, false}, {false, 20, 0, true},
        {true, 19, 2, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << (step.Lock ? "lock " : "unlock ") << step.Offset << ", "
                                        << step.Length);
        EXPECT_EQ(step.Lock ? file.Lock(step.Offset, step.Length)
                            : file.Unlock(step.Offset, step.Length),
                  step.Done);
    }
    // Left are 15 for 1, 5 for 5, 12 for 1 and 19 for 2. The point at 20 was locked twice and
    // needed two unlocks: after the first, locking 19 for 2 was still refused.
    EXPECT_EQ(file.LockCount(), 4u);
}

}  // namespace
}  // namespace ostrim
