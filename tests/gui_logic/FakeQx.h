// A stand-in for the client qx_ functions: records set by the test, result
// codes set per call, and a count of the calls made.
#pragma once

#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "QxApi.h"

namespace zukagui::test {

// Answers the qx_ calls from plain containers that the test fills directly. Where a call has a
// result map, an entry there wins over the stored record: its code is returned and the output
// stays as the caller had it, even if that code is 0. Otherwise a stored record is copied out with
// result 0, and a missing one gives the call's own default.
class FakeQx : public QxApi {
public:
    // Use one object at a time: the constructor installs this object and the destructor installs
    // null, so a nested second fake would leave the outer one disconnected.
    FakeQx() { SetQxApi(this); }
    ~FakeQx() override { SetQxApi(nullptr); }

    std::vector<NelControllerInfo> controllers;
    int controllerNumResult = 0;
    std::map<int, int> controllerInfoResult;           // controller -> code
    std::map<int, NelArrayInfo> arrays;                // slot -> record
    std::map<int, int> arrayResult;                    // slot -> code
    std::map<std::pair<int, int>, NelVdInfo> vdByPd;   // (disk, index)
    std::map<std::pair<int, int>, int> vdByPdResult;
    std::map<std::pair<int, int>, NelVdInfo> vdByPos;  // (array, position)
    std::map<int, std::vector<NelFreeSpaceInfo>> fragments; // disk -> regions
    std::map<int, int> fragmentResult;
    std::map<std::pair<int, int>, NelPartitionInfo> partitions; // (kind, index)
    std::map<std::pair<int, int>, int> partitionResult;
    std::vector<std::tuple<int, int, int>> partitionCalls; // kind, index, magic

    // The count is written even when controllerNumResult reports a failure.
    int qx_get_controller_num(int* count) override
    {
        *count = static_cast<int>(controllers.size());
        return controllerNumResult;
    }
    int qx_get_controller_info(int c, NelControllerInfo* out) override
    {
        if (auto it = controllerInfoResult.find(c); it != controllerInfoResult.end())
            return it->second;
        if (c < 0 || c >= static_cast<int>(controllers.size()))
            return 200;
        *out = controllers[static_cast<std::size_t>(c)];
        return 0;
    }
    int qx_get_array_info(int a, NelArrayInfo* out) override
    {
        if (auto it = arrayResult.find(a); it != arrayResult.end())
            return it->second;
        auto it = arrays.find(a);
        if (it == arrays.end())
            return 200;
        *out = it->second;
        return 0;
    }
    int qx_get_vd_info_by_pd_logic_index(int d, int i, NelVdInfo* out) override
    {
        if (auto it = vdByPdResult.find({d, i}); it != vdByPdResult.end())
            return it->second;
        auto it = vdByPd.find({d, i});
        if (it == vdByPd.end())
            return 204;
        *out = it->second;
        return 0;
    }
    int qx_get_vd_info_by_array_pos(int a, std::uint8_t p, NelVdInfo* out) override
    {
        auto it = vdByPos.find({a, p});
        if (it == vdByPos.end())
            return 204;
        *out = it->second;
        return 0;
    }
    int qx_get_protect_free_info_by_pd(int d, NelFreeSpaceInfo** list) override
    {
        if (auto it = fragmentResult.find(d); it != fragmentResult.end())
            return it->second;
        // operator[] adds an empty list for an unknown disk, which therefore answers 0 with no
        // region written.
        const auto& regions = fragments[d];
        // The caller passes an array of pointers; at most three are followed, so a fourth stored
        // region is dropped.
        for (std::size_t i = 0; i < regions.size() && i < 3; ++i)
            *list[i] = regions[i];
        return 0;
    }
    int qx_get_partition_info(std::uint8_t kind, int index, std::uint16_t magic, NelPartitionInfo* out) override
    {
        // Recorded before a result is chosen, so failed calls are listed too.
        partitionCalls.emplace_back(kind, index, magic);
        if (auto it = partitionResult.find({kind, index}); it != partitionResult.end())
            return it->second;
        auto it = partitions.find({kind, index});
        // No record means success with a zeroed output, unlike the 200 and 204 of the other
        // lookups.
        if (it == partitions.end()) {
            std::memset(out, 0, sizeof *out);
            return 0;
        }
        *out = it->second;
        return 0;
    }
};

template <typename T>
T Zeroed()
{
    // T must be trivially copyable, because memset overwrites its raw bytes, padding included.
    T t;
    std::memset(&t, 0, sizeof t);
    return t;
}

} // namespace zukagui::test
