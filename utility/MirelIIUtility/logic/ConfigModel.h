// What the RAID configuration page shows, without a widget: both trees, the
// state bits they gather and the button rules, rebuilt at every refresh.
#pragma once

#include <cstdint>
#include <vector>

#include "ArrayTree.h"
#include "ButtonState.h"
#include "CtrlTree.h"

namespace zukagui {

// The part of the main window's summary the trees are filled from.
struct ViewSummary {
    int controllerCount = 0;
    std::vector<unsigned char> sortedArrays; // array slots in display order
};

// Asks the service for the controller count and the sorted array list; the
// first failure is shown in the library-error box and gives false (what was
// read stays in out).
bool ReadViewSummary(ViewSummary& out);

class ConfigModel {
public:
    // Refills the controller tree, pairs the replacement disks, refills the
    // array tree and recomputes the state bits and the button rules.
    void Refill(const ViewSummary& summary);
    // Empties everything (logged off).
    void Clear();

    const CtrlTreeContent& Ctrl() const { return m_ctrl; }
    const ArrayTreeContent& Arrays() const { return m_arrays; }
    std::uint32_t StateBits() const { return m_arrays.stateBits; }
    const ButtonStates& ButtonRules() const { return m_rules; }

private:
    CtrlTreeContent m_ctrl;
    ArrayTreeContent m_arrays;
    ButtonStates m_rules;
};

} // namespace zukagui
