// What the utility's views take from the machine they run on, each behind a
// small interface so that tests can stand in for it: the local time, the
// per-user data folder, and the start of a helper program (a viewer).
#pragma once

#include <string>
#include <vector>

namespace zukagui {

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual LocalTime Now() const = 0;
};

// The folder (with its trailing '/') where the SMART log and the pop-up
// setting live; false when it cannot be had.
class DataFolder {
public:
    virtual ~DataFolder() = default;
    virtual bool Get(std::string& out) const = 0;
};

// Starts a program with an argument list, never through a shell; false when
// it could not be started. The program is looked up on PATH.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual bool Start(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The ones in use; the system's own until a test sets another (nullptr
// brings the system's back). Set them before any window uses them.
void SetClock(Clock* clock);
const Clock& GetClock();
void SetDataFolder(DataFolder* folder);
const DataFolder& GetDataFolder();
// The full name of a file of the data folder; false when there is no folder.
bool GetDataFilePath(const char* name, std::string& out);

void SetProcessLauncher(ProcessLauncher* launcher);
ProcessLauncher& GetProcessLauncher();

} // namespace zukagui
