/*
 * Turns an image list and an index into an icon by building a resource path and loading the
 * picture found there. The resources are registered on the first request, before the path is
 * looked up.
 */
#include "app_images.h"

#include <QFile>
#include <array>

// Resources of a static library are registered by hand, outside any namespace.
static void InitImageResources() {
    // The initialiser of a static local runs once, so later calls cost nothing.
    static const bool done = [] {
        Q_INIT_RESOURCE(images);
        return true;
    }();
    (void)done;
}

namespace noteweald {
namespace {

QString ResourceName(TImageList list, int index) {
    static const std::array<const char*, 2> articles = {"low", "high"};
    static const std::array<const char*, 4> icons32 = {"local", "remote", "backup", "open"};
    switch (list) {
        case TImageList::imgCategories:
            return QStringLiteral(":/images/categories/%1.png").arg(index);
        case TImageList::imgArticles:
            // The check comes before the cast to size_t, where -1 would turn into a huge index.
            if (index < 0 || index >= int(articles.size())) return {};
            return QStringLiteral(":/images/articles/%1.png").arg(articles[size_t(index)]);
        case TImageList::imgMenu:
            return QStringLiteral(":/images/menu/%1.png").arg(index);
        case TImageList::ImgIcons32:
            if (index < 0 || index >= int(icons32.size())) return {};
            return QStringLiteral(":/images/icons32/%1.png").arg(icons32[size_t(index)]);
    }
    return {};
}

}  // namespace

QIcon ListImage(TImageList list, int index) {
    InitImageResources();
    const QString name = ResourceName(list, index);
    // Category and menu indexes are not range-checked above, so a number without a picture is
    // caught here. QIcon loads its file on demand and would not report it missing.
    if (name.isEmpty() || !QFile::exists(name)) return {};
    return QIcon(name);
}

int ImageCount(TImageList list) {
    switch (list) {
        case TImageList::imgCategories:
            return 8;
        case TImageList::imgArticles:
            return 2;
        case TImageList::imgMenu:
            return 239;
        case TImageList::ImgIcons32:
            return 4;
    }
    return 0;
}

}  // namespace noteweald
