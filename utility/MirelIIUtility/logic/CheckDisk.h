// The check page without a widget: the disk list with each disk's health as
// the service last judged it, the "check now" request and the reading of
// every disk's SMART data into the SMART log.
#pragma once

#include <string>
#include <vector>

#include "ArrayTree.h"
#include "ConfigCommands.h"
#include "CtrlTree.h"

namespace zukagui {

// Images of the disk list's image list.
enum CheckDiskImage : int { kCheckImgNormal = 0, kCheckImgRisk = 1, kCheckImgFailed = 2 };

struct CheckDiskRow {
    std::string position;
    std::string name;
    std::string status;
    int image = kCheckImgNormal;
};

// One row per disk of the controller tree that has a layout record and is
// not an ATAPI device, the disk filled last first.
std::vector<CheckDiskRow> BuildCheckDiskRows(const CtrlTreeContent& ctrl);

// The disks of the controller tree in the order the tree keeps its items,
// newest first: the order in which the check page and the SMART reading
// walk them.
std::vector<const PdLayoutInfo*> DisksNewestFirst(const CtrlTreeContent& ctrl);

// The service checks all disks now. 803 (a disk is degrading) refreshes
// every view instead of a box; any other failure is shown in the
// library-error box. The code of the call.
int ExecSmart(ConfigHost& host);

// Reads the SMART data of every disk that is not ATAPI and sits on its
// channel or behind a port multiplier, writes each into the SMART log and
// appends the records written to report. A read that answers anything but
// 0 or 804 (ATAPI) is shown and ends the walk with false.
bool ReadAllSmartData(const CtrlTreeContent& ctrl, std::string& report);

} // namespace zukagui
