#include "shared_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_error.h"
#include "file_handler.h"
#include "file_list.h"
#include "file_test_support.h"
#include "os_file_layer.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::ErrorCodeOf;
using testkit::ReadWholeFile;
using testkit::TPeerProcess;
using testkit::TTestFolder;
using testkit::WriteWholeFile;

// Refuses every open for writing, as a read-only folder or medium does, whoever runs it.
class TNoWriteAccessLayer : public TForwardingFileLayer {
  public:
    TNoWriteAccessLayer() : TForwardingFileLayer(PosixLayerForTests()) {}
    int Open(const char* path, int flags, mode_t mode) override {
        if ((flags & O_ACCMODE) != O_RDONLY) return -EACCES;
        return inner_.Open(path, flags, mode);
    }
    static TOSFileLayer& PosixLayerForTests() {
        static TPosixFileLayer posix;
        return posix;
    }
};

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

class SharedFileTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(EngineFileList().Count(), 0u); }

    std::unique_ptr<TFileHandler> Handler(const std::string& name, bool exclusive = false) {
        auto h = std::make_unique<TFileHandler>();
        h->SetFileName(dir_ / name);
        h->SetExclusive(exclusive);
        return h;
    }
    std::unique_ptr<TFileHandler> Opened(const std::string& name, bool exclusive = false) {
        auto h = Handler(name, exclusive);
        h->Open();
        return h;
    }

    TTestFolder dir_;
};

TEST_F(SharedFileTest, TwoOpensShareOneObjectAndOneDescriptor) {
    WriteWholeFile(dir_ / "t.DAT", "0123456789");
    auto a = Opened("t.DAT");
    auto b = Opened("t.DAT");
    ASSERT_EQ(a->FileObject(), b->FileObject());
    auto* file = static_cast<TPhysicalFile*>(a->FileObject());
    EXPECT_EQ(file->OpenCount(), 2);
    EXPECT_GE(file->Descriptor(), 0);
    EXPECT_NE(a->HandleId(), b->HandleId());

    a->Close();
    EXPECT_FALSE(a->IsOpen());
    EXPECT_EQ(file->OpenCount(), 1);
    char buffer[4];
    b->Seek(0, 6);
    EXPECT_EQ(b->Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "6789");
}

TEST_F(SharedFileTest, ExclusiveOpensExcludeEveryOtherOpenInTheProcess) {
    WriteWholeFile(dir_ / "t.DAT", "x");
    struct Case {
        bool FirstExclusive, SecondExclusive;
        uint16_t Expected;
    };
    const Case cases[] = {{true, false, OSTRIM_OSEACCES},
                          {false, true, OSTRIM_OSEACCES},
                          {true, true, OSTRIM_OSEACCES},
                          {false, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testkit::PathExists(dir_ / "t.DAT"));
        auto first = Opened("t.DAT", c.FirstExclusive);
        auto second = Handler("t.DAT", c.SecondExclusive);
        EXPECT_EQ(ErrorCodeOf([&] { second->Open(); }), c.Expected);
        EXPECT_EQ(second->IsOpen(), c.Expected == 0);
    }
}

TEST_F(SharedFileTest, ReadOnlyAttributeOpensForReadingWithoutTryingToWrite) {
    WriteWholeFile(dir_ / "t.DAT", "abc");
    ASSERT_EQ(chmod((dir_ / "t.DAT").c_str(), 0444), 0);
    TFaultFileLayer counting(OSFileLayer());
    TScopedOSFileLayer use(counting);
    auto h = Opened("t.DAT");
    EXPECT_TRUE(h->ReadOnly());
    EXPECT_TRUE(h->ReadOnlyAttribute());
    EXPECT_EQ(counting.Calls(TFileOperation::Open), 1);
    EXPECT_EQ(ErrorCodeOf([&] { h->Write("z", 1); }), OSTRIM_WRITEERR);
}

// Records each write call the file makes.
class TWriteCallLayer : public TForwardingFileLayer {
  public:
    TWriteCallLayer() : TForwardingFileLayer(TNoWriteAccessLayer::PosixLayerForTests()) {}
    int64_t Write(int fd, const void* buffer, size_t count, int64_t offset) override {
        calls.push_back({offset, count});
        return inner_.Write(fd, buffer, count, offset);
    }
    std::vector<std::pair<int64_t, size_t>> calls;
};

TEST_F(SharedFileTest, LargeWritesGoToTheSystemInAlignedPiecesAndLandWhole) {
    // A run of a flush, a BLOB value, a rebuilt file: written in aligned pieces of at most
    // kMaxWriteCallBytes, so that the system keeps small blocks for the file.
    WriteWholeFile(dir_ / "t.DAT", "");
    auto h = Opened("t.DAT");
    const std::string bytes = Pattern(3 * kMaxWriteCallBytes + 1234);
    const int64_t at = 1000;
    TWriteCallLayer layer;
    {
        TScopedOSFileLayer use(layer);
        h->WriteAt(at, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    ASSERT_EQ(layer.calls.size(), 4u);
    int64_t next = at;
    for (const auto& [offset, count] : layer.calls) {
        EXPECT_EQ(offset, next);
        EXPECT_LE(count, kMaxWriteCallBytes);
        EXPECT_EQ(
            (offset + static_cast<int64_t>(count)) % static_cast<int64_t>(kMaxWriteCallBytes) == 0,
            &count != &layer.calls.back().second);
        next = offset + static_cast<int64_t>(count);
    }
    EXPECT_EQ(next, at + static_cast<int64_t>(bytes.size()));
    h->Close();
    EXPECT_EQ(ReadWholeFile(dir_ / "t.DAT"), std::string(size_t(at), '\0') + bytes);
}

TEST_F(SharedFileTest, NoWriteAccessFallsBackToReadingOnly) {
    WriteWholeFile(dir_ / "t.DAT", "abc");
    TNoWriteAccessLayer noWrite;
    TScopedOSFileLayer use(noWrite);
    auto h = Opened("t.DAT");
    EXPECT_TRUE(h->ReadOnly());
    EXPECT_FALSE(h->ReadOnlyAttribute());
    char buffer[3];
    EXPECT_EQ(h->Read(buffer, 3), 3);
}

TEST_F(SharedFileTest, ShortReadRaisesUnlessAllowedAndNeverLeavesStaleBytes) {
    const std::string bytes = Pattern(1000);
    WriteWholeFile(dir_ / "t.DAT", bytes);
    auto h = Opened("t.DAT");
    std::vector<char> buffer(4096, '\xCC');
    h->Seek(0, 900);
    const auto e = CatchEngineError([&] { h->Read(buffer.data(), 4096); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_READERR);
    EXPECT_EQ(e->TableName(), dir_ / "t.DAT");

    std::fill(buffer.begin(), buffer.end(), '\xCC');
    h->Seek(0, 900);
    EXPECT_EQ(h->Read(buffer.data(), 4096, true), 100);
    EXPECT_EQ(std::string(buffer.data(), 100), bytes.substr(900));
    EXPECT_TRUE(std::all_of(buffer.begin() + 100, buffer.end(), [](char c) { return c == 0; }));

    std::fill(buffer.begin(), buffer.end(), '\xCC');
    EXPECT_EQ(h->ReadAt(1000, buffer.data(), 16, true), 0);
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(SharedFileTest, WritingNothingTruncatesAtThePositionAndGetSizeKeepsIt) {
    auto h = Handler("t.DAT");
    h->CreateFile();
    const std::string bytes = Pattern(1000);
    h->Write(bytes.data(), 1000);
    h->Seek(0, 300);
    h->Write(nullptr, 0);
    EXPECT_EQ(h->GetSize(), 300);
    EXPECT_EQ(h->Seek(1, 0), 300);
    h->Seek(0, 5000);
    h->Write(nullptr, 0);
    EXPECT_EQ(h->GetSize(), 5000);
    h->Close();
    const std::string onDisk = ReadWholeFile(dir_ / "t.DAT");
    EXPECT_EQ(onDisk.substr(0, 300), bytes.substr(0, 300));
    EXPECT_EQ(onDisk.substr(300), std::string(4700, '\0'));
}

TEST_F(SharedFileTest, SeekFromTheEndAndBeforeTheStart) {
    WriteWholeFile(dir_ / "t.DAT", "0123456789");
    auto h = Opened("t.DAT");
    EXPECT_EQ(h->Seek(2, -3), 7);
    EXPECT_EQ(h->Seek(1, -100), 7);  // refused: the position stays
    EXPECT_EQ(h->Seek(0, 2), 2);
}

TEST_F(SharedFileTest, LocksBelongToTheObjectAndNeedTheirExactRange) {
    WriteWholeFile(dir_ / "t.DAT", "x");
    auto a = Opened("t.DAT");
    auto b = Opened("t.DAT");
    struct Step {
        TFileHandler* Who;
        bool Lock;
        int64_t Offset, Length;
        bool Expected;
    };
    const Step steps[] = {
        {a.get(), true, 100, 10, true},
        {b.get(), true, 105, 10, false},
        {a.get(), true, 105, 10, false},
        {b.get(), true, 110, 10, true},
        {b.get(), true, 99, 2, false},
        {a.get(), false, 100, 5, false},
        {b.get(), true, 104, 0, false},
        {b.get(), true, 50, 0, true},
        {b.get(), false, 100, 10, true},
        {b.get(), true, 100, 10, true},
        {a.get(), true, 0xFFFFFFFF, 1, true},
        {a.get(), true, kShareModeLockOffset, 1, false},
        {a.get(), true, kReadOnlyExclusiveLockOffset, 1, false},
        {a.get(), true, 0xFFFFFFF0, 0x100, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << s.Lock << " " << s.Offset << "," << s.Length);
        EXPECT_EQ(s.Who->LockBytes(s.Lock, s.Offset, s.Length), s.Expected);
    }
}

// A transaction holds thousands of locks where a save holds a few: with many held, locks
// and unlocks from two handlers, of single bytes, longer ranges and empty ones, follow the
// same rule as with a few, checked against a plain list of the ranges held.
TEST_F(SharedFileTest, ManyLocksFollowTheRuleOfAFew) {
    WriteWholeFile(dir_ / "t.DAT", "x");
    auto a = Opened("t.DAT");
    auto b = Opened("t.DAT");
    struct THeld {
        int64_t Offset, Length;
    };
    std::vector<THeld> held;
    const auto isFree = [&](int64_t offset, int64_t length) {
        for (const THeld& h : held) {
            const bool inside = h.Length > 0 && offset >= h.Offset && offset < h.Offset + h.Length;
            const bool startsWithin = h.Offset >= offset && h.Offset < offset + length;
            if (inside || startsWithin) return false;
        }
        return true;
    };
    std::mt19937 random(17);
    size_t most = 0;
    for (int step = 0; step < 6000; ++step) {
        TFileHandler& who = step % 2 ? *a : *b;
        const int64_t offset = 10000 + int64_t(random() % 700);
        const uint32_t shape = random() % 10;
        const int64_t length = shape == 0 ? 0 : shape == 1 ? 1 + random() % 6 : 1;
        // Unlocks grow likelier as the list grows, so it fills up and thins out again.
        const bool unlock = !held.empty() && random() % 600 < held.size();
        SCOPED_TRACE(::testing::Message()
                     << step << (unlock ? " unlock " : " lock ") << offset << "," << length);
        if (!unlock) {
            const bool expected = isFree(offset, length);
            // Bytes of the process alone sit next to those the system holds too.
            const bool inProcess = length == 1 && random() % 3 == 0;
            ASSERT_EQ(inProcess ? who.LockBytesInProcess(offset, length)
                                : who.LockBytes(true, offset, length),
                      expected);
            if (expected) held.push_back({offset, length});
        } else if (random() % 4 == 0) {
            // A range that was never locked as one goes nowhere.
            const auto same = [&](const THeld& h) {
                return h.Offset == offset && h.Length == length;
            };
            const bool expected = std::any_of(held.begin(), held.end(), same);
            ASSERT_EQ(who.LockBytes(false, offset, length), expected);
            if (expected) held.erase(std::find_if(held.begin(), held.end(), same));
        } else {
            const size_t at = random() % held.size();
            ASSERT_TRUE(who.LockBytes(false, held[at].Offset, held[at].Length));
            held.erase(held.begin() + std::ptrdiff_t(at));
        }
        most = std::max(most, held.size());
        ASSERT_EQ(a->FileObject()->LockCount(), held.size());
    }
    EXPECT_GT(most, 100u);
    // Emptied, the list takes a few locks as before.
    for (const THeld& h : held) EXPECT_TRUE(a->LockBytes(false, h.Offset, h.Length));
    EXPECT_EQ(a->FileObject()->LockCount(), 0u);
    EXPECT_TRUE(b->LockBytes(true, 10000, 2));
    EXPECT_FALSE(a->LockBytes(true, 10001, 1));
    EXPECT_TRUE(a->LockBytes(false, 10000, 2));
}

TEST_F(SharedFileTest, TheFileLockIsReentrant) {
    WriteWholeFile(dir_ / "t.DAT", "0123456789");
    auto h = Opened("t.DAT");
    char buffer[2];
    {
        TFileLockGuard outer(*h);
        TFileLockGuard inner(*h);
        h->Seek(0, 4);
        h->Read(buffer, 2);
    }
    EXPECT_EQ(std::string(buffer, 2), "45");
}

TEST_F(SharedFileTest, AFileStampedBefore1980Exists) {
    for (const time_t stamp : {time_t{0}, time_t{-315619200}, time_t{315532799}}) {
        SCOPED_TRACE(stamp);
        WriteWholeFile(dir_ / "old.DAT", "x");
        const timespec times[2] = {{stamp, 0}, {stamp, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "old.DAT").c_str(), times, 0), 0);
        auto h = Handler("old.DAT");
        EXPECT_TRUE(h->FileExists());
        EXPECT_NO_THROW(h->Open());
    }
}

TEST_F(SharedFileTest, APathOverTheLimitIsRefusedNeverCut) {
    // The first 255 characters name a real file: cutting the name would reach it.
    std::string name = dir_.Path() + "/";
    name += std::string(kMaxEngineFileName - name.size(), 'c');
    ASSERT_EQ(name.size(), kMaxEngineFileName);
    WriteWholeFile(name, "keep");
    const std::string longName = name + "X";

    TFileHandler h;
    h.SetFileName(longName);
    const std::function<void()> operations[] = {[&] { h.Open(); }, [&] { h.CreateFile(); },
                                                [&] { h.Delete(); },
                                                [&] { h.Rename(dir_ / "other.DAT"); }};
    for (const auto& operation : operations) {
        const auto e = CatchEngineError(operation);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), OSTRIM_OSUNKNOWN);
        EXPECT_EQ(e->OSErrorCode(), ENAMETOOLONG);
    }
    EXPECT_FALSE(h.FileExists());
    EXPECT_EQ(ReadWholeFile(name), "keep");
    EXPECT_FALSE(testkit::PathExists(dir_ / "other.DAT"));

    TFileHandler ok;
    ok.SetFileName(name);
    EXPECT_NO_THROW(ok.Open());
}

TEST_F(SharedFileTest, ATemporaryFileOpenedGoesAtItsLastCloseOneCreatedStays) {
    auto created = Handler("run.TMP");
    created->SetTemporary(true);
    created->CreateFile();
    created->Close();
    EXPECT_TRUE(testkit::PathExists(dir_ / "run.TMP"));

    auto opened = Handler("run.TMP");
    opened->SetTemporary(true);
    opened->Open();
    opened->Close();
    EXPECT_FALSE(testkit::PathExists(dir_ / "run.TMP"));
}

TEST_F(SharedFileTest, DeleteRenameAndCreateOfAFileOpenInThisProcessAreRefused) {
    const std::string bytes = Pattern(3000);
    WriteWholeFile(dir_ / "t.DAT", bytes);
    auto open = Opened("t.DAT");
    auto other = Handler("t.DAT");
    EXPECT_EQ(ErrorCodeOf([&] { other->Delete(); }), OSTRIM_OSEACCES);
    EXPECT_EQ(ErrorCodeOf([&] { other->Rename(dir_ / "u.DAT"); }), OSTRIM_OSEACCES);
    EXPECT_EQ(ErrorCodeOf([&] { other->CreateFile(); }), OSTRIM_OSEACCES);
    EXPECT_EQ(ReadWholeFile(dir_ / "t.DAT"), bytes);
    EXPECT_FALSE(testkit::PathExists(dir_ / "u.DAT"));
    EXPECT_EQ(other->FileName(), dir_ / "t.DAT");
}

TEST(MapOSError, ErrnoToEngineCode) {
    const std::pair<int, uint16_t> cases[] = {
        {ENOENT, OSTRIM_OSENOENT}, {ENOTDIR, OSTRIM_OSENOENT}, {EMFILE, OSTRIM_OSEMFILE},
        {ENFILE, OSTRIM_OSEMFILE}, {EACCES, OSTRIM_OSEACCES},  {EPERM, OSTRIM_OSEACCES},
        {EAGAIN, OSTRIM_OSEACCES}, {EROFS, OSTRIM_OSEACCES},   {EBADF, OSTRIM_OSEBADF},
        {ENOMEM, OSTRIM_OSENOMEM}, {ENODEV, OSTRIM_OSENODEV},  {EXDEV, OSTRIM_OSENOTSAM},
        {EIO, OSTRIM_OSUNKNOWN},   {ENOSPC, OSTRIM_OSUNKNOWN}, {EDEADLK, OSTRIM_OSUNKNOWN},
    };
    for (const auto& [errorNumber, code] : cases) EXPECT_EQ(MapOSError(errorNumber), code);
}

// ---- a failed sync ----

// After a failed fdatasync Linux may have dropped the dirty pages and marked them clean: a
// later sync of the descriptor reports success though the data never reached the disk. So
// the failure stays with the file object: writes go on (they land in the page cache as
// before), but no flush of it succeeds again, through any handle, until it is reopened.
TEST_F(SharedFileTest, AFailedSyncFailsEveryLaterFlushUntilTheFileIsReopened) {
    TFaultFileLayer faults(OSFileLayer());
    TScopedOSFileLayer use(faults);
    WriteWholeFile(dir_ / "t.DAT", "");
    auto a = Opened("t.DAT");
    a->Write("before", 6);
    a->Flush();
    auto b = Opened("t.DAT");
    ASSERT_EQ(a->FileObject(), b->FileObject());

    faults.Arm(TFileOperation::Sync, 1, EIO);
    a->Write("-lost?", 6);
    const auto first = CatchEngineError([&] { a->Flush(); });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ErrorCode(), OSTRIM_WRITEERR);
    EXPECT_EQ(first->OSErrorCode(), EIO);
    EXPECT_EQ(first->TableName(), dir_ / "t.DAT");

    // The layer would let every later sync pass; the object must not.
    a->Write("-after", 6);
    for (TFileHandler* h : {a.get(), b.get(), a.get()}) {
        const auto later = CatchEngineError([&] { h->Flush(); });
        ASSERT_TRUE(later);
        EXPECT_EQ(later->ErrorCode(), OSTRIM_WRITEERR);
        EXPECT_EQ(later->OSErrorCode(), EIO);
    }
    EXPECT_EQ(ReadWholeFile(dir_ / "t.DAT"), "before-lost?-after");

    // Closing one handle keeps the descriptor, and with it the failure.
    b->Close();
    EXPECT_EQ(ErrorCodeOf([&] { a->Flush(); }), OSTRIM_WRITEERR);
    // A new descriptor syncs again.
    a->Close();
    a->Open();
    EXPECT_EQ(ErrorCodeOf([&] { a->Flush(); }), 0);
}

// ---- between two processes ----

class SharedFileProcessTest : public SharedFileTest {
  protected:
    void SetUp() override {
        bytes_ = Pattern(5000);
        WriteWholeFile(dir_ / "t.DAT", bytes_);
    }
    // A child that opens t.DAT as asked (and locks a byte when lockAt >= 0) and holds it.
    std::unique_ptr<TPeerProcess> Peer(bool exclusive, int64_t lockAt = -1, bool readOnly = false) {
        const std::string name = dir_ / "t.DAT";
        return std::make_unique<TPeerProcess>([=](const TPeerProcess::THold& hold) {
            TNoWriteAccessLayer noWrite;
            std::unique_ptr<TScopedOSFileLayer> use;
            if (readOnly) use = std::make_unique<TScopedOSFileLayer>(noWrite);
            TFileHandler h;
            h.SetFileName(name);
            h.SetExclusive(exclusive);
            h.Open();
            if (lockAt >= 0 && !h.LockBytes(true, lockAt, 1)) throw std::runtime_error("lock");
            hold();
        });
    }
    std::string bytes_;
};

TEST_F(SharedFileProcessTest, ALockHeldByTheOtherProcessFailsAtOnce) {
    auto peer = Peer(false, 100);
    ASSERT_TRUE(peer->Ready());
    auto h = Opened("t.DAT");
    EXPECT_FALSE(h->LockBytes(true, 100, 1));
    EXPECT_FALSE(h->LockBytes(true, 90, 20));
    EXPECT_TRUE(h->LockBytes(true, 101, 1));
    EXPECT_TRUE(peer->Release());
    EXPECT_TRUE(h->LockBytes(true, 100, 1));
}

// A lock in this process's list alone keeps out the process's other handlers but not
// another process, until it is published; a run of one-byte locks goes back in one step,
// or, when one of them is not held as such, not at all.
TEST_F(SharedFileProcessTest, ALockOfTheProcessAloneAndARunGivenBackInOneStep) {
    auto h = Opened("t.DAT");
    auto other = Opened("t.DAT");
    ASSERT_TRUE(h->LockBytesInProcess(200, 1));
    EXPECT_FALSE(other->LockBytes(true, 200, 1));
    EXPECT_FALSE(h->LockBytesInProcess(199, 2));
    {
        auto peer = Peer(false, 200);
        EXPECT_TRUE(peer->Ready());
        EXPECT_TRUE(peer->Release());
    }
    EXPECT_TRUE(h->PublishLock(200, 1));
    EXPECT_FALSE(h->PublishLock(201, 1));
    {
        auto peer = Peer(false, 200);
        EXPECT_FALSE(peer->Ready());
    }

    for (int64_t b = 300; b < 305; ++b) ASSERT_TRUE(h->LockBytes(true, b, 1));
    ASSERT_TRUE(h->LockBytesInProcess(305, 1));
    ASSERT_TRUE(h->LockBytes(true, 310, 2));
    EXPECT_FALSE(h->UnlockByteRun(300, 7));  // 306 is not held
    EXPECT_FALSE(h->UnlockByteRun(310, 2));  // a two-byte lock is not two one-byte ones
    EXPECT_EQ(h->FileObject()->LockCount(), 8u);
    {
        auto peer = Peer(false, 302);
        EXPECT_FALSE(peer->Ready());
    }
    EXPECT_TRUE(other->UnlockByteRun(300, 6));
    EXPECT_EQ(h->FileObject()->LockCount(), 2u);
    auto peer = Peer(false, 302);
    EXPECT_TRUE(peer->Ready());
    EXPECT_TRUE(peer->Release());
    EXPECT_TRUE(h->LockBytes(true, 305, 1));
}

// Scattered runs taken and given back together: each byte of a run is a lock of its own,
// the bytes between the runs stay free for every other process and handler, and a run in
// the way of another holder (a peer's byte, this process's lock between them) takes
// nothing or gives back only what is clear of it.
TEST_F(SharedFileProcessTest, ScatteredRunsAreTakenAndGivenBackTogether) {
    auto h = Opened("t.DAT");
    auto other = Opened("t.DAT");
    const std::vector<TByteRun> runs{{100, 2}, {105, 1}, {110, 3}};
    ASSERT_TRUE(h->LockByteRuns(runs));
    EXPECT_EQ(h->FileObject()->LockCount(), 6u);
    EXPECT_FALSE(other->LockBytes(true, 111, 1));
    EXPECT_TRUE(other->LockBytes(true, 103, 1)) << "a gap is free in the process";
    {
        auto peer = Peer(false, 107);
        EXPECT_TRUE(peer->Ready()) << "a gap is free for other processes";
        EXPECT_TRUE(peer->Release());
    }
    {
        auto peer = Peer(false, 105);
        EXPECT_FALSE(peer->Ready());
    }
    EXPECT_TRUE(h->LockBytes(false, 105, 1)) << "each byte goes back on its own";

    // 103 is the other handler's: the runs after it go back, the first stays.
    const std::vector<TByteRun> back{{100, 2}, {110, 3}};
    EXPECT_EQ(h->UnlockByteRuns(std::vector<TByteRun>{{104, 1}, {110, 3}}), 0u)
        << "104 was never held";
    EXPECT_EQ(h->UnlockByteRuns(back), 2u);
    EXPECT_EQ(h->FileObject()->LockCount(), 1u);
    {
        auto peer = Peer(false, 111);
        EXPECT_TRUE(peer->Ready());
        EXPECT_TRUE(peer->Release());
    }
    {
        auto peer = Peer(false, 103);
        EXPECT_FALSE(peer->Ready()) << "the other handler's lock in a gap stays";
    }

    // A peer's byte between two runs refuses the whole step.
    auto peer = Peer(false, 205);
    ASSERT_TRUE(peer->Ready());
    EXPECT_FALSE(h->LockByteRuns(std::vector<TByteRun>{{200, 2}, {210, 1}}));
    EXPECT_FALSE(h->LockByteRuns(std::vector<TByteRun>{{210, 1}, {200, 2}})) << "out of order";
    EXPECT_FALSE(h->LockByteRuns(std::vector<TByteRun>{{100, 2}, {103, 2}})) << "103 is held";
    EXPECT_EQ(h->FileObject()->LockCount(), 1u);
    EXPECT_TRUE(h->LockBytes(true, 200, 1)) << "nothing was left behind";
    EXPECT_TRUE(peer->Release());
}

// Neighbouring one-byte locks, some of the process alone: one published in the middle of
// a run is seen by another process while its neighbours are not, and the run still goes
// back in one step, its published byte included.
TEST_F(SharedFileProcessTest, ABytePublishedInsideARunOfTheProcessAlone) {
    auto h = Opened("t.DAT");
    for (int64_t b = 300; b < 310; ++b) ASSERT_TRUE(h->LockBytesInProcess(b, 1));
    ASSERT_TRUE(h->PublishLock(305, 1));
    EXPECT_TRUE(h->PublishLock(305, 1)) << "published already";
    EXPECT_FALSE(h->LockBytesInProcess(305, 1));
    EXPECT_EQ(h->FileObject()->LockCount(), 10u);
    for (const auto& [at, seen] : {std::pair{304, false}, {305, true}, {306, false}}) {
        auto peer = Peer(false, at);
        EXPECT_EQ(peer->Ready(), !seen) << at;
        if (!seen) {
            EXPECT_TRUE(peer->Release());
        }
    }
    EXPECT_FALSE(h->LockBytes(false, 300, 2)) << "two one-byte locks are not a two-byte one";
    EXPECT_TRUE(h->UnlockByteRun(300, 10));
    EXPECT_EQ(h->FileObject()->LockCount(), 0u);
    auto peer = Peer(false, 305);
    EXPECT_TRUE(peer->Ready());
    EXPECT_TRUE(peer->Release());
}

TEST_F(SharedFileProcessTest, AReadOnlyDescriptorTakesSharedLocks) {
    auto peer = Peer(false, 100, true);
    ASSERT_TRUE(peer->Ready());
    // A writer's lock is exclusive: it meets the reader's.
    auto writer = Opened("t.DAT");
    EXPECT_FALSE(writer->LockBytes(true, 100, 1));
    writer->Close();
    // Another reader shares the byte.
    TNoWriteAccessLayer noWrite;
    TScopedOSFileLayer use(noWrite);
    auto reader = Opened("t.DAT");
    ASSERT_TRUE(reader->ReadOnly());
    EXPECT_TRUE(reader->LockBytes(true, 100, 1));
}

TEST_F(SharedFileProcessTest, OpensBetweenProcessesFollowTheShareMode) {
    struct Case {
        bool PeerExclusive, PeerReadOnly, Exclusive, ReadOnly;
        uint16_t Expected;
    };
    const Case cases[] = {
        {true, false, false, false, OSTRIM_OSEACCES},
        {true, false, true, false, OSTRIM_OSEACCES},
        {false, false, true, false, OSTRIM_OSEACCES},
        {false, false, false, false, 0},
        // Reading only does not weaken exclusive use, on either side.
        {true, true, false, false, OSTRIM_OSEACCES},
        {true, true, false, true, OSTRIM_OSEACCES},
        {true, true, true, true, OSTRIM_OSEACCES},
        {false, true, true, true, OSTRIM_OSEACCES},
        {false, false, true, true, OSTRIM_OSEACCES},
        {false, true, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.PeerExclusive << c.PeerReadOnly << c.Exclusive << c.ReadOnly);
        auto peer = Peer(c.PeerExclusive, -1, c.PeerReadOnly);
        ASSERT_TRUE(peer->Ready());
        TNoWriteAccessLayer noWrite;
        std::unique_ptr<TScopedOSFileLayer> use;
        if (c.ReadOnly) use = std::make_unique<TScopedOSFileLayer>(noWrite);
        auto h = Handler("t.DAT", c.Exclusive);
        EXPECT_EQ(ErrorCodeOf([&] { h->Open(); }), c.Expected);
        EXPECT_EQ(h->ReadOnly(), c.ReadOnly && c.Expected == 0);
        h->Close();
        EXPECT_TRUE(peer->Release());
    }
    auto after = Opened("t.DAT", true);
    EXPECT_TRUE(after->IsOpen());
}

TEST_F(SharedFileProcessTest, AFileOpenInTheOtherProcessIsNeverDeletedRenamedOrEmptied) {
    auto h = Handler("t.DAT");
    const std::function<void()> operations[] = {
        [&] { h->Delete(); }, [&] { h->Rename(dir_ / "u.DAT"); }, [&] { h->CreateFile(); }};
    for (const bool peerReadOnly : {false, true}) {
        for (const bool peerExclusive : {false, true}) {
            auto peer = Peer(peerExclusive, -1, peerReadOnly);
            ASSERT_TRUE(peer->Ready());
            for (const auto& operation : operations) {
                EXPECT_EQ(ErrorCodeOf(operation), OSTRIM_OSEACCES);
                EXPECT_EQ(ReadWholeFile(dir_ / "t.DAT"), bytes_);
                EXPECT_FALSE(testkit::PathExists(dir_ / "u.DAT"));
            }
            EXPECT_TRUE(peer->Release());
        }
    }
    h->Rename(dir_ / "u.DAT");
    EXPECT_EQ(ReadWholeFile(dir_ / "u.DAT"), bytes_);
    h->Delete();
    EXPECT_FALSE(testkit::PathExists(dir_ / "u.DAT"));
}

}  // namespace
}  // namespace ostrim
