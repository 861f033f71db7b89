// The program's silent abort: a check that refused an action has shown its message, and the
// command ends here without another one. The command dispatcher swallows it.
#pragma once

#include <exception>

namespace noteweald {

class EAbort : public std::exception {
  public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

[[noreturn]] inline void Abort() {
    throw EAbort();
}

}  // namespace noteweald
