/*
 * Gathers what the layout view shows from the controller and array trees and works out which disks
 * are on the current page. LayoutPager keeps only the disk count, the page count and the position.
 * Reset must set the counts before Scroll can move, because the position is clamped to a limit
 * derived from them.
 */
#include "SysStatus.h"

#include <algorithm>

#include "DiskText.h"
#include "Trace.h"

namespace zukagui {

std::vector<PdLayoutInfo> CollectLayoutDisks(const CtrlTreeContent& ctrl)
{
    std::vector<PdLayoutInfo> disks;
    // A disk node without a layout record is skipped; testing the pointer first protects the
    // device type test.
    for (const CtrlTreeNode& n : ctrl.nodes)
        if (n.item.byKind == kCtrlKindDisk && n.item.layout && n.item.layout->byDevType != kDevAtapi)
            disks.push_back(*n.item.layout);
    return disks;
}

std::string CollectArrayReports(const ArrayTreeContent& arrays)
{
    std::string out, report;
    for (const ArrayTreeNode& n : arrays.nodes)
        if (n.item.byNodeType == kNodeArray) {
            FormatArrayReport(&n.item.ArrayRec, report);
            out += report;
        }
    return out;
}

namespace {

std::string Trimmed(const char* field, std::size_t width)
{
    // Only spaces are cut. "  AB  " has its first other character at 2 and its last at 3, so 2
    // characters remain; a blank field gives an empty string.
    std::string s = FieldText(field, width);
    const std::size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

} // namespace

std::string LayoutRowLabel(const PdLayoutInfo& disk)
{
    return Trimmed(disk.szModel, sizeof disk.szModel) + Trimmed(disk.szSerial, sizeof disk.szSerial);
}

void LayoutPager::Reset(int diskCount)
{
    m_disks = std::max(0, diskCount);
    // Rounds up: 9 disks give (9 + 3) / 4 = 3 pages, none give 0.
    m_pages = (m_disks + kLayoutDisksPerPage - 1) / kLayoutDisksPerPage;
    m_pos = 0;
}

int LayoutPager::CountOnPage() const
{
    // The last page may be short: with 9 disks at position 8 one is left.
    return std::clamp(m_disks - FirstOfPage(), 0, kLayoutDisksPerPage);
}

void LayoutPager::Scroll(int code, int thumbPos)
{
    switch (code) {
    case SB_LINEUP:
    case SB_PAGEUP: m_pos = std::max(0, m_pos - kLayoutDisksPerPage); break;
    case SB_LINEDOWN:
    case SB_PAGEDOWN: m_pos += kLayoutDisksPerPage; break;
    case SB_THUMBTRACK: {
        // Dragging moves one page per message, however far the thumb is: from position 4 a thumb
        // at 9 leads to page 2, position 8.
        int page = Page() + (thumbPos > m_pos ? 1 : -1);
        page = std::clamp(page, 0, std::max(0, m_pages - 1));
        m_pos = page * kLayoutDisksPerPage;
        break;
    }
    case SB_THUMBPOSITION: break;
    case SB_TOP: m_pos = 0; break;
    case SB_BOTTOM: m_pos = MaxPosition(); break;
    default: return;
    }
    // With 9 disks a page down from 8 gives 12, which is brought back to 8.
    m_pos = std::clamp(m_pos, 0, MaxPosition());
    Trace("\nPos=" + std::to_string(m_pos));
}

} // namespace zukagui
