/*
 * Names the controller tree's widget and loads the bitmaps for its nodes.
 */
#include "CCtrlerTree.h"

namespace zukagui {

CCtrlerTree::CCtrlerTree(QWidget* parent) : CZemItemTree(parent, "CCtrlerTree::OnKeyUp\n")
{
    setObjectName(QStringLiteral("1040"));
    LoadImages(kFirstImage, kImageCount, QColor(255, 255, 255));
}

} // namespace zukagui
