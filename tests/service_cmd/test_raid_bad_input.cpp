// Requests that no client builds: wrong lengths, counts beyond their lists,
// texts without their zero byte, slots beyond the tables. Each gets a
// defined status, never a reply longer than a frame, changes no disk, and
// reads nothing behind the request: the same request in a buffer full of
// stale bytes gets the same answer.
#include "CmdDirect.h"

#include <functional>

namespace {

using namespace cmdtest;

struct BadCase {
    std::string what;
    uint8_t code;
    Bytes request;
    uint32_t status;  // kAnyFailure: the library's refusal, whatever it is
};
constexpr uint32_t kAnyFailure = 0xFFFFFFFF;

Bytes sized(Bytes b, size_t n)
{
    b.resize(n);
    return b;
}

using BadInput = CmdDirect;

TEST_F(BadInput, EveryCodeAnswersADefinedStatus)
{
    const Ref disk = diskRef(cmdsim::serial(13));
    const Ref mirror = arrayRef("Mirror");
    cmdrec::Create nine;
    nine.kind = 3, nine.count = 9, nine.name = "N";
    nine.disks.assign(8, disk);
    cmdrec::Create unterminated;
    unterminated.kind = 1, unterminated.disks = {disk}, unterminated.sizeMiB = 64;
    unterminated.name = std::string(24, 'n');

    std::vector<BadCase> cases = {
        {"code 0", 0, Bytes(20), 1},
        {"code 18", 18, Bytes(20), 1},
        {"code 249", 249, Bytes(2055), 1},
        {"creation with nine disks", 2, cmdrec::create(nine), 1002},
        {"removal of 33 arrays", 3, cmdrec::remove({mirror}, 33), 1002},
        {"repair with five disks", 4, cmdrec::repair(3, mirror, {disk}, 5), 1002},
        {"reload without the user's zero byte", 15,
         [] {
             Bytes b = cmdrec::reload(1, "", "x");
             std::fill(b.begin() + 4, b.begin() + 24, 'u');
             return b;
         }(),
         1002},
        {"reload without the password's zero byte", 15,
         [] {
             Bytes b = cmdrec::reload(1, "root", "");
             std::fill(b.begin() + 24, b.end(), 'p');
             return b;
         }(),
         1002},
        {"SMART header cut", 16, Bytes{2, 0, 0, 2}, 1002},
        {"SMART reply beyond a frame", 16, sized(cmdrec::smart(5, 0, 0), 2051), 1002},
        {"SMART of the largest payload", 16, sized(cmdrec::smart(2, disk.slot, disk.magic), 2055), 1002},
        {"creation name of 24 bytes", 2, cmdrec::create(unterminated), 0},
        {"device slot beyond the table", 10, cmdrec::deviceBySlot(200), kAnyFailure},
        {"array slot beyond the table", 11, cmdrec::arrayInfo(200), kAnyFailure},
        {"vd of a disk beyond the table", 12, cmdrec::vdByDisk(200, 1), kAnyFailure},
        {"vd index beyond a disk's two", 12, cmdrec::vdByDisk(uint8_t(disk.slot), 7), kAnyFailure},
        {"partition of slot 0x1FF (255: no disk)", 13, cmdrec::partition(0, 0x1FF, 0), kAnyFailure},
        {"free space of slot 250", 17, cmdrec::protectFree(250), kAnyFailure},
        {"hub beyond a channel's two", 9, cmdrec::deviceHub(0, 9, 9), kAnyFailure},
        {"channel beyond the controller's two", 8, cmdrec::channel(0, 77), kAnyFailure},
        {"controller beyond the one", 7, cmdrec::controllerInfo(42), kAnyFailure},
        {"spare for an array slot beyond the table", 5, cmdrec::addSpare({200, 0}, disk), 2},
    };
    // Every fixed-size code: empty, one byte short, one byte long, a whole frame.
    const std::pair<uint8_t, size_t> fixed[] = {{2, 112}, {3, 392}, {4, 48}, {5, 24}, {6, 16}, {7, 92}, {8, 32},
                                                {9, 52},  {10, 296}, {11, 120}, {12, 64}, {13, 172}, {14, 4},
                                                {15, 44}, {17, 4}};
    for (auto [code, size] : fixed)
        for (size_t n : {size_t(0), size - 1, size + 1, size_t(2055)})
            cases.push_back({"code " + std::to_string(code) + " of " + std::to_string(n) + " bytes", code,
                             Bytes(n, 0x01), 1002});

    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome zero = raid(c.code, c.request, 0x00);
        // A request that changed something would not do it again.
        Outcome stale = c.status == 0 ? zero : raid(c.code, c.request, 0xA5);
        if (c.status == kAnyFailure) {
            EXPECT_NE(zero.reply.status, 0u);
        } else {
            EXPECT_EQ(zero.reply.status, c.status);
        }
        EXPECT_GE(zero.reply.size(), 5u);
        EXPECT_EQ(zero.reply.payload, stale.reply.payload) << "nothing behind the request is read";
        if (c.status == 1 || c.status == 1002) {
            EXPECT_EQ(zero.reply.size(), 5u);
            EXPECT_EQ(zero.state, NEL_CMD_STATE_FAILED) << "the same bytes would be refused again";
        }
        if (c.status != 0) {
            EXPECT_EQ(zero.item.find("succeed"), std::string::npos);
        }
    }
    // Only the case with the 24-byte name creates something: its own span.
    EXPECT_EQ(cmdsim::arrayCount(sim), cmdsim::everyType().size() + 1);
}

TEST_F(BadInput, ReplyOfEveryQueryFitsAFrame)
{
    // Requests of the right size whose bytes are all set.
    for (uint8_t code = 7; code <= 17; ++code) {
        if (code == 14 || code == 15)
            continue;
        const size_t size = code == 16 ? 2050 : std::vector<size_t>{92, 32, 52, 296, 120, 64, 172, 0, 0, 0, 4}[code - 7];
        for (uint8_t fill : {uint8_t(0xFF), uint8_t(0x80)}) {
            Bytes b(size, fill);
            Outcome r = raid(code, b);
            EXPECT_LE(r.reply.size(), 2055u) << int(code);
            EXPECT_NE(r.reply.status, 0xFFFFFFFFu);
        }
    }
}

}  // namespace
