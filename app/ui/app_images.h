// The image lists of the application data module: pictures by index, as windows and
// repository items refer to them. The pictures are the program's own (Qt resources); an
// index without a picture gives a null icon.
#pragma once

#include <QIcon>

namespace noteweald {

enum class TImageList {
    // Category pictures; a category's ImageID indexes it.
    imgCategories,
    // Priority pictures: 0 low, 1 high.
    imgArticles,
    // Command pictures.
    imgMenu,
    // The knowledge-base manager's 32 x 32 pictures: 0 local, 1 remote, 2 backup, 3 open.
    ImgIcons32
};

QIcon ListImage(TImageList list, int index);
// One past the highest index with a picture.
int ImageCount(TImageList list);

}  // namespace noteweald
