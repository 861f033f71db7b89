// The session list from many threads at once: automatic numbers stay distinct and the
// session lock serialises activation and deactivation (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_test_support.h"
#include "ostrim_session.h"

namespace ostrim {
namespace {

TEST(SessionListThreads, AutoNamedSessionsMadeAtOnceGetDistinctNumbers) {
    constexpr int kThreads = 6;
    testkit::TTestFolder privateFolder;
    std::vector<std::string> names(kThreads);
    std::latch allActive(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TComponent module(nullptr);
            auto& s = TComponent::Make<TOSTRIMSession>(module);
            s.SetName("sThreads");
            s.SetAutoSessionName(true);
            s.SetPrivateDir(privateFolder.Path());
            s.Open();
            names[size_t(t)] = s.SessionName();
            allActive.arrive_and_wait();
            s.Close();
            s.SetAutoSessionName(false);
        });
    }
    for (auto& t : threads) t.join();
    const std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), size_t(kThreads));
    for (const std::string& n : names) EXPECT_EQ(n.rfind("sThreads_", 0), 0u) << n;
    EXPECT_EQ(Sessions().Count(), 1);  // the default session only
}

}  // namespace
}  // namespace ostrim
