/*
 * Runs a step and turns its exceptions into false: both abort types quietly, a std::exception with
 * its text shown; anything else passes on to the caller.
 */
#include "command_guard.h"

#include <exception>

#include "app_errors.h"
#include "app_routines.h"
#include "data_session.h"
#include "table_text.h"

namespace noteweald {

bool RunGuarded(const std::function<void()>& step) {
    try {
        step();
        return true;
    } catch (const EAbort&) {
    } catch (const ostrim::EAbort&) {
    } catch (const std::exception& e) {
        ShowError(FromTableText(e.what()));
    }
    return false;
}

}  // namespace noteweald
