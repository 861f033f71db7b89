// How a user's rights are stored and tested. Each permission field of the user table holds
// a two-item check group in its text form: ";" and the numbers of the ticked items joined
// by "," (";0,1" both, ";0" the first, ";1" the second); nothing ticked is empty or null.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <exception>
#include <optional>

#include "app_errors.h"

namespace noteweald {

// The items of the user table's check groups.
inline constexpr int kStatusAdmin = 0;
inline constexpr int kStatusAutoLogin = 1;
inline constexpr int kPermissionEdit = 0;
inline constexpr int kPermissionDelete = 1;
inline constexpr int kOutputPrint = 0;
inline constexpr int kOutputExport = 1;
inline constexpr int kAdditionalEditOthers = 0;
inline constexpr int kAdditionalRestrictedView = 1;

// False for a null value; otherwise whether the item's number occurs in the text.
bool HasPermission(const std::optional<QString>& value, int item);

// The text form of a two-item check group; none for nothing ticked.
std::optional<QString> CheckGroupText(bool item0, bool item1);

// A refused command: the message was shown, the command ends without another one. The
// command dispatcher swallows it as it swallows the silent abort.
class EPermissionDenied : public EAbort {
  public:
    const char* what() const noexcept override { return "Permission denied"; }
};

inline constexpr const char* kNoPermissionText = "You don't have permission to use this option.";

// Shows "You don't have permission to use this option." as an error and ends the calling
// command or dataset operation without a further message.
[[noreturn]] void DenyPermission();

}  // namespace noteweald
