// Runs every step of a sequence that must not stop at its first failure (closing files,
// ending a commit on every table, releasing locks), keeping the first failure to raise once
// all have run.
#pragma once

#include <exception>

namespace ostrim {

class TAllSteps {
  public:
    template <typename F>
    void Run(F&& step) noexcept {
        try {
            step();
        } catch (...) {
            if (!first_) first_ = std::current_exception();
        }
    }
    bool Failed() const noexcept { return first_ != nullptr; }
    void Finish() {
        if (first_) std::rethrow_exception(first_);
    }

  private:
    std::exception_ptr first_;
};

}  // namespace ostrim
