#include "CDeviceTree.h"

#include "CConfigDlg.h"
#include "CSkinScrollWnd.h"
#include "InfoPanes.h"
#include "Trace.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {
constexpr int kScrollSkinBitmap = 229;
}

CDeviceTree::CDeviceTree(QWidget* parent) : CZemRaidTree(parent)
{
    setObjectName(QStringLiteral("1041"));
    LoadImages(kFirstImage, kImageCount, QColor(0, 0, 0));
}

void CDeviceTree::FillTree(const ArrayTreeContent& content)
{
    RebuildFrom(content, [](const ArrayTreeItem& item) { return ArrayNodeKey(item); });
}

std::optional<ArrayTreeItem> CDeviceTree::GetSelectedItemData() const
{
    return SelectedItemAs<ArrayTreeItem>();
}

void CDeviceTree::ShowItemInfo()
{
    const std::optional<ArrayTreeItem> item = GetSelectedItemData();
    if (!item)
        return;
    ShowView(ViewOfArrayItem(*item));
}

std::vector<MenuEntry> CDeviceTree::MenuEntriesFor(const QTreeWidgetItem* item) const
{
    if (!m_owner || !item)
        return {};
    return ArrayTreeMenu(item->data(0, kItemRole).value<ArrayTreeItem>(), m_owner->MenuContextForTrees());
}

void CDeviceTree::keyReleaseEvent(QKeyEvent* event)
{
    Trace("CDeviceTree::OnKeyUp\n");
    CZemRaidTree::keyReleaseEvent(event);
}

CDevTreeDlg::CDevTreeDlg(QWidget* parent) : QWidget(parent), m_tree(new CDeviceTree(this))
{
    SkinWndScroll(m_tree, LoadResBitmap(kScrollSkinBitmap));
}

void CDevTreeDlg::SetPlaceRect(const QRect& rect)
{
    PlaceTreePane(this, m_tree, rect);
}

} // namespace zukagui
