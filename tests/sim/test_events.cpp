// Event records: one per change of the hardware, only while the controller
// says it raises events, and whatever the tool injects.
#include "SimProcess.h"
#include "SimTestUtil.h"
#include "zem/platform/DeviceIo.h"
#include "zem/platform/SimClient.h"
#include "zem/platform/SimWire.h"

#include <gtest/gtest.h>

using namespace simtest_util;
using zem::simtest::json;
using zem::simtest::SimProcess;
namespace wire = zem::plat::wire;

namespace {

// Generous: a record that is due comes at once; this only keeps a broken
// daemon from hanging the test.
constexpr int kWaitMs = 10000;

// Opens a connection of its own and turns it into an event subscriber. Both a failed open and a
// refused subscription come back as nullptr, so callers check the pointer before they read.
std::unique_ptr<zem::plat::SimConnection> subscribe(const std::string& socket)
{
    auto c = zem::plat::SimConnection::open(socket);
    if (!c || !c->subscribeEvents()) return nullptr;
    return c;
}

// One event record, decoded. The members are filled by position in next(), so their order here and
// the order of the braces there must change together.
struct Record {
    uint8_t kind, channel, port, hubPort, position;
    uint16_t driverId;
    uint32_t generation, number;
};

// Reads exactly one record, so successive calls walk the stream in the order the daemon sent it.
// The three constant words are checked on each call, which is why records with spoiled words are
// read raw instead. A failed check is noted but does not end the call; the zeroed buffer keeps the
// decoding defined even then.
Record next(zem::plat::SimConnection& c)
{
    uint8_t b[wire::kEventRecordSize] = {};
    EXPECT_TRUE(c.readExact(b, sizeof b, kWaitMs));
    EXPECT_EQ(wire::get32(b + wire::kEvLength), 36u);
    EXPECT_EQ(wire::get32(b + wire::kEvMagic), 0x55AAu);
    EXPECT_EQ(wire::get32(b + wire::kEvZero), 0u);
    return {b[wire::kEvKind],     b[wire::kEvChannel],  b[wire::kEvPort],
            b[wire::kEvHubPort],  b[wire::kEvPosition], wire::get16(b + wire::kEvDriverId),
            wire::get32(b + wire::kEvGeneration), wire::get32(b + wire::kEvNumber)};
}

class SimEvents : public SimFixture {
protected:
    // The base set-up runs first because the subscription uses the simulator's controller socket.
    // Subscribing before the test body means that even the first change finds a listener. The
    // fatal assertion here keeps the body from running with a null connection.
    void SetUp() override
    {
        SimFixture::SetUp();
        events = subscribe(sim.controllerSocket());
        ASSERT_NE(events, nullptr);
    }
    std::unique_ptr<zem::plat::SimConnection> events;
};

}  // namespace

// The steps form one story and depend on their order. Pulling ZSIM1003 frees channel 1 port 1 for
// the hub, and pulling ZSIM1002 later frees port 0 for the hub's move. A new step has to fit the
// state left by those before it.
TEST_F(SimEvents, EachHardwareChangeRaisesItsRecord)
{
    constexpr uint8_t N = wire::kEvNone;
    // The position byte is left out because the loop works it out from channel, port and hub port.
    struct Expect {
        uint8_t kind, channel, port, hubPort;
        uint16_t driverId;
    };
    // A step holds a list of records because a move raises two: pulled at the old place, then
    // plugged at the new one. Pulling a hub with a disk in it raises only the hub's own record.
    struct Step {
        json command;  // null: a configuration-changed notice from the library
        std::vector<Expect> records;
    };
    const Step steps[] = {
        {{{"cmd", "pull"}, {"serial", "ZSIM1003"}}, {{wire::kEventDiskPulled, 1, 1, N, 4}}},
        {{{"cmd", "add-hub"}, {"channel", 1}, {"port", 1}}, {{wire::kEventHubPlugged, 1, 1, N, 0}}},
        {{{"cmd", "plug"}, {"serial", "ZSIM1003"}, {"channel", 1}, {"port", 1}, {"hubPort", 2}},
         {{wire::kEventDiskPlugged, 1, 1, 2, 4}}},
        {{{"cmd", "move"}, {"serial", "ZSIM1003"}, {"channel", 1}, {"port", 1}, {"hubPort", 0}},
         {{wire::kEventDiskPulled, 1, 1, 2, 4}, {wire::kEventDiskPlugged, 1, 1, 0, 4}}},
        {{{"cmd", "fail"}, {"serial", "ZSIM1000"}}, {{wire::kEventDiskFailed, 0, 0, N, 1}}},
        {{{"cmd", "mend"}, {"serial", "ZSIM1000"}}, {{wire::kEventDiskMended, 0, 0, N, 1}}},
        {{{"cmd", "fail-hub"}, {"channel", 1}, {"port", 1}}, {{wire::kEventHubFailed, 1, 1, N, 0}}},
        {{{"cmd", "mend-hub"}, {"channel", 1}, {"port", 1}}, {{wire::kEventHubMended, 1, 1, N, 0}}},
        {{{"cmd", "pull-hub"}, {"channel", 1}, {"port", 1}}, {{wire::kEventHubPulled, 1, 1, N, 0}}},
        {{{"cmd", "plug-hub"}, {"name", "hub1"}, {"channel", 1}, {"port", 1}}, {{wire::kEventHubPlugged, 1, 1, N, 0}}},
        {{{"cmd", "pull"}, {"serial", "ZSIM1002"}}, {{wire::kEventDiskPulled, 1, 0, N, 3}}},
        {{{"cmd", "move-hub"}, {"channel", 1}, {"port", 1}, {"toChannel", 1}, {"toPort", 0}},
         {{wire::kEventHubPulled, 1, 1, N, 0}, {wire::kEventHubPlugged, 1, 0, N, 0}}},
        {{{"cmd", "add-disk"}, {"serial", "NEW1"}, {"sizeMiB", 64}, {"channel", 1}, {"port", 1}},
         {{wire::kEventDiskPlugged, 1, 1, N, 5}}},
        {{{"cmd", "remove-disk"}, {"serial", "NEW1"}}, {{wire::kEventDiskPulled, 1, 1, N, 5}}},
        {{{"cmd", "remove-hub"}, {"channel", 1}, {"port", 0}}, {{wire::kEventHubPulled, 1, 0, N, 0}}},
        {nullptr, {{wire::kEventConfigChanged, N, N, N, 0}}},
        {{{"cmd", "inject-event"}, {"driverId", 7}}, {{wire::kEventInjected, N, N, N, 7}}},
    };
    // Both run across the whole table: the number of records read so far, and the generation of
    // the latest one.
    uint32_t number = 0, generation = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command.is_null() ? "0x0F" : s.command.dump());
        if (s.command.is_null()) {
            auto p = configChanged();
            ASSERT_TRUE(send(*dev, p));
        } else {
            cmd(s.command);
        }
        // Reads just as many records as the step expects. A surplus record would be read by the
        // next step and fail there, and one after the last step would upset the delivered count at
        // the end.
        for (const Expect& e : s.records) {
            Record r = next(*events);
            EXPECT_EQ(r.kind, e.kind);
            EXPECT_EQ(r.channel, e.channel);
            EXPECT_EQ(r.port, e.port);
            EXPECT_EQ(r.hubPort, e.hubPort);
            EXPECT_EQ(r.driverId, e.driverId);
            // Counting up before the comparison makes the first record number 1. The numbers run
            // on without gaps across steps, so a lost record shows at the next one.
            EXPECT_EQ(r.number, ++number);
            if (e.channel != N) {
                // Eight positions per channel and four per port: hub port 2 on channel 1, port 1
                // gives 8 + 4 + 2 = 14. A disk directly on that port gives 12, the same as hub
                // port 0, so only the hub port byte tells them apart.
                EXPECT_EQ(r.position, e.channel * 8 + e.port * 4 + (e.hubPort == N ? 0 : e.hubPort));
                EXPECT_GT(r.generation, generation) << "every change counts";
            }
            // Taken over from records without a place too, although those are not required to
            // raise it. The next hardware change must then exceed the latest value seen.
            generation = r.generation;
        }
    }
    // Each record went to the one subscriber.
    EXPECT_EQ(sim.status()["events"]["delivered"], number);
    EXPECT_EQ(sim.status()["events"]["subscribers"], 1);
}

TEST_F(SimEvents, OnlyWhileTheControllerSaysItRaisesEvents)
{
    auto second = subscribe(sim.controllerSocket());
    ASSERT_NE(second, nullptr);
    // 0x0F leaves bit 0x10 clear and the later 0x10 sets that bit alone. In between, each source
    // of records is tried once: a hardware change, an injection and a notice from the library.
    cmd({{"cmd", "set-controller"}, {"capabilities", 0x0F}});
    cmd({{"cmd", "pull"}, {"serial", "ZSIM1003"}});
    cmd({{"cmd", "inject-event"}});
    auto p = configChanged();
    ASSERT_TRUE(send(*dev, p));
    cmd({{"cmd", "set-controller"}, {"capabilities", 0x10}});
    cmd({{"cmd", "plug"}, {"serial", "ZSIM1003"}, {"channel", 1}, {"port", 1}});
    // The first record is the one raised after the capability came back;
    // both subscribers get it.
    for (auto* c : {events.get(), second.get()}) {
        Record r = next(*c);
        EXPECT_EQ(r.kind, wire::kEventDiskPlugged);
        // Number 1 shows that the three events held back used up no numbers; they are neither
        // queued nor counted.
        EXPECT_EQ(r.number, 1u);
    }
    // A refused change raises nothing.
    EXPECT_FALSE(sim.ok({{"cmd", "plug"}, {"serial", "ZSIM1003"}, {"channel", 0}, {"port", 0}}));
    // An injected record serves as a marker. Had the refused plug raised a record, it would be
    // read ahead of kind 99, so silence is proved without waiting for a timeout.
    cmd({{"cmd", "inject-event"}, {"kind", 99}});
    EXPECT_EQ(next(*events).kind, 99);
}

TEST_F(SimEvents, InjectedRecordsArriveAsGiven)
{
    // Spoiled checked words.
    cmd({{"cmd", "inject-event"}, {"length", 200}, {"magic", 0}, {"zero", 5}});
    // Read without next(), which would reject these words.
    uint8_t b[36];
    ASSERT_TRUE(events->readExact(b, sizeof b, kWaitMs));
    EXPECT_EQ(wire::get32(b + wire::kEvLength), 200u);
    EXPECT_EQ(wire::get32(b + wire::kEvMagic), 0u);
    EXPECT_EQ(wire::get32(b + wire::kEvZero), 5u);
    // Any bytes at all: a short record, then more than a record.
    cmd({{"cmd", "inject-event"}, {"hex", "24000000aa550000"}});
    std::string hex40;
    for (int i = 0; i < 40; ++i) hex40 += "5a";
    cmd({{"cmd", "inject-event"}, {"hex", hex40}});
    // Eight bytes from the short text plus forty of 0x5A make 48, read in one go because the
    // stream adds no framing. Index 8 is the first byte of the second injection and index 47 its
    // last.
    std::vector<uint8_t> got(48);
    ASSERT_TRUE(events->readExact(got.data(), got.size(), kWaitMs));
    EXPECT_EQ(got[0], 0x24);
    EXPECT_EQ(got[5], 0x55);
    EXPECT_EQ(got[8], 0x5A);
    EXPECT_EQ(got[47], 0x5A);
    EXPECT_FALSE(sim.ok({{"cmd", "inject-event"}, {"hex", ""}}));
    // Raw bytes and single fields exclude each other in one injection.
    EXPECT_FALSE(sim.ok({{"cmd", "inject-event"}, {"hex", "00"}, {"kind", 1}}));
}

TEST(SimEventsControllers, EachControllerRaisesItsOwn)
{
    // Two controllers with one channel and one disk each, so a record can be traced to its
    // controller by the disk alone.
    json topo = {{"controllers", {{{"channels", {json::object()}}}, {{"channels", {json::object()}}}}},
                 {"disks",
                  {{{"serial", "C0"}, {"sectors", 4096}, {"location", {{"controller", 0}, {"channel", 0}, {"port", 0}}}},
                   {{"serial", "C1"}, {"sectors", 4096}, {"location", {{"controller", 1}, {"channel", 0}, {"port", 0}}}}}}};
    SimProcess sim(SimProcess::Options{topo});
    ASSERT_TRUE(sim.start());
    auto second = subscribe(sim.controllerSocket(1));
    ASSERT_NE(second, nullptr);
    // The disk of the other controller goes first. If its record leaked to this subscriber, it
    // would arrive ahead of C1's and show driver id 1. The expected id 2 also shows that ids run
    // on across controllers.
    ASSERT_TRUE(sim.ok({{"cmd", "pull"}, {"serial", "C0"}}));
    ASSERT_TRUE(sim.ok({{"cmd", "pull"}, {"serial", "C1"}}));
    Record r = next(*second);
    EXPECT_EQ(r.kind, wire::kEventDiskPulled);
    EXPECT_EQ(r.driverId, 2);
}
