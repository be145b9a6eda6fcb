// Creation of arrays: the request is checked against the plan of its disks,
// the new entries are laid into the disks' working images, and the images
// are committed in one batch together with the commands that keeping the
// first disk's data needs. The first sectors of the new regions are cleared
// only once the batch went through, so that a refused commit leaves every
// disk as it was.
#include "NelDeviceManage.h"

#include "NelDriver.h"
#include "NelMetaLayout.h"
#include "NelPhyDevice.h"
#include "NelRaidArray.h"
#include "NelUiLog.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kNelRaid5LastLayout = 3;  // left/right, asymmetric/symmetric

bool validBlockKiB(unsigned kib) { return kib >= 4 && kib <= 128 && std::has_single_bit(kib); }

}  // namespace

int NelDeviceManage::CreateArray(const NelCreateParams& req)
{
    NelWriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    const uint8_t type = req.byRaidType;
    const bool keep = req.dwKeepData != 0;
    const bool striped = NelMetaIsStriped(type);
    const uint64_t sizeMiB = (static_cast<uint64_t>(req.dwSizeMiBHigh) << 32) | req.dwSizeMiBLow;
    if (sizeMiB == 0)
        return NEL_ERR_BAD_SIZE;
    const int count = req.nMemberCount;
    NelArrayCreateInfo limits{};
    if (const int rc = PlanArrayCreate(count, req.members, type, keep ? 1 : 0, &limits); rc != NEL_OK)
        return rc;
    if (sizeMiB < limits.dw64MinMiB || sizeMiB > limits.dw64MaxMiB)
        return NEL_ERR_BAD_SIZE;
    if (striped && !validBlockKiB(req.byBlockKiB))
        return NEL_ERR_BAD_BLOCK_SIZE;
    // The driver reads four RAID 5 layouts; any other option would leave an
    // array that it can neither read nor write.
    if (type == NEL_RAID_RAID5 && req.dwRaid5Option > kNelRaid5LastLayout)
        return NEL_ERR_INVALID_ARG;

    NelPhyDevice* disks[NelRaidArray::kMaxMembers] = {};
    for (int i = 0; i < count; ++i) {
        NelPhyDevice* pd = Pd(req.members[i].nIndex);
        if (pd->IsFailed())
            return NEL_ERR_DEVICE_FAILED;
        if (pd->VdCount() >= 2)
            return type == NEL_RAID_RAID01 ? NEL_ERR_NO_ROOM : NEL_ERR_NOT_FOUND;
        if (keep && i == 0 && pd->VdCount() != 0)
            return NEL_ERR_INVALID_ARG;
        disks[i] = pd;
    }

    // Lay the array out on copies of the working images.
    std::vector<std::array<uint8_t, kNelMetaImageSize>> images(static_cast<size_t>(count));
    std::vector<NelMetaLayoutDisk> fd;
    for (int i = 0; i < count; ++i) {
        std::memcpy(images[i].data(), disks[i]->WorkingImage().data(), kNelMetaImageSize);
        fd.push_back({disks[i]->DiskId(), disks[i]->Capacity(), NelMetaBytes(images[i])});
    }
    NelMetaArrayRequest request;
    request.raidType = type;
    request.sizeMiB = sizeMiB;
    request.blockKiB = striped ? req.byBlockKiB : 64;
    request.layoutOption = static_cast<uint8_t>(req.dwRaid5Option);
    request.keepData = keep;
    request.name = std::string_view(req.szName, strnlen(req.szName, sizeof req.szName));
    const NelMetaLayoutResult laid = NelMetaLayArray(request, fd);
    if (!laid.ok()) {
        // The plan offered the size, yet the layout could not place it.
        NelUiLog(2, "Laying out a %llu MiB array of type %u over %d disks failed: %s\n",
                 static_cast<unsigned long long>(sizeMiB), static_cast<unsigned>(type), count,
                 NelMetaErrorText(laid.error));
        return NEL_ERR_BAD_SIZE;
    }
    // The kept data must be where the array starts: in the first member, on
    // the first disk, from the start of its region.
    if (keep && (laid.members[0].disk != 0 || laid.members[0].firstSector != 0)) {
        NelUiLog(2, "The kept data of the first disk would not start the array\n");
        return NEL_ERR_NO_FREE_REGION;
    }

    // Keeping the data: the whole first disk is paired with its new region,
    // and when the disk carried no metadata, its last sectors (where its
    // partition data may end) are copied into the array: to the end of the
    // last member, for a span to the start of the second.
    NelPhyDevice* first = disks[0];
    const bool copyTail = keep && !first->HasMetadata() && first->Capacity() >= kNelMetaReservedSectors &&
                          (striped || (type == NEL_RAID_SPAN && laid.members.size() > 1));
    NelPhyDevice* tailDisk = nullptr;
    uint64_t tailSector = 0;
    if (copyTail) {
        const NelMetaLayoutMember& to = type == NEL_RAID_SPAN ? laid.members[1] : laid.members.back();
        tailDisk = disks[to.disk];
        tailSector = type == NEL_RAID_SPAN ? to.firstSector : to.firstSector + to.size - kNelMetaReservedSectors;
    }
    const uint8_t ctrl = first->CtrlIndex();
    auto prelude = [&](NelUCmdPacket& batch) {
        if (!keep)
            return true;
        const NelRegionRef whole{first->PacketId(), first->DriverId(), 255};
        const NelRegionRef region{first->PacketId(), first->DriverId(), static_cast<uint8_t>(laid.members[0].slot)};
        if (!NelPairRegions(ctrl, whole, region, &batch))
            return false;
        return !copyTail ||
               NelCopySectors(ctrl, NelDiskAddress(first->PacketId(), first->DriverId()),
                              first->Capacity() - kNelMetaReservedSectors,
                              NelDiskAddress(tailDisk->PacketId(), tailDisk->DriverId()), tailSector, &batch);
    };

    // What is cleared once committed: sector 0 of a member disk without any
    // virtual device (the keep-data disk keeps its content), and the first
    // sector of every new region except the one that keeps the data; never
    // the sectors that the copy of the batch has just written.
    struct Clear {
        NelPhyDevice* pd;
        uint64_t sector;
    };
    std::vector<Clear> clear;
    auto clearAt = [&](NelPhyDevice* pd, uint64_t sector) {
        if (!(pd == tailDisk && sector == tailSector))
            clear.push_back({pd, sector});
    };
    for (int i = 0; i < count; ++i)
        if (disks[i]->VdCount() == 0 && !(keep && i == 0))
            clearAt(disks[i], 0);
    for (size_t m = keep ? 1 : 0; m < laid.members.size(); ++m)
        clearAt(disks[laid.members[m].disk], laid.members[m].firstSector);

    for (int i = 0; i < count; ++i)
        std::memcpy(disks[i]->WorkingImage().data(), images[i].data(), kNelMetaImageSize);
    // The creation builds its own batch: one that cannot be sent is 107.
    // The sectors are asked for only once the batch went through.
    return Commit(prelude, [this, &clear]() NEL_NO_THREAD_SAFETY_ANALYSIS {
        for (const Clear& c : clear)
            AskToClear(*c.pd, c.sector);
    }, NEL_ERR_BATCH_SEND);
}
