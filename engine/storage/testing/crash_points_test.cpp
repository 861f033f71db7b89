// A sampled crash sweep: each run keeps its first and last point and every k-th between,
// and the k offsets together reach every point of the sweep.
#include "crash_points.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file_test_support.h"

namespace ostrim::testkit {
namespace {

// Sets the sampling variables for the life of the object and unsets them after.
class TScopedSampling {
  public:
    TScopedSampling(const char* every, const char* offset) {
        Set("NW_CRASH_POINT_EVERY", every);
        Set("NW_CRASH_POINT_OFFSET", offset);
    }
    ~TScopedSampling() {
        unsetenv("NW_CRASH_POINT_EVERY");
        unsetenv("NW_CRASH_POINT_OFFSET");
    }
    TScopedSampling(const TScopedSampling&) = delete;
    TScopedSampling& operator=(const TScopedSampling&) = delete;

  private:
    static void Set(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

using TPoints = std::map<TCrashKind, std::set<int>>;

// The points a sweep of `writes` one-byte writes checks, at most `mostPoints` of each kind.
TPoints CheckedPoints(int writes, int mostPoints = 0) {
    TTestFolder folder;
    const std::string path = folder.Path() + "/file";
    TPoints checked;
    const int total = ForEachCrashPoint(
        [&](TDyingFileLayer& layer) {
            const int fd = layer.Open(path.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0) return;
            for (int i = 0; i < writes && layer.Write(fd, "x", 1, i) == 1; ++i) {
            }
            layer.Close(fd);
        },
        [&](TCrashKind kind, int k) { EXPECT_TRUE(checked[kind].insert(k).second) << k; },
        {.Counted = TCrashCalls::Writes, .MostPoints = mostPoints, .Reset = {}});
    EXPECT_EQ(total, writes);
    return checked;
}

std::set<int> Range(int first, int last, int step = 1) {
    std::set<int> points;
    for (int k = first; k < last; k += step) points.insert(k);
    points.insert(last);
    return points;
}

TEST(CrashSampling, UnsetOrBadValuesRunEveryPoint) {
    for (const auto& [every, offset] : std::vector<std::pair<const char*, const char*>>{
             {nullptr, nullptr}, {"1", "0"}, {"0", "3"}, {"-2", "1"}, {"3x", "1"}, {"", ""}}) {
        SCOPED_TRACE(std::string(every ? every : "unset") + " / " + (offset ? offset : "unset"));
        TScopedSampling sampling(every, offset);
        const TPoints checked = CheckedPoints(10);
        EXPECT_EQ(checked.at(TCrashKind::ProcessDies), Range(0, 10));
        EXPECT_EQ(checked.at(TCrashKind::PowerFails), Range(0, 10));
    }
}

TEST(CrashSampling, EachOffsetKeepsTheEndsAndTheOffsetsTogetherReachEveryPoint) {
    // 11 writes: points 0..11; with a stride of 2 from a cap of 5 points: 0, 2, .., 10, 11.
    for (const auto& [mostPoints, all] :
         std::vector<std::pair<int, std::set<int>>>{{0, Range(0, 11)}, {5, Range(0, 11, 2)}}) {
        SCOPED_TRACE(mostPoints);
        std::set<int> reached;
        for (const char* offset : {"0", "1", "5"}) {  // 5 is taken modulo 3
            TScopedSampling sampling("3", offset);
            const TPoints checked = CheckedPoints(11, mostPoints);
            const std::set<int>& points = checked.at(TCrashKind::ProcessDies);
            EXPECT_EQ(points, checked.at(TCrashKind::PowerFails));
            EXPECT_TRUE(points.count(0) && points.count(11)) << offset;
            EXPECT_LE(points.size(), all.size() / 3 + 3) << offset;
            reached.insert(points.begin(), points.end());
        }
        EXPECT_EQ(reached, all);
    }
}

}  // namespace
}  // namespace ostrim::testkit
