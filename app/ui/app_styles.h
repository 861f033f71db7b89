// The style repository of the application data module: the looks the windows' grids and
// trees take (header, every second row, content, rows of missing knowledge bases, greyed
// rows, card borders), and the style sheets that put them on an item view as its palette
// and fonts.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <optional>

class QAbstractItemView;

namespace noteweald {

class SettingsStore;

struct TGridStyle {
    std::optional<QColor> Background;
    std::optional<QColor> Text;
    std::optional<QFont> Font;
};

// stlHeader, stlByTwo, stlContent, stlDBManager_NotFound, stlRowDisabled, stlCardBorder;
// an empty style for an unknown name.
TGridStyle GridStyle(const QString& name);
// ssBrowserTable, ssBrowserCard, ssCategories: content font, even rows in their colour,
// the header in its colours and font. False for an unknown name.
bool ApplyStyleSheet(QAbstractItemView& view, const QString& styleSheet);

// The look and feel of every grid and tree (the data module's properties store): the Qt
// style named by "2.2/dm/Kind", unless "2.2/dm/NativeStyle" keeps the desktop's own. An
// unknown style name changes nothing.
void RestoreLookAndFeel(const SettingsStore& settings);
void StoreLookAndFeel(SettingsStore& settings, bool nativeStyle);

}  // namespace noteweald
