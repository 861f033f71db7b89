#include "engine_startup.h"

#include <gtest/gtest.h>

#include "collation.h"
#include "engine_error.h"
#include "exp_token.h"
#include "file_handler.h"
#include "file_list.h"
#include "file_test_support.h"
#include "records_bitmap.h"

namespace ostrim {
namespace {

class EngineStartup : public ::testing::Test {
  protected:
    void SetUp() override { StopEngine(); }
    void TearDown() override {
        StopEngine();
        SetCurrentSession(nullptr);
    }

    static void ExpectNotInitialized() {
        try {
            GetCurrentSession();
            ADD_FAILURE() << "GetCurrentSession answered without a started engine";
        } catch (const EOSTRIMEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), OSTRIM_NOTINITIALIZED);
            EXPECT_STREQ(e.what(),
                         "OSTRIM Engine Error # 10758 The database engine is not "
                         "initialized");
            for (int item = ItemRemoteName; item <= ItemMessage; ++item)
                EXPECT_EQ(e.ContextText(item), "") << item;
        }
    }
};

TEST_F(EngineStartup, NoCurrentSessionBeforeStartOrAfterStop) {
    EXPECT_FALSE(EngineStarted());
    ExpectNotInitialized();
    // Setting one is allowed while stopped; the engine still has to start to hand it out.
    TDataSession early(false);
    SetCurrentSession(&early);
    ExpectNotInitialized();

    StartEngine();
    EXPECT_TRUE(EngineStarted());
    TDataSession* session = GetCurrentSession();
    ASSERT_NE(session, nullptr);
    EXPECT_NE(session, &early);
    EXPECT_FALSE(session->ObjectLists());

    StopEngine();
    EXPECT_FALSE(EngineStarted());
    ExpectNotInitialized();
    StopEngine();  // a second stop does nothing
    ExpectNotInitialized();
}

TEST_F(EngineStartup, ASecondStartKeepsTheDefaultSession) {
    StartEngine();
    TDataSession* first = GetCurrentSession();
    first->SetLockWaitTime(7);
    StartEngine();
    EXPECT_EQ(GetCurrentSession(), first);
    EXPECT_EQ(first->LockWaitTime(), 7);
}

TEST_F(EngineStartup, ARestartMakesFreshGlobals) {
    StartEngine();
    GetCurrentSession()->SetLockWaitTime(7);
    GetCurrentSession()->AddPassword("pw");
    TRecordsBitmapRef bitmap = AllocRecordsBitmap();
    ReleaseRecordsBitmap(bitmap);
    TExpToken* node = AllocExpToken();
    ReleaseExpToken(node);
    EXPECT_GT(RecordsBitmapPool().SpareCount(), 0u);
    EXPECT_GT(ExpTokenPool().SpareCount(), 0u);
    GetLanguageCharMap(kAnsiStandard);
    EXPECT_GT(LanguageCharMapsList().Count(), 0u);
    TFileHandler memory;
    memory.SetInMemory(true);
    memory.SetFileName("Memory\\restart.DAT");
    memory.CreateFile();
    memory.Write("x", 1);
    memory.Close();  // an in-memory file stays, with its bytes, while the engine runs
    EXPECT_TRUE(EngineFileExists("Memory\\restart.DAT", true));

    StopEngine();
    EXPECT_EQ(RecordsBitmapPool().SpareCount(), 0u);
    EXPECT_EQ(ExpTokenPool().SpareCount(), 0u);
    EXPECT_EQ(LanguageCharMapsList().Count(), 0u);
    EXPECT_EQ(EngineFileList().Count(), 0u);
    StartEngine();
    EXPECT_EQ(GetCurrentSession()->LockWaitTime(), 100);
    EXPECT_FALSE(GetCurrentSession()->HasPassword("pw"));
    EXPECT_FALSE(EngineFileExists("Memory\\restart.DAT", true));
}

TEST_F(EngineStartup, AFileOpenAcrossAStopStaysUsableUntilItsHandlerClosesIt) {
    testkit::TTestFolder folder;
    StartEngine();
    TFileHandler disk;
    disk.SetFileName(folder / "open.DAT");
    disk.CreateFile();
    disk.Write("abc", 3);
    TFileHandler memory;
    memory.SetInMemory(true);
    memory.SetFileName("Memory\\open.DAT");
    memory.CreateFile();
    memory.Write("xyz", 3);

    StopEngine();
    // The stopped engine's registry let go of both; the handlers still hold them. Without
    // that these reads used freed objects (the address sanitizer reports it).
    char bytes[3];
    EXPECT_EQ(disk.ReadAt(0, bytes, 3), 3);
    EXPECT_EQ(std::string(bytes, 3), "abc");
    EXPECT_EQ(memory.ReadAt(0, bytes, 3), 3);
    EXPECT_EQ(std::string(bytes, 3), "xyz");

    // A restarted engine knows neither; the in-memory file goes with its last handle.
    StartEngine();
    EXPECT_EQ(EngineFileList().Count(), 0u);
    EXPECT_FALSE(EngineFileExists("Memory\\open.DAT", true));
    memory.Close();
    disk.Close();
    EXPECT_FALSE(EngineFileExists("Memory\\open.DAT", true));
    TFileHandler reopened;
    reopened.SetFileName(folder / "open.DAT");
    reopened.SetExclusive(true);
    reopened.Open();  // the old descriptor and its share locks are gone
    EXPECT_EQ(reopened.GetSize(), 3);
}

TEST_F(EngineStartup, SetCurrentSessionReplacesWithoutFreeing) {
    StartEngine();
    TDataSession* defaultSession = GetCurrentSession();
    auto other = CreateDataSession(true);
    EXPECT_TRUE(other->ObjectLists());
    EXPECT_EQ(GetCurrentSession(), defaultSession);  // a new session is not made current
    SetCurrentSession(other.get());
    EXPECT_EQ(GetCurrentSession(), other.get());
    SetCurrentSession(defaultSession);
    other->SetLockRetryCount(3);  // still alive
    SetCurrentSession(nullptr);
    EXPECT_EQ(GetCurrentSession(), nullptr);
}

TEST_F(EngineStartup, FreeingTheCurrentSessionMakesTheDefaultCurrent) {
    StartEngine();
    TDataSession* defaultSession = GetCurrentSession();
    auto other = CreateDataSession(false);
    SetCurrentSession(other.get());
    FreeDataSession(std::move(other));
    EXPECT_EQ(GetCurrentSession(), defaultSession);

    // However the session goes.
    auto another = CreateDataSession(false);
    SetCurrentSession(another.get());
    another.reset();
    EXPECT_EQ(GetCurrentSession(), defaultSession);

    // Freeing one that is not current changes nothing; no session is nothing to free.
    auto idle = CreateDataSession(false);
    FreeDataSession(std::move(idle));
    FreeDataSession(nullptr);
    EXPECT_EQ(GetCurrentSession(), defaultSession);
}

TEST_F(EngineStartup, StopFreesTheDefaultSessionWhicheverIsCurrent) {
    StartEngine();
    auto other = CreateDataSession(false);
    other->AddPassword("kept");
    SetCurrentSession(other.get());
    StopEngine();
    ExpectNotInitialized();
    // The session the components own outlives the engine, untouched, and is theirs to
    // free: the sanitizers catch a second free or a leaked default session.
    EXPECT_TRUE(other->HasPassword("kept"));
    other->SetLockWaitTime(1);
    FreeDataSession(std::move(other));

    StartEngine();
    EXPECT_NE(GetCurrentSession(), nullptr);
    EXPECT_EQ(GetCurrentSession()->LockWaitTime(), 100);
}

}  // namespace
}  // namespace ostrim
