#include "test_file_layers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_error.h"
#include "engine_system.h"
#include "file_handler.h"
#include "file_list.h"
#include "file_test_support.h"
#include "path_utils.h"
#include "shared_file.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::PathExists;
using testkit::ReadWholeFile;
using testkit::TTestFolder;

class FaultFileLayerTest : public ::testing::Test {
  protected:
    FaultFileLayerTest() : faults_(OSFileLayer()), use_(faults_) {
        handler_.SetFileName(dir_ / "t.DAT");
    }
    void TearDown() override {
        handler_.Close();
        EXPECT_EQ(EngineFileList().Count(), 0u);
    }

    TTestFolder dir_;
    TFaultFileLayer faults_;
    TScopedOSFileLayer use_;
    TFileHandler handler_;
};

TEST_F(FaultFileLayerTest, AWriteFailsAtTheChosenPointWithTheSystemsErrorNumber) {
    handler_.CreateFile();
    faults_.Arm(TFileOperation::Write, 3, ENOSPC);
    handler_.Write("aaaa", 4);
    handler_.Write("bbbb", 4);
    const auto e = CatchEngineError([&] { handler_.Write("cccc", 4); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_WRITEERR);
    EXPECT_EQ(e->OSErrorCode(), ENOSPC);
    EXPECT_EQ(e->TableName(), dir_ / "t.DAT");
    // The file is whole up to the failure and still in use.
    handler_.Write("dddd", 4);
    char buffer[12];
    handler_.Seek(0, 0);
    EXPECT_EQ(handler_.Read(buffer, 12), 12);
    EXPECT_EQ(std::string(buffer, 12), "aaaabbbbdddd");
}

// A failed sync is not a passing fault: the file object keeps failing its flushes (see
// the shared file tests), so it is left out of the cases that go on normally.
TEST_F(FaultFileLayerTest, FailedReadAndTruncationCarryTheErrorNumber) {
    handler_.CreateFile();
    handler_.Write("0123456789", 10);
    struct Case {
        TFileOperation Operation;
        int ErrorNumber;
        uint16_t Code;
        std::function<void()> Call;
    };
    char buffer[4];
    const Case cases[] = {
        {TFileOperation::Read, EIO, OSTRIM_READERR,
         [&] { handler_.ReadAt(0, buffer, 4, true); }},  // short reads allowed, failures not
        {TFileOperation::Truncate, EFBIG, OSTRIM_WRITEERR, [&] { handler_.Write(nullptr, 0); }},
    };
    for (const Case& c : cases) {
        faults_.Arm(c.Operation, 1, c.ErrorNumber);
        const auto e = CatchEngineError(c.Call);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), c.Code);
        EXPECT_EQ(e->OSErrorCode(), c.ErrorNumber);
        EXPECT_NO_THROW(c.Call());  // only the armed call fails
    }
}

TEST_F(FaultFileLayerTest, TheNthSyncFailsWithTheSystemsErrorNumber) {
    handler_.CreateFile();
    faults_.Arm(TFileOperation::Sync, 2, EIO);
    EXPECT_NO_THROW(handler_.Flush());
    const auto e = CatchEngineError([&] { handler_.Flush(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_WRITEERR);
    EXPECT_EQ(e->OSErrorCode(), EIO);
    EXPECT_EQ(faults_.Calls(TFileOperation::Sync), 2);
}

TEST_F(FaultFileLayerTest, AFailedRenameIsTheUnknownSystemErrorWithItsNumber) {
    handler_.CreateFile();
    handler_.Close();
    faults_.Arm(TFileOperation::Rename, 1, EIO);
    const auto e = CatchEngineError([&] { handler_.Rename(dir_ / "u.DAT"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_OSUNKNOWN);
    EXPECT_EQ(std::string(e->what()),
              "OSTRIM Engine Error # 11047 An unknown operating system error 5 occurred with "
              "the table '" +
                  dir_ / "t.DAT" + "'");
    EXPECT_EQ(handler_.FileName(), dir_ / "t.DAT");
    EXPECT_TRUE(handler_.FileExists());
}

// A transfer the system cuts short is carried on from where it stopped; a write that
// moves nothing is a full disk, and a read that moves nothing is the end of the file.
TEST_F(FaultFileLayerTest, ShortTransfersAreCarriedOnAndEmptyOnesEndThem) {
    handler_.CreateFile();
    faults_.ArmShort(TFileOperation::Write, 1, 3);
    handler_.WriteAt(0, "abcdefgh", 8);
    EXPECT_EQ(faults_.Calls(TFileOperation::Write), 2);  // 3 bytes, then the other 5
    char buffer[8] = {};
    faults_.ArmShort(TFileOperation::Read, 1, 5);
    EXPECT_EQ(handler_.ReadAt(0, buffer, 8), 8);
    EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
    EXPECT_EQ(faults_.Calls(TFileOperation::Read), 2);

    faults_.ArmShort(TFileOperation::Write, 1, 0);
    auto e = CatchEngineError([&] { handler_.WriteAt(8, "ijkl", 4); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_WRITEERR);
    EXPECT_EQ(e->OSErrorCode(), ENOSPC);
    // A read cut to nothing mid-file is a short read: refused, or zero-filled when allowed.
    faults_.ArmShort(TFileOperation::Read, 1, 0);
    e = CatchEngineError([&] { handler_.ReadAt(0, buffer, 8); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_READERR);
    faults_.ArmShort(TFileOperation::Read, 1, 0);
    EXPECT_EQ(handler_.ReadAt(0, buffer, 8, true), 0);
    EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0'));
}

// Every operation of the layer can be failed, and the engine turns each failure into a
// refusal or a coded error of its own, never a crash or a false success.
TEST_F(FaultFileLayerTest, EveryOperationCanFail) {
    handler_.CreateFile();
    handler_.Close();
    struct Case {
        TFileOperation Operation;
        std::function<bool()> FailsProperly;
        std::function<void()> Before = [] {};
        std::function<void()> After = [] {};
    };
    std::vector<std::string> names;
    std::string path;
    const Case cases[] = {
        {TFileOperation::Stat,
         [&] { return CatchEngineError([&] { handler_.Open(); }).has_value(); }},
        {TFileOperation::Open,
         [&] { return CatchEngineError([&] { handler_.Open(); }).has_value(); }},
        {TFileOperation::FileStat,
         [&] { return CatchEngineError([&] { handler_.CreateFile(); }).has_value(); }},
        {TFileOperation::SetLock, [&] { return !handler_.LockBytes(true, 100, 1); },
         [&] { handler_.Open(); }, [&] { handler_.Close(); }},
        {TFileOperation::ListDirectory,
         [&] { return ListDiskFiles(dir_ / "*.DAT", names) < 0 && names.empty(); }},
        {TFileOperation::MakeTempDirectory,
         [&] { return CatchEngineError([] { MakePrivateTempFolder(); }).has_value(); }},
        {TFileOperation::CurrentDirectory,
         [] { return CatchEngineError([] { GetCurrentDirectoryName(); }).has_value(); }},
        {TFileOperation::SyncDirectory,
         [&] {
             // Created, but not known to survive a crash: the creation is no success.
             TFileHandler other;
             other.SetFileName(dir_ / "new.DAT");
             return CatchEngineError([&] { other.CreateFile(); }).has_value();
         }},
        {TFileOperation::SyncDirectory,
         [&] {
             // Moved, but not known to survive a crash: reported, and the handler follows.
             const bool failed =
                 CatchEngineError([&] { handler_.Rename(dir_ / "u.DAT"); }).has_value();
             const bool followed = handler_.FileName() == dir_ / "u.DAT";
             handler_.Rename(dir_ / "t.DAT");
             return failed && followed;
         }},
        {TFileOperation::TestLock,
         [&] {
             // A read-only opener tests the share byte for a writer that holds it exclusively.
             return CatchEngineError([&] { handler_.Open(); }).has_value();
         },
         [&] { ::chmod((dir_ / "t.DAT").c_str(), 0444); },
         [&] {
             handler_.Close();
             ::chmod((dir_ / "t.DAT").c_str(), 0644);
         }},
        {TFileOperation::RemoveTree,
         [&] {
             // The private folder cannot be removed: it stays, and nothing else breaks.
             std::string folder;
             {
                 TPrivateFolder f(dir_.Path());
                 folder = f.Path();
             }
             const bool stayed = PathExists(folder);
             OSFileLayer().RemoveTree(folder.c_str());
             return stayed;
         }},
        {TFileOperation::Close,
         [&] {
             // The descriptor goes whatever close says: the file opens exclusively again.
             handler_.Close();
             TFileHandler other;
             other.SetFileName(handler_.FileName());
             other.SetExclusive(true);
             const bool reopened = !CatchEngineError([&] { other.Open(); }).has_value();
             other.Close();
             return reopened && !handler_.IsOpen();
         },
         [&] { handler_.Open(); }},
        {TFileOperation::Unlink,
         [&] { return CatchEngineError([&] { handler_.Delete(); }).has_value(); }},
    };
    for (const Case& c : cases) {
        c.Before();
        faults_.Arm(c.Operation, 1, EIO);
        EXPECT_TRUE(c.FailsProperly()) << int(c.Operation);
        c.After();
        EXPECT_GE(faults_.Calls(c.Operation), 1) << int(c.Operation);
        faults_.Disarm(c.Operation);
        NoteOSError(0);
    }
    // The file came through every failure whole.
    EXPECT_TRUE(handler_.FileExists());
}

TEST(CrashFileLayer, OnlyWhatWasSyncedSurvives) {
    TTestFolder dir;
    TCrashFileLayer crash(OSFileLayer());
    TScopedOSFileLayer use(crash);
    TFileHandler h;
    h.SetFileName(dir / "t.DAT");
    h.CreateFile();
    h.Write("synced--", 8);
    h.Flush();
    h.Seek(0, 6);
    h.Write("lost", 4);  // overwrites and extends
    h.Seek(0, 12);
    h.Write("more", 4);
    EXPECT_EQ(crash.UnsyncedChanges(), 2u);
    h.Seek(0, 4);
    h.Write(nullptr, 0);  // truncation, not synced either
    h.Close();

    TFileHandler other;
    other.SetFileName(dir / "o.DAT");
    other.CreateFile();
    other.Write("never synced", 12);
    other.Close();

    crash.DropUnsyncedWrites();
    EXPECT_EQ(crash.UnsyncedChanges(), 0u);
    EXPECT_EQ(ReadWholeFile(dir / "t.DAT"), "synced--");
    EXPECT_EQ(ReadWholeFile(dir / "o.DAT"), "");
}

TEST(CrashFileLayer, RemembersWritesThroughADescriptorThatOnlyWrites) {
    TTestFolder dir;
    const std::string path = dir / "w.DAT";
    testkit::WriteWholeFile(path, "original");
    TCrashFileLayer crash(OSFileLayer());
    const int fd = crash.Open(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(crash.Write(fd, "CHANGED, longer", 15, 0), 15);
    crash.Close(fd);
    crash.DropUnsyncedWrites();
    EXPECT_EQ(ReadWholeFile(path), "original");
}

}  // namespace
}  // namespace ostrim
