/*
 * Talks SMART to the disks through their SmartCommand and reduces the answers to a status. Health
 * asks the disk for its own verdict first and compares the attribute tables through Evaluate when
 * that verdict is 0; CheckAll runs Health over a list. The remaining calls pass a single command
 * on after a null check.
 */
#include "NelSmart.h"

#include "NelPhyDevice.h"

void NelSmart::EnableAll(NelPhyDevice* const* disks, int count)
{
    if (!disks)
        return;
    for (int i = 0; i < count; ++i)
        if (disks[i])
            disks[i]->SmartCommand(NEL_SMART_ENABLE, 0, nullptr);
}

int NelSmart::CheckAll(NelPhyDevice* const* disks, int count)
{
    if (!disks)
        return NEL_OK;
    bool degrading = false;
    for (int i = 0; i < count; ++i) {
        if (!disks[i])
            continue;
        uint16_t status = NEL_SMART_OK;
        // A disk whose command fails counts neither way, so a result of 0 does not prove that all
        // disks answered. The loop goes on after a hit so that the later disks get their flag too.
        if (Health(disks[i], &status) == NEL_OK && status != NEL_SMART_OK)
            degrading = true;
    }
    return degrading ? NEL_ERR_SMART_DEGRADING : NEL_OK;
}

int NelSmart::Health(NelPhyDevice* disk, uint16_t* status)
{
    if (!disk || !status)
        return NEL_ERR_INVALID_ARG;
    *status = NEL_SMART_OK;
    uint8_t returned = 0;
    int rc = disk->SmartCommand(NEL_SMART_RETURN_STATUS, 0, &returned);
    if (rc != NEL_OK)
        return rc;
    if (returned != 0) {
        *status = NEL_SMART_THRESHOLD_EXCEEDED;
    } else {
        uint8_t data[512] = {};
        uint8_t thresholds[512] = {};
        rc = disk->SmartCommand(NEL_SMART_READ_DATA, 0, data);
        if (rc == NEL_OK)
            rc = disk->SmartCommand(NEL_SMART_READ_THRESHOLDS, 0, thresholds);
        if (rc != NEL_OK)
            return rc;
        *status = Evaluate(data, thresholds);
    }
    // The flag is added here and not taken back by a later good reading.
    if (*status != NEL_SMART_OK)
        disk->AddFlags(NEL_PD_SMART_FAILS);
    return NEL_OK;
}

int NelSmart::ReadData(NelPhyDevice* disk, NelSmartData* out)
{
    if (!disk || !out)
        return NEL_ERR_INVALID_ARG;
    return disk->SmartCommand(NEL_SMART_READ_DATA, 0, out->data);
}

int NelSmart::ReadThresholds(NelPhyDevice* disk, NelSmartThresholds* out)
{
    if (!disk || !out)
        return NEL_ERR_INVALID_ARG;
    return disk->SmartCommand(NEL_SMART_READ_THRESHOLDS, 0, out->data);
}

int NelSmart::Raw(NelPhyDevice* disk, const uint8_t* regs, uint8_t* data)
{
    if (!disk || !regs)
        return NEL_ERR_INVALID_ARG;
    return disk->SmartCommand(regs[0], regs[1], data);
}

uint16_t NelSmart::Evaluate(const uint8_t data[512], const uint8_t thresholds[512])
{
    static_assert(kFirstEntry + kAttributes * kEntrySize <= 512);
    for (int i = 0; i < kAttributes; ++i) {
        // Entry 1 starts at byte 14, so its current value is byte 17 and its threshold byte 15. A
        // value of 40 against 50 fails; 50 against 50 passes.
        const uint8_t current = data[kFirstEntry + i * kEntrySize + 3];
        const uint8_t threshold = thresholds[kFirstEntry + i * kEntrySize + 1];
        if (current != 0 && current < threshold)
            return NEL_SMART_ATTRIBUTE_BELOW;
    }
    return NEL_SMART_OK;
}
