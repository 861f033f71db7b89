/*
 * Fills the %s marks of a message text with up to two arguments and throws the result as
 * EDatabaseError.
 */
#include "db_messages.h"

namespace ostrim {

std::string FormatMessage(std::string_view format, std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(format.size() + a.size() + b.size());
    int used = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        // A '%' not followed by 's', the last character included, is copied as it stands.
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
            out += used == 0 ? a : used == 1 ? b : std::string_view{};
            ++used;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

void DatabaseError(std::string_view format, std::string_view a, std::string_view b) {
    throw EDatabaseError(FormatMessage(format, a, b));
}

}  // namespace ostrim
