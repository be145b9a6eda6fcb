# Configuration file, account store, event log, discovery responder.
set(_zukaserv_store_sources
  NelConfig.cpp
  NelAccountStore.cpp
  MirelLog.cpp
  NelDiscoveryThread.cpp
  NelSecrets.cpp
)
