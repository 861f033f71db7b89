/*
 * Reads and builds the text form of a user's rights, and ends a refused command with an error
 * message followed by an exception.
 */
#include "permissions.h"

#include <QStringList>

#include "app_routines.h"

namespace noteweald {

bool HasPermission(const std::optional<QString>& value, int item) {
    if (!value) return false;
    // A plain text search is enough because the items are the single digits 0 and 1: ";0,1" has
    // both, ";1" only the second.
    return value->contains(QString::number(item));
}

std::optional<QString> CheckGroupText(bool item0, bool item1) {
    if (!item0 && !item1) return std::nullopt;
    QStringList items;
    if (item0) items << "0";
    if (item1) items << "1";
    return ";" + items.join(',');
}

void DenyPermission() {
    // The message comes before the throw, since the handler of this exception shows none.
    ShowError(kNoPermissionText);
    throw EPermissionDenied();
}

}  // namespace noteweald
