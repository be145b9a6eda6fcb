// The tree tests' fixture system behind the wizards' fake client, with two
// more unconfigured disks, the English texts, a scripted box sink and the
// page's model refilled from the fake.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigModel.h"
#include "ResultText.h"
#include "ScriptedMsgBox.h"
#include "TestSupport.h"
#include "TreeTestSupport.h"
#include "WizardFake.h"
#include "Wizards.h"

namespace zukagui::test {

// Unconfigured disks on the free ports of channel 1's port multiplier.
constexpr std::uint32_t kFreeDiskB = 11, kFreeDiskC = 12;

inline void AddFreeDisks(WizardFake& qx)
{
    qx.devices.push_back(MakeDisk(kFreeDiskB, 1, true, 2, 100 * kGiB));
    qx.devices.push_back(MakeDisk(kFreeDiskC, 1, true, 3, 100 * kGiB));
}

inline std::string CodeText(int code)
{
    std::string out;
    GetResultText(code, out);
    return out;
}

class WizardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(texts.loaded);
        SeedSystem(qx);
        AddFreeDisks(qx);
        Refill();
    }
    void Refill()
    {
        ViewSummary summary;
        ASSERT_TRUE(ReadViewSummary(summary));
        model.Refill(summary);
    }
    ArrayCandidate ArrayOf(std::uint16_t slot) const
    {
        const ArrayTreeItem* item = FindArrayItem(model.Arrays(), slot);
        EXPECT_TRUE(item && item->memberMap);
        if (!item || !item->memberMap)
            return {};
        return {item->ArrayRec, *item->memberMap, slot};
    }
    PdLayoutInfo Disk(std::uint32_t slot) const
    {
        const CtrlTreeItem* item = FindDiskItem(model.Ctrl(), slot);
        EXPECT_TRUE(item && item->layout);
        return item && item->layout ? *item->layout : PdLayoutInfo{};
    }
    std::vector<std::uint32_t> Slots(const std::vector<PdLayoutInfo>& disks) const
    {
        std::vector<std::uint32_t> out;
        for (const PdLayoutInfo& d : disks)
            out.push_back(d.dwPdIndex);
        return out;
    }
    std::vector<std::string> BoxTexts() const
    {
        std::vector<std::string> out;
        for (const auto& b : boxes.Boxes())
            out.push_back(b.text);
        return out;
    }
    static std::string T(const char* key) { return ReadIniStringKey(key); }

    EnglishTexts texts;
    ScriptedMsgBox boxes;
    WizardFake qx;
    ConfigModel model;
    RecordingHost host;
};

} // namespace zukagui::test
