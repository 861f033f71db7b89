/*
 * Maps style names to colours and fonts, applies them to item views, and saves and restores the
 * application's Qt style. ApplyStyleSheet takes its looks from GridStyle and hands the header part
 * to ApplyHeader, while RestoreLookAndFeel reads back the two settings that StoreLookAndFeel
 * writes.
 */
#include "app_styles.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTableView>
#include <QTreeView>

#include "settings_store.h"

namespace noteweald {
namespace {

// fontconfig gives its nearest face for the old screen font.
QFont ScreenFont(int pixels = 0) {
    QFont f("MS Sans Serif");
    if (pixels > 0) f.setPixelSize(pixels);
    return f;
}

void ApplyHeader(QHeaderView* header, const TGridStyle& style) {
    if (!header) return;
    QPalette p = header->palette();
    // A part the style leaves unset keeps the header's present colour, because the palette starts
    // as a copy of the header's own.
    if (style.Background) {
        p.setColor(QPalette::Button, *style.Background);
        p.setColor(QPalette::Window, *style.Background);
    }
    if (style.Text) {
        p.setColor(QPalette::ButtonText, *style.Text);
        p.setColor(QPalette::WindowText, *style.Text);
    }
    header->setPalette(p);
    if (style.Font) header->setFont(*style.Font);
}

}  // namespace

TGridStyle GridStyle(const QString& name) {
    if (name == "stlHeader") return {QColor(105, 105, 105), QColor(Qt::white), ScreenFont(11)};
    if (name == "stlByTwo") return {QColor(234, 234, 234), std::nullopt, ScreenFont()};
    if (name == "stlContent") return {std::nullopt, std::nullopt, ScreenFont()};
    if (name == "stlDBManager_NotFound") return {std::nullopt, QColor(Qt::red), std::nullopt};
    if (name == "stlRowDisabled") {
        // The palette is read at the time of the call, so these colours match the Qt style then in
        // force. A result kept across a style change would be stale.
        const QPalette p = QApplication::palette();
        return {p.color(QPalette::Button), p.color(QPalette::Inactive, QPalette::WindowText),
                std::nullopt};
    }
    if (name == "stlCardBorder") return {QColor(Qt::gray), std::nullopt, std::nullopt};
    return {};
}

bool ApplyStyleSheet(QAbstractItemView& view, const QString& styleSheet) {
    if (styleSheet != "ssBrowserTable" && styleSheet != "ssBrowserCard" &&
        styleSheet != "ssCategories") {
        return false;
    }
    const TGridStyle content = GridStyle("stlContent");
    const TGridStyle even = GridStyle("stlByTwo");
    const TGridStyle header = GridStyle("stlHeader");
    // The font here and the background of the even rows are dereferenced unchecked. GridStyle must
    // therefore go on giving stlContent a font and stlByTwo a background.
    view.setFont(*content.Font);
    QPalette p = view.palette();
    p.setColor(QPalette::AlternateBase, *even.Background);
    view.setPalette(p);
    // The AlternateBase colour set above shows only with this switched on.
    view.setAlternatingRowColors(true);
    if (auto* table = qobject_cast<QTableView*>(&view)) {
        ApplyHeader(table->horizontalHeader(), header);
        // A card's row caption is the header's look too.
        if (styleSheet == "ssBrowserCard") ApplyHeader(table->verticalHeader(), header);
    } else if (auto* tree = qobject_cast<QTreeView*>(&view)) {
        ApplyHeader(tree->header(), header);
    }
    return true;
}

void RestoreLookAndFeel(const SettingsStore& settings) {
    const std::optional<QVariant> native = settings.Value("2.2/dm/NativeStyle");
    // A missing value counts like false, and the stored style name decides.
    if (native && native->toBool()) return;
    const QString kind = settings.Text("2.2/dm/Kind");
    if (kind.isEmpty()) return;
    for (const QString& key : QStyleFactory::keys()) {
        // The comparison ignores case, so a stored "fusion" selects the factory's "Fusion". The
        // factory's own spelling is what gets passed on.
        if (key.compare(kind, Qt::CaseInsensitive) == 0) {
            QApplication::setStyle(key);
            return;
        }
    }
}

void StoreLookAndFeel(SettingsStore& settings, bool nativeStyle) {
    // The current style's name is stored even when nativeStyle is true. Restoring then ignores it
    // until the flag is turned off.
    settings.SetValue("2.2/dm/Kind", QApplication::style()->name());
    settings.SetValue("2.2/dm/NativeStyle", nativeStyle);
}

}  // namespace noteweald
