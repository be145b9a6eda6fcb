// The running processes as the four-copy limit sees them: which processes
// there are, and the base name of each one's program file.
#pragma once

#include <string>
#include <vector>

namespace zukagui {

class ProcessList {
public:
    virtual ~ProcessList() = default;
    // The ids of the running processes; false when they cannot be listed.
    virtual bool ListProcessIds(std::vector<int>& ids) = 0;
    // The base name of the program file of process id; false when the
    // process cannot be looked at (gone, or another user's).
    virtual bool ProgramName(int id, std::string& name) = 0;
};

// The processes of /proc.
class ProcProcessList : public ProcessList {
public:
    explicit ProcProcessList(std::string procRoot = "/proc") : m_root(std::move(procRoot)) {}
    bool ListProcessIds(std::vector<int>& ids) override;
    bool ProgramName(int id, std::string& name) override;

private:
    std::string m_root;
};

// The most copies of the utility that run at once.
constexpr int kMaxInstances = 4;

// True when process id runs a program whose base name is exactly `name`
// (case-sensitive). A process that cannot be looked at does not count.
bool IsProcessNamed(ProcessList& list, int id, const std::string& name);
// How many processes run a program of that name (this one included);
// -1 when the processes cannot be listed.
int CountProcessesNamed(ProcessList& list, const std::string& name);

} // namespace zukagui
