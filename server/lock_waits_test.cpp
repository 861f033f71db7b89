// How long the server's twins wait for a lock someone else holds: as long as their client
// asked, cut to the server's limit, and never past the server's stop.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "data_cursor_testing.h"
#include "server_test_support.h"
#include "test_file_layers.h"

namespace noteweald::server::testing {
namespace {

using namespace ostrim;
using ostrim::testkit::CatchEngineError;
using ostrim::testkit::ErrorCodeOf;

// The real clock, with word of the first wait that a stop could end.
class TWatchedWaits final : public TForwardingFileLayer {
  public:
    TWatchedWaits() : TForwardingFileLayer(posix_) {}
    bool SleepUnlessStopped(int32_t milliseconds, TWaitStop& stop) override {
        {
            std::lock_guard lock(mutex_);
            waiting_ = true;
        }
        changed_.notify_all();
        return inner_.SleepUnlessStopped(milliseconds, stop);
    }
    void AwaitWaiting() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_; });
    }

  private:
    TPosixFileLayer posix_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
};

class LockWaits : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        beside_ = std::make_unique<TBesideSession>(config_.Databases[0].Folder, "Notes");
        beside_->Session.SetLockRetryCount(0);
        CreateTable(*beside_->Db, "Notes", testkit::NotesRequest());
        auto filler = Local();
        for (int32_t count : {1, 2}) testkit::AppendCount(*filler, count);
    }
    void TearDown() override {
        cursors_.clear();
        if (remote_ && server_) remote_->Logout();
        remote_.reset();
        ServerTest::TearDown();
    }
    std::unique_ptr<TDataCursor> Local() {
        auto c = std::make_unique<TDataCursor>(*beside_->Db);
        c->SetTableName("Notes");
        c->Open();
        return c;
    }
    // A client that asks for these retries; its cursor on the table.
    TDataCursor& Remote(uint8_t retries, uint16_t wait) {
        // Set once logged in: the client sends them then.
        remote_ = LoopbackSession(Port(), kUser, kPassword, true);
        remote_->SetLockRetryCount(retries);
        remote_->SetLockWaitTime(wait);
        auto c = std::make_unique<TDataCursor>(remote_->OpenDataDirectory("Notes", ""));
        c->SetTableName("Notes");
        c->Open();
        cursors_.push_back(std::move(c));
        return *cursors_.back();
    }

    std::unique_ptr<TBesideSession> beside_;
    std::unique_ptr<TDataSession> remote_;
    std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

// The twin tries a held table write lock and a held record as often and as far apart as
// its client asked, and no longer than the server allows in all.
TEST_F(LockWaits, TwinsWaitAsTheirClientAsksWithinTheServersLimit) {
    config_.Limits.MaxLockWaitSeconds = 2;
    Start();
    TManualClockFileLayer clock(OSFileLayer());
    TScopedOSFileLayer installed(clock);
    struct TCase {
        uint8_t Retries;
        uint16_t Wait;
        int64_t Slept;  // in all, for one lock
    } cases[] = {
        {2, 7, 14},
        {0, 50, 0},
        // Hours asked for, two seconds given: the wait between tries is cut.
        {255, 65535, 255 * (2000 / 255)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.Retries) << " x " << c.Wait << " ms");
        TDataCursor& remote = Remote(c.Retries, c.Wait);
        {
            auto writer = Local();
            writer->LockTableForWrite();
            const int64_t before = clock.SleptMilliseconds();
            EXPECT_EQ(ErrorCodeOf([&] { testkit::AppendCount(remote, 9); }), OSTRIM_LOCKTIMEOUT);
            EXPECT_EQ(clock.SleptMilliseconds() - before, c.Slept);
            writer->UnlockTableForWrite();
        }
        auto holder = Local();
        testkit::ReadForEdit(*holder, 1);
        const int64_t before = clock.SleptMilliseconds();
        EXPECT_EQ(ErrorCodeOf([&] { testkit::ReadForEdit(remote, 1); }), OSTRIM_RECLOCKFAILED);
        EXPECT_EQ(clock.SleptMilliseconds() - before, c.Slept);
        holder->UnlockRecord();
        // Free again, the same client edits at once.
        testkit::ReadForEdit(remote, 1);
        remote.CancelRecord();
        cursors_.clear();
        remote_->Logout();
        remote_.reset();
    }
    Stop();  // while the clock is still installed
}

// A client that may wait for hours does not hold up the server's stop: the waiting
// request ends when the server stops.
TEST_F(LockWaits, TheServersStopEndsAWaitingRequest) {
    config_.Limits.MaxLockWaitSeconds = 24 * 3600;
    Start();
    TWatchedWaits waits;
    TScopedOSFileLayer installed(waits);
    TDataCursor& remote = Remote(255, 65535);
    auto holder = Local();
    testkit::ReadForEdit(*holder, 1);
    bool refused = false;
    std::thread client(
        [&] { refused = CatchEngineError([&] { testkit::ReadForEdit(remote, 1); }).has_value(); });
    waits.AwaitWaiting();
    Stop();
    client.join();
    EXPECT_TRUE(refused);
    holder->UnlockRecord();
    cursors_.clear();
    remote_.reset();
}

}  // namespace
}  // namespace noteweald::server::testing
