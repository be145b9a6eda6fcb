// The fixture system of the tree tests in the fake service, the English
// texts, a box recorder, a scratch data folder and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include "ConfigModel.h"
#include "Settings.h"
#include "FakeService.h"
#include "Fixture.h"
#include "TestSupport.h"

namespace zukagui::test {

class PagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(texts.loaded);
        SeedSystem(qx);
        SetPopupOff(false);
    }
    void Refill() { ASSERT_TRUE(RefillFromService(model)); }
    std::string Text(const char* key) const { return ReadIniStringKey(key); }

    EnglishTexts texts;
    BoxRecorder boxes;
    FakeService qx;
    ScratchDataFolder folder;
    FixedClock clock;
    ConfigModel model;
};

} // namespace zukagui::test
