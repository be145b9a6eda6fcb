// Replies are never trusted: short replies, records shorter than what the
// caller is given, and counts beyond the caller's tables. Every output lives
// in a heap block of exactly its documented size, so the address sanitizer
// stops any read or write past it.
#include "ClientFixture.h"

#include <cstring>
#include <functional>
#include <memory>

namespace zemtest {
namespace {

using ClientUntrustedTest = ClientTest;

// A heap block of exactly n bytes, filled with a marker.
std::unique_ptr<uint8_t[]> Exact(size_t n)
{
    // Untouched looks for this same marker, so the two values must stay equal.
    auto p = std::make_unique<uint8_t[]>(n);
    std::memset(p.get(), 0xC5, n);
    return p;
}

// Compares byte by byte, so a write that happens to store 0xC5 goes unseen. With n = 0 the answer
// is true.
bool Untouched(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xC5)
            return false;
    return true;
}

TEST_F(ClientUntrustedTest, ShortReplyRecordsAreInvalidPacketsAndLeaveOutputsAlone)
{
    // Each case gives a reply too short for its call, and the output is a raw block cast to the
    // record's type. The SMART data case claims more than it carries: bytes 2 and 3 are 00 02, low
    // byte first 0x0200 = 512, in a record of 100 bytes.
    const struct {
        const char* what;
        // Size of the caller's output, which is not the length the reply must have: array info
        // fills 116 bytes, yet a record of 119 is still expected to be refused.
        size_t outBytes;
        Bytes reply;  // status 0, then this record
        std::function<int(uint8_t*)> call;
    } cases[] = {
        {"controller info", 88, Rec(40),
         [](uint8_t* o) { return qx_get_controller_info(0, reinterpret_cast<NelControllerInfo*>(o)); }},
        {"device info", 276, Rec(100),
         [](uint8_t* o) { return qx_get_device_info(0, reinterpret_cast<NelDeviceInfo*>(o)); }},
        {"array info", 116, Rec(119),
         [](uint8_t* o) { return qx_get_array_info(0, reinterpret_cast<NelArrayInfo*>(o)); }},
        {"device mask", 16, Rec(10),
         [](uint8_t* o) { return qx_get_device_num_MIRELII(reinterpret_cast<NelPresenceMask*>(o)); }},
        {"virtual device", 72, Rec(20),
         [](uint8_t* o) { return qx_get_vd_info_by_array_pos(0, 0, reinterpret_cast<NelVdInfo*>(o)); }},
        {"size limits", 16, Rec(30),
         [](uint8_t* o) {
             NelIndexMagic one{};
             return qx_get_array_create_info_by_pds(1, &one, 1, 0, reinterpret_cast<NelArrayCreateInfo*>(o));
         }},
        {"partition", 160, Rec(12),
         [](uint8_t* o) { return qx_get_partition_info(0, 0, 0, reinterpret_cast<NelPartitionInfo*>(o)); }},
        {"SMART data claims 512", 512, Rec(100).At(2, {0x00, 0x02}),
         [](uint8_t* o) { return qx_exec_SMART_READ_DATA(0, 0, reinterpret_cast<NelSmartData*>(o)); }},
        {"SMART status", 1, Rec(12),
         [](uint8_t* o) { return qx_get_PD_SMART_status_MIRELII(0, 0, o); }},
        {"sorted list", 32, Rec(4),
         [](uint8_t* o) {
             // The count is a local of the lambda, so the marker check below covers just the 32
             // places.
             int count = 0;
             return qx_get_sorted_array_index(&count, o);
         }},
        {"removal results", 4, Rec(300),
         [](uint8_t* o) {
             // One reference for the count of 1 passed, and so one int of results: the 4 output
             // bytes of this case.
             NelIndexMagic one{};
             return qx_remove_raid_MIRELII(1, &one, reinterpret_cast<int*>(o));
         }},
        {"event log totals", 4, Rec(10),
         [this](uint8_t* o) { return NelGetEventLogInfo(Main(), reinterpret_cast<uint32_t*>(o), nullptr, nullptr); }},
        {"check interval", 4, Rec(2),
         [this](uint8_t* o) { return NelGetCheckFreq(Main(), reinterpret_cast<uint32_t*>(o)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AnswerAll(0, c.reply);
        auto out = Exact(c.outBytes);
        EXPECT_EQ(c.call(out.get()), 2003);
        // The result alone would not show a call that copies part of the record before it refuses
        // the rest.
        EXPECT_TRUE(Untouched(out.get(), c.outBytes));
    }
}

TEST_F(ClientUntrustedTest, ReplyWithoutItsStatusIsAnInvalidPacket)
{
    // The frame echoes the command and the first request byte, then ends after two more bytes,
    // before a whole status.
    service.SetHandler([](const Request& r) { return Response({MakeFrame(r.command, {r.payload[0], 0, 0})}); });
    int count = 0;
    EXPECT_EQ(qx_get_controller_num(&count), 2003);
    // A malformed reply must not make the client send the request again.
    EXPECT_EQ(service.RequestCount(), 1u);
}

TEST_F(ClientUntrustedTest, SortedListCountBeyondTheCallersThirtyTwoPlaces)
{
    // Byte 4 claims 200 indexes and 115 follow it, so the caller's 32 places are the smallest of
    // the three limits.
    AnswerAll(0, Rec(120).At(0, {2}).At(4, {200}).Fill(5, 115, 1));
    auto list = Exact(32);
    int count = 0;
    EXPECT_EQ(qx_get_sorted_array_index(&count, list.get()), 0);
    EXPECT_EQ(count, 32);
    EXPECT_EQ(list[0], 1);
    // Fill steps by 7 from its first value: 1 + 31 * 7 = 218 in the last place.
    EXPECT_EQ(list[31], uint8_t(1 + 31 * 7));

    // A count beyond the bytes that came: only those are listed.
    AnswerAll(0, Rec(8).At(0, {2}).At(4, {30, 7, 8, 9}));
    EXPECT_EQ(qx_get_sorted_array_index(&count, list.get()), 0);
    EXPECT_EQ(count, 3);
    // The first call left 1 + 3 * 7 = 22 here, so 255 shows that this call wrote the places past
    // its count.
    EXPECT_EQ(list[3], 255);
}

TEST_F(ClientUntrustedTest, FreeSpaceCountBeyondTheRegionsADiskCanHave)
{
    // 255 claimed, 127 carried (the most a frame holds): two regions at most.
    AnswerAll(0, Rec(4 + 16 * 127).At(0, {17, 0, 255}).Fill(4, 16 * 127, 3));
    auto a = Exact(16), b = Exact(16);
    // The pointer table is also a heap block of exactly two places, so reading a third pointer is
    // caught as well as writing a third region.
    auto list = std::make_unique<NelFreeSpaceInfo*[]>(2);
    list[0] = reinterpret_cast<NelFreeSpaceInfo*>(a.get());
    list[1] = reinterpret_cast<NelFreeSpaceInfo*>(b.get());
    EXPECT_EQ(qx_get_protect_free_info_by_pd(0, list.get()), 0);
    EXPECT_FALSE(Untouched(b.get(), 16));

    // A count with no records behind it writes nothing.
    auto c = Exact(16);
    list[0] = reinterpret_cast<NelFreeSpaceInfo*>(c.get());
    // No region may be written in this call, so a null second place must do no harm.
    list[1] = nullptr;
    AnswerAll(0, Rec(4).At(0, {17, 0, 9}));
    EXPECT_EQ(qx_get_protect_free_info_by_pd(0, list.get()), 0);
    EXPECT_TRUE(Untouched(c.get(), 16));
}

TEST_F(ClientUntrustedTest, QueryAllCountBeyondTheCallersBuffer)
{
    AnswerAll(0, Rec(1 + 16 * 128).At(0, {255}).Fill(1, 16 * 128, 2));
    auto buffer = Exact(NEL_ASYNC_QUERY_ALL_BYTES);
    // The first byte carries the task code in and the count out, so it has to be set again before
    // the next call.
    buffer[0] = NEL_ASYNC_TASK_QUERY_ALL;
    auto* task = reinterpret_cast<NelAsyncTaskData*>(buffer.get());
    EXPECT_EQ(NelSyncMigReplace_NET(Main(), task), 0);
    EXPECT_EQ(buffer[0], NEL_ASYNC_QUERY_ALL_MAX);

    AnswerAll(0, Rec(1 + 16).At(0, {10}));
    buffer[0] = NEL_ASYNC_TASK_QUERY_ALL;
    EXPECT_EQ(NelSyncMigReplace_NET(Main(), task), 0);
    // 17 bytes hold the count byte and one record of 16, so the 10 claimed become 1.
    EXPECT_EQ(buffer[0], 1);

    AnswerAll(0, Rec(8));  // a task reply shorter than its record
    NelAsyncTaskData one{};
    one.uTaskCode = 1;
    EXPECT_EQ(NelSyncMigReplace_NET(Main(), &one), 2003);
}

TEST_F(ClientUntrustedTest, SmartLengthBeyondTheSector)
{
    // D0 07 is 0x07D0 = 2000, and all 2000 bytes are there: here the caller's sector sets the
    // limit, not the reply.
    AnswerAll(0, Rec(12 + 2000).At(2, {0xD0, 0x07}).Fill(12, 2000, 4));
    auto sector = Exact(512);
    EXPECT_EQ(qx_exec_SMART_READ_DATA(0, 0, reinterpret_cast<NelSmartData*>(sector.get())), 0);
    // 4 + 511 * 7 = 3581, which is 253 in a byte.
    EXPECT_EQ(sector[511], uint8_t(4 + 511 * 7));
}

TEST_F(ClientUntrustedTest, EventLogLengthBeyondTheReply)
{
    // These numbers come high byte first: a count of 1, then 0x1388.
    AnswerAll(0, Rec(8 + 4).At(0, {0, 0, 0, 1, 0, 0, 0x13, 0x88}));  // 5000 bytes claimed, 4 sent
    uint32_t count = 1, length = 0;
    auto buffer = Exact(16);
    // Lists are shortened to what came, but a text with bytes missing is refused whole. The
    // claimed length also exceeds the 16-byte buffer, yet the invalid packet is what must be
    // reported.
    EXPECT_EQ(NelReadEventLog(Main(), 1, 0, &count, buffer.get(), 16, &length), 2003);
    EXPECT_TRUE(Untouched(buffer.get(), 16));
}

class ClientUntrustedNoticeTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // Set before the registration below, which succeeds only once it is acknowledged.
        notices.SetHandler([](const Request&) { return Response({MakeFrame(252, {1})}); });
        ASSERT_EQ(InitEventListenSocket(Main(), "1", "127.0.0.1", notices.Port()), 0);
    }
    FakeService notices{FakeService::Greeting::None};
};

TEST_F(ClientUntrustedNoticeTest, LongNoticeIsCutToTheCallersCapacity)
{
    // One byte of kind and 2000 of data, against a capacity of 4.
    Bytes payload(2001, 0x33);
    payload[0] = 4;
    ASSERT_TRUE(notices.SendOnLast(MakeFrame(252, payload)));
    auto data = Exact(4);
    uint32_t kind = 0;
    // Capacity on the way in, bytes delivered on the way out.
    uint16_t length = 4;
    EXPECT_EQ(NelRecvNotice(Main(), &kind, data.get(), &length), 0);
    EXPECT_EQ(kind, 4u);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(data[3], 0x33);
}

}  // namespace
}  // namespace zemtest
