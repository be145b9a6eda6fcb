// Code 1, the background-task command, belongs to the background tasks; until
// they are built it is answered as undefined and not executed again.
#include "NelRaidCmd.h"

#include "NelCmd.h"

uint32_t NelRaidCmdAsyncTask(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    NelReplyStatusOnly(cmd, NEL_STATUS_UNDEFINED_CMD);
    return NEL_RAID_RESULT_NO_RETRY;
}
