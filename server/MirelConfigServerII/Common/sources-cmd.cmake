# RAID and local command handlers.
set(_zukaserv_cmd_sources
  NelLocalCmd.cpp
  NelRaidCmd.cpp
  NelRaidCmdAsyncTask.cpp
  NelRaidCmdConfig.cpp
  NelRaidCmdQuery.cpp
)
