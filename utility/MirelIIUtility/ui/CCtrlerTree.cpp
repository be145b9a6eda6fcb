#include "CCtrlerTree.h"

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

CCtrlerTree::CCtrlerTree(QWidget* parent) : CZemRaidTree(parent)
{
    setObjectName(QStringLiteral("1040"));
    LoadImages(kFirstImage, kImageCount, QColor(255, 255, 255));
}

void CCtrlerTree::FillTree(const CtrlTreeContent& content)
{
    RebuildFrom(content, [](const CtrlTreeItem& item) { return CtrlNodeKey(item); });
}

std::optional<CtrlTreeItem> CCtrlerTree::GetSelectedItemData() const
{
    return SelectedItemAs<CtrlTreeItem>();
}

void CCtrlerTree::ShowItemInfo()
{
    const std::optional<CtrlTreeItem> item = GetSelectedItemData();
    if (!item)
        return;
    ShowView(ViewOfCtrlItem(*item));
}

std::vector<MenuEntry> CCtrlerTree::MenuEntriesFor(const QTreeWidgetItem* item) const
{
    if (!m_owner || !item)
        return {};
    return CtrlTreeMenu(item->data(0, kItemRole).value<CtrlTreeItem>(), m_owner->MenuContextForTrees());
}

void CCtrlerTree::keyReleaseEvent(QKeyEvent* event)
{
    Trace("CCtrlerTree::OnKeyUp\n");
    CZemRaidTree::keyReleaseEvent(event);
}

CCtrlTreeDlg::CCtrlTreeDlg(QWidget* parent) : QWidget(parent), m_tree(new CCtrlerTree(this))
{
    SkinWndScroll(m_tree, LoadResBitmap(kScrollSkinBitmap));
}

void CCtrlTreeDlg::SetPlaceRect(const QRect& rect)
{
    PlaceTreePane(this, m_tree, rect);
}

} // namespace zukagui
