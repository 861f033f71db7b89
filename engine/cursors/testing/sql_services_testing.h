// A stand-in for the SQL statement in the cursor tests: its password hook answers from a
// script.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sql_services.h"

namespace ostrim::testkit {

class TFakeStatement : public StatementPasswordOwner {
  public:
    TFakeStatement() = default;
    explicit TFakeStatement(std::vector<uint8_t> answers) : answers_(std::move(answers)) {}

    // Runs before each answer: a test adds the password to the session here, as the
    // query component's event would.
    std::function<void(TDataCursor*)> OnAsk;

    // The next scripted answer; 0 once the script is used up, as a user who gives up.
    uint8_t RequestPassword(TDataCursor* cursor) override {
        askedBy_.push_back(cursor);
        if (OnAsk) OnAsk(cursor);
        return askedBy_.size() <= answers_.size() ? answers_[askedBy_.size() - 1] : 0;
    }

    TPasswordHook Hook() noexcept { return StatementPasswordHook(*this); }
    // The cursors that asked, in order.
    const std::vector<TDataCursor*>& AskedBy() const noexcept { return askedBy_; }

  private:
    std::vector<uint8_t> answers_;
    std::vector<TDataCursor*> askedBy_;
};

}  // namespace ostrim::testkit
