// Code 1, the background-task command: start, stop and query the long
// operations that run as background tasks, list them, and pair or unpair a
// hot-spare disk with a disk to be replaced.
#include "NelRaidCmd.h"

#include "MirelAsyncTask.h"
#include "MirelLog.h"
#include "NelCmd.h"
#include "NelRaidApi.h"

#include <cstring>

namespace {

// Room of the query-all reply: the count byte allows no more, and 32
// records with the head fill less than a frame.
constexpr uint32_t kQueryAllMaxRecords = 32;
constexpr uint16_t kQueryAllHead = 6;
constexpr uint16_t kTaskReplyLength = NEL_REPLY_HEAD + sizeof(NelAsyncTaskData);

const char* TaskName(uint8_t taskCode)
{
    switch (taskCode) {
    case NEL_ASYNC_TASK_SYNC_RAID1: return "raid1 synchronization";
    case NEL_ASYNC_TASK_SYNC_RAID01: return "raid01 synchronization";
    case NEL_ASYNC_TASK_SYNC_RAID5: return "raid5 synchronization";
    case NEL_ASYNC_TASK_MIGRATION: return "migration";
    case NEL_ASYNC_TASK_REPLACE: return "replace";
    default: return nullptr;
    }
}

}  // namespace

// Appends the request's words to the client prefix in `text`, or empties it
// for requests that leave no item.
void NelComposeTaskText(uint8_t taskCode, uint8_t action, std::string& text)
{
    switch (action) {
    case NEL_ASYNC_ACTION_START:
    case NEL_ASYNC_ACTION_STOP: {
        const char* name = TaskName(taskCode);
        if (!name) {
            text.clear();
            return;
        }
        text += action == NEL_ASYNC_ACTION_START ? " start" : " stop";
        text += " ";
        text += name;
        return;
    }
    case NEL_ASYNC_ACTION_INIT_HOTSPARE: text += " init hotspare"; return;
    case NEL_ASYNC_ACTION_REMOVE_HOTSPARE: text += " remove hotspare"; return;
    default: text.clear(); return;
    }
}

bool NelCheckTaskObjects(const NelAsyncTaskData* task)
{
    if (task->uAction == NEL_ASYNC_ACTION_QUERY)
        return true;  // a query finds its task by slot, stale magic or not
    switch (task->uTaskCode) {
    case NEL_ASYNC_TASK_SYNC_RAID1:
    case NEL_ASYNC_TASK_SYNC_RAID01:
    case NEL_ASYNC_TASK_SYNC_RAID5:
    case NEL_ASYNC_TASK_MIGRATION: return NelCheckArrayMagic(task->uObject1, task->wMagic1);
    case NEL_ASYNC_TASK_REPLACE:
        return NelCheckPdMagic(task->uObject1, task->wMagic1) && NelCheckPdMagic(task->uObject2, task->wMagic2);
    default: return true;
    }
}

uint32_t NelRaidCmdAsyncTask(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    if (cmd->m_CmdDataLen != sizeof(NelAsyncTaskData)) {
        // Not a task record: nothing of it is read, and the same bytes
        // would be refused again on a retry.
        eventText.clear();
        NelReplyStatusOnly(cmd, NEL_RC_INVALID_PACKET);
        return NEL_RAID_RESULT_NO_RETRY;
    }
    NelAsyncTaskData task;
    std::memcpy(&task, cmd->m_Payload, sizeof task);
    // Whatever a client sends, its tasks are a client's; only the service
    // itself starts tasks of its own.
    task.uOwner = NEL_ASYNC_OWNER_CLIENT;

    NelComposeTaskText(task.uTaskCode, task.uAction, eventText);
    if (!NelCheckTaskObjects(&task)) {
        if (!eventText.empty())
            NelSetEventItem(eventText, NEL_LOG_ERROR, eventText + " failed");
        NelReplyStatusOnly(cmd, NEL_STATUS_MAGIC_CHANGED);
        return NEL_RAID_RESULT_NO_RETRY;
    }

    if (task.uTaskCode == NEL_ASYNC_TASK_QUERY_ALL) {
        NelAsyncTaskData records[kQueryAllMaxRecords];
        const uint8_t count = NelAsyncTask::QueryAll(&task, records, kQueryAllMaxRecords);
        cmd->m_Payload[0] = task.uTaskCode;
        cmd->SetStatus(task.dwResult);
        cmd->m_Payload[5] = count;
        std::memcpy(cmd->m_Payload + kQueryAllHead, records, sizeof(NelAsyncTaskData) * count);
        cmd->m_CmdDataLen = uint16_t(kQueryAllHead + sizeof(NelAsyncTaskData) * count);
        // An item text left by action 4 or 5 is a bare fragment: none is written.
        if (task.uAction != NEL_ASYNC_ACTION_START && task.uAction != NEL_ASYNC_ACTION_STOP)
            eventText.clear();
        return task.dwResult;
    }

    if (task.uAction == NEL_ASYNC_ACTION_INIT_HOTSPARE || task.uAction == NEL_ASYNC_ACTION_REMOVE_HOTSPARE) {
        const bool init = task.uAction == NEL_ASYNC_ACTION_INIT_HOTSPARE;
        const int rc = init ? qx_replace_pd_init_MIRELII(task.uObject1, task.wMagic1, task.uObject2, task.wMagic2)
                            : qx_replace_pd_remove_MIRELII(task.uObject1, task.wMagic1, task.uObject2, task.wMagic2);
        task.dwResult = uint32_t(rc);
    } else {
        NelAsyncTask::Command(&task);
    }

    uint32_t result = task.dwResult;
    if (!eventText.empty()) {
        const bool succeeded = result == 0 || result == NEL_TASK_COMPLETE;
        NelSetEventItem(eventText, succeeded ? NEL_LOG_INFO : NEL_LOG_WARNING,
                        eventText + (succeeded ? " succeed" : " failed"));
    }
    if (result != 0 && result != NEL_STATUS_MAGIC_CHANGED) {
        if (task.uAction == NEL_ASYNC_ACTION_START &&
            (task.uStatus == NEL_ASYNC_TASK_STATUS_RUNNING || task.uStatus == NEL_ASYNC_TASK_STATUS_COMPLETE)) {
            result = NEL_TASK_EXIST;
        } else if (task.uAction == NEL_ASYNC_ACTION_STOP || task.uAction == NEL_ASYNC_ACTION_QUERY) {
            if (task.uStatus == NEL_ASYNC_TASK_STATUS_NONE)
                result = NEL_TASK_NONEXIST;
            else if (task.uStatus == NEL_ASYNC_TASK_STATUS_COMPLETE)
                result = NEL_TASK_COMPLETE;
        }
    }
    std::memcpy(cmd->m_Payload, &task, sizeof task);
    NelReplyWithRecord(cmd, sizeof task, result);
    static_assert(kTaskReplyLength == 21);
    return result;
}
