// Builds a model from disks the way the device manager does (register,
// read, build virtual devices and arrays, find pairs, update, fragments),
// either from disks given directly (identify data and image, no driver) or
// by scanning a controller through the driver command layer. Owns every
// object it built; tests delete objects from it to see the links go.
#pragma once

#include "ModelFake.h"
#include "NelDevice.h"
#include "NelMetaLayout.h"
#include "NelPhyDevice.h"
#include "NelRaidArray.h"
#include "NelReplacePD.h"
#include "NelVirDevice.h"

#include <algorithm>
#include <type_traits>
#include <vector>

// A field of a packed record as a value (a reference to it may be
// misaligned).
#define V(field) static_cast<std::remove_cvref_t<decltype(field)>>(field)

namespace mtest {

struct Model {
    NelSataController* controller = nullptr;
    std::vector<NelPhyDevice*> disks;    // in slot order
    std::vector<NelVirDevice*> vds;
    std::vector<NelRaidArray*> arrays;
    NelReplacePD pairs{nullptr};

    Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
    ~Model() { clear(); }

    void clear()
    {
        delete controller;
        controller = nullptr;
        for (auto* a : arrays)
            delete a;
        for (auto* v : vds)
            delete v;
        for (auto* d : disks)
            delete d;
        arrays.clear();
        vds.clear();
        disks.clear();
    }

    // A disk without a driver: its identify data and image as given.
    NelPhyDevice* addDisk(const mfake::Disk& d)
    {
        auto* pd = new NelPhyDevice(nullptr, nullptr, nullptr, 0, 7, 0, static_cast<uint8_t>(disks.size() & 1), 0);
        const auto id = d.identify();
        pd->SetIdentify(id.data(), 0);
        pd->SetSlot(static_cast<uint8_t>(disks.size()));
        pd->SetMagic(static_cast<uint16_t>(100 + disks.size()));
        pd->LoadImage(d.image.data());
        disks.push_back(pd);
        return pd;
    }

    // Scans the installed controller (index 0) and reads every disk.
    bool scan()
    {
        controller = new NelSataController(nullptr, 0);
        if (!controller->GetIDEControllerInfo())
            return false;
        controller->ScanChannels(NelScanMode::Initial, [this](NelPhyDevice* pd) {
            if (disks.size() >= 32)
                return false;
            pd->SetSlot(static_cast<uint8_t>(disks.size()));
            pd->SetMagic(static_cast<uint16_t>(100 + disks.size()));
            disks.push_back(pd);
            return true;
        });
        for (auto* pd : disks)
            pd->ReadConfiguration();
        return true;
    }

    // Builds virtual devices and arrays of every disk, then the rest.
    void build()
    {
        for (auto* pd : disks) {
            NelVirDevice* made[NelPhyDevice::kMaxVds];
            const int n = pd->BuildVirtualDevices(made);
            if (n == 0) {
                arrays.push_back(NelRaidArray::CreateFree(nullptr, pd));
                continue;
            }
            for (int i = 0; i < n; ++i) {
                NelVirDevice* vd = made[i];
                vd->SetSlot(static_cast<uint8_t>(vds.size()));
                vds.push_back(vd);
                NelRaidArray* home = nullptr;
                for (auto* a : arrays)
                    if (a->Accepts(*vd)) {
                        home = a;
                        break;
                    }
                if (!home) {
                    home = NelRaidArray::Create(nullptr, vd->RaidType());
                    if (!home)
                        continue;
                    home->SetSlot(static_cast<uint8_t>(arrays.size()));
                    arrays.push_back(home);
                }
                home->AddMember(vd);
            }
        }
        refresh();
    }

    // What follows every build: pairs, system states, updates, fragments.
    void refresh()
    {
        pairs.FindPairs(disks.data(), static_cast<int>(disks.size()));
        for (auto* vd : vds)
            vd->DetermineSystemState(true);
        for (auto* a : arrays)
            a->Update();
        for (auto* pd : disks)
            pd->BuildFragments();
    }

    std::vector<NelRaidArray*> raid() const
    {
        std::vector<NelRaidArray*> out;
        for (auto* a : arrays)
            if (a->IsRaid())
                out.push_back(a);
        return out;
    }
    std::vector<NelRaidArray*> free() const
    {
        std::vector<NelRaidArray*> out;
        for (auto* a : arrays)
            if (a->IsFreeDisk())
                out.push_back(a);
        return out;
    }

    // Deletes one object and forgets it.
    void deleteDisk(NelPhyDevice* pd)
    {
        disks.erase(std::remove(disks.begin(), disks.end(), pd), disks.end());
        delete pd;
    }
    void deleteVd(NelVirDevice* vd)
    {
        vds.erase(std::remove(vds.begin(), vds.end(), vd), vds.end());
        delete vd;
    }
    void deleteArray(NelRaidArray* a)
    {
        arrays.erase(std::remove(arrays.begin(), arrays.end(), a), arrays.end());
        delete a;
    }
};

// Disks for fixtures: serial "ZD<n>", driver id n + 1.
inline std::vector<mfake::Disk> makeDisks(int n, uint64_t capacity = 1ull << 21)
{
    std::vector<mfake::Disk> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        out[static_cast<size_t>(i)].serial = "ZD" + std::to_string(i);
        out[static_cast<size_t>(i)].driverId = static_cast<uint16_t>(i + 1);
        out[static_cast<size_t>(i)].capacity = capacity;
    }
    return out;
}

// Lays an array over the given disks (indexes into `disks`) with the codec's
// fixture builder.
inline NelMetaLayoutResult layArray(std::vector<mfake::Disk>& disks, std::vector<int> which,
                                     const NelMetaArrayRequest& request)
{
    std::vector<NelMetaLayoutDisk> fd;
    for (int i : which) {
        auto& d = disks[static_cast<size_t>(i)];
        fd.push_back({d.diskId(), d.capacity, NelMetaBytes(d.image.data(), kNelMetaImageSize)});
    }
    return NelMetaLayArray(request, fd);
}

// Fresh disks with one array laid over all of them.
inline std::vector<mfake::Disk> laidDisks(uint8_t type, int count, uint64_t sizeMiB, uint64_t capacity)
{
    auto disks = makeDisks(count, capacity);
    std::vector<int> all;
    for (int i = 0; i < count; ++i)
        all.push_back(i);
    NelMetaArrayRequest request;
    request.raidType = type;
    request.sizeMiB = sizeMiB;
    const NelMetaLayoutResult laid = layArray(disks, all, request);
    if (!laid.ok())
        disks.clear();
    return disks;
}

// Adds the disks (all, or those listed) to the model and builds it.
inline void buildFrom(Model& m, const std::vector<mfake::Disk>& disks, std::vector<int> which = {})
{
    if (which.empty())
        for (size_t i = 0; i < disks.size(); ++i)
            which.push_back(static_cast<int>(i));
    for (int i : which)
        m.addDisk(disks[static_cast<size_t>(i)]);
    m.build();
}

}  // namespace mtest
