# Background tasks, notices, watchdog, signal parser and automatic tasks.
set(_zukaserv_task_sources
  MirelAsyncTask.cpp
  MirelAutoTask.cpp
  MirelEvent.cpp
  MirelSignalParser.cpp
  MirelWatchDog.cpp
)
