// The fixture system loaded into the fake, the English texts, a box
// recorder and the page's model refilled from them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigCommands.h"
#include "ConfigModel.h"
#include "Fixture.h"
#include "TestSupport.h"

namespace zukagui::test {

// A host that records what the page asks of the main window.
class RecordingHost : public ConfigHost {
public:
    bool readOnly = false;
    bool windowsReady = false;
    int hotSpareResult = 0;
    int updates = 0;
    struct Opened {
        int command;
        std::optional<ArrayTreeItem> arrayItem;
        // Copies are kept because the items arrive as pointers whose lifetime belongs to the
        // caller. An empty optional means a null pointer was passed.
        std::optional<CtrlTreeItem> disk, partner;
    };
    std::vector<Opened> opened;
    std::vector<std::vector<int>> hotSpares;

    bool IsReadOnly() const override { return readOnly; }
    bool IsWindowReady(int) const override { return windowsReady; }
    void OpenWindow(int command, const ArrayTreeItem* a, const CtrlTreeItem* d, const CtrlTreeItem* p) override
    {
        Opened o{command, {}, {}, {}};
        if (a)
            o.arrayItem = *a;
        if (d)
            o.disk = *d;
        if (p)
            o.partner = *p;
        opened.push_back(std::move(o));
    }
    void UpdateAll(bool) override { ++updates; }
    int RemoveHotSpare(int s, int sm, int t, int tm) override
    {
        // Stored in argument order, so a test compares one four-number row for each call.
        hotSpares.push_back({s, sm, t, tm});
        return hotSpareResult;
    }
};

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion ends SetUp before seeding. The model is still empty afterwards; a
        // test fills it with Refill.
        ASSERT_TRUE(texts.loaded);
        SeedSystem(qx);
    }
    void Refill()
    {
        // The model sees table changes only through this, so call it again after editing qx. A
        // failed assertion leaves this helper, not the calling test.
        ASSERT_TRUE(ReadViewSummary(summary));
        model.Refill(summary);
    }
    // The node whose text is `text` (fails the test when there is none).
    template <typename Content>
    static const auto& NodeByText(const Content& tree, const std::string& text)
    {
        for (const auto& n : tree.nodes)
            if (n.text == text)
                return n;
        ADD_FAILURE() << "no node " << text;
        // ADD_FAILURE does not stop the test, so a reference is still due; the tree must hold at
        // least one node.
        return tree.nodes.front();
    }
    const ArrayTreeNode& ArrayNode(std::uint16_t slot) const
    {
        for (const auto& n : model.Arrays().nodes)
            if (n.item.byNodeType == kNodeArray && n.item.wArrayIndex == slot)
                return n;
        ADD_FAILURE() << "no array " << slot;
        return model.Arrays().nodes.front();
    }
    const CtrlTreeNode& DiskNode(std::uint32_t slot) const
    {
        for (const auto& n : model.Ctrl().nodes)
            if (n.item.device && n.item.device->dwSlot == slot)
                return n;
        ADD_FAILURE() << "no disk " << slot;
        return model.Ctrl().nodes.front();
    }
    MenuContext Context(const ConfigHost* h) const
    {
        return {model.StateBits(), &model.Ctrl(), &model.Arrays(), h};
    }

    EnglishTexts texts;
    BoxRecorder boxes;
    // Members are destroyed in reverse order, so the model and summary go before the fake
    // unregisters.
    FakeRaid qx;
    ViewSummary summary;
    ConfigModel model;
    RecordingHost host;
};

} // namespace zukagui::test
