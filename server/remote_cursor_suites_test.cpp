// The engine's cursor suites, run through a server on loopback: the program holds the same
// test files as the engine's cursor tests, and this main gives their fixture a server, so
// that every case asks a remote cursor what it asked a local one. NW_CURSOR_WAY chooses the
// transport ("LAN", the default, or "Internet"); CTest runs the program once for each.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "data_cursor_testing.h"
#include "data_session.h"
#include "database_server.h"
#include "file_test_support.h"
#include "users_file.h"

namespace noteweald::server::testing {
namespace {

// The same pair is used twice: the constructor adds it as the server's only account and Connect
// logs in with it, so the two ends cannot drift apart.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "correct horse";

// Owns one running server over the folder a test gives it and hands out logged-in sessions to it.
// server_ is non-null exactly when the server started; the destructor and Connect both rely on
// that.
class TSuiteServer final : public ostrim::testkit::TCursorServer {
  public:
    // A constructor has no result to return, so each failure is recorded with ADD_FAILURE, which
    // marks the running test as failed without ending it, and server_ is left null. The object
    // stays usable enough to be destroyed or asked for a session.
    TSuiteServer(const std::filesystem::path& folder, bool lan) : lan_(lan) {
        TServerConfig config;
        config.Address = "127.0.0.1";
        // Port 0 lets the system pick a free port, so that runs side by side do not collide. The
        // number is known only after Start, which is why Connect asks the server for it instead of
        // keeping a constant.
        config.Port = 0;
        // The path lies in the private folder rather than in the one served as a database, so it
        // adds no stray file to the folder the cases work on.
        config.UsersFile = private_ / "users";
        char real[PATH_MAX];
        // Resolves links and relative parts into an absolute path, for example "/tmp/a/../b" into
        // "/tmp/b". It fails when the folder does not exist, so the folder must be made before
        // this object.
        if (!realpath(folder.c_str(), real)) {
            ADD_FAILURE() << "no folder " << folder;
            return;
        }
        // realpath gives a folder without a closing slash, so one is added here: "/tmp/b" becomes
        // "/tmp/b/". Clients see only the database name, "Notes".
        config.Databases.push_back({"Notes", std::string(real) + "/"});
        TUsersFile users;
        std::string error;
        // The order matters: the crypto setup runs first, and when it fails Add is not called, so
        // error is still empty in the message below. The cheapest hash cost keeps the start short,
        // since the password is hashed anew for each server built.
        if (!TUsersFile::InitCrypto() ||
            !users.Add(kUser, kPassword, THashCost::Cheapest(), error)) {
            ADD_FAILURE() << "no user: " << error;
            return;
        }
        // The server's log lines are dropped by an empty callback. The account goes in through the
        // users object.
        server_ = std::make_unique<TDatabaseServer>(config, users, [](std::string_view) {});
        if (!server_->Start(error)) {
            ADD_FAILURE() << "the server did not start: " << error;
            // Drops a server that did not start, so that the destructor does not stop it and
            // Connect does not ask it for a port.
            server_.reset();
        }
    }
    // Stops the server before any member is destroyed, while the private folder still exists.
    ~TSuiteServer() override {
        if (server_) server_->Stop();
    }

    // Makes a new session at each call, owned by the caller. Address, account and transport are
    // all set before Connect, and Login follows on the open connection, so the fixture gets a
    // session ready for opening databases.
    std::unique_ptr<ostrim::TDataSession> Connect() override {
        auto session = std::make_unique<ostrim::TDataSession>(false);
        session->SetRemoteAddress("127.0.0.1");
        // Without a server there is no port to ask for. Port 1 stands in, so a failed start leads
        // to a connection attempt there instead of a null pointer being followed.
        session->SetRemotePort(server_ ? server_->Port() : 1);
        session->SetRemoteUser(kUser);
        session->SetRemotePassword(kPassword);
        // The transport is chosen on the client's side alone: the server's configuration above is
        // the same for both ways.
        session->SetLANTransport(lan_);
        session->SetRemote(true);
        session->Connect();
        session->Login();
        return session;
    }

  private:
    // Declared before server_ and so destroyed after it, since members go in reverse order. Keep
    // this order, or the folder would go while the server object still exists.
    ostrim::testkit::TTestFolder private_;
    bool lan_;
    std::unique_ptr<TDatabaseServer> server_;
};

// The cases that stay local, by group and the reason they cannot be asked of a remote
// cursor, and those that show a difference not mended yet. Each pattern is a gtest filter
// pattern.
struct TLocalOnly {
    // Written for the reader of the list; LocalOnlyFilter uses only Cases.
    const char* Reason;
    std::vector<const char*> Cases;
};

// Built at the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<TLocalOnly>& LocalOnlyCases() {
    static const std::vector<TLocalOnly> cases = {
        {"steps and state of the local cursor and table below any request: MoveBy, "
         "recounts, read-ahead counts, the statement read lock, the cursor's page copy, key "
         "operations, forced reloads, the table write lock, the free record, the filter "
         "optimiser's levels and estimates",
         {"Navigation.FirstLastAndStepsInIndexOrder", "Navigation.RecordOrderWalksTheLiveRecords",
          "NavigationOverCounts.AStepAfterAnEditOfTheCursorsPageReadsThePageAsItIsNow",
          "NavigationOverCounts.ExactFindOfAMissingKeyLeavesThePlace",
          "NavigationOverCounts.FilteredRecordsAreSkippedAndCountedAsTheyShouldBe",
          "NavigationOverCounts.IndexSelectionByNameAndNumber",
          "NavigationOverCounts.ReadAheadCountsTheRecordsReadInARow",
          "NavigationOverCounts.TheStatementReadLockTakesInChangesOnce",
          "NavigationOverCounts.VisibleSetUnderARangeHoldsTheLiveRecordsInIt",
          "CursorTest.CurrentKeyIsThatOfThePrivatePageCopy",
          "CursorTest.KeyOperationsOfASharedCursorWriteAndReleaseTheLock",
          "CursorTest.RandomKeyEditsKeepBothIndexesEqualToTheModel",
          "CursorTest.CloneCurrentRecordGivesTheCopyItsOwnBlobValues",
          "*CursorRecordsTest.AReadThatAlwaysMeetsAReloadGivesUpWithTheLockError/*",
          "*CursorRecordsTest.AnExclusiveCursorTakesNoLocks/*",
          "*CursorRecordsTest.TheTableWriteLockIsTakenAndGivenBack/*",
          "CursorEditing.RandomEditsKeepIndexesChainAndCountsInStep",
          "Filters.BitmapsFollowWritesAndDeletes", "OptimizerLevels.*"}},
        {"a query result's own record cache and its gathered keys: the local result tables of "
         "SQL, never a client's cursor",
         {"CursorTest.AQueryResultKeepsItsRecordsCachedWithinItsOwnBudget",
          "CursorTest.AQueryResultsGatheredLiveKeysAreInTheIndexBeforeItIsRead",
          "CursorTest.AResultSortLeavesTheLiveKeysOfTheRowsItKept"}},
        {"another process forked from the test process: unsafe while the server's threads run "
         "in it",
         {"Navigation.AReaderStartsOverWhenAnotherProcessChangedTheTable",
          "CursorTest.AWalkAlongAnIndexSeesRecordsAnotherProcessChangedAfterItsReadAhead",
          "CursorTest.AWalkInRecordOrderSeesRecordsAnotherProcessChangedAfterItsLongRun",
          "BlobsTest.AValueAnotherProcessWroteIntoFreedBlocksOpensWithItsBytes",
          "CursorEditing.AnotherProcessHoldingTheRecordLockKeepsEditsOut",
          "CursorEditing.OptimisticPostAfterAnotherProcessChangedTheRecordIs8708",
          "*NavigationModel.RandomStepsFollowTheModel/*Peer*"}},
        {"faults, crash points and damage put into the files through the test process's file "
         "layer and the table's pages: through a server they strike the server's side, which "
         "its own fault tests cover",
         {"*CursorEditFaults.*", "*CursorEditCrashes.*",
          "CursorTest.AFailedRebuildLeavesNoHalfIndexAndTheNextOpenBuildsItWhole",
          "DamagedTree.*"}},
        {"editing's own BLOB and word steps, called by the fixture: a delete's emptying and "
         "save of the values, the word upkeep over a record whose memo the delete did not "
         "empty or of a table without text fields; below any request. Their public forms "
         "run remotely: a delete through the cursor frees every chain and takes the words out",
         {"BlobsTest.DeletingTruncatesEveryBlobFieldAndTheSaveFreesTheChains",
          "TwoBlobsTest.DeletingEmptiesEveryBlobFieldOfTheRecord",
          "FullTextTest.TheWordStepsOfATableWithoutTextFieldsChangeNoIndex",
          "FullTextTest.AMemoNotEmptiedBeforeTheDeleteStillLosesItsWords"}},
        {"no request puts a formatted memo into the full-text list (a creation refuses it): "
         "the case changes the definition in the cursor's table object",
         {"FullTextTest.AFormattedMemoInTheListGivesNoWords"}},
        {"limits of the protocol for BLOB values: the free request's reply carries only its "
         "result and no append or modify reply names the stored chain, so a value freed "
         "after its post names what it named before",
         {"BlobsTest.AValueFreedAfterItsPostNamesTheStoredChain"}},
        {"a remote cursor's BLOB values keep no old value: the twin keeps it and does the word "
         "upkeep, which the full-text cases check through the server",
         {"TextIndexedBlobsTest.*"}},
        {"limits of the protocol: the append reply carries the cursor's state and no record, "
         "so the caller's buffer gets no unique id; no request replaces a filter's expression",
         {"CursorEditing.InsertGivesTheNextUniqueIdAndStandsOnTheNewRecord",
          "Filters.SetFilterOptimizerReplacesTheExpression"}},
        {"a filter's bitmap, its optimise level and its estimates are the twin's, on the "
         "server: the client's filter holds none of them",
         {"*Optimizer.IndexAnswersEqualPlainEvaluation/*",
          "*Optimizer.RandomFiltersEqualPlainEvaluation/*"}},
        {"crash sweeps and faults at every OS call of optimising, repairing and restructuring: "
         "they count and cut the test process's file calls, which through a server are the "
         "server's threads' among their own; the server's maintenance tests fail its writes "
         "in the middle of an optimise instead",
         {"*OptimizeFaultTest.*",
          "RepairTest.ARepairCutShortAtAnyCallLeavesTheOldTableOrTheRepairedOne",
          "RestructureTest.ACrashAtAnyStepOfEachWayLeavesTheOldOrTheNewTable"}},
        {"table maintenance below any request: file faults at every call of a creation, "
         "another process forked while the server's threads run, the SQL engine's result sort "
         "(its result tables are the client's own)",
         {"CursorTest.ACreationThatFailsTakesItsFilesAwayWhereverItFails",
          "CursorTest.OverwriteNeverTruncatesATableAnotherProcessHasOpen",
          "CursorTest.TheResultSortOrdersOnlyATableWithoutSecondaryIndexes",
          "*CursorIndexFaultTest.*"}},
        {"in-memory tables: a server serves none (its in-memory store is its whole process's), "
         "a remote client's are its own",
         {"*OptimizeWhereTest.*/Memory*",
          "RestructureTest.AnInMemoryTableIsRebuiltAndCopiedInMemory"}},
        {"the cursor's table object and counters below any request: the fixture writes rows "
         "through the table a cursor holds, reads its change counters and range bounds, and "
         "asks whether its index file was made again",
         {"CursorTest.AnExclusiveOpenShutsOthersOutButNotItsClones",
          "CursorTest.RefreshTakesInWhatAnotherCursorChanged",
          "CursorTest.AMissingIndexFileIsMadeAgainWithItsDeletedIndexFromTheRecords"}},
        {"open modes no open request carries: an SQL-internal open, an open for repair that "
         "checks no headers, a restructuring's target; and no request writes a text index's "
         "rules a cursor set (a restructure carries them)",
         {"CursorTest.SqlInternalCursorsOpenWithoutIndexAndAMissingTableLeavesItClosed",
          "CursorTest.ADamagedHeaderFailsTheFirstOpenButNotTheOpenOfARepair",
          "FieldsTest.ARestructureTargetLooksDefinitionsUpByFieldNumber",
          "CursorTest.FullTextRulesLoadChangeAndAreSavedWhenTheCursorCloses"}},
        {"failures put into the test process's file layer at each write and sync of a local "
         "edit: through a server they strike the server's side, which its own fault tests "
         "cover",
         {"*CursorEditUndoSweep.*"}},
        {"the local session object, the database's table registry, a table's lock bytes and "
         "its buffered writes below any cursor, forked peers and file-layer faults included: "
         "the cases make their own local sessions and tables, which a server would not change; "
         "the sessions, databases, locks and transactions of the cursors under test are the "
         "Cursor* cases of the same files",
         {"DataSession.*", "DataDirectory.*", "Database.*", "TableLocks.*", "BufferedWrites.*",
          "TableTransactions.*"}},
    };
    return cases;
}

// Joins all patterns into one gtest filter: what stands before the '-' is run, what follows it is
// left out. The result begins
// "*-Navigation.FirstLastAndStepsInIndexOrder:Navigation.RecordOrderWalksTheLiveRecords:" and goes
// on through every group.
std::string LocalOnlyFilter() {
    std::string filter = "*-";
    // Lives across the groups, not within one, so that a ':' also stands between the last pattern
    // of one group and the first of the next.
    bool first = true;
    for (const TLocalOnly& group : LocalOnlyCases())
        for (const char* pattern : group.Cases) {
            if (!first) filter += ':';
            filter += pattern;
            first = false;
        }
    // With no patterns at all the plain "*" is returned, rather than "*-" with nothing after it.
    return first ? "*" : filter;
}

}  // namespace
}  // namespace noteweald::server::testing

// InitGoogleTest must come first, because it reads the filter flag that is compared with "*"
// below. A filter of exactly "*" counts as none given, so the local-only cases are still left out.
// A narrower one replaces the exclusions entirely and can therefore run a local-only case against
// the server.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* way = std::getenv("NW_CURSOR_WAY");
    // Only the exact text "Internet" turns LAN off. An unset variable, "LAN" or a differently
    // cased "internet" all give LAN.
    const bool lan = !way || std::strcmp(way, "Internet") != 0;
    // Must be set before the tests run, since the fixture starts its server through it. The lambda
    // holds its own copy of lan and builds a new server for the folder it is passed.
    ostrim::testkit::CursorServerStart() = [lan](const std::filesystem::path& folder) {
        return std::make_unique<noteweald::server::testing::TSuiteServer>(folder, lan);
    };
    // A filter given on the command line stands; otherwise the local-only cases are left out.
    if (GTEST_FLAG_GET(filter) == "*")
        GTEST_FLAG_SET(filter, noteweald::server::testing::LocalOnlyFilter());
    return RUN_ALL_TESTS();
}
