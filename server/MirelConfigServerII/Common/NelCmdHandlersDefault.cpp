// Stand-in handlers while the handler group is not built: every RAID
// command and every local sub-code is undefined.
#include "NelCmd.h"
#include "NelCmdHandlers.h"

bool NelRaidCmd(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    cmd->m_State = NEL_CMD_STATE_FAILED;
    cmd->m_CmdDataLen = 5;
    cmd->SetStatus(NEL_STATUS_UNDEFINED_CMD);
    return false;
}

NelLocalCmdHandler NelLocalCmdHandlerFor(uint8_t) { return nullptr; }
