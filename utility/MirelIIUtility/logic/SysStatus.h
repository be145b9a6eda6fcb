// The HDD layout view without a widget: the disks it shows, four a page,
// the array reports below them, and its paging by the scroll bar.
#pragma once

#include <string>
#include <vector>

#include "ArrayTree.h"
#include "CtrlTree.h"
#include "PdLayoutInfo.h"

namespace zukagui {

constexpr int kLayoutDisksPerPage = 4;

// Copies of the layout records of every disk of the controller tree that is
// not an ATAPI device, in the tree's order.
std::vector<PdLayoutInfo> CollectLayoutDisks(const CtrlTreeContent& ctrl);
// The array report of every array node of the array tree, in tree order.
std::string CollectArrayReports(const ArrayTreeContent& arrays);
// The label of a disk row: trimmed model and trimmed serial, joined as they are.
std::string LayoutRowLabel(const PdLayoutInfo& disk);

// Scroll codes as the bar sends them.
enum ScrollCode : int {
    SB_LINEUP = 0, SB_LINEDOWN = 1, SB_PAGEUP = 2, SB_PAGEDOWN = 3,
    SB_THUMBPOSITION = 4, SB_THUMBTRACK = 5, SB_TOP = 6, SB_BOTTOM = 7, SB_ENDSCROLL = 8,
};

// The bar counts disks and moves four at a time; the page shown is the
// position / 4. The position stays within [0, first disk of the last page],
// so the last page can always be reached, whatever the disk count.
class LayoutPager {
public:
    void Reset(int diskCount);
    void Scroll(int code, int thumbPos);

    int Disks() const { return m_disks; }
    int Pages() const { return m_pages; }
    int Position() const { return m_pos; }
    int Page() const { return m_pos / kLayoutDisksPerPage; }
    int MaxPosition() const { return m_pages > 0 ? (m_pages - 1) * kLayoutDisksPerPage : 0; }
    bool ScrollBarShown() const { return m_pages > 1; }
    // The disks [first, first + count) of a page.
    int FirstOfPage() const { return Page() * kLayoutDisksPerPage; }
    int CountOnPage() const;

private:
    int m_disks = 0;
    int m_pages = 0;
    int m_pos = 0;
};

} // namespace zukagui
