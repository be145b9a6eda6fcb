# Service host, sessions, connections, protocol, dispatcher.
set(_zukaserv_core_sources
  NelCmd.cpp
  NelClient.cpp
  NelConnection.cpp
  NelCmdProtocol.cpp
  NelCmdParser.cpp
  NelServer.cpp
  NelServiceHost.cpp
)
set(_zukaserv_main_sources main.cpp)
# Stand-ins for the command handlers while the handler group lists no files.
set(_zukaserv_handler_defaults NelCmdHandlersDefault.cpp)
