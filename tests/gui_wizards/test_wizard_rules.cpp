// The wizards' rules against the fake client: candidate lists, the checks
// of each page, the requests sent and the texts of the result page,
// including the library's refusals.
#include <gtest/gtest.h>

#include "TextFormat.h"
#include "WizardTestSupport.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// ---------------------------------------------------------------- create

class CreateRules : public WizardTest {
protected:
    // Starts the shared wizard over from the model. A test that edits the fake's tables calls
    // Refill first and then this; otherwise the wizard is prepared from the old state.
    void Open()
    {
        wiz.Prepare(model.Ctrl(), model.StateBits());
        wiz.ChooseController(0);
    }
    // Moves the disks of these slots into the chosen list, in this order.
    void Choose(std::initializer_list<std::uint32_t> slots)
    {
        // Select takes a position in the candidate list, and a chosen disk leaves that list, so
        // the position is looked up afresh for every slot. Select's answer is ignored: a refused
        // disk simply stays a candidate, which the system disk test relies on. The assertion
        // leaves this helper, not the calling test.
        for (std::uint32_t s : slots) {
            const auto& c = wiz.Lists().candidates;
            auto it = std::find_if(c.begin(), c.end(), [&](const PdLayoutInfo& d) { return d.dwPdIndex == s; });
            ASSERT_NE(it, c.end()) << "disk " << s << " is no candidate";
            wiz.Select(static_cast<std::size_t>(it - c.begin()), nullptr);
        }
    }
    std::vector<std::uint8_t> Types() const
    {
        std::vector<std::uint8_t> out;
        for (const auto& e : wiz.TypeEntries())
            out.push_back(e.type);
        return out;
    }
    CreateWizard wiz;
};

TEST_F(CreateRules, CandidatesAreTheUsableDisksInReverseTreeOrder)
{
    qx.Device(kFreeDisk)->wFlags = kPdAtRisk; // at risk: not usable
    Refill();
    Open();
    // Disks 0 to 8 hold array parts and are still candidates; the disk at risk is the one missing
    // from the list.
    const std::vector<std::uint32_t> want = {kFreeDiskC, kFreeDiskB, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    EXPECT_EQ(Slots(wiz.Lists().candidates), want);
    ASSERT_EQ(wiz.ControllerEntries().size(), 1u);
    EXPECT_EQ(wiz.ControllerEntries()[0].text, T("IDS_CONTROLLER") + " 0");
}

TEST_F(CreateRules, TypesFollowTheUsableAndFreeDiskCounts)
{
    struct Case {
        const char* name;
        int unplugFrom; // disks from this slot on leave, with the other free disks
        std::vector<std::uint8_t> types;
    };
    // Unplugging leaves the configured disks 0..k-1 (one virtual device
    // each) plus, when asked, free disks.
    auto keepOnly = [&](std::vector<std::uint32_t> slots) {
        // Seeding again brings back what the previous call unplugged, so the expectations below
        // don't depend on their order.
        SeedSystem(qx);
        AddFreeDisks(qx);
        std::vector<std::uint32_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, kFreeDisk, kFreeDiskB, kFreeDiskC};
        for (std::uint32_t s : all)
            if (std::find(slots.begin(), slots.end(), s) == slots.end())
                qx.Unplug(s);
        Refill();
        CreateWizard w;
        w.Prepare(model.Ctrl(), model.StateBits());
        w.ChooseController(0);
        std::vector<std::uint8_t> out;
        for (const auto& e : w.TypeEntries())
            out.push_back(e.type);
        return out;
    };
    using V = std::vector<std::uint8_t>;
    EXPECT_EQ(keepOnly({kFreeDisk}), (V{NEL_RAID_SPAN}));
    // Two disks: RAID 0+1 only when both hold no array part.
    EXPECT_EQ(keepOnly({0, 3}), (V{NEL_RAID_SPAN, NEL_RAID_STRIPE, NEL_RAID_MIRROR}));
    EXPECT_EQ(keepOnly({kFreeDisk, kFreeDiskB}), (V{NEL_RAID_SPAN, NEL_RAID_STRIPE, NEL_RAID_MIRROR, NEL_RAID_RAID01}));
    // A third disk brings in RAID 5 and rules out RAID 0+1, which takes two or four disks. With
    // the fourth disk below both are offered, even though all four hold array parts.
    EXPECT_EQ(keepOnly({0, 3, 8}), (V{NEL_RAID_SPAN, NEL_RAID_STRIPE, NEL_RAID_MIRROR, NEL_RAID_RAID5}));
    EXPECT_EQ(keepOnly({0, 3, 8, 4}),
              (V{NEL_RAID_SPAN, NEL_RAID_STRIPE, NEL_RAID_MIRROR, NEL_RAID_RAID01, NEL_RAID_RAID5}));
}

TEST_F(CreateRules, SelectStopsAtTheTypesRoomAndTheSystemDiskOnlyFirst)
{
    qx.Device(kFreeDiskB)->bySystemDisk = 2;
    Refill();
    Open();
    wiz.ChooseType(NEL_RAID_MIRROR);
    Choose({kFreeDisk, 0, 3});
    // A mirror has room for three disks: two members and a spare. The refusal of a fourth shows no
    // box, which is why the count further down is 1 and comes from the system disk alone.
    EXPECT_FALSE(wiz.CanSelect());
    EXPECT_FALSE(wiz.Select(0, nullptr));
    EXPECT_EQ(wiz.Lists().chosen.size(), 3u);

    wiz.ChooseType(NEL_RAID_STRIPE); // every disk goes back
    EXPECT_TRUE(wiz.Lists().chosen.empty());
    // The system disk is picked second here and is turned away with a box, so the chosen list
    // keeps just the first disk.
    Choose({kFreeDisk, kFreeDiskB});
    EXPECT_EQ(Slots(wiz.Lists().chosen), (std::vector<std::uint32_t>{kFreeDisk}));
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, T("IDS_CURRENT_OS"));
    EXPECT_EQ(boxes.Boxes()[0].type, MB_ICONEXCLAMATION);
}

TEST_F(CreateRules, KeepDataBoxNeedsTheCountAndAnEmptyFirstDisk)
{
    Open();
    wiz.ChooseType(NEL_RAID_MIRROR);
    Choose({kFreeDisk});
    // One disk is too few for a mirror, so there is nothing yet whose data could be kept; the
    // second disk enables the box.
    EXPECT_FALSE(wiz.KeepData().enabled);
    Choose({kFreeDiskB});
    EXPECT_TRUE(wiz.KeepData().enabled);
    EXPECT_FALSE(wiz.KeepData().checked);
    // Choosing the same type again also returns the chosen disks. Without that, kFreeDisk would be
    // no candidate for the next line and Choose would fail.
    wiz.ChooseType(NEL_RAID_MIRROR);
    Choose({0, kFreeDisk}); // the first disk holds an array part
    EXPECT_FALSE(wiz.KeepData().enabled);

    // A system disk that qualifies forces keeping its data.
    qx.Device(kFreeDisk)->bySystemDisk = 2;
    Refill();
    Open();
    wiz.ChooseType(NEL_RAID_MIRROR);
    Choose({kFreeDisk, kFreeDiskB});
    // Checked and disabled together: the user sees that the system's data is kept and cannot
    // switch it off.
    EXPECT_TRUE(wiz.KeepData().checked);
    EXPECT_FALSE(wiz.KeepData().enabled);
}

TEST_F(CreateRules, FirstPageRefusesWrongCounts)
{
    struct Case {
        std::uint8_t type;
        std::initializer_list<std::uint32_t> disks;
        std::string box; // empty: passes
    };
    const std::string atLeast = T("IDS_DISK_NUM_AT_LEAST");
    // The least counts are two for stripe and mirror, three for RAID 5 and one for span. A mirror
    // also passes with three. RAID 0+1 is no plain minimum: two disks pass, three are refused, and
    // its text names both allowed counts.
    const Case cases[] = {
        {NEL_RAID_STRIPE, {kFreeDisk}, FillText(atLeast, {2})},
        {NEL_RAID_MIRROR, {kFreeDisk}, FillText(atLeast, {2})},
        {NEL_RAID_MIRROR, {kFreeDisk, kFreeDiskB, kFreeDiskC}, ""},
        {NEL_RAID_RAID5, {kFreeDisk, kFreeDiskB}, FillText(atLeast, {3})},
        {NEL_RAID_RAID01, {kFreeDisk, kFreeDiskB, kFreeDiskC}, FillText(T("IDS_DISK_NUM_RAID01"), {2, 4})},
        {NEL_RAID_RAID01, {kFreeDisk, kFreeDiskB}, ""},
        {NEL_RAID_SPAN, {}, T("IDS_NO_PD_SELECTED")},
        {NEL_RAID_SPAN, {kFreeDisk}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.type) << " with " << c.disks.size());
        boxes.Clear();
        // Cleared so that the checks below see this case's requests alone: none when the count is
        // wrong, exactly one when it passes.
        qx.calls.clear();
        Open();
        wiz.ChooseType(c.type);
        Choose(c.disks);
        const bool passed = wiz.Step1Next(false, nullptr);
        EXPECT_EQ(passed, c.box.empty());
        if (!c.box.empty()) {
            ASSERT_EQ(boxes.Count(), 1u);
            EXPECT_EQ(boxes.Boxes()[0].text, c.box);
            EXPECT_EQ(boxes.Boxes()[0].caption, T("IDS_CREATE_ARRAY"));
            // The wizard checks the count itself, before it asks the library for limits.
            EXPECT_TRUE(qx.calls.empty());
        } else {
            ASSERT_EQ(qx.calls.size(), 1u);
            EXPECT_EQ(qx.calls[0].name, "limits");
            EXPECT_EQ(qx.calls[0].refs.size(), c.disks.size());
            // The limits depend on the type and on whether data is kept, so both travel with the
            // request; 0 is the unchecked keep box.
            EXPECT_EQ(qx.calls[0].args, (std::vector<long long>{c.type, 0}));
        }
    }
}

TEST_F(CreateRules, LimitRefusalShowsTheLibraryBoxAndStays)
{
    Open();
    // No type is chosen here, so the wizard's starting type, span, applies, and one disk is enough
    // for it.
    Choose({kFreeDisk});
    qx.refuse["limits"] = 216;
    EXPECT_FALSE(wiz.Step1Next(false, nullptr));
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].caption, T("IDS_RAID_LIB_ERROR"));
    // The operation's sentence stays empty because the wizard has not left the first page.
    EXPECT_TRUE(wiz.OperationText().empty());
}

TEST_F(CreateRules, SystemDiskFirstNeedsKeepDataAndRoomWithinTheMaximum)
{
    qx.Device(kFreeDisk)->bySystemDisk = 2; // 200 GiB = 204800 MiB
    Refill();
    Open();
    wiz.ChooseType(NEL_RAID_MIRROR);
    Choose({kFreeDisk, kFreeDiskB});
    // With a system disk in first place the page refuses to go on unless its data is kept.
    EXPECT_FALSE(wiz.Step1Next(false, nullptr));
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{T("IDS_CURRENT_OS")}));
    // The disk's 204800 MiB must fit into the largest possible array: a maximum of 204799 is one
    // MiB short and refused, while 204800 is just enough.
    qx.limits = {2048, 204799};
    EXPECT_FALSE(wiz.Step1Next(true, nullptr));
    qx.limits = {2048, 204800};
    EXPECT_TRUE(wiz.Step1Next(true, nullptr));
    // One box for each of the two refusals; the passing attempt adds none.
    EXPECT_EQ(boxes.Count(), 2u);
}

TEST_F(CreateRules, SizeChecks)
{
    struct Case {
        std::string size, name;
        const char* box; // nullptr: created
    };
    // The default limits, 2048 to 100000 MiB, apply. An empty size is reported as an invalid size,
    // whereas a letter or a minus sign gets the box for non-numbers. Length is checked apart from
    // value: 21 digits get the 64-bit box, while 20 nines pass that check but exceed
    // 18446744073709551615 and count as an invalid size. The name is trimmed before it is tested
    // and sent, so blanks alone are no name and "  Data  " arrives as "Data".
    const Case cases[] = {
        {"1023", "a", "IDS_INVALID_ARRAY_SIZE"},
        {"2047", "a", "IDS_INVALID_ARRAY_SIZE"},      // below the minimum
        {"100001", "a", "IDS_INVALID_ARRAY_SIZE"},    // above the maximum
        {"", "a", "IDS_INVALID_ARRAY_SIZE"},
        {"12a", "a", "IDS_INPUT_POSITIVE_NUM"},
        {"-5", "a", "IDS_INPUT_POSITIVE_NUM"},
        {"123456789012345678901", "a", "IDS_ARRAY_SIZE_64NUM"},
        {"99999999999999999999", "a", "IDS_INVALID_ARRAY_SIZE"}, // beyond 64 bits
        {"4096", "   ", "IDS_ARRAY_NAME_NULL"},
        {"4096", "  Data  ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size + "/" + c.name);
        boxes.Clear();
        qx.calls.clear();
        Open();
        wiz.ChooseType(NEL_RAID_STRIPE);
        Choose({kFreeDisk, kFreeDiskB});
        ASSERT_TRUE(wiz.Step1Next(false, nullptr));
        // The first page has just left its "limits" record; without this second clearing the
        // refused sizes would not show an empty list.
        qx.calls.clear();
        EXPECT_EQ(wiz.Step2Next(c.size, c.name, nullptr), c.box == nullptr);
        if (c.box) {
            EXPECT_EQ(BoxTexts(), (std::vector<std::string>{T(c.box)}));
            EXPECT_TRUE(qx.calls.empty());
            EXPECT_FALSE(wiz.result.done);
        } else {
            ASSERT_EQ(qx.calls.size(), 1u);
            EXPECT_EQ(qx.calls[0].text, "Data");
        }
    }
}

TEST_F(CreateRules, EachTypeCreatesWithItsCall)
{
    struct Case {
        std::uint8_t type;
        std::initializer_list<std::uint32_t> disks;
        const char* call;
        std::vector<long long> args; // size low, size high, keep, then block, option, flag
    };
    // 5000 fits into the low word, so the high word is 0 in every row. Block size 64 and, for RAID
    // 5, option 2 and flag 0 are the wizard's own values, as the test sets none of them.
    const Case cases[] = {
        {NEL_RAID_STRIPE, {kFreeDisk, kFreeDiskB}, "create_stripe", {5000, 0, 0, 64}},
        {NEL_RAID_MIRROR, {kFreeDisk, kFreeDiskB}, "create_mirror", {5000, 0, 0}},
        {NEL_RAID_RAID5, {kFreeDisk, kFreeDiskB, kFreeDiskC}, "create_raid5", {5000, 0, 0, 64, 2, 0}},
        {NEL_RAID_SPAN, {kFreeDisk}, "create_span", {5000, 0, 0}},
        {NEL_RAID_RAID01, {kFreeDisk, kFreeDiskB}, "create_raid01", {5000, 0, 0, 64}},
    };
    // Each round adds an array to the fake, but the model is not refilled in between, so the same
    // free disks are candidates again in the next round.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        Open();
        wiz.ChooseType(c.type);
        Choose(c.disks);
        ASSERT_TRUE(wiz.Step1Next(false, nullptr));
        qx.calls.clear();
        ASSERT_TRUE(wiz.Step2Next("5000", "New", nullptr));
        ASSERT_EQ(qx.calls.size(), 1u);
        EXPECT_EQ(qx.calls[0].name, c.call);
        EXPECT_EQ(qx.calls[0].args, c.args);
        EXPECT_EQ(qx.calls[0].refs.size(), c.disks.size());
        // The first reference must be the disk chosen first, since that is the disk whose data a
        // keeping creation preserves. The fixture gives a disk the magic 0x100 plus its slot.
        EXPECT_EQ(qx.calls[0].refs[0].nIndex, static_cast<int>(*c.disks.begin()));
        EXPECT_EQ(qx.calls[0].refs[0].wMagic, 0x100 + *c.disks.begin());
        std::string type;
        GetRaidTypeText(c.type, type);
        EXPECT_EQ(wiz.result.text, T("IDS_CREATE_ARRAY") + T("IDS_LEFT_BRACKET") + type + T("IDS_RIGHT_BRACKET_SUCCESS"));
        EXPECT_EQ(wiz.result.code, 0);
        EXPECT_TRUE(wiz.result.done);
    }
    EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(CreateRules, SizesAbove4GiBGoAsTwoWords)
{
    // The maximum has to lie above 4 GiB counted in MiB, or the wizard would refuse the size. The
    // fake compares the size with these limits and not with the disk, so one ordinary disk will
    // do.
    qx.limits = {2048, 1ull << 40};
    Open();
    Choose({kFreeDisk});
    ASSERT_TRUE(wiz.Step1Next(false, nullptr));
    ASSERT_TRUE(wiz.Step2Next("4294967297", "Big", nullptr));
    // 4294967297 is 2^32 + 1, which splits into low word 1 and high word 1. A size cut to 32 bits
    // would show 0 in the second.
    EXPECT_EQ(qx.calls.back().args[0], 1);
    EXPECT_EQ(qx.calls.back().args[1], 1);
}

TEST_F(CreateRules, RefusedCreationGoesToTheResultPageWithTheCode)
{
    Open();
    Choose({kFreeDisk});
    ASSERT_TRUE(wiz.Step1Next(false, nullptr));
    // Set after the first page has passed. 4096 lies within the default limits, so the 211 can
    // come from this entry alone and not from the fake's own size check.
    qx.refuse["create_span"] = 211;
    // True although the library refused: the wizard moves on to the result page, and the outcome
    // is read from `result`.
    ASSERT_TRUE(wiz.Step2Next("4096", "x", nullptr));
    EXPECT_EQ(wiz.result.code, 211);
    EXPECT_TRUE(wiz.result.done);
    EXPECT_EQ(boxes.Count(), 0u); // no other box for a failed creation
    std::string type;
    GetRaidTypeText(NEL_RAID_SPAN, type);
    const std::string sentence = T("IDS_CREATE_ARRAY") + T("IDS_LEFT_BRACKET") + type + T("IDS_RIGHT_BRACKET_FAIL");
    const FinalNotifyTexts page = ComposeFinalNotify(WizardKind::Create, wiz.result);
    EXPECT_FALSE(page.success);
    EXPECT_EQ(page.heading, T("IDS_FAILURE"));
    // The wizard's own sentence holds no code text; the result page appends it on a new line.
    EXPECT_EQ(page.text, sentence + "\r\n" + CodeText(211));
}

TEST_F(CreateRules, SizePagePresets)
{
    Open();
    Choose({kFreeDisk});
    // The shown minimum is raised from 100 to 1024, and the preset size of 1024 is capped by the
    // maximum, which gives 800.
    qx.limits = {100, 800};
    ASSERT_TRUE(wiz.Step1Next(false, nullptr));
    CreateWizard::SizePage p = wiz.SizePageTexts();
    EXPECT_EQ(p.minText, FillText(T("IDS_MIN_ARRAY_SIZE"), {1024}));
    EXPECT_EQ(p.maxText, FillText(T("IDS_MAX_ARRAY_SIZE"), {800}));
    EXPECT_EQ(p.sizeText, "800");
    qx.limits = {2048, 90000};
    // Passing the first page again asks for the limits anew, with the disk still chosen. The
    // maximum no longer caps the preset, so it is 1024.
    ASSERT_TRUE(wiz.Step1Next(false, nullptr));
    EXPECT_EQ(wiz.SizePageTexts().sizeText, "1024");
}

// A RAID 1 that keeps the first disk's data takes the library's lower
// limit as its size, and the edit is locked to it: a limit below 1024 MiB
// must still pass.
TEST_F(CreateRules, MirrorKeepingDataWorksWithALowerLimitBelow1024)
{
    Open();
    wiz.ChooseType(NEL_RAID_MIRROR);
    Choose({kFreeDisk, kFreeDiskB});
    qx.limits = {700, 90000};
    ASSERT_TRUE(wiz.Step1Next(true, nullptr));
    // The trailing 1 is the keep flag: the library is asked for the limits of an array that
    // preserves data, not of an empty one.
    EXPECT_EQ(qx.calls.back().args, (std::vector<long long>{NEL_RAID_MIRROR, 1}));
    const CreateWizard::SizePage p = wiz.SizePageTexts();
    EXPECT_EQ(p.sizeText, "700");
    EXPECT_FALSE(p.sizeEnabled);
    // Here the minimum is shown as the library gave it, without the raise to 1024 seen in the
    // presets test. Were it raised, the locked 700 would contradict the text beside it.
    EXPECT_EQ(p.minText, FillText(T("IDS_MIN_ARRAY_SIZE"), {700}));
    // Sends back exactly what the page displays, as the user can't edit it. 700 equals the lower
    // limit, and the range includes its ends.
    ASSERT_TRUE(wiz.Step2Next(p.sizeText, "Kept", nullptr));
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_EQ(qx.calls.back().name, "create_mirror");
    EXPECT_EQ(qx.calls.back().args, (std::vector<long long>{700, 0, 1}));
    EXPECT_EQ(wiz.result.code, 0);
}

// The combo's taking the focus checks its choice; the box's closing gives
// the focus back, which must not raise the box again and again.
TEST_F(CreateRules, ControllerBoxOnFocusComesOncePerMissingChoice)
{
    Open();
    // The first argument says whether a controller is chosen, the second whether the check comes
    // from the focus. Five focus events without a choice must give one box in total.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(wiz.CheckControllerChoice(false, true, nullptr));
    EXPECT_EQ(boxes.Count(), 1u);
    // Closing the list without a choice is the user's act: it always tells.
    EXPECT_FALSE(wiz.CheckControllerChoice(false, false, nullptr));
    EXPECT_EQ(boxes.Count(), 2u);
    // A valid choice arms the focus check again, so the next focus without a choice raises a third
    // box.
    EXPECT_TRUE(wiz.CheckControllerChoice(true, true, nullptr));
    EXPECT_FALSE(wiz.CheckControllerChoice(false, true, nullptr));
    EXPECT_EQ(boxes.Count(), 3u);
    EXPECT_EQ(boxes.Boxes()[0].text, T("IDS_ERR_MSG_CTLR_SELECT"));
}

// ---------------------------------------------------------------- spare

class SpareRules : public WizardTest {};

TEST_F(SpareRules, FullWizardRemovesTheSpareOfAThreeMemberMirror)
{
    SpareWizard wiz;
    wiz.Prepare(model.Arrays(), model.Ctrl(), model.StateBits());
    // Of the three seeded arrays just the mirror is offered, since the spare belongs to RAID 1.
    ASSERT_EQ(wiz.Arrays().size(), 1u);
    EXPECT_EQ(SpareArrayText(wiz.Arrays()[0].arr), " " + T("IDS_ARRAY") + " Mirror (" + T("IDS_RAID_1") + ")");
    // A mirror with three members already has its spare, so the first page removes it at once and
    // the disk page is skipped.
    EXPECT_EQ(wiz.Step1Next(0, host, nullptr), SpareWizard::Step1::SpareRemoved);
    EXPECT_EQ(qx.removedSpares, (std::vector<std::pair<int, int>>{{kRaid1Array, 0x200 + kRaid1Array}}));
    EXPECT_EQ(host.updates, 1);
    EXPECT_TRUE(wiz.result.done);
    EXPECT_EQ(wiz.result.text, T("IDS_REMOVE_SPARE_SUC"));

    qx.refuse["remove_spare"] = 107;
    SpareWizard again;
    // The model was not refilled, so it still shows three members although the fake has dropped
    // the spare. That lets the second wizard send the removal again and meet the refusal.
    again.Prepare(model.Arrays(), model.Ctrl(), model.StateBits());
    // The same step value as for a success: it says that the removal was tried, and the text tells
    // how it went.
    EXPECT_EQ(again.Step1Next(0, host, nullptr), SpareWizard::Step1::SpareRemoved);
    EXPECT_EQ(again.result.text, T("IDS_REMOVE_SPARE_FAIL") + "\r\n" + CodeText(107));
    ASSERT_EQ(boxes.Count(), 1u); // the library-error box, then the result page
    // The page already holds the code's text: the result page adds nothing.
    EXPECT_EQ(ComposeFinalNotify(WizardKind::Spare, again.result).text, again.result.text);
}

TEST_F(SpareRules, AddsAFittingDiskToAMirrorWithoutSpare)
{
    // The spare's disk goes and the member count is lowered by hand to match. With a count of
    // three the first page would remove a spare instead of leading to the disk page.
    qx.Unplug(2);
    qx.Array(kRaid1Array)->byMemberCount = 2;
    Refill();
    SpareWizard wiz;
    wiz.Prepare(model.Arrays(), model.Ctrl(), model.StateBits());
    ASSERT_EQ(wiz.Arrays().size(), 1u);
    ASSERT_EQ(wiz.Step1Next(0, host, nullptr), SpareWizard::Step1::ToDiskPage);
    const std::vector<PdLayoutInfo> disks = wiz.DiskPageCandidates();
    // Neither member disk, nor a system disk; other arrays' disks with room do fit.
    for (const PdLayoutInfo& d : disks) {
        EXPECT_NE(d.dwPdIndex, 0u);
        EXPECT_NE(d.dwPdIndex, 1u);
    }
    ASSERT_FALSE(disks.empty());
    // Candidates run in reverse tree order, so the disk with the highest slot comes first and
    // index 0 below means kFreeDiskC.
    EXPECT_EQ(disks.front().dwPdIndex, kFreeDiskC);
    ASSERT_TRUE(wiz.Step2Next(disks, 0, nullptr));
    EXPECT_EQ(qx.calls.back().name, "add_spare");
    EXPECT_EQ(qx.calls.back().args, (std::vector<long long>{kRaid1Array, 0x200, kFreeDiskC, 0x100 + kFreeDiskC}));
    EXPECT_EQ(wiz.result.text, T("IDS_ADD_SPARE_SUC"));

    // The library's refusal: box and result text.
    qx.refuse["add_spare"] = 216;
    // The same disk can be sent again because the set code answers before the fake looks at any
    // table. As with creation, a refusal still leads on to the result page.
    ASSERT_TRUE(wiz.Step2Next(disks, 0, nullptr));
    EXPECT_EQ(wiz.result.text, T("IDS_ADD_SPARE_FAIL") + "\r\n" + CodeText(216));
    EXPECT_EQ(boxes.Count(), 1u);

    // An empty list tells; a list without a selection stays silently.
    EXPECT_FALSE(wiz.Step2Next({}, -1, nullptr));
    EXPECT_FALSE(wiz.Step2Next(disks, -1, nullptr));
    EXPECT_EQ(boxes.Count(), 2u);
    EXPECT_EQ(boxes.Boxes()[1].text, T("IDS_NO_PD_SELECTED"));
}

TEST_F(SpareRules, FitForSpareRefusesKRaidSmallSystemAndMemberDisks)
{
    ArrayCandidate mirror = ArrayOf(kRaid1Array);
    // The seeded mirror has its spare; the count is lowered so that the checks below turn on the
    // disk and not on a full array.
    mirror.arr.byMemberCount = 2;
    const PdLayoutInfo free = Disk(kFreeDisk);
    EXPECT_TRUE(IsDiskFitForSpare(mirror.arr, mirror.map, free));
    PdLayoutInfo system = free;
    system.bySystemDisk = 2;
    EXPECT_FALSE(IsDiskFitForSpare(mirror.arr, mirror.map, system));
    PdLayoutInfo small = free;
    // Free room is compared with the array's capacity, and one sector less is already too little.
    small.dw64MaxFree = mirror.arr.dw64Capacity - 1;
    EXPECT_FALSE(IsDiskFitForSpare(mirror.arr, mirror.map, small));
    EXPECT_FALSE(IsDiskFitForSpare(mirror.arr, mirror.map, Disk(0)));
    NelArrayInfo kraid = mirror.arr;
    // The free disk that passed above fails here, so the rule looks at the array's version as well
    // as at the disk.
    kraid.byVersion3 = 0;
    EXPECT_FALSE(IsDiskFitForSpare(kraid, mirror.map, free));
}

// ---------------------------------------------------------------- hot spare

class HotSpareRules : public WizardTest {};

TEST_F(HotSpareRules, ReplacementsAreOnlyDisksTheCopyMayOverwrite)
{
    const PdLayoutInfo source = Disk(3); // a RAID 5 member, 100 GiB
    PdLayoutInfo equal = Disk(kFreeDiskB);
    struct Case {
        const char* name;
        void (*change)(PdLayoutInfo&);
        bool offered;
    };
    // Each row changes one copy of an empty 100 GiB disk, the size of the source. Equal size is
    // enough and one sector less is not. The two reboot rows show that the status is judged by its
    // bits: needing a reboot does no harm alone, but does not excuse a disk at risk.
    const Case cases[] = {
        {"empty disk of equal size", [](PdLayoutInfo&) {}, true},
        {"one sector smaller", [](PdLayoutInfo& d) { --d.dw64Capacity; }, false},
        {"larger", [](PdLayoutInfo& d) { d.dw64Capacity += 1; }, true},
        {"holding a part of another array",
         [](PdLayoutInfo& d) {
             d.dwVdCount = 1;
             d.VdSeg[0].dwArrayIndex = kRaid01Array;
         },
         false},
        {"holding the system", [](PdLayoutInfo& d) { d.bySystemDisk = 2; }, false},
        {"at risk and needing a reboot", [](PdLayoutInfo& d) { d.wStatus = kPdAtRisk | kPdNeedReboot; }, false},
        {"failed", [](PdLayoutInfo& d) { d.wStatus = kPdFailed; }, false},
        {"needing only a reboot", [](PdLayoutInfo& d) { d.wStatus = kPdNeedReboot; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdLayoutInfo d = equal;
        c.change(d);
        EXPECT_EQ(QualifiesAsReplacement(d, source), c.offered);
    }
    // A disk is no replacement for itself; it is also a RAID 5 member and so not empty.
    EXPECT_FALSE(QualifiesAsReplacement(source, source));
}

TEST_F(HotSpareRules, WizardOffersNoDiskOfAnyArrayAndSendsTheRequest)
{
    HotSpareWizard wiz;
    wiz.Prepare(model.Ctrl());
    // Disks to replace: the configured ones.
    EXPECT_EQ(Slots(wiz.Sources()), (std::vector<std::uint32_t>{8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_FALSE(wiz.Step1Next({}, nullptr));
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{T("IDS_NO_PD_SELECTED")}));
    ASSERT_TRUE(wiz.Step1Next({Disk(3)}, nullptr));
    EXPECT_EQ(Slots(wiz.QualifiedReplacements()), (std::vector<std::uint32_t>{kFreeDiskC, kFreeDiskB, kFreeDisk}));

    // No: nothing is sent and the page stays.
    boxes.Clear();
    // One answer for one box. The later calls queue none and go through, so they rest on the
    // scripted box's default answer.
    boxes.Answer({IDNO});
    EXPECT_FALSE(wiz.Step2Next({Disk(kFreeDiskB)}, nullptr));
    // The question comes before the request, so declining leaves the library untouched.
    EXPECT_TRUE(qx.calls.empty());
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, T("IDS_MAY_BE_DATA_LOSS_IN_HOT_SPARE "));
    EXPECT_EQ(boxes.Boxes()[0].type, MB_YESNO | MB_ICONEXCLAMATION | MB_SYSTEMMODAL);

    ASSERT_TRUE(wiz.Step2Next({Disk(kFreeDiskB)}, nullptr));
    const std::array<unsigned char, 16> want = {5, 4, 3, kFreeDiskB, 0x03, 0x01, 0x0B, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    // The whole buffer is compared through `lastTask`, because the record in `calls` would miss
    // everything after the fourth byte.
    EXPECT_EQ(qx.lastTask, want);
    EXPECT_EQ(wiz.result.text, T("IDS_HOTSPARE_INIT_SUCC"));
    EXPECT_TRUE(wiz.result.done);

    qx.refuse["task"] = 1115;
    ASSERT_TRUE(wiz.Step2Next({Disk(kFreeDiskB)}, nullptr));
    EXPECT_EQ(ComposeFinalNotify(WizardKind::HotSpare, wiz.result).text,
              T("IDS_HOTSPARE_INIT_FAILED") + "\r\n" + CodeText(1115));
}

TEST_F(HotSpareRules, SourceWithoutAnyFittingDiskStays)
{
    // The three free disks shrink to 10 GiB, below the 100 GiB of disk 3, and the remaining disks
    // belong to arrays. With no replacement possible, the first page must refuse instead of
    // opening an empty second one.
    for (std::uint32_t s : {kFreeDisk, kFreeDiskB, kFreeDiskC})
        qx.Device(s)->dw64Capacity = 10 * kGiB;
    Refill();
    HotSpareWizard wiz;
    wiz.Prepare(model.Ctrl());
    EXPECT_FALSE(wiz.Step1Next({Disk(3)}, nullptr));
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{T("IDS_NO_ENOUGH_VOLUME_NORMAL_HDD")}));
}

// ---------------------------------------------------------------- remove

class RemoveRules : public WizardTest {};

TEST_F(RemoveRules, RemovesTheChosenArraysInOneRequestInListOrder)
{
    RemoveWizard wiz;
    wiz.Prepare(model.Arrays(), model.StateBits());
    ASSERT_EQ(wiz.Arrays().size(), 3u); // the free disk's entry is no array
    EXPECT_EQ(wiz.Arrays()[0].slot, kRaid5Array);
    EXPECT_EQ(WizardArrayText(wiz.Arrays()[0].arr), " " + T("IDS_ARRAY") + " Parity (" + T("IDS_RAID_5") + ")");
    EXPECT_EQ(WizardArrayImage(wiz.Arrays()[0].arr), 10); // broken RAID 5
    EXPECT_EQ(WizardArrayImage(wiz.Arrays()[2].arr), 3);  // sound RAID 1

    EXPECT_FALSE(wiz.Next({}, nullptr));
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{T("IDS_NO_ARRAY_SELECTED")}));
    // Passed in the opposite of list order on purpose: the request must follow the order given,
    // RAID 1 before RAID 5, and must not be sorted.
    ASSERT_TRUE(wiz.Next({wiz.Arrays()[2], wiz.Arrays()[0]}, nullptr));
    EXPECT_EQ(qx.removedArrays,
              (std::vector<std::pair<int, int>>{{kRaid1Array, 0x200 + kRaid1Array}, {kRaid5Array, 0x200 + kRaid5Array}}));
    // Two arrays, yet one call: both travel in a single list.
    EXPECT_EQ(qx.calls.size(), 1u);
    EXPECT_EQ(wiz.result.text, T("IDS_REMOVE_ARRAY_SUC"));

    // One array refused inside a request that went through is a failure.
    qx.removeEntryResult = 216;
    ASSERT_TRUE(wiz.Next({wiz.Arrays()[1]}, nullptr));
    EXPECT_EQ(wiz.result.code, 216);
    EXPECT_EQ(wiz.result.text, T("IDS_REMOVE_ARRAY_FAIL") + "\r\n" + CodeText(216));
    // The argument is the number already chosen: with 31 one more may be added, with 32 the
    // request is full.
    EXPECT_TRUE(RemoveWizard::CanSelect(31));
    EXPECT_FALSE(RemoveWizard::CanSelect(32));
}

// ---------------------------------------------------------------- repair

class RepairRules : public WizardTest {
protected:
    RepairWizard Open(std::uint16_t slot)
    {
        // The repair tests damage the fake's tables directly, so the model has to be refilled
        // before the wizard reads the array and the disks from it.
        Refill();
        RepairWizard wiz;
        wiz.Prepare(ArrayOf(slot), model.Ctrl());
        return wiz;
    }
};

TEST_F(RepairRules, MirrorWithItsSpareRepairsOnTheFirstPage)
{
    // One mirror half goes while the spare on disk 2 stays. The broken flag is set by hand, as the
    // library would report it.
    qx.Unplug(1);
    qx.Array(kRaid1Array)->wFlags = NEL_RA_BROKEN;
    RepairWizard wiz = Open(kRaid1Array);
    EXPECT_TRUE(wiz.SpareMode());
    EXPECT_TRUE(wiz.Disks().empty());
    EXPECT_EQ(wiz.Tips(), T("IDS_REPAIR_RAID1_SPARE_TIP1") + T("IDS_REPAIR_RAID1_SPARE_TIP2"));
    // With a spare at hand no disk has to be picked, so the request goes out from the first page
    // and names just the array's slot and magic.
    ASSERT_TRUE(wiz.Step1Next());
    EXPECT_EQ(qx.calls.back().name, "repair_spare");
    EXPECT_EQ(qx.calls.back().args, (std::vector<long long>{kRaid1Array, 0x200}));
    std::string type;
    GetRaidTypeText(NEL_RAID_MIRROR, type);
    EXPECT_EQ(wiz.result.text, T("IDS_REPAIR_BROKEN") + T("IDS_LEFT_BRACKET") + type + T("IDS_RIGHT_BRACKET_SUCCESS"));
}

TEST_F(RepairRules, MirrorWithANewDisk)
{
    qx.Unplug(1);
    // The spare goes too, which is what turns this into a repair with a new disk.
    qx.Unplug(2);
    qx.Array(kRaid1Array)->wFlags = NEL_RA_BROKEN;
    RepairWizard wiz = Open(kRaid1Array);
    ASSERT_FALSE(wiz.SpareMode());
    EXPECT_EQ(wiz.Needed(), 1);
    // False because nothing can be repaired yet; a disk has to be chosen on the second page first.
    EXPECT_FALSE(wiz.Step1Next());
    // Again the number already chosen: one disk is needed, so the second one can't be selected.
    EXPECT_TRUE(wiz.CanSelect(0));
    EXPECT_FALSE(wiz.CanSelect(1));
    const std::vector<std::uint32_t> slots = Slots(wiz.Disks());
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 0u), 0); // the healthy member
    ASSERT_FALSE(wiz.Disks().empty());
    EXPECT_FALSE(wiz.Step2Next({}, nullptr));
    qx.refuse["repair_mirror"] = 400;
    ASSERT_TRUE(wiz.Step2Next({Disk(kFreeDisk)}, nullptr));
    EXPECT_EQ(qx.calls.back().args, (std::vector<long long>{kRaid1Array, 0x200, kFreeDisk, 0x100 + kFreeDisk}));
    EXPECT_EQ(boxes.Count(), 2u); // no disk; the library-error box
    EXPECT_EQ(ComposeFinalNotify(WizardKind::Repair, wiz.result).text.substr(wiz.result.text.size() - CodeText(400).size()),
              CodeText(400));
}

TEST_F(RepairRules, Raid5WithANewDisk)
{
    // The seeded RAID 5 already lacks a member, so nothing has to be unplugged.
    RepairWizard wiz = Open(kRaid5Array);
    EXPECT_EQ(wiz.Needed(), 1);
    const std::vector<std::uint32_t> slots = Slots(wiz.Disks());
    // Disks 3 and 8 hold the surviving members. Rebuilding onto one of them would put two members
    // on one disk.
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 3u), 0);
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 8u), 0);
    EXPECT_EQ(std::count(slots.begin(), slots.end(), kFreeDisk), 1);
    ASSERT_TRUE(wiz.Step2Next({Disk(kFreeDisk)}, nullptr));
    EXPECT_EQ(qx.calls.back().name, "repair_raid5");
    EXPECT_EQ(qx.calls.back().args, (std::vector<long long>{kRaid5Array, 0x202, kFreeDisk, 0x100 + kFreeDisk}));
    EXPECT_EQ(wiz.result.code, 0);
}

// A RAID 5 whose member is present but stale cannot be rebuilt with a new
// disk (the library refuses): neither the menu nor the wizard offers it.
TEST_F(RepairRules, Raid5WithAStaleMemberIsNotOffered)
{
    for (auto& v : qx.vds)
        if (v.wArraySlot == kRaid5Array && v.wMemberPos == 1)
            v.wMemberState = 0x02; // out of date
    RepairWizard wiz = Open(kRaid5Array);
    // The member still missing does not help: with the stale one, too few current members are left
    // to rebuild from, so no disk is offered.
    EXPECT_TRUE(wiz.Disks().empty());
    const ArrayCandidate arr = ArrayOf(kRaid5Array);
    EXPECT_FALSE(CanRepairArray(arr.arr, arr.map, model.StateBits(), model.Ctrl()));

    // Nothing missing but a stale member: nothing a new disk could fill.
    ArrayCandidate whole = arr;
    // Fills the gap at position 2 with a copy of member 0, moved to another disk so that no disk
    // appears twice. The member at position 1 stays stale, which leaves it as the array's one
    // defect.
    whole.map.wAbsentMask = 0;
    whole.map.VdInfo[2] = whole.map.VdInfo[0];
    whole.map.VdInfo[2].dwDiskSlot = kFreeDiskC;
    EXPECT_FALSE(CanRepairRaid5(whole.arr, whole.map, nullptr, model.Ctrl()));
}

TEST_F(RepairRules, Raid01CountsAWholeDiskForTwoMembers)
{
    qx.Unplug(5); // source stripe, position 1
    qx.Unplug(6); // mirror stripe, position 8
    qx.Array(kRaid01Array)->wFlags = NEL_RA_BROKEN;
    RepairWizard wiz = Open(kRaid01Array);
    // Two members are missing, one from each stripe. The number counts members and not disks,
    // which is what the selections below turn on.
    EXPECT_EQ(wiz.Needed(), 2);
    EXPECT_EQ(wiz.Tips().substr(0, T("IDS_REPAIR_RAID01_TIP1").size()), T("IDS_REPAIR_RAID01_TIP1"));

    // One disk with a virtual device is not enough.
    EXPECT_FALSE(wiz.Step2Next({Disk(0)}, nullptr));
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{T("IDS_NEED_MORE_PD")}));
    EXPECT_TRUE(qx.calls.empty());

    // One empty disk stands in for both.
    ASSERT_TRUE(wiz.Step2Next({Disk(kFreeDisk)}, nullptr));
    ASSERT_EQ(qx.calls.back().name, "repair_raid01");
    // The last number is the count of disks sent, not of members: one empty disk covers two
    // members and goes as one reference.
    EXPECT_EQ(qx.calls.back().args, (std::vector<long long>{kRaid01Array, 0x201, 1}));
    ASSERT_EQ(qx.calls.back().refs.size(), 1u);
    EXPECT_EQ(qx.calls.back().refs[0].nIndex, static_cast<int>(kFreeDisk));

    // Two disks: two references.
    ASSERT_TRUE(wiz.Step2Next({Disk(kFreeDiskB), Disk(kFreeDiskC)}, nullptr));
    EXPECT_EQ(qx.calls.back().args, (std::vector<long long>{kRaid01Array, 0x201, 2}));
    EXPECT_EQ(qx.calls.back().refs[1].nIndex, static_cast<int>(kFreeDiskC));
}

TEST(FinalNotify, KindsThatAddTheCodeText)
{
    EnglishTexts texts;
    for (WizardKind k : {WizardKind::Create, WizardKind::Spare, WizardKind::Remove, WizardKind::HotSpare,
                         WizardKind::Repair}) {
        WizardResult r{211, "op", true};
        const FinalNotifyTexts t = ComposeFinalNotify(k, r);
        // The spare and remove wizards put the code's text into their result themselves, so adding
        // it here would show it twice. For the other three kinds the page supplies it.
        const bool adds = k == WizardKind::Create || k == WizardKind::HotSpare || k == WizardKind::Repair;
        EXPECT_EQ(t.text, adds ? "op\r\n" + CodeText(211) : "op") << int(k);
        WizardResult ok{0, "done", true};
        EXPECT_EQ(ComposeFinalNotify(k, ok).heading, ReadIniStringKey("IDS_SUCCESS"));
        EXPECT_EQ(ok.text, "done");
    }
}

} // namespace
