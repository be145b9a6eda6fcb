/*
 * Names the array tree's widget and loads the bitmaps for its nodes.
 */
#include "CDeviceTree.h"

namespace zukagui {

CDeviceTree::CDeviceTree(QWidget* parent) : CZemItemTree(parent, "CDeviceTree::OnKeyUp\n")
{
    setObjectName(QStringLiteral("1041"));
    LoadImages(kFirstImage, kImageCount, QColor(0, 0, 0));
}

} // namespace zukagui
