// The driver-event sink: which events reach the host's callback, and that
// no event, whatever its bytes, writes beyond the record buffer.
#include "NelRaidApi.h"
#include "NelWmiEventSink.h"
#include "ZemDriverProto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The bytes are copied, so checks made after Indicate has returned do not depend on the pointer
// the callback was given.
struct Seen {
    std::vector<uint8_t> record;
    int firstByte;
    int param;
};
std::mutex g_lock;
std::vector<Seen> g_seen;

// Copies kNelEventRecordSize bytes whatever length the event claimed, so the sink must pass a full
// record. The lock is the one seen() and SetUp take.
int remember(const void* record, int firstByte, int param)
{
    std::lock_guard<std::mutex> g(g_lock);
    const auto* p = static_cast<const uint8_t*>(record);
    g_seen.push_back({std::vector<uint8_t>(p, p + kNelEventRecordSize), firstByte, param});
    return 0;
}

// The defaults give a well-formed event. The length word and the real size are set apart, so a
// case can claim 200 bytes and supply 300.
std::vector<uint8_t> record(uint32_t length = 36, uint32_t magic = 0x55AA, uint32_t zero = 0, size_t size = 36)
{
    std::vector<uint8_t> r(size, 0);
    // Each byte after the header holds its own index, so a shifted or cut copy compares unequal.
    for (size_t i = 12; i < size; ++i)
        r[i] = static_cast<uint8_t>(i);
    // An event too short for the three header words stays all zero, and putU32 never writes past
    // its end.
    if (size >= 12) {
        zem::proto::putU32(r.data() + 0, length);
        zem::proto::putU32(r.data() + 4, magic);
        zem::proto::putU32(r.data() + 8, zero);
    }
    return r;
}

class EventSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_seen.clear();
        sink().SetParam(77, remember);
    }
    // The sink is one instance for the whole process, so the callback must not stay set for the
    // next test.
    void TearDown() override { sink().SetParam(0, nullptr); }
    static NelWmiEventSink& sink() { return NelWmiEventSink::Instance(); }
    size_t seen()
    {
        std::lock_guard<std::mutex> g(g_lock);
        return g_seen.size();
    }
};

TEST_F(EventSinkTest, WellFormedRecordReachesTheCallback)
{
    const auto r = record();
    EXPECT_EQ(sink().Indicate(r.data(), r.size()), 0);
    ASSERT_EQ(seen(), 1u);
    EXPECT_EQ(g_seen[0].record, r);
    // 36 is the value record() put in the length word, which opens the event.
    EXPECT_EQ(g_seen[0].firstByte, 36);
    EXPECT_EQ(g_seen[0].param, 77);
}

TEST_F(EventSinkTest, MalformedEventsAreDroppedAndStayInTheBuffer)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"wrong magic", record(36, 0x55AB)},
        {"third word not zero", record(36, 0x55AA, 1)},
        {"length says 20: reading stops there", record(20)},
        {"length says 37, the event has 36", record(37)},
        {"length says 200, the event has 300", record(200, 0x55AA, 0, 300)},
        {"length says 0, the event has 4096", record(0, 0x55AA, 0, 4096)},
        {"length says 128", record(128, 0x55AA, 0, 1000)},
        {"short event", record(36, 0x55AA, 0, 12)},
        {"empty event", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sink().Indicate(c.bytes.data(), c.bytes.size()), -1) << c.what;
        // Checked within the loop, so the case that let a record through is the one named.
        EXPECT_EQ(seen(), 0u) << c.what;
    }
    EXPECT_EQ(sink().Indicate(nullptr, 36), -1);

    // A longer event whose own length is 36 gives its first 36 bytes.
    const auto longer = record(36, 0x55AA, 0, 90);
    EXPECT_EQ(sink().Indicate(longer.data(), longer.size()), 0);
    ASSERT_EQ(seen(), 1u);
    EXPECT_EQ(g_seen[0].record, std::vector<uint8_t>(longer.begin(), longer.begin() + 36));
}

TEST_F(EventSinkTest, AGoodEventLeavesNothingForAShortOneAfterIt)
{
    const auto good = record();
    ASSERT_EQ(sink().Indicate(good.data(), good.size()), 0);
    // The first twelve bytes of a good record and nothing else.
    const auto head = record(36, 0x55AA, 0, 12);
    // A sink that kept the earlier record's tail could complete these 12 bytes to 36 and deliver
    // them; the count must stay at one.
    EXPECT_EQ(sink().Indicate(head.data(), head.size()), -1);
    EXPECT_EQ(seen(), 1u);
}

TEST_F(EventSinkTest, WithoutCallbackWellFormedEventsAreDropped)
{
    sink().SetParam(5, nullptr);
    // The sink outlives each test, so its counter is compared with an earlier reading and not with
    // zero.
    const uint64_t before = sink().Delivered();
    const auto r = record();
    // A missing callback is not an error of the event: the answer is 0, where a malformed one gets
    // -1.
    EXPECT_EQ(sink().Indicate(r.data(), r.size()), 0);
    EXPECT_EQ(seen(), 0u);
    EXPECT_EQ(sink().Delivered(), before);
}

// Uses no fixture, so nothing here sets a callback beforehand.
TEST(EventSubscription, WithoutAControllerTheCallbackCannotBeSet)
{
    // No subscription was ever made in this process: no controller socket.
    EXPECT_EQ(NelWmiEventSink::Instance().Subscribe("/nonexistent/controller0.sock"), -1);
    EXPECT_EQ(NelWmiEventSink::Instance().Subscribe(""), -1);
    EXPECT_FALSE(NelWmiEventSink::Instance().Subscribed());
    EXPECT_EQ(qx_set_param_for_wmi(1, remember), 100);
}

}  // namespace
