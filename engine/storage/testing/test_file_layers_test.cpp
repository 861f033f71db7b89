#include "test_file_layers.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "engine_error.h"
#include "file_handler.h"
#include "file_list.h"
#include "file_test_support.h"

namespace ostrim {
namespace {

using testing::CatchEngineError;
using testing::ReadWholeFile;
using testing::TTestFolder;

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
    testing::WriteWholeFile(path, "original");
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
