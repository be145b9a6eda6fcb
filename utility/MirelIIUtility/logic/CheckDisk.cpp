/*
 * Turns the controller tree into rows for a disk list and sends two kinds of SMART request through
 * the library that Qx() gives access to. BuildCheckDiskRows and ReadAllSmartData both take their
 * disks from DisksNewestFirst, so rows and log records come in the same order, though each applies
 * its own filter afterwards. The pointers passed along point into the tree's own nodes, so the
 * tree must not change during a walk.
 */
#include "CheckDisk.h"

#include <array>

#include "Common.h"
#include "DiskText.h"
#include "QxApi.h"
#include "ResultText.h"
#include "SmartLog.h"

namespace zukagui {

namespace {

constexpr int kSmartAtapi = 804;
// PdLayoutInfo::byHub of a disk behind a port multiplier (hub type 0 + 1).
constexpr std::uint8_t kHubPortMultiplier = 1;

} // namespace

std::vector<const PdLayoutInfo*> DisksNewestFirst(const CtrlTreeContent& ctrl)
{
    std::vector<const PdLayoutInfo*> disks;
    // A disk node without a layout record is left out, so no pointer in the result is null.
    for (auto it = ctrl.nodes.rbegin(); it != ctrl.nodes.rend(); ++it)
        if (it->item.byKind == kCtrlKindDisk && it->item.layout)
            disks.push_back(&*it->item.layout);
    return disks;
}

std::vector<CheckDiskRow> BuildCheckDiskRows(const CtrlTreeContent& ctrl)
{
    std::vector<CheckDiskRow> rows;
    for (const PdLayoutInfo* disk : DisksNewestFirst(ctrl)) {
        if (disk->byDevType == kDevAtapi)
            continue;
        CheckDiskRow row;
        GetLayoutPositionText(disk, row.position);
        FormatDiskName(FieldText(disk->szModel, sizeof disk->szModel), FieldText(disk->szSerial, sizeof disk->szSerial),
                       row.name);
        // Failed is tested before at risk, so a disk with both bits set is shown as failed.
        if (disk->wStatus & kPdFailed) {
            row.status = ReadIniStringKey("IDS_FAILED");
            row.image = kCheckImgFailed;
        } else if (disk->wStatus & kPdAtRisk) {
            row.status = ReadIniStringKey("IDS_RISK_OF_DATA_LOSS");
            row.image = kCheckImgRisk;
        } else {
            row.status = ReadIniStringKey("IDS_FUNC_NORMAL");
            row.image = kCheckImgNormal;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

int ExecSmart(ConfigHost& host)
{
    const int rc = Qx().qx_exec_SMART();
    if (rc == 803)
        host.UpdateAll(true);
    else if (rc != 0)
        ShowRaidLibError(rc);
    return rc;
}

bool ReadAllSmartData(const CtrlTreeContent& ctrl, std::string& report)
{
    for (const PdLayoutInfo* disk : DisksNewestFirst(ctrl)) {
        if (disk->byDevType == kDevAtapi || disk->byHub > kHubPortMultiplier)
            continue;
        // Zeroed anew for each disk, so no bytes of the previous disk's sector can reach this
        // one's record.
        NelSmartData data{};
        static_assert(sizeof data.data == kSmartSectorSize);
        const int rc = Qx().qx_exec_SMART_READ_DATA(static_cast<int>(disk->dwPdIndex), disk->wMagic, &data);
        if (rc != 0 && rc != kSmartAtapi) {
            ShowRaidLibError(rc);
            // The records of the disks read before the failure stay in report, so after false it
            // can be partly filled.
            return false;
        }
        std::string record;
        if (WriteSmartLog(record, *disk, data.data))
            report += record;
    }
    return true;
}

} // namespace zukagui
