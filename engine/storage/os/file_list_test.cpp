/*
 * Exercises the process's one file registry on real files in a test folder and on in-memory names,
 * through file handlers and in places by direct calls. The fixture owns the folder and the
 * handlers; a test creates or opens files through them, then compares handler state, registry
 * count and bytes on disk. Direct registry calls answer with negative codes, while handlers raise
 * the same codes as engine errors, so the tests check one or the other form. Registry state
 * outlives a test, so the teardown has to empty it before the next one counts objects. The later
 * tests run copies against other threads and let the registry go under open handlers.
 */
#include "file_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_error.h"
#include "file_handler.h"
#include "file_test_support.h"
#include "os_file_layer.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::ErrorCodeOf;
using testkit::PathExists;
using testkit::ReadWholeFile;
using testkit::TTestFolder;
using testkit::WriteWholeFile;

// A linear congruential generator whose unsigned arithmetic wraps, giving the top byte of each
// state. Seed 1 becomes 1103527590, whose top byte is 65, so the text starts with 'A'. Equal size
// and seed give equal bytes, which lets a test call it again for the expected contents instead of
// keeping them.
std::string Noise(size_t size, uint32_t seed = 1) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

class FileListTest : public ::testing::Test {
  protected:
    // Handlers go first: the registry's release leaves alive an object that a handler still has
    // open, so the other order would keep descriptors beyond it.
    void TearDown() override {
        handlers_.clear();
        // Copies leave their other file registered without handles; engine stop frees them.
        EngineFileList().FreeAll();
    }

    // Only configures a handler, without opening it. A disk name is placed in the test folder, an
    // in-memory name is passed as it stands. The reference stays valid when later calls grow the
    // vector, because the vector holds pointers to the handlers.
    TFileHandler& Handler(const std::string& name, bool inMemory = false) {
        handlers_.push_back(std::make_unique<TFileHandler>());
        TFileHandler& h = *handlers_.back();
        h.SetFileName(inMemory ? name : dir_ / name);
        h.SetInMemory(inMemory);
        return h;
    }
    // Leaves the new file open, and a create opens exclusively: a test that wants a second handler
    // on the file must close this one first.
    TFileHandler& Created(const std::string& name, const std::string& bytes,
                          bool inMemory = false) {
        TFileHandler& h = Handler(name, inMemory);
        h.CreateFile();
        if (!bytes.empty()) h.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
        return h;
    }

    TTestFolder dir_;
    // Declared after the folder and so destroyed before it, should any handler be left by then.
    std::vector<std::unique_ptr<TFileHandler>> handlers_;
};

TEST_F(FileListTest, OneFileWhateverTheCaseOfItsNameOrTheBlanksAroundIt) {
    TFileHandler& created = Created("Article.dat", "body");
    EXPECT_TRUE(PathExists(dir_ / "Article.DAT"));  // a new file gets an upper-case extension
    created.Close();

    TFileHandler& a = Handler("Article.DAT");
    TFileHandler& b = Handler("article.dat");
    TFileHandler& c = Handler("ARTICLE.Dat");
    // The path operator binds tighter than the plus, so the blanks surround the whole path and not
    // just the file's own name.
    c.SetFileName("  " + dir_ / "ARTICLE.Dat" + " ");
    for (TFileHandler* h : {&a, &b, &c}) h->Open();
    EXPECT_EQ(a.FileObject(), b.FileObject());
    EXPECT_EQ(a.FileObject(), c.FileObject());
    EXPECT_EQ(a.FileObject()->OpenCount(), 3);
    EXPECT_EQ(EngineFileList().Count(), 1u);

    // The same file by another path is another name, and (shared) another object.
    TFileHandler& viaDot = Handler("./article.dat");
    // The path becomes the folder, "/./" and the name: names are compared as text after resolving,
    // not by the file they reach. The open succeeds beside the other three because all of them are
    // shared.
    viaDot.Open();
    EXPECT_NE(viaDot.FileObject(), a.FileObject());

    // Closing one of three handles must leave the shared descriptor open for the others, which the
    // read through another handle shows.
    b.Close();
    char buffer[4];
    a.Seek(0, 0);
    EXPECT_EQ(a.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "body");
}

// An open looks at the disk once: the look that finds the file gives its status to the
// open, and what it does not find as a file is refused as missing, the OS error noted
// before left as it was.
TEST_F(FileListTest, AnOpenLooksAtTheDiskOnce) {
    WriteWholeFile(dir_ / "Plain.DAT", "p");
    WriteWholeFile(dir_ / "Frozen.DAT", "f");
    ASSERT_EQ(chmod((dir_ / "Frozen.DAT").c_str(), 0444), 0);
    ASSERT_EQ(mkdir((dir_ / "Folder.DAT").c_str(), 0755), 0);
    struct TCase {
        const char* Name;
        uint16_t Error;
        bool ReadOnlyAttribute;
        // "Plain.DAT" is found under its exact name with one call. "plain.dat" misses, is matched
        // to the other spelling, and that match costs the second. "None.DAT" has no match to look
        // at, so it stays at one.
        int Stats;  // the name's own look, and the match's when the case differs
    } cases[] = {
        {"Plain.DAT", 0, false, 1},
        {"plain.dat", 0, false, 2},
        {"Frozen.DAT", 0, true, 1},
        {"Folder.DAT", OSTRIM_OSENOENT, false, 1},
        {"None.DAT", OSTRIM_OSENOENT, false, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFileHandler& h = Handler(c.Name);
        TFaultFileLayer counter(OSFileLayer());
        // A marker planted before the open: if the failed look noted its own error, the engine
        // error would carry that instead of EPERM.
        NoteOSError(EPERM);
        std::optional<EOSTRIMEngineError> e;
        {
            // The counting layer is installed for the open alone, so the checks and the close
            // below add nothing to the count.
            TScopedOSFileLayer use(counter);
            e = CatchEngineError([&] { h.Open(); });
        }
        EXPECT_EQ(counter.Calls(TFileOperation::Stat), c.Stats);
        EXPECT_EQ(e ? e->ErrorCode() : 0, c.Error);
        if (e) {
            EXPECT_EQ(e->OSErrorCode(), EPERM);
            EXPECT_FALSE(h.IsOpen());
            continue;
        }
        EXPECT_EQ(h.ReadOnlyAttribute(), c.ReadOnlyAttribute);
        EXPECT_EQ(h.ReadOnly(), c.ReadOnlyAttribute);
        h.Close();
    }
}

// An exact spelling wins over a match by case. "x.dat" is spelled like neither file and matches
// both, so an open finds none, and a create is refused rather than emptying one of them. The two
// names can only coexist on a case-sensitive file system.
TEST_F(FileListTest, TwoFilesThatDifferOnlyInCase) {
    WriteWholeFile(dir_ / "x.DAT", "lower");
    WriteWholeFile(dir_ / "X.DAT", "upper");
    TFileHandler& exact = Handler("X.DAT");
    exact.Open();
    char buffer[5];
    exact.Read(buffer, 5);
    EXPECT_EQ(std::string(buffer, 5), "upper");

    TFileHandler& ambiguous = Handler("x.dat");
    const auto e = CatchEngineError([&] { ambiguous.Open(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_OSENOENT);  // no file answers to the name
    EXPECT_EQ(ErrorCodeOf([&] { ambiguous.CreateFile(); }), OSTRIM_OSUNKNOWN);
    EXPECT_EQ(ReadWholeFile(dir_ / "x.DAT"), "lower");
}

TEST_F(FileListTest, CreatingAFileOpenInTheProcessIsRefusedAndLeavesItAlone) {
    TFileHandler& open = Created("t.DAT", "keep me");
    std::shared_ptr<TAbstractFile> file;
    // Calls the registry directly to see the raw result: the code comes back negated and the file
    // pointer stays null. The differing case still has to lead to the object that is open.
    EXPECT_EQ(EngineFileList().CreateFile(dir_ / "T.dat", false, false, file), -OSTRIM_OSEACCES);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(open.GetSize(), 7);
    EXPECT_EQ(ReadWholeFile(dir_ / "t.DAT"), "keep me");
}

TEST_F(FileListTest, DeleteOnDiskRegisteredOrNot) {
    WriteWholeFile(dir_ / "plain.DAT", "x");
    Handler("PLAIN.dat").Delete();
    EXPECT_FALSE(PathExists(dir_ / "plain.DAT"));

    // A copy's destination stays registered without handles; deleting it drops the object.
    TFileHandler& source = Created("s.DAT", "abc");
    source.CopyToFile(dir_ / "copy.DAT");
    // One object for the open source, one for the copy's closed destination.
    ASSERT_EQ(EngineFileList().Count(), 2u);
    Handler("copy.DAT").Delete();
    EXPECT_FALSE(PathExists(dir_ / "copy.DAT"));
    EXPECT_EQ(EngineFileList().Count(), 1u);

    EXPECT_EQ(ErrorCodeOf([&] { Handler("missing.DAT").Delete(); }), OSTRIM_OSENOENT);
}

TEST_F(FileListTest, RenameNeverReplacesAnExistingFile) {
    WriteWholeFile(dir_ / "a.DAT", "a");
    WriteWholeFile(dir_ / "b.DAT", "b");
    TFileHandler& a = Handler("a.DAT");
    // The second spelling exists on disk only by matching case-insensitively, and must be refused
    // just like the exact one.
    for (const char* target : {"b.DAT", "B.dat"}) {
        const auto e = CatchEngineError([&] { a.Rename(dir_ / target); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->OSErrorCode(), EEXIST);
    }
    EXPECT_EQ(ReadWholeFile(dir_ / "a.DAT"), "a");
    EXPECT_EQ(ReadWholeFile(dir_ / "b.DAT"), "b");

    a.Rename(dir_ / "c.dat");
    // The handler keeps the name as it was given, while the file on disk gets the upper-case
    // extension.
    EXPECT_EQ(a.FileName(), dir_ / "c.dat");
    EXPECT_EQ(ReadWholeFile(dir_ / "c.DAT"), "a");
    // The name's only match is the file being renamed, so this is no collision. Here the new
    // spelling is taken literally, lower-case extension included.
    a.Rename(dir_ / "C.dat");  // only the case changes
    EXPECT_EQ(ReadWholeFile(dir_ / "C.dat"), "a");
    EXPECT_FALSE(PathExists(dir_ / "c.DAT"));
}

TEST_F(FileListTest, AMoveAcrossFileSystemsCopiesSyncsAndRenames) {
    TTestFolder memoryFolder("/dev/shm");
    struct stat here, there;
    ASSERT_EQ(stat(dir_.Path().c_str(), &here), 0);
    ASSERT_EQ(stat(memoryFolder.Path().c_str(), &there), 0);
    // The test means something only when the two folders lie on different devices, where a plain
    // rename cannot move the file.
    if (here.st_dev == there.st_dev) GTEST_SKIP() << "one file system only";
    const std::string bytes = Noise(200000);
    WriteWholeFile(memoryFolder / "run.TMP", bytes);
    WriteWholeFile(dir_ / "taken.DAT", "taken");

    TFileHandler h;
    h.SetFileName(memoryFolder / "run.TMP");
    EXPECT_NE(ErrorCodeOf([&] { h.Rename(dir_ / "taken.DAT"); }), 0);
    EXPECT_EQ(ReadWholeFile(dir_ / "taken.DAT"), "taken");

    h.Rename(dir_ / "moved.DAT");
    EXPECT_EQ(ReadWholeFile(dir_ / "moved.DAT"), bytes);
    EXPECT_FALSE(PathExists(memoryFolder / "run.TMP"));
    std::vector<std::string> names;
    // Lists the whole destination folder to show that neither the refused move nor the completed
    // one left a further listed file there.
    EngineFileList().GetFileNames(false, dir_ / "*", names, true);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"moved.DAT", "taken.DAT"}));
}

// Patterns ignore case; folders and names with a leading dot are left out even when the rest
// matches. Results come in no promised order, hence the sorting, and each call replaces the list's
// former contents.
TEST_F(FileListTest, ListingDiskFiles) {
    for (const char* name : {"Orders.DAT", "orders.IDX", "items.dat", ".hidden.DAT", "notes.txt"})
        WriteWholeFile(dir_ / name, "x");
    mkdir((dir_ / "folder.DAT").c_str(), 0700);
    std::vector<std::string> names;
    ASSERT_EQ(EngineFileList().GetFileNames(false, dir_ / "*.dat", names, false), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Orders", "items"}));
    EngineFileList().GetFileNames(false, dir_ / "ORD*", names, true);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Orders.DAT", "orders.IDX"}));
    EngineFileList().GetFileNames(false, dir_ / "*.I*", names, true);
    EXPECT_EQ(names, (std::vector<std::string>{"orders.IDX"}));

    ListEngineFiles(names, dir_ / "items.*", false, false);
    EXPECT_EQ(names, (std::vector<std::string>{"items"}));
    // A folder that cannot be read answers with no names, and leaves no system error
    // behind for the next engine error to pick up.
    ListEngineFiles(names, dir_ / "missing/*.DAT", false, true);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(PendingOSError(), 0);
}

// ---- copies ----

TEST_F(FileListTest, CopyingAnEmptyFileReportsNoProgress) {
    TFileHandler& source = Created("empty.DAT", "");
    int calls = 0;
    source.CopyToFile(
        dir_ / "copy.DAT", false, [&](uint16_t) { ++calls; }, 0);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(PathExists(dir_ / "copy.DAT"));
    EXPECT_EQ(ReadWholeFile(dir_ / "copy.DAT"), "");
}

// The size is exactly two chunks, so only a third read, returning 0, tells the copy that the file
// has ended.
TEST_F(FileListTest, ACopyStopsAfterTheFirstShortRead) {
    TFileHandler& source = Created("s.DAT", Noise(131072));
    TFaultFileLayer counting(OSFileLayer());
    TScopedOSFileLayer use(counting);
    source.CopyToFile(dir_ / "copy.DAT");
    EXPECT_EQ(counting.Calls(TFileOperation::Read), 3);  // 65536, 65536, 0
    EXPECT_EQ(ReadWholeFile(dir_ / "copy.DAT"), Noise(131072));
}

// A percentage is reported once it has moved far enough from the last one reported. Each
// 65536-byte chunk of 1000000 is about 6.55 percent: one chunk gives 6, below the step of 10, two
// give 13, four give 26. The end comes at 100, only 9 past 91, so it is not reported; a caller
// cannot wait for 100 to know that the copy is done.
TEST_F(FileListTest, CopyProgressIsReportedInSteps) {
    TFileHandler& source = Created("s.DAT", Noise(1000000));
    std::vector<uint16_t> reported;
    source.CopyToFile(
        dir_ / "copy.DAT", false, [&](uint16_t p) { reported.push_back(p); }, 10);
    EXPECT_EQ(reported, (std::vector<uint16_t>{13, 26, 39, 52, 65, 78, 91}));

    reported.clear();
    TFileHandler& target = Created("t.DAT", "");
    target.CopyFromFile(
        dir_ / "copy.DAT", false, [&](uint16_t p) { reported.push_back(p); }, 50);
    // Eight chunks make 52, the first value to reach the step of 50; the remaining 48 never reach
    // it again.
    EXPECT_EQ(reported, (std::vector<uint16_t>{52}));
    EXPECT_EQ(ReadWholeFile(dir_ / "t.DAT"), Noise(1000000));
}

TEST_F(FileListTest, ACompressedCopyIsARunOfZlibStreamsThatCopyingBackInflates) {
    // The 180000 bytes make three chunks: two of 'a' alone, and a last one of 18928 'a' followed
    // by the 30000 noise bytes. Both easily packed and nearly incompressible data thus pass
    // through.
    std::string bytes = std::string(150000, 'a') + Noise(30000);
    TFileHandler& source = Created("s.DAT", bytes);
    source.CopyToFile(dir_ / "packed.DAT", true);
    const std::string packed = ReadWholeFile(dir_ / "packed.DAT");
    EXPECT_LT(packed.size(), bytes.size());
    EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0x78);  // zlib, best compression
    EXPECT_EQ(static_cast<uint8_t>(packed[1]), 0xDA);

    // Copying back over a longer file keeps what lies past the copied bytes.
    TFileHandler& target = Created("t.DAT", std::string(bytes.size() + 10, 'z'));
    target.CopyFromFile(dir_ / "packed.DAT", true);
    EXPECT_EQ(ReadWholeFile(dir_ / "t.DAT"), bytes + std::string(10, 'z'));

    // The noise makes up nearly all of the packed size, so half of it ends inside the third
    // stream: the first two inflate and the last is incomplete.
    WriteWholeFile(dir_ / "cut.DAT", packed.substr(0, packed.size() / 2));
    EXPECT_EQ(ErrorCodeOf([&] { target.CopyFromFile(dir_ / "cut.DAT", true); }), OSTRIM_UNCOMPRESS);
}

TEST_F(FileListTest, ACopyWhoseOtherFileIsInUseCopiesNothing) {
    TFileHandler& source = Created("s.DAT", "abc");
    // Stays open exclusively through the three attempts, which is what makes the copies fail in
    // either direction.
    TFileHandler& busy = Created("busy.DAT", "busy");
    EXPECT_EQ(ErrorCodeOf([&] { source.CopyToFile(dir_ / "busy.DAT"); }), OSTRIM_OSEACCES);
    EXPECT_EQ(ErrorCodeOf([&] { source.CopyFromFile(dir_ / "busy.DAT"); }), OSTRIM_OSEACCES);
    EXPECT_EQ(ErrorCodeOf([&] { source.CopyFromFile(dir_ / "none.DAT"); }), OSTRIM_OSENOENT);
    EXPECT_EQ(ReadWholeFile(dir_ / "busy.DAT"), "busy");
    EXPECT_EQ(ReadWholeFile(dir_ / "s.DAT"), "abc");
    busy.Close();
}

TEST_F(FileListTest, CopiesAreExactWhileAnotherHandleReadsTheFile) {
    const std::string bytes = Noise(5 * 65536 + 123, 7);
    Created("s.DAT", bytes).Close();
    TFileHandler& source = Handler("s.DAT");
    TFileHandler& reader = Handler("s.DAT");
    source.Open();
    reader.Open();

    // The reader follows the protocol of every table file: seek and read under the file
    // lock. A copy that went by the shared file position read where the reader had left it.
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::thread readerThread([&] {
        char chunk[1000];
        // Offsets stay below 300000 and the file has 327803 bytes, so a 1000-byte read never meets
        // the end. The stride shares no factor with 300000, so the offsets keep changing: 0,
        // 70001, 140002, 210003, 280004, then 50005.
        for (int64_t offset = 0; !stop.load(); offset = (offset + 70001) % 300000) {
            TFileLockGuard hold(reader);
            reader.Seek(0, offset);
            reader.Read(chunk, sizeof chunk);
            if (bytes.compare(static_cast<size_t>(offset), sizeof chunk, chunk, sizeof chunk) != 0)
                ++badReads;
        }
    });
    int differing = 0;
    for (int i = 0; i < 20; ++i) {
        source.CopyToFile(dir_ / "copy.DAT");
        // Differences are counted, not asserted: a fatal assertion would return with the threads
        // still joinable, and destroying such a thread ends the process.
        if (ReadWholeFile(dir_ / "copy.DAT") != bytes) ++differing;
    }
    // The same for a copy back into a file another handle reads.
    Created("back.DAT", "").Close();
    TFileHandler& target = Handler("back.DAT");
    TFileHandler& targetReader = Handler("back.DAT");
    target.Open();
    targetReader.Open();
    std::thread targetReaderThread([&] {
        char chunk[100];
        while (!stop.load()) {
            TFileLockGuard hold(targetReader);
            // This reader is there to move the shared position; its bytes are not compared, since
            // the copy is changing them.
            targetReader.Seek(0, 0);
            targetReader.Read(chunk, sizeof chunk, true);
        }
    });
    for (int i = 0; i < 10; ++i) {
        target.CopyFromFile(dir_ / "copy.DAT");
        if (ReadWholeFile(dir_ / "back.DAT") != bytes) ++differing;
    }
    // Must come before the joins, as both loops run until they see it.
    stop = true;
    readerThread.join();
    targetReaderThread.join();
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(badReads.load(), 0);
}

TEST_F(FileListTest, ACopyLeavesTheRegistryToOtherThreads) {
    TFileHandler& source = Created("s.DAT", Noise(4 * 65536));
    // Another thread creates and closes a file while the copy is under way; it waits for the
    // registry, so a copy that held it throughout would leave it waiting to the end. Its
    // future lives outside the callback: a refused wait must not hang the copy itself.
    std::future<void> other;
    bool finishedDuringCopy = false;
    source.CopyToFile(
        dir_ / "copy.DAT", false,
        [&](uint16_t) {
            // Later progress calls return here, so the other thread is started once, on the first
            // report, with three of the four chunks still to copy.
            if (other.valid()) return;
            other = std::async(std::launch::async, [&] {
                TFileHandler h;
                h.SetFileName(dir_ / "other.DAT");
                h.CreateFile();
                h.Close();
            });
            // The wait blocks the copy inside its own callback, so "ready" can only mean that the
            // other thread got the registry meanwhile. On a timeout the copy goes on and the test
            // fails below.
            finishedDuringCopy =
                other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        },
        1);
    ASSERT_TRUE(other.valid());
    // Also rethrows whatever the other thread raised, which would otherwise be lost.
    other.get();
    EXPECT_TRUE(finishedDuringCopy);
    EXPECT_EQ(ReadWholeFile(dir_ / "copy.DAT"), Noise(4 * 65536));
    EXPECT_TRUE(PathExists(dir_ / "other.DAT"));
}

// ---- engine stop ----

TEST_F(FileListTest, AFileAHandlerHasOpenOutlivesTheRegistryLettingGoOfIt) {
    TFileHandler& disk = Created("kept.DAT", "0123456789");
    TFileHandler& memory = Created("Memory\\kept.DAT", "abcdef", true);
    EngineFileList().FreeAll();  // as the engine stops
    EXPECT_EQ(EngineFileList().Count(), 0u);
    EXPECT_FALSE(EngineFileList().FileExists("Memory\\kept.DAT", true));

    // The objects stay with their handlers; a registry that freed them left these reads
    // and writes to freed memory.
    char bytes[4];
    EXPECT_EQ(disk.ReadAt(2, bytes, 4), 4);
    EXPECT_EQ(std::string(bytes, 4), "2345");
    // Offset 10 is the end of the ten bytes, so the write extends the file to 11.
    disk.WriteAt(10, "!", 1);
    EXPECT_EQ(memory.ReadAt(1, bytes, 3), 3);
    EXPECT_EQ(std::string(bytes, 3), "bcd");
    EXPECT_EQ(memory.GetSize(), 6);

    // Closing reaches the object itself: its descriptor and share locks go, so the file can
    // be had exclusively again.
    disk.Close();
    memory.Close();
    EXPECT_FALSE(disk.IsOpen());
    EXPECT_EQ(ReadWholeFile(dir_ / "kept.DAT"), "0123456789!");
    TFileHandler& again = Handler("kept.DAT");
    // The registry is empty by now, so this open makes a new object; a share lock left by the old
    // descriptor would refuse it.
    again.SetExclusive(true);
    again.Open();
    EXPECT_EQ(again.GetSize(), 11);
}

}  // namespace
}  // namespace ostrim
