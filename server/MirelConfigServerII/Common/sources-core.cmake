# Service host, sessions, connections, protocol, dispatcher.
set(_zukaserv_core_sources)
set(_zukaserv_main_sources)
