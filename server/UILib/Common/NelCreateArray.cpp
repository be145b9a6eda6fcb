// Creation of arrays: the request is checked against the plan of its disks,
// the new entries are laid into the disks' working images, and the images
// are committed in one batch together with the commands that keeping the
// first disk's data needs. The first sectors of the new regions are cleared
// only once the batch went through, so that a refused commit leaves every
// disk as it was.
#include "NelDeviceManage.h"

#include "NelDriver.h"
#include "NelMetaFixtures.h"
#include "NelPhyDevice.h"
#include "NelRaidArray.h"
#include "NelUiLog.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace {


bool validBlockKiB(unsigned kib) { return kib >= 4 && kib <= 128 && std::has_single_bit(kib); }

// A sector to zero once the configuration is committed.
struct FirstSector {
    uint8_t ctrl;
    uint8_t packetId;
    uint16_t driverId;
    uint64_t sector;
};

void clearSectors(const std::vector<FirstSector>& list)
{
    uint8_t sector[512];
    const uint8_t zeros[512] = {};
    for (const FirstSector& s : list)
        if (!NelReadSectors(s.ctrl, s.packetId, s.driverId, s.sector, 1, sector) ||
            !NelWriteSectors(s.ctrl, s.packetId, s.driverId, s.sector, 1, zeros))
            NelUiLog(3, "clearing sector %llu of disk %u failed\n", static_cast<unsigned long long>(s.sector),
                     static_cast<unsigned>(s.driverId));
}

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
    std::vector<NelMetaFixtureDisk> fd;
    for (int i = 0; i < count; ++i) {
        std::memcpy(images[i].data(), disks[i]->WorkingImage().data(), kNelMetaImageSize);
        fd.push_back({disks[i]->DiskId(), disks[i]->Capacity(), NelMetaBytes(images[i])});
    }
    NelMetaFixtureSpec spec;
    spec.raidType = type;
    spec.sizeMiB = sizeMiB;
    spec.blockKiB = striped ? req.byBlockKiB : 64;
    spec.layoutOption = static_cast<uint8_t>(req.dwRaid5Option);
    spec.keepData = keep;
    spec.name = std::string_view(req.szName, strnlen(req.szName, sizeof req.szName));
    const NelMetaFixtureResult laid = NelMetaBuildArray(spec, fd);
    if (!laid.ok())
        return NEL_ERR_BAD_SIZE;
    // The kept data must be where the array starts: in the first member, on
    // the first disk, from the start of its region.
    if (keep && (laid.members[0].disk != 0 || laid.members[0].firstSector != 0))
        return NEL_ERR_NO_FREE_REGION;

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
        const NelMetaFixtureMember& to = type == NEL_RAID_SPAN ? laid.members[1] : laid.members.back();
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
    std::vector<FirstSector> clear;
    auto clearAt = [&](const NelPhyDevice* pd, uint64_t sector) {
        if (pd == tailDisk && sector == tailSector)
            return;
        for (const FirstSector& c : clear)
            if (c.packetId == pd->PacketId() && c.driverId == pd->DriverId() && c.sector == sector)
                return;
        clear.push_back({ctrl, pd->PacketId(), pd->DriverId(), sector});
    };
    for (int i = 0; i < count; ++i)
        if (disks[i]->VdCount() == 0 && !(keep && i == 0))
            clearAt(disks[i], 0);
    for (size_t m = keep ? 1 : 0; m < laid.members.size(); ++m)
        clearAt(disks[laid.members[m].disk], laid.members[m].firstSector);

    for (int i = 0; i < count; ++i)
        std::memcpy(disks[i]->WorkingImage().data(), images[i].data(), kNelMetaImageSize);
    // The creation builds its own batch: one that cannot be sent is 107.
    return Commit(prelude, [&clear] { clearSectors(clear); }, NEL_ERR_BATCH_SEND);
}
