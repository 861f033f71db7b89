#include "sql_services.h"

#include <gtest/gtest.h>

#include <vector>

#include "sql_services_testing.h"

namespace ostrim {
namespace {

// A statement is more than its password owner: the hook must find the owner part, not the
// start of the object.
struct TOtherStatementPart {
    virtual ~TOtherStatementPart() = default;
    int Filler = 7;
};
class TStatement : public TOtherStatementPart, public testkit::TFakeStatement {
  public:
    using TFakeStatement::TFakeStatement;
};

TEST(StatementPasswordHook, ForwardsEachAskToTheStatementsOwnAnswer) {
    TStatement statement(std::vector<uint8_t>{1, 1});
    int added = 0;
    statement.OnAsk = [&](TDataCursor*) { ++added; };
    const TPasswordHook hook = statement.Hook();
    auto* cursor = reinterpret_cast<TDataCursor*>(&added);  // only passed through, never used
    EXPECT_EQ(hook.Ask(cursor), 1);
    EXPECT_EQ(hook.Ask(nullptr), 1);
    EXPECT_EQ(hook.Ask(cursor), 0);  // the script is used up: the user gives up
    EXPECT_EQ(added, 3);
    EXPECT_EQ(statement.AskedBy(), (std::vector<TDataCursor*>{cursor, nullptr, cursor}));
}

TEST(StatementPasswordHook, AnEmptyHookGivesUp) {
    EXPECT_EQ(TPasswordHook{}.Ask(nullptr), 0);
}

}  // namespace
}  // namespace ostrim
