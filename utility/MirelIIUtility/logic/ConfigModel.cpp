/*
 * Reads the controller count and the sorted array list from the service and rebuilds both trees
 * and the button rules from them.
 */
#include "ConfigModel.h"

#include <algorithm>

#include "QxApi.h"
#include "ResultText.h"

namespace zukagui {

namespace {
constexpr int kMaxSortedArrays = 32;
}

bool ReadViewSummary(ViewSummary& out)
{
    out = {};
    int count = 0;
    if (int rc = Qx().qx_get_controller_num(&count); rc != 0) {
        ShowRaidLibError(rc);
        return false;
    }
    out.controllerCount = count;
    unsigned char list[kMaxSortedArrays] = {};
    int arrays = 0;
    if (int rc = Qx().qx_get_sorted_array_index(&arrays, list); rc != 0) {
        ShowRaidLibError(rc);
        return false;
    }
    // The count comes over the network: never read past the list.
    arrays = std::clamp(arrays, 0, kMaxSortedArrays);
    out.sortedArrays.assign(list, list + arrays);
    return true;
}

void ConfigModel::Refill(const ViewSummary& summary)
{
    // The order matters: pairing changes the controller tree just filled, the array tree is then
    // filled from that paired tree, and the button rules read both trees and the state bits.
    m_ctrl = FillCtrlTree(summary.controllerCount);
    PairReplacementDisks(m_ctrl);
    m_arrays = FillArrayTree(summary.sortedArrays.data(), static_cast<int>(summary.sortedArrays.size()), m_ctrl);
    m_rules = ComputeButtonStates(m_ctrl, m_arrays, m_arrays.stateBits);
}

void ConfigModel::Clear()
{
    m_ctrl = {};
    m_arrays = {};
    m_rules = {};
}

} // namespace zukagui
