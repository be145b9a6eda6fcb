// A stand-in for the client qx_ functions whose state is a table of records,
// as the service holds them: controllers, channels, hubs, devices, arrays and
// virtual devices. Every query is answered from the tables, so a test
// changes the hardware by changing a table (a disk pulled, a disk plugged).
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "QxApi.h"

namespace zukagui::test {

// Answers the client calls from in-memory tables while the object is registered through SetQxApi.
// Record lookups copy the match into the caller's output and return 0; a miss returns 200 or 204
// and leaves the output untouched. Several calls also consult the table of planned failures, whose
// non-zero code replaces the normal result. The removal calls only log their arguments and return
// preset codes, so the array tables stay as they were.
class FakeRaid : public QxApi {
public:
    // The destructor registers null, not an earlier pointer, so the lifetimes of two fakes should
    // not overlap.
    FakeRaid() { SetQxApi(this); }
    ~FakeRaid() override { SetQxApi(nullptr); }

    std::vector<NelControllerInfo> controllers;
    std::map<std::pair<int, int>, NelChannelInfo> channels;             // (controller, channel)
    std::map<std::tuple<int, int, int>, NelDeviceHubInfo> hubs;         // (controller, channel, side)
    std::vector<NelDeviceInfo> devices;
    std::vector<NelArrayInfo> arrays;                                   // in the sorted order
    std::vector<NelVdInfo> vds;
    // Code a call answers instead of looking: "call name/first argument".
    std::map<std::string, int> failures;

    // What the changing calls were asked.
    std::vector<std::pair<int, int>> removedArrays;  // slot, magic
    std::vector<std::pair<int, int>> removedSpares;  // array, magic
    int removeResult = 0;       // code of qx_remove_raid_MIRELII itself
    int removeEntryResult = 0;  // code written for the array

    static int AddressOf(const NelDeviceInfo& d)
    {
        // Slave addresses start at 4, and hub port 255 counts as port 0. A slave on hub port 2
        // gives 4 + 2 = 6; a slave with port 255 gives 4.
        return (d.dwMaster ? 0 : 4) + (d.byHubPort == 255 ? 0 : d.byHubPort);
    }

    // Matches by slot, not by place in the vector, and returns null when absent. The pointer lets
    // a test edit the record in place, but adding or erasing devices can invalidate it.
    NelDeviceInfo* Device(std::uint32_t slot)
    {
        for (auto& d : devices)
            if (d.dwSlot == slot)
                return &d;
        return nullptr;
    }
    NelArrayInfo* Array(std::uint32_t slot)
    {
        for (auto& a : arrays)
            if (a.dwSlot == slot)
                return &a;
        return nullptr;
    }
    // The disk leaves: its device record and its virtual devices go.
    void Unplug(std::uint32_t slot)
    {
        std::erase_if(devices, [&](const NelDeviceInfo& d) { return d.dwSlot == slot; });
        std::erase_if(vds, [&](const NelVdInfo& v) { return v.dwDiskSlot == slot; });
        // Only a free-disk entry goes with its disk; a real array keeps its record and merely
        // loses a member. With the fixture, Unplug(8) leaves array 2 in place, while Unplug(9)
        // also drops entry 3.
        std::erase_if(arrays, [&](const NelArrayInfo& a) {
            return a.byRaidType == NEL_RAID_FREE_DISK && a.dwMemberIds[0] == slot;
        });
    }

    int qx_get_controller_num(int* count) override
    {
        *count = static_cast<int>(controllers.size());
        // The count is written even when a failure is planned under "controller_num/0".
        return Fail("controller_num", 0);
    }
    int qx_get_controller_info(int c, NelControllerInfo* out) override
    {
        if (int rc = Fail("controller_info", c))
            return rc;
        if (c < 0 || c >= static_cast<int>(controllers.size()))
            return 200;
        *out = controllers[static_cast<std::size_t>(c)];
        return 0;
    }
    int qx_get_channel_info(int c, int h, NelChannelInfo* out) override
    {
        // Both indexes are folded into one key: controller 0, channel 1 reads "channel_info/1",
        // and controller 1, channel 0 reads "channel_info/10". Keys stay distinct while channel
        // numbers are below 10.
        if (int rc = Fail("channel_info", c * 10 + h))
            return rc;
        auto it = channels.find({c, h});
        if (it == channels.end())
            return 200;
        *out = it->second;
        return 0;
    }
    int qx_get_device_hub_Info(int c, int h, int side, NelDeviceHubInfo* out) override
    {
        auto it = hubs.find({c, h, side});
        if (it == hubs.end())
            return 204;
        *out = it->second;
        return 0;
    }
    int qx_get_device_info_by_phy_address(int c, int h, int address, NelDeviceInfo* out) override
    {
        for (const auto& d : devices)
            if (d.byCtrlIndex == c && d.byChannelId == h && AddressOf(d) == address) {
                *out = d;
                return 0;
            }
        return 204;
    }
    int qx_get_device_info_by_array_pos(int array, int position, NelDeviceInfo* out) override
    {
        const NelArrayInfo* a = Array(static_cast<std::uint32_t>(array));
        if (!a)
            return 200;
        // Position 255 on a free-disk entry is the one lookup that finds a disk, through its first
        // member id. An existing array with another position gives 204, an unknown slot gives 200.
        if (position == 255 && a->byRaidType == NEL_RAID_FREE_DISK) {
            if (const NelDeviceInfo* d = Device(a->dwMemberIds[0])) {
                *out = *d;
                return 0;
            }
        }
        return 204;
    }
    int qx_get_array_info(int a, NelArrayInfo* out) override
    {
        if (int rc = Fail("array_info", a))
            return rc;
        if (const NelArrayInfo* rec = Array(static_cast<std::uint32_t>(a))) {
            *out = *rec;
            return 0;
        }
        return 200;
    }
    int qx_get_sorted_array_index(int* count, unsigned char list[32]) override
    {
        *count = 0;
        // The output has room for 32 slots and the loop does not check, so a test must keep the
        // table within that. Table order becomes the reported order, and each slot must fit in a
        // byte.
        for (const auto& a : arrays)
            list[(*count)++] = static_cast<unsigned char>(a.dwSlot);
        return Fail("sorted", 0);
    }
    int qx_get_vd_info_by_pd_logic_index(int d, int i, NelVdInfo* out) override
    {
        for (const auto& v : vds)
            if (static_cast<int>(v.dwDiskSlot) == d && static_cast<int>(v.dwIndexOnDisk) == i) {
                *out = v;
                return 0;
            }
        return 204;
    }
    int qx_get_vd_info_by_array_pos(int a, std::uint8_t p, NelVdInfo* out) override
    {
        for (const auto& v : vds)
            if (v.wArraySlot == a && v.wMemberPos == p) {
                *out = v;
                return 0;
            }
        return 204;
    }
    int qx_get_protect_free_info_by_pd(int, NelFreeSpaceInfo**) override { return 0; }
    int qx_get_partition_info(std::uint8_t, int, std::uint16_t, NelPartitionInfo* out) override
    {
        // Success with a zeroed record, whichever disk or partition is asked for.
        std::memset(out, 0, sizeof *out);
        return 0;
    }
    int qx_remove_raid_MIRELII(int count, NelIndexMagic* list, int* results) override
    {
        // The code for each array and the code of the call are set separately, so a test can let
        // the call succeed while its entries fail.
        for (int i = 0; i < count; ++i) {
            removedArrays.emplace_back(list[i].nIndex, list[i].wMagic);
            results[i] = removeEntryResult;
        }
        return removeResult;
    }
    int qx_mirror_remove_spare_MIRELII(int array, int magic) override
    {
        removedSpares.emplace_back(array, magic);
        return 0;
    }

private:
    int Fail(const char* call, int arg) const
    {
        // A missing key yields 0, which callers take as "carry on with the tables"; planning a
        // code of 0 therefore has no effect.
        auto it = failures.find(std::string(call) + "/" + std::to_string(arg));
        return it == failures.end() ? 0 : it->second;
    }
};

} // namespace zukagui::test
