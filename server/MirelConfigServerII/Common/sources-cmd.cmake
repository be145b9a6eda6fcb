# RAID and local command handlers.
set(_zukaserv_cmd_sources)
