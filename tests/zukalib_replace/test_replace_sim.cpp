// Disk replacement through the exports against the controller simulator:
// set-up and its refusals, dissolving a pair, the copy steps to the end,
// the resume after a restart and a failed copy step.
#include "ApiQueries.h"
#include "LibSimTest.h"
#include "NelDeviceManage.h"
#include "NelRaidApi.h"
#include "NelReplacePD.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using zem::simtest::json;

namespace {

using namespace apiq;

constexpr int kOpReplaceStep = 0x17;
constexpr int kOpWriteSectors = 0x07;
constexpr int kNone = 255;
// More steps than any array of these tests needs.
constexpr int kStepBound = 5000;

struct ArrayFixture {
    const char* type;
    std::vector<std::string> members;
    const char* name;
};

class ReplaceSim : public LibSimTest {
protected:
    void writeArray(const std::string& type, std::vector<std::string> disks, int sizeMiB, const char* name)
    {
        json r = {{"cmd", "write-array"}, {"type", type}, {"disks", disks}, {"sizeMiB", sizeMiB}, {"name", name}};
        if (type != "mirror" && type != "span")
            r["blockKiB"] = 16;
        must(r);
    }
    // The library stopped, every disk's image cleared, then the arrays
    // written, each holding a pattern (seeds from `seed` on).
    void freshArrays(const std::vector<ArrayFixture>& arrays, int seed)
    {
        qx_exit();
        for (const char* s : {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"})
            must({{"cmd", "clear-image"}, {"serial", s}});
        for (const ArrayFixture& a : arrays) {
            writeArray(a.type, a.members, 8, a.name);
            must({{"cmd", "write-pattern"}, {"arrayName", a.name}, {"seed", seed++}});
        }
    }
    std::string image(const std::string& serial) { return must({{"cmd", "image"}, {"serial", serial}}).value("hex", ""); }
    json decoded(const std::string& serial) { return must({{"cmd", "image"}, {"serial", serial}}); }
    std::string hash(const char* arrayName) { return must({{"cmd", "hash"}, {"arrayName", arrayName}}).value("hash", ""); }

    int init(const std::string& src, const std::string& tgt)
    {
        const int s = slotOf(src), t = slotOf(tgt);
        return qx_replace_pd_init_MIRELII(s, pdMagic(s), t, pdMagic(t));
    }
    int remove(int s, int t) { return qx_replace_pd_remove_MIRELII(s, s == kNone ? 0 : pdMagic(s), t, t == kNone ? 0 : pdMagic(t)); }
    int step(const std::string& src, const std::string& tgt, unsigned short* progress)
    {
        const int s = slotOf(src), t = slotOf(tgt);
        return qx_replace_pd_MIRELII(s, pdMagic(s), t, pdMagic(t), progress);
    }
    // Steps n times (or to the end); the progress of each step is appended.
    int steps(const std::string& src, const std::string& tgt, int n, std::vector<int>* progress)
    {
        int rc = 0;
        for (int i = 0; i < n; ++i) {
            unsigned short p = 0xFFFF;
            rc = step(src, tgt, &p);
            progress->push_back(p);
            if (rc != 0)
                break;
        }
        return rc;
    }
    // Packets of an opcode the driver carried out.
    int packets(int opcode)
    {
        int n = 0;
        for (const json& e : sim.log())
            if (e.value("opcode", -1) == opcode && e.value("result", "") == "ok")
                ++n;
        return n;
    }
    int replacePackets() { return packets(kOpReplaceStep); }
    int arrayNamed(const std::string& name)
    {
        for (int s = 0; s < 64; ++s) {
            NelArrayInfo a;
            if (qx_get_array_info(s, &a) == 0 && text(a.szName, sizeof a.szName) == name)
                return s;
        }
        return -1;
    }
    NelDeviceInfo device(const std::string& serial)
    {
        NelDeviceInfo d{};
        EXPECT_EQ(qx_get_device_info(slotOf(serial), &d), 0);
        return d;
    }
    // Pulls a disk; the request that plugs it back where it was.
    json pull(const std::string& serial)
    {
        const NelDeviceInfo d = device(serial);
        json back = {{"cmd", "plug"}, {"serial", serial}, {"channel", V(d.byChannelId)}, {"port", V(d.dwMaster) ? 0 : 1}};
        must({{"cmd", "pull"}, {"serial", serial}});
        return back;
    }
    // A mirror "M" over ZSIM1000 and ZSIM1001 holding a pattern, the library
    // initialised and ZSIM1000's replacement by ZSIM1002 set up; the
    // mirror's content hash.
    std::string mirrorBeingReplaced(int seed)
    {
        writeArray("mirror", {"ZSIM1000", "ZSIM1001"}, 8, "M");
        must({{"cmd", "write-pattern"}, {"arrayName", "M"}, {"seed", seed}});
        const std::string h = hash("M");
        EXPECT_EQ(qx_init(), 0);
        EXPECT_EQ(init("ZSIM1000", "ZSIM1002"), 0);
        return h;
    }
    // The mirror's content without the replaced disk.
    std::string contentWithoutSource()
    {
        const json plugBack = pull("ZSIM1000");
        EXPECT_EQ(qx_update_hardware_info(), 0);
        const std::string h = hash("M");
        must(plugBack);
        return h;
    }
    // The percentage the source's stored checkpoint stands for (one region).
    int checkpointPercent(const std::string& src)
    {
        NelVdInfo vd{};
        EXPECT_EQ(qx_get_vd_info_by_pd_logic_index(slotOf(src), 0, &vd), 0);
        const uint64_t pos = decoded(src)["header"].value("replacePosition", uint64_t{0});
        const uint64_t first = V(vd.dw64Start), size = V(vd.dw64Size);
        return pos <= first ? 0 : static_cast<int>((pos - first) * 100 / size);
    }
};

// Progress outputs never go down and end with 100.
void expectRising(const std::vector<int>& progress)
{
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1], progress[i]) << "at step " << i;
}

struct ReplaceCase {
    const char* what;
    std::vector<ArrayFixture> arrays;
    std::string source, target;
};

TEST_F(ReplaceSim, ReplacedMemberKeepsTheArraysContent)
{
    const ReplaceCase cases[] = {
        {"mirror", {{"mirror", {"ZSIM1000", "ZSIM1001"}, "A"}}, "ZSIM1000", "ZSIM1002"},
        {"raid5", {{"raid5", {"ZSIM1000", "ZSIM1001", "ZSIM1002"}, "A"}}, "ZSIM1001", "ZSIM1003"},
        {"two regions on the source",
         {{"mirror", {"ZSIM1000", "ZSIM1001"}, "A"}, {"stripe", {"ZSIM1000", "ZSIM1001"}, "B"}},
         "ZSIM1000",
         "ZSIM1003"},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        freshArrays(c.arrays, 11);
        ASSERT_EQ(qx_init(), 0);
        const int ra = arrayNamed("A");
        ASSERT_GE(ra, 0);
        sim.clearLog();

        ASSERT_EQ(init(c.source, c.target), 0);
        EXPECT_EQ(consistency(), "");
        EXPECT_EQ(V(device(c.source).dwReplaceSource), 1u);
        EXPECT_EQ(V(device(c.target).dwInReplacePair), 1u);
        EXPECT_EQ(V(arrayInfo(ra).dwInReplacePair), 1u);

        std::vector<int> progress;
        int rc = steps(c.source, c.target, 1, &progress);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(progress[0], 0);
        EXPECT_EQ(V(arrayInfo(ra).dwRunningTask), 3u) << "the array shows the replacement while it runs";
        EXPECT_EQ(V(device(c.source).dwReplacing), 1u);
        // Writes through the array while the copy runs reach the target too,
        // behind the copy and ahead of it.
        ASSERT_EQ(steps(c.source, c.target, 10, &progress), 0);
        must({{"cmd", "write-pattern"}, {"arrayName", "A"}, {"seed", 21}, {"first", 0}, {"count", 256}});
        must({{"cmd", "write-pattern"}, {"arrayName", "A"}, {"seed", 22}, {"first", 8000}, {"count", 256}});
        // A rescan between two steps keeps the copy and its marks.
        ASSERT_EQ(qx_update_hardware_info(), 0);
        EXPECT_EQ(V(arrayInfo(ra).dwRunningTask), 3u);
        EXPECT_EQ(V(device(c.target).dwReplacing), 1u);
        std::vector<std::string> before;
        for (const ArrayFixture& a : c.arrays)
            before.push_back(hash(a.name));
        rc = steps(c.source, c.target, kStepBound, &progress);
        ASSERT_EQ(rc, 508) << "after " << progress.size() << " steps";
        EXPECT_EQ(progress.back(), 100);
        expectRising(progress);
        const int copies = static_cast<int>(progress.size());
        std::printf("%s: %d steps, %d replacement packets (copies and checkpoints)\n", c.what, copies,
                    replacePackets());
        EXPECT_GT(replacePackets(), copies) << "copies and at least one checkpoint per percent";

        // The target took the source's place; the source is free and its
        // first sector was cleared.
        EXPECT_EQ(consistency(), "");
        EXPECT_EQ(packets(kOpWriteSectors), 1);
        EXPECT_FALSE(decoded(c.source)["verdict"].value("hasMetadata", true)) << decoded(c.source).dump();
        EXPECT_EQ(V(device(c.target).byVdCount), c.arrays.size());
        EXPECT_EQ(V(device(c.target).dwInReplacePair), 0u);
        EXPECT_EQ(V(device(c.source).byVdCount), 0u);
        const int raAfter = arrayNamed("A");
        ASSERT_GE(raAfter, 0);
        EXPECT_EQ(V(arrayInfo(raAfter).dwRunningTask), 0u);
        EXPECT_EQ(V(arrayInfo(raAfter).dwInReplacePair), 0u);
        const json header = decoded(c.target)["header"];
        EXPECT_EQ(header.value("replacePosition", uint64_t{1}), 0u) << header.dump();
        EXPECT_EQ(header.value("flags", 0xFF) & 0x3C, 0) << header.dump();
        // No entry of any member disk is left marked for the replacement.
        for (const char* serial : {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"}) {
            const json entries = decoded(serial)["entries"];
            for (const json& e : entries) {
                EXPECT_EQ(e.value("arrayState", 0) & 0x40, 0) << serial << " " << e.dump();
                EXPECT_EQ(e.value("entryState", 0) & 0x180, 0) << serial << " " << e.dump();
                EXPECT_EQ(e.value("replacePosition", uint64_t{1}), 0u) << serial << " " << e.dump();
            }
        }

        // Without the old disk every array is whole and holds what it held.
        const json plugBack = pull(c.source);
        ASSERT_EQ(qx_update_hardware_info(), 0);
        for (size_t i = 0; i < c.arrays.size(); ++i) {
            const char* name = c.arrays[i].name;
            const int slot = arrayNamed(name);
            ASSERT_GE(slot, 0) << name;
            EXPECT_EQ(V(arrayInfo(slot).wFlags) & NEL_RA_BROKEN, 0) << name << ": the new disk is a member";
            const std::string after = hash(name);
            std::printf("%s, array %s: content hash before %s after %s\n", c.what, name,
                        before[i].substr(0, 16).c_str(), after.substr(0, 16).c_str());
            EXPECT_EQ(after, before[i]) << name;
        }
        must(plugBack);
    }
}

// Every refusal comes before anything is written: both images stay.
TEST_F(ReplaceSim, SetUpRefusesUnfitDisksAndWritesNothing)
{
    // ZSIM1000 (4 GiB) stays free; the regions of "Big" end beyond it.
    writeArray("span", {"ZSIM1001"}, 8, "S");
    writeArray("mirror", {"ZSIM1002", "ZSIM1003"}, 5000, "Big");
    ASSERT_EQ(qx_init(), 0);
    auto expectRefused = [&](const char* what, const std::string& src, const std::string& tgt, int srcMagicXor,
                             int tgtMagicXor, int expected) {
        const std::string s0 = image(src), t0 = image(tgt);
        const int s = slotOf(src), t = slotOf(tgt);
        EXPECT_EQ(qx_replace_pd_init_MIRELII(s, pdMagic(s) ^ srcMagicXor, t, pdMagic(t) ^ tgtMagicXor), expected)
            << what;
        EXPECT_EQ(image(src), s0) << what;
        EXPECT_EQ(image(tgt), t0) << what;
        EXPECT_EQ(V(device(src).dwInReplacePair), 0u) << what;
    };
    expectRefused("target is the source", "ZSIM1001", "ZSIM1001", 0, 0, 201);
    expectRefused("target holds a region of another array", "ZSIM1001", "ZSIM1002", 0, 0, 215);
    expectRefused("target holds a region of the same array", "ZSIM1002", "ZSIM1003", 0, 0, 215);
    expectRefused("target too small for the regions", "ZSIM1002", "ZSIM1000", 0, 0, 208);
    expectRefused("source without a region", "ZSIM1000", "ZSIM1001", 0, 0, 201);
    expectRefused("wrong source magic", "ZSIM1001", "ZSIM1000", 1, 0, 216);
    expectRefused("wrong target magic", "ZSIM1001", "ZSIM1000", 0, 1, 216);

    must({{"cmd", "set-volume"}, {"name", "C:"}, {"kind", 2}, {"members", {{{"serial", "ZSIM1000"}, {"entry", 255}}}}});
    ASSERT_EQ(qx_update_hardware_info(), 0);
    expectRefused("target holds the running system", "ZSIM1001", "ZSIM1000", 0, 0, 218);

    const int s = slotOf("ZSIM1001");
    EXPECT_EQ(qx_replace_pd_init_MIRELII(s, pdMagic(s), 20, 0), 200) << "an empty slot";
    EXPECT_EQ(qx_replace_pd_init_MIRELII(s, pdMagic(s), 32, 0), 200);
    EXPECT_EQ(qx_replace_pd_init_MIRELII(-1, 0, s, pdMagic(s)), 200);
}

TEST_F(ReplaceSim, PairIsSetUpOnceAndDissolved)
{
    writeArray("mirror", {"ZSIM1000", "ZSIM1001"}, 8, "M");
    const std::string src0 = image("ZSIM1000"), other0 = image("ZSIM1001");
    ASSERT_EQ(qx_init(), 0);
    ASSERT_EQ(init("ZSIM1000", "ZSIM1002"), 0);
    const int s = slotOf("ZSIM1000"), t = slotOf("ZSIM1002");
    // Both images carry the pair (header role, entry role, array state
    // bit 6); the target holds the source's entries; the other member's
    // entry shows the replacement of its array.
    EXPECT_EQ(decoded("ZSIM1000")["header"].value("flags", 0) & 0xC, 0x4);
    EXPECT_EQ(decoded("ZSIM1002")["header"].value("flags", 0) & 0xC, 0x8);
    const json srcEntry = decoded("ZSIM1000")["entries"][0], tgtEntry = decoded("ZSIM1002")["entries"][0];
    EXPECT_EQ((srcEntry.value("entryState", 0) >> 7) & 3, 1) << srcEntry.dump();
    EXPECT_EQ((tgtEntry.value("entryState", 0) >> 7) & 3, 2) << tgtEntry.dump();
    EXPECT_EQ(tgtEntry.value("vdId", 0u), srcEntry.value("vdId", 1u));
    EXPECT_NE(decoded("ZSIM1001")["entries"][0].value("arrayState", 0) & 0x40, 0);
    EXPECT_EQ(decoded("ZSIM1002")["header"].value("diskId", 0u), decoded("ZSIM1002").value("diskId", 1u))
        << "the target keeps its own disk id";
    EXPECT_EQ(V(device("ZSIM1002").byVdCount), 0u) << "a target takes part in no array";

    EXPECT_EQ(init("ZSIM1000", "ZSIM1002"), 504);
    EXPECT_EQ(init("ZSIM1001", "ZSIM1003"), 504);

    // Dissolving: nobody, wrong magics, wrong roles, slots out of range.
    EXPECT_EQ(qx_replace_pd_remove_MIRELII(kNone, 0, kNone, 0), 200);
    EXPECT_EQ(qx_replace_pd_remove_MIRELII(s, pdMagic(s) ^ 1, t, pdMagic(t)), 216);
    EXPECT_EQ(qx_replace_pd_remove_MIRELII(s, pdMagic(s), t, pdMagic(t) ^ 1), 216);
    EXPECT_EQ(qx_replace_pd_remove_MIRELII(t, pdMagic(t), s, pdMagic(s)), 200) << "roles swapped";
    EXPECT_EQ(remove(slotOf("ZSIM1001"), kNone), 200) << "not a source";
    EXPECT_EQ(remove(kNone, slotOf("ZSIM1003")), 200) << "not a target";
    EXPECT_EQ(qx_replace_pd_remove_MIRELII(32, 0, t, pdMagic(t)), 200);
    EXPECT_EQ(qx_replace_pd_remove_MIRELII(s, pdMagic(s), -1, 0), 200);

    ASSERT_EQ(remove(s, t), 0);
    EXPECT_EQ(image("ZSIM1000"), src0) << "the source's pair marks are gone";
    EXPECT_EQ(image("ZSIM1001"), other0) << "and so is its array's";
    EXPECT_FALSE(decoded("ZSIM1002")["verdict"].value("hasMetadata", true));
    EXPECT_EQ(V(device("ZSIM1000").dwInReplacePair), 0u);
    EXPECT_EQ(consistency(), "");

    // Set up again, then dissolved one side at a time: the target left
    // alone keeps the pair until it is dissolved too.
    ASSERT_EQ(init("ZSIM1000", "ZSIM1002"), 0);
    ASSERT_EQ(remove(slotOf("ZSIM1000"), kNone), 0);
    EXPECT_EQ(image("ZSIM1000"), src0);
    EXPECT_EQ(init("ZSIM1000", "ZSIM1003"), 504);
    ASSERT_EQ(remove(kNone, slotOf("ZSIM1002")), 0);
    EXPECT_EQ(init("ZSIM1000", "ZSIM1003"), 0);
}

TEST_F(ReplaceSim, DissolvingMidCopyStopsIt)
{
    const std::string before = mirrorBeingReplaced(5);
    std::vector<int> progress;
    ASSERT_EQ(steps("ZSIM1000", "ZSIM1002", 10, &progress), 0);
    const int ra = arrayNamed("M");
    ASSERT_EQ(V(arrayInfo(ra).dwRunningTask), 3u);

    ASSERT_EQ(remove(slotOf("ZSIM1000"), slotOf("ZSIM1002")), 0);
    const int after = arrayNamed("M");
    ASSERT_GE(after, 0);
    EXPECT_EQ(V(arrayInfo(after).dwRunningTask), 0u);
    EXPECT_EQ(V(arrayInfo(after).wFlags) & NEL_RA_BROKEN, 0);
    EXPECT_EQ(V(device("ZSIM1000").dwReplacing), 0u);
    EXPECT_EQ(V(device("ZSIM1002").byVdCount), 0u);
    EXPECT_FALSE(NelCurrentManager()->ReplaceObject()->IsSetUp());
    unsigned short p = 0;
    EXPECT_EQ(step("ZSIM1000", "ZSIM1002", &p), 505);
    EXPECT_EQ(hash("M"), before);
    EXPECT_EQ(consistency(), "");
}

// A metadata write the driver refuses gives 900 and loses nothing: the
// set-up leaves both disks as they were, a checkpoint and the finish are
// done again by the next step.
TEST_F(ReplaceSim, RefusedMetadataWritesGive900)
{
    constexpr int kOpBatch = 0x50, kOpWriteMetadata = 0x11;
    writeArray("mirror", {"ZSIM1000", "ZSIM1001"}, 8, "M");
    must({{"cmd", "write-pattern"}, {"arrayName", "M"}, {"seed", 6}});
    const std::string before = hash("M");
    ASSERT_EQ(qx_init(), 0);
    const std::string s0 = image("ZSIM1000"), t0 = image("ZSIM1002");
    must({{"cmd", "fault"}, {"type", "fail"}, {"opcode", kOpBatch}, {"count", 1}});
    EXPECT_EQ(init("ZSIM1000", "ZSIM1002"), 900);
    EXPECT_EQ(image("ZSIM1000"), s0);
    EXPECT_EQ(image("ZSIM1002"), t0);
    EXPECT_EQ(V(device("ZSIM1000").dwInReplacePair), 0u);

    ASSERT_EQ(init("ZSIM1000", "ZSIM1002"), 0);
    std::vector<int> progress;
    ASSERT_EQ(steps("ZSIM1000", "ZSIM1002", 20, &progress), 0);
    // Every other step writes a checkpoint; the refused one stops the copy.
    must({{"cmd", "fault"}, {"type", "fail"}, {"opcode", kOpWriteMetadata}, {"count", 1}});
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; ++i)
        rc = steps("ZSIM1000", "ZSIM1002", 1, &progress);
    EXPECT_EQ(rc, 900);
    EXPECT_TRUE(NelCurrentManager()->ReplaceObject()->Idle());

    // The finish's batch refused: the pair stays and the next step finishes.
    rc = 0;
    while (rc == 0 && NelCurrentManager()->ReplaceObject()->DoneSectors() + NelReplacePD::kChunkSectors <
                          NelCurrentManager()->ReplaceObject()->TotalSectors())
        rc = steps("ZSIM1000", "ZSIM1002", 1, &progress);
    ASSERT_EQ(rc, 0);
    must({{"cmd", "fault"}, {"type", "fail"}, {"opcode", kOpBatch}, {"count", 1}});
    EXPECT_EQ(steps("ZSIM1000", "ZSIM1002", 1, &progress), 900);
    EXPECT_EQ(V(device("ZSIM1000").dwReplaceSource), 1u) << "the pair stands";
    ASSERT_EQ(steps("ZSIM1000", "ZSIM1002", kStepBound, &progress), 508);
    std::printf("%zu steps with three refused writes\n", progress.size());
    EXPECT_EQ(contentWithoutSource(), before);
}

TEST_F(ReplaceSim, StepChecksThePair)
{
    writeArray("mirror", {"ZSIM1000", "ZSIM1001"}, 8, "M");
    ASSERT_EQ(qx_init(), 0);
    unsigned short p = 0;
    EXPECT_EQ(step("ZSIM1000", "ZSIM1002", &p), 505) << "no pair";
    ASSERT_EQ(init("ZSIM1000", "ZSIM1002"), 0);
    const int s = slotOf("ZSIM1000"), t = slotOf("ZSIM1002");
    EXPECT_EQ(qx_replace_pd_MIRELII(t, pdMagic(t), s, pdMagic(s), &p), 505) << "roles swapped";
    EXPECT_EQ(step("ZSIM1000", "ZSIM1003", &p), 506) << "not its target";
    EXPECT_EQ(qx_replace_pd_MIRELII(s, pdMagic(s) ^ 1, t, pdMagic(t), &p), 216);
    EXPECT_EQ(qx_replace_pd_MIRELII(s, pdMagic(s), 20, 0, &p), 506);
    EXPECT_EQ(qx_replace_pd_MIRELII(s, pdMagic(s), 32, 0, &p), 200);
    EXPECT_EQ(qx_replace_pd_MIRELII(s, pdMagic(s), t, pdMagic(t), nullptr), 201);
    EXPECT_EQ(replacePackets(), 0);
}

// The service restarted (the library initialised again) or only the
// controller: the copy goes on from where its checkpoint says.
TEST_F(ReplaceSim, InterruptedReplacementResumesFromItsCheckpoint)
{
    for (const bool serviceRestarts : {true, false}) {
        SCOPED_TRACE(serviceRestarts ? "service and simulator restarted" : "simulator restarted");
        qx_exit();
        for (const char* s : {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"})
            must({{"cmd", "clear-image"}, {"serial", s}});
        const std::string before = mirrorBeingReplaced(4);
        std::vector<int> progress;
        ASSERT_EQ(steps("ZSIM1000", "ZSIM1002", 40, &progress), 0);
        const int last = progress.back();
        ASSERT_GT(last, 5);

        sim.kill();
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        if (serviceRestarts) {
            qx_exit();
            ASSERT_EQ(qx_init(), 0);
            EXPECT_EQ(V(device("ZSIM1000").dwInReplacePair), 1u) << "the pair is found again";
        }
        const int stored = checkpointPercent("ZSIM1000");
        std::vector<int> resumed;
        ASSERT_EQ(steps("ZSIM1000", "ZSIM1002", 1, &resumed), 0);
        std::printf("last progress %d, checkpoint %d%%, first progress after the restart %d\n", last, stored,
                    resumed[0]);
        if (serviceRestarts) {
            EXPECT_EQ(resumed[0], stored);
            EXPECT_GT(resumed[0], 0);
            EXPECT_LE(resumed[0], last);
        } else {
            EXPECT_GE(resumed[0], last) << "the library kept its place";
            EXPECT_LE(resumed[0], last + 1);
        }
        ASSERT_EQ(steps("ZSIM1000", "ZSIM1002", kStepBound, &resumed), 508);
        EXPECT_EQ(contentWithoutSource(), before);
    }
}

TEST_F(ReplaceSim, FailedCopyStepIsPreparedAgain)
{
    const std::string before = mirrorBeingReplaced(9);
    const int ra = arrayNamed("M");
    std::vector<int> progress;
    ASSERT_EQ(steps("ZSIM1000", "ZSIM1002", 30, &progress), 0);
    NelReplacePD* rp = NelCurrentManager()->ReplaceObject();
    const uint64_t at = rp->Position();

    must({{"cmd", "fault"}, {"type", "fail"}, {"opcode", kOpReplaceStep}, {"count", 1}});
    unsigned short p = 0;
    EXPECT_EQ(step("ZSIM1000", "ZSIM1002", &p), 507);
    EXPECT_EQ(V(arrayInfo(ra).dwRunningTask), 0u);
    EXPECT_EQ(V(device("ZSIM1000").dwReplacing), 0u);
    EXPECT_TRUE(rp->Idle());

    // The next step starts over from the stored checkpoint.
    const int stored = checkpointPercent("ZSIM1000");
    ASSERT_EQ(step("ZSIM1000", "ZSIM1002", &p), 0);
    std::printf("failed at sector %llu (progress %d); prepared again at %d%% (checkpoint %d%%)\n",
                static_cast<unsigned long long>(at), progress.back(), p, stored);
    EXPECT_EQ(p, stored);
    EXPECT_LE(rp->Position(), at + NelReplacePD::kChunkSectors);
    EXPECT_EQ(V(arrayInfo(ra).dwRunningTask), 3u);
    ASSERT_EQ(steps("ZSIM1000", "ZSIM1002", kStepBound, &progress), 508);
    EXPECT_EQ(contentWithoutSource(), before);
}

}  // namespace

namespace {

using namespace apiq;

// Removing an array that has a region on the source of a running
// replacement: the target's copy of that region goes with the array. A
// source left without a region dissolves the pair; otherwise the pair
// stands, the copy leaves the removed region alone and the target ends up
// holding what the source still holds.
class RemovalDuringReplacement : public ReplaceSim {
protected:
    static constexpr const char* kSource = "ZSIM1000";
    static constexpr const char* kTarget = "ZSIM1003";

    json driver() { return must({{"cmd", "status"}})["driver"]; }
    // The source's entries in use as the disk holds them, by slot.
    std::map<int, json> entries(const std::string& serial)
    {
        std::map<int, json> out;
        const json image = decoded(serial);
        for (const json& e : image["entries"])
            out[e.value("slot", -1)] = e;
        return out;
    }
    std::string diskHash(const std::string& serial, uint64_t first, uint64_t count)
    {
        return must({{"cmd", "hash"}, {"serial", serial}, {"first", first}, {"count", count}}).value("hash", "");
    }
    int removeArray(const char* name)
    {
        const int slot = arrayNamed(name);
        EXPECT_GE(slot, 0) << name;
        NelIndexMagic a{slot, arrayMagic(slot), {0, 0}};
        int result = -1;
        const int rc = qx_remove_raid_MIRELII(1, &a, &result);
        EXPECT_EQ(result, 0);
        return rc;
    }
    // Running replacements of the driver that copy from a slot of the source.
    int runningFromSlot(int slot)
    {
        int n = 0;
        const json running = driver()["replacements"];
        for (const json& r : running)
            if (r["source"].value("serial", "") == kSource && r["source"].value("slot", -1) == slot)
                ++n;
        return n;
    }
};

struct RemovalCase {
    const char* what;
    std::vector<ArrayFixture> arrays;  // written in this order, the first lowest on the disks
    const char* removed;
    // What stays on the source: names of the arrays left, and whether the
    // removed one stays as a disk of its own (a mirror keeps its data).
    std::vector<const char*> left;
};

TEST_F(RemovalDuringReplacement, TargetFollowsTheSource)
{
    const RemovalCase cases[] = {
        {"the source's only array", {{"stripe", {kSource, "ZSIM1001"}, "A"}}, "A", {}},
        {"the region being copied, another array after it",
         {{"stripe", {kSource, "ZSIM1001"}, "A"}, {"mirror", {kSource, "ZSIM1002"}, "B"}},
         "A",
         {"B"}},
        {"a region not copied yet",
         {{"mirror", {kSource, "ZSIM1002"}, "B"}, {"stripe", {kSource, "ZSIM1001"}, "A"}},
         "A",
         {"B"}},
        {"a mirror whose member stays as a disk of its own", {{"mirror", {kSource, "ZSIM1001"}, "M"}}, "M", {""}},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.what);
        freshArrays(c.arrays, 31);
        ASSERT_EQ(qx_init(), 0);
        std::map<std::string, std::string> before;
        for (const ArrayFixture& a : c.arrays)
            before[a.name] = hash(a.name);
        // Where the removed array lies on the source.
        int removedSlot = -1;
        uint64_t removedFirst = 0, removedSize = 0;
        for (const auto& [slot, e] : entries(kSource))
            if (e.value("arrayName", "") == c.removed) {
                removedSlot = slot;
                removedFirst = e.value("firstSector", uint64_t{0});
                removedSize = e.value("size", uint64_t{0});
            }
        ASSERT_GE(removedSlot, 0);

        ASSERT_EQ(init(kSource, kTarget), 0);
        std::vector<int> progress;
        ASSERT_EQ(steps(kSource, kTarget, 10, &progress), 0);
        ASSERT_EQ(removeArray(c.removed), 0);
        EXPECT_EQ(consistency(), "");
        EXPECT_EQ(runningFromSlot(removedSlot), 0) << driver().dump();
        const std::map<int, json> sourceLeft = entries(kSource);

        if (c.left.empty()) {
            // Nothing of the source is left to copy: the pair is gone from
            // both disks, and a new one may be set up.
            EXPECT_FALSE(decoded(kSource)["verdict"].value("hasMetadata", true));
            EXPECT_FALSE(decoded(kTarget)["verdict"].value("hasMetadata", true)) << decoded(kTarget).dump();
            EXPECT_EQ(V(device(kSource).dwInReplacePair), 0u);
            EXPECT_EQ(V(device(kTarget).dwInReplacePair), 0u);
            EXPECT_FALSE(NelCurrentManager()->ReplaceObject()->IsSetUp());
            EXPECT_EQ(driver()["replacements"].size(), 0u) << driver().dump();
            EXPECT_EQ(diskHash(kTarget, 0, 1), diskHash("ZSIM1002", 0, 1)) << "the target's first sector is cleared";
            unsigned short p = 0;
            EXPECT_EQ(step(kSource, kTarget, &p), 505);
            continue;
        }

        // The pair stands, and the target holds the source's regions.
        EXPECT_EQ(V(device(kSource).dwReplaceSource), 1u);
        EXPECT_EQ(V(device(kTarget).dwInReplacePair), 1u);
        const std::map<int, json> targetLeft = entries(kTarget);
        ASSERT_EQ(targetLeft.size(), sourceLeft.size()) << decoded(kTarget).dump();
        for (const auto& [slot, e] : sourceLeft) {
            ASSERT_TRUE(targetLeft.count(slot)) << slot;
            const json& t = targetLeft.at(slot);
            for (const char* field : {"vdId", "firstSector", "size", "raidType", "memberCount", "memberIds"})
                EXPECT_EQ(t[field], e[field]) << field << " of slot " << slot;
        }
        // Nothing reaches the target's copy of the removed region any more:
        // neither the copy steps nor writes onto the source's sectors there.
        const bool regionGone = !sourceLeft.count(removedSlot);
        const std::string removedOnTarget = diskHash(kTarget, removedFirst, removedSize);
        if (regionGone)
            must({{"cmd", "write-pattern"}, {"serial", kSource}, {"first", removedFirst}, {"count", 256}, {"seed", 77}});
        // The progress counts what is left to copy.
        std::vector<int> after;
        ASSERT_EQ(steps(kSource, kTarget, kStepBound, &after), 508);
        expectRising(after);
        if (regionGone) {
            EXPECT_EQ(diskHash(kTarget, removedFirst, removedSize), removedOnTarget);
        }
        EXPECT_EQ(V(device(kTarget).byVdCount), sourceLeft.size());

        // Without the old disk, what the source held is whole on the target.
        const json plugBack = pull(kSource);
        ASSERT_EQ(qx_update_hardware_info(), 0);
        EXPECT_EQ(consistency(), "");
        for (const char* name : c.left) {
            const std::string arrayName = *name ? name : c.removed;
            if (!*name) {
                // The kept member: a disk of its own, its data intact.
                const json t = entries(kTarget).begin()->second;
                EXPECT_EQ(t.value("type", ""), "span") << t.dump();
                const std::string kept = diskHash(kTarget, t.value("firstSector", uint64_t{0}), t.value("size", uint64_t{0}));
                EXPECT_EQ(kept, before[c.removed]);
                continue;
            }
            const int slot = arrayNamed(arrayName);
            ASSERT_GE(slot, 0) << arrayName;
            EXPECT_EQ(V(arrayInfo(slot).wFlags) & NEL_RA_BROKEN, 0) << arrayName;
            EXPECT_EQ(hash(arrayName.c_str()), before[arrayName]) << arrayName;
        }
        must(plugBack);
    }
}

}  // namespace
