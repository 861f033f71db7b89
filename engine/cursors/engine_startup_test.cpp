/*
 * Checks what starting and stopping the engine does to its process-wide state: the default
 * session, the pointer to the current session, and the spare lists of the bitmap and token pools.
 * Starting makes a default session current, and stopping frees it and empties the pools. Sessions
 * made by the tests stay with their owners, and the current pointer merely refers to them. Since
 * this state outlives a single test, the fixture stops the engine before and after each one.
 */
#include "engine_startup.h"

#include <gtest/gtest.h>

#include "engine_error.h"
#include "exp_token.h"
#include "records_bitmap.h"

namespace ostrim {
namespace {

class EngineStartup : public ::testing::Test {
  protected:
    void SetUp() override { StopEngine(); }
    void TearDown() override {
        StopEngine();
        // Tests make sessions of their own current, so the pointer is cleared to keep the next
        // test from inheriting one.
        SetCurrentSession(nullptr);
    }

    // Passes only if GetCurrentSession throws; a plain return is recorded as a failure without
    // ending the test. The context texts must be empty because the error concerns no particular
    // object.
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
    // Starting puts the engine's own default session in place of the one set earlier, which still
    // belongs to this test.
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
    // The 7 differs from the initial 100, so it also exposes a session that was freed and remade
    // at the same address.
    EXPECT_EQ(first->LockWaitTime(), 7);
}

TEST_F(EngineStartup, ARestartMakesFreshGlobals) {
    StartEngine();
    GetCurrentSession()->SetLockWaitTime(7);
    GetCurrentSession()->AddPassword("pw");
    // One object of each kind is allocated and released to leave a spare in its pool; without
    // that, the zero counts after the stop would prove nothing.
    TRecordsBitmapRef bitmap = AllocRecordsBitmap();
    ReleaseRecordsBitmap(bitmap);
    TExpToken* node = AllocExpToken();
    ReleaseExpToken(node);
    EXPECT_GT(RecordsBitmapPool().SpareCount(), 0u);
    EXPECT_GT(ExpTokenPool().SpareCount(), 0u);
    StopEngine();
    EXPECT_EQ(RecordsBitmapPool().SpareCount(), 0u);
    EXPECT_EQ(ExpTokenPool().SpareCount(), 0u);
    StartEngine();
    EXPECT_EQ(GetCurrentSession()->LockWaitTime(), 100);
    EXPECT_FALSE(GetCurrentSession()->HasPassword("pw"));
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
    // While the engine runs, a null current session is returned as null; the exception is kept for
    // a stopped engine.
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
    // Destroying the owner directly must fall back to the default session just as FreeDataSession
    // does, or the current pointer would be left dangling.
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
    // The current session is not the default one here, so the stop has to free the session it
    // created and not whatever the pointer refers to.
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
