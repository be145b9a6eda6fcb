// The background-task record that the service and its clients exchange: the
// request and reply of command 1, a task's own state in the service and the
// data of a task-progress notice. Little-endian, no padding, 16 bytes.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct NelAsyncTaskData {
    uint8_t uTaskCode;  // NelAsyncTaskCode
    uint8_t uAction;    // NelAsyncTaskAction
    uint8_t uObject1;   // array slot; for a replacement the source disk
    uint8_t uObject2;   // replacement: the target disk
    uint16_t wMagic1;
    uint16_t wMagic2;   // replacement: the target's magic; RAID 0+1: the pair mask
    uint32_t dwResult;
    uint16_t uPercent;
    uint8_t uStatus;
    uint8_t uOwner;     // 1: asked for by a client, 2: by the service itself
};
#pragma pack(pop)
static_assert(sizeof(NelAsyncTaskData) == 16, "the task record is 16 bytes on the wire");

enum NelAsyncTaskCode : uint8_t {
    NEL_ASYNC_TASK_SYNC_RAID1 = 1,
    NEL_ASYNC_TASK_SYNC_RAID01 = 2,
    NEL_ASYNC_TASK_SYNC_RAID5 = 3,
    NEL_ASYNC_TASK_MIGRATION = 4,
    NEL_ASYNC_TASK_REPLACE = 5,
    NEL_ASYNC_TASK_QUERY_ALL = 6,
};

enum NelAsyncTaskAction : uint8_t {
    NEL_ASYNC_ACTION_START = 1,
    NEL_ASYNC_ACTION_STOP = 2,
    NEL_ASYNC_ACTION_QUERY = 3,
    NEL_ASYNC_ACTION_INIT_HOTSPARE = 4,
    NEL_ASYNC_ACTION_REMOVE_HOTSPARE = 5,
};
