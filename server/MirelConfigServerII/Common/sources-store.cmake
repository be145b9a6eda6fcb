# Configuration file, account store, event log, discovery responder.
set(_zukaserv_store_sources)
