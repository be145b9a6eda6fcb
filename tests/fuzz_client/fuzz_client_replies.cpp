// The remote client's reply parsing: a stub picked by the input sends its
// request to a fake service on loopback, which answers with the input:
// either a well-formed reply frame around a status and an arbitrary record,
// or arbitrary bytes on the connection (half frames, foreign frames, several
// frames at once). Every output the stub may fill lives in a heap block of
// exactly its documented size, so that the address sanitizer stops any
// write past it; every call must return.
//
// Input: the stub's number, a mode byte (bit 0: raw bytes; bit 1: a
// non-zero status from the next byte), then the record or the bytes.
#include "FakeService.h"
#include "NelClientInternal.h"

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using zemtest::Bytes;
using zemtest::FakeService;
using zemtest::Request;
using zemtest::Response;

struct Answer {
    std::mutex lock;
    bool raw = false;
    uint32_t status = 0;
    Bytes bytes;
};

Answer& TheAnswer()
{
    static Answer* answer = new Answer;
    return *answer;
}

FakeService& TheService()
{
    static FakeService* service = [] {
        NelClientTimeouts t;
        t.replyMs = 30;
        t.reloadMs = 30;
        t.noticeMs = 30;
        t.drainMs = 2;
        t.logoutDrainMs = 10;
        t.discoveryMs = 10;
        NelSetClientTimeoutsForTesting(t);
        if (NelNetInit() != 0)
            __builtin_trap();
        auto* s = new FakeService;
        s->SetHandler([](const Request& r) {
            Answer& a = TheAnswer();
            std::lock_guard<std::mutex> hold(a.lock);
            if (a.raw)
                return Response({a.bytes});
            return zemtest::StatusReply(r, a.status, a.bytes);
        });
        return s;
    }();
    return *service;
}

NelClientSession* Connected()
{
    NelClientSession* main = NelGetMainSession();
    if (main->hCommandSocket < 0 || main->pCommand == nullptr) {
        NelDisconnect(main);
        NelClearDrainFlagForTesting();
        NelConnectServer(main, "127.0.0.1", TheService().Port());
    }
    return main;
}

template <typename T>
std::unique_ptr<uint8_t[]> Block(size_t n = sizeof(T))
{
    auto p = std::make_unique<uint8_t[]>(n);
    std::memset(p.get(), 0xC5, n);
    return p;
}

template <typename T>
T* As(const std::unique_ptr<uint8_t[]>& p)
{
    return reinterpret_cast<T*>(p.get());
}

// The stubs and local requests that read a reply, each with exact outputs.
const std::vector<std::function<void()>>& Calls()
{
    static const std::vector<std::function<void()>> calls = {
        [] { int n = 0; qx_get_controller_num(&n); },
        [] { auto o = Block<NelControllerInfo>(); qx_get_controller_info(0, As<NelControllerInfo>(o)); },
        [] { auto o = Block<NelChannelInfo>(); qx_get_channel_info(0, 1, As<NelChannelInfo>(o)); },
        [] { auto o = Block<NelDeviceHubInfo>(); qx_get_device_hub_Info(0, 1, 0, As<NelDeviceHubInfo>(o)); },
        [] { auto o = Block<NelPresenceMask>(); qx_get_device_num_MIRELII(As<NelPresenceMask>(o)); },
        [] { auto o = Block<NelDeviceInfo>(); qx_get_device_info(3, As<NelDeviceInfo>(o)); },
        [] { auto o = Block<NelDeviceInfo>(); qx_get_device_info_by_array_pos(1, 2, As<NelDeviceInfo>(o)); },
        [] { auto o = Block<NelDeviceInfo>(); qx_get_device_info_by_phy_address(0, 1, 2, As<NelDeviceInfo>(o)); },
        [] {
            auto a = Block<NelFreeSpaceInfo>(), b = Block<NelFreeSpaceInfo>();
            NelFreeSpaceInfo* list[2] = {As<NelFreeSpaceInfo>(a), As<NelFreeSpaceInfo>(b)};
            qx_get_protect_free_info_by_pd(1, list);
        },
        [] {
            auto o = Block<int>(sizeof(int) * 2);
            NelIndexMagic two[2] = {};
            qx_remove_raid_MIRELII(2, two, As<int>(o));
        },
        [] { auto o = Block<NelPresenceMask>(); qx_get_array_num_MIRELII(0, As<NelPresenceMask>(o)); },
        [] { auto o = Block<NelArrayInfo>(); qx_get_array_info(2, As<NelArrayInfo>(o)); },
        [] { int n = 0; auto o = Block<uint8_t>(32); qx_get_sorted_array_index(&n, o.get()); },
        [] { auto o = Block<NelVdInfo>(); qx_get_vd_info_by_array_pos(1, 1, As<NelVdInfo>(o)); },
        [] { auto o = Block<NelVdInfo>(); qx_get_vd_info_by_pd_logic_index(1, 1, As<NelVdInfo>(o)); },
        [] {
            NelIndexMagic two[2] = {};
            auto o = Block<NelArrayCreateInfo>();
            qx_get_array_create_info_by_pds(2, two, 2, 0, As<NelArrayCreateInfo>(o));
        },
        [] { auto o = Block<NelPartitionInfo>(); qx_get_partition_info(1, 2, 3, As<NelPartitionInfo>(o)); },
        [] { auto o = Block<NelSmartData>(); qx_exec_SMART_READ_DATA(1, 2, As<NelSmartData>(o)); },
        [] { auto o = Block<NelSmartThresholds>(); qx_exec_SMART_READ_THRESHOLD(1, 2, As<NelSmartThresholds>(o)); },
        [] { uint8_t s = 0; qx_get_PD_SMART_status_MIRELII(1, 2, &s); },
        [] {
            NelIndexMagic one[1] = {};
            qx_create_mirror_MIRELII(1, one, 64, 0, const_cast<char*>("m"), 0);
        },
        [] { qx_mirror_add_spare_MIRELII(1, 2, 3, 4); },
        [] { qx_update_hardware_info(); },
        [] {
            uint32_t oversize = 0, items = 0;
            uint64_t bytes = 0;
            NelGetEventLogInfo(NelGetMainSession(), &oversize, &bytes, &items);
        },
        [] {
            uint32_t count = 3, length = 0;
            auto o = Block<uint8_t>(64);
            NelReadEventLog(NelGetMainSession(), 1, 0, &count, o.get(), 64, &length);
        },
        [] { uint32_t m = 0; NelGetCheckFreq(NelGetMainSession(), &m); },
        [] {
            auto o = Block<uint8_t>(NEL_ASYNC_QUERY_ALL_BYTES);
            o[0] = NEL_ASYNC_TASK_QUERY_ALL;
            NelSyncMigReplace_NET(NelGetMainSession(), As<NelAsyncTaskData>(o));
        },
        [] {
            NelAsyncTaskData one{};
            one.uTaskCode = 1;
            one.uAction = 3;
            NelSyncMigReplace_NET(NelGetMainSession(), &one);
        },
        [] { NelAttachSession(NelGetMainSession(), "12345"); },
        [] { NelLogin(NelGetMainSession(), "admin", "password"); },
    };
    return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    TheService();
    {
        Answer& a = TheAnswer();
        std::lock_guard<std::mutex> hold(a.lock);
        a.raw = data[1] & 1;
        size_t from = 2;
        a.status = 0;
        if ((data[1] & 2) && size > 2)
            a.status = data[from++];
        a.bytes.assign(data + from, data + size);
    }
    Connected();
    Calls()[data[0] % Calls().size()]();
    return 0;
}
