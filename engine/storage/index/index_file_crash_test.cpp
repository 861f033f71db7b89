// The index file after a crash at every write of a small workload: a power failure leaves
// exactly the keys of the last completed commit, and a process that died leaves a file
// whose check and lookups end in findings or coded errors, never in a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "crash_points.h"
#include "field_types.h"
#include "file_test_support.h"
#include "index_file.h"
#include "index_file_testing.h"

namespace ostrim::testkit {
namespace {

// A table of one 7-character code: keys of 1 + 7 bytes.
struct TOwner : TTestIndexOwner {
    explicit TOwner(std::string folder) : TTestIndexOwner(std::move(folder)) {
        TableName = "crash";
        Fields[1] = {"Code", ftString, 0, 7};
    }
};

class TCursor final : public TIndexPathCursor {
  public:
    // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1; the unsigned
    // byte order is the one KeyOrder reports.
    int CompareKeys(const uint8_t* a, const uint8_t* b, uint16_t n) const override {
        const int c = std::memcmp(a, b, n);
        return (c > 0) - (c < 0);
    }
    TKeyOrder KeyOrder() const override { return TKeyOrder::Bytes; }
    TIndexPath& Path() override { return path_; }
    // Slot 0 belongs to the primary index, so the first secondary index added, ByCode, lands in
    // slot 1.
    uint8_t CurrentIndexSlot() const override { return 1; }

  private:
    TIndexPath path_;
};

constexpr int kKeys = 450;

// The number goes in big-endian, so that byte order is numeric order: 300 gives 1 in key[6] and 44
// in key[7]. The result points into the caller's buffer, which the next call overwrites.
const uint8_t* KeyOf(int i, uint8_t (&key)[8]) {
    std::memset(key, 0, sizeof key);
    key[7] = uint8_t(i);
    key[6] = uint8_t(i >> 8);
    return key;
}

class IndexFileCrash : public ::testing::Test {
  protected:
    static void Commit(TIndexFile& file) {
        // Neither the page flush nor the header write syncs by itself, so the commit is complete
        // only once Flush has returned.
        file.FlushPages(false);
        file.WriteHeader(false);
        file.Flush();
    }

    // An index filled, thinned out and refilled, with a commit after each step.
    void Workload(TDyingFileLayer& layer) {
        // Each run starts without a file and without a commit, so nothing from the run before can
        // be taken for this one's result.
        std::filesystem::remove(path);
        committed.reset();
        TOwner owner(folder.Path());
        TIndexFile file(owner);
        file.SetFileName(path);
        TCursor cursor;
        std::set<int> keys;
        uint8_t key[8];
        const auto commit = [&] {
            Commit(file);
            // Reached only when Commit did not throw; a commit cut short leaves the set of the one
            // before.
            committed = keys;
        };
        const auto e = CatchEngineError([&] {
            file.CreateFile();
            file.DefinePrimaryIndex({});  // no primary fields: the internal primary
            TIndexDefinition d;
            d.Name = "ByCode";
            d.FieldCount = 1;
            d.FieldNumbers[0] = 1;
            d.KeySize = 8;
            d.Unique = true;
            file.AddSecondaryIndex(d);
            commit();
            // The set is updated in the loop's step, after InsertKey has returned: key 0 is
            // recorded once i is 1. A key whose insert throws is never recorded.
            for (int i = 0; i < 300; ++i, keys.insert(i - 1))
                testkit::KeysOf(file, cursor).InsertKey(KeyOf(i, key), i + 1);
            commit();
            // Takes out 0, 3, ... 297, which leaves 200 of the 300 keys; the 150 added next make
            // 350 at the last commit.
            for (int i = 0; i < 300; i += 3, keys.erase(i - 3))
                testkit::KeysOf(file, cursor).RemoveKey(KeyOf(i, key));
            for (int i = 300; i < kKeys; ++i, keys.insert(i - 1))
                testkit::KeysOf(file, cursor).InsertKey(KeyOf(i, key), i + 1);
            commit();
        });
        // An engine error is acceptable only if the layer has died, and only as a failed write or
        // an unknown system error.
        if (e) {
            EXPECT_TRUE(layer.Dead()) << e->what();
            EXPECT_TRUE(e->ErrorCode() == OSTRIM_WRITEERR || e->ErrorCode() == OSTRIM_OSUNKNOWN)
                << e->what();
        }
        file.Close();
    }

    TTestFolder folder;
    std::string path = folder / "CRASH.IDX";
    // Without a value until the first commit completes; that commit stores an empty set, which
    // still counts as a commit.
    std::optional<std::set<int>> committed;
};

TEST_F(IndexFileCrash, EveryCrashPointOpensToACommitOrToFindings) {
    const std::set<uint16_t> damage = {OSTRIM_READERR, OSTRIM_HEADERCORRUPT, OSTRIM_OLDVERSION,
                                       OSTRIM_INDEXCORRUPT};
    const int writes = ForEachCrashPoint(
        [&](TDyingFileLayer& layer) { Workload(layer); },
        [&](TCrashKind kind, int point) {
            SCOPED_TRACE(::testing::Message() << CrashKindName(kind) << " after write " << point);
            TOwner owner(folder.Path());
            TIndexFile file(owner);
            file.SetFileName(path);
            TCursor cursor;
            std::vector<std::string> findings;
            const auto log = [&](const std::string& t) { findings.push_back(t); };
            const uint16_t opened = ErrorCodeOf([&] { file.Open(); });
            uint8_t key[8];
            // A power failure before the first commit has no key set to compare with and is held
            // to the looser checks below.
            if (kind == TCrashKind::PowerFails && committed) {
                ASSERT_EQ(opened, 0);
                EXPECT_EQ(ErrorCodeOf([&] { file.CheckHeader(); }), 0);
                EXPECT_TRUE(file.VerifyHeader(log, true));
                EXPECT_TRUE(findings.empty()) << findings.front();
                std::set<int> found;
                // Looks up all 450 numbers, so that a removed or uncommitted key that reappears
                // fails the comparison as well as a lost one.
                for (int i = 0; i < kKeys; ++i) {
                    int32_t record = 0;
                    if (testkit::KeysOf(file, cursor).KeyExists(KeyOf(i, key), &record)) {
                        found.insert(i);
                        EXPECT_EQ(record, i + 1);
                    }
                }
                EXPECT_EQ(found, *committed);
                return;
            }
            if (opened != 0) {
                EXPECT_TRUE(damage.count(opened)) << opened;
                return;
            }
            // CheckHeader may throw, which skips VerifyHeader; findings are allowed here, so
            // neither its result nor the log is tested.
            const uint16_t checked = ErrorCodeOf([&] {
                file.CheckHeader();
                file.VerifyHeader(log, true);
            });
            EXPECT_TRUE(checked == 0 || damage.count(checked)) << checked;
            for (int i = 0; i < kKeys; ++i) {
                // Whether the key is found does not matter after a process death, only that the
                // lookup ends normally or with a damage code.
                const uint16_t looked =
                    ErrorCodeOf([&] { testkit::KeysOf(file, cursor).KeyExists(KeyOf(i, key)); });
                ASSERT_TRUE(looked == 0 || damage.count(looked)) << looked;
            }
        });
    // Guards against a workload that hardly writes, which would leave almost no crash points
    // tested.
    EXPECT_GE(writes, 5);
}

}  // namespace
}  // namespace ostrim::testkit
