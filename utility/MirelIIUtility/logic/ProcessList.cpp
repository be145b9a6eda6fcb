#include "ProcessList.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

#include "Trace.h"

namespace zukagui {

bool ProcProcessList::ListProcessIds(std::vector<int>& ids)
{
    ids.clear();
    DIR* dir = opendir(m_root.c_str());
    if (!dir)
        return false;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && id > 0 && id <= INT_MAX)
            ids.push_back(static_cast<int>(id));
    }
    closedir(dir);
    return true;
}

bool ProcProcessList::ProgramName(int id, std::string& name)
{
    // The program file the process runs; only a process of this user (or
    // one we may trace) lets us read it, as a process that cannot be opened
    // does not count.
    const std::string link = m_root + "/" + std::to_string(id) + "/exe";
    char buf[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    std::string path(buf, static_cast<std::size_t>(n));
    // A program file replaced while it runs (an update) keeps its name.
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
    name = path.substr(path.rfind('/') + 1);
    return true;
}

bool IsProcessNamed(ProcessList& list, int id, const std::string& name)
{
    std::string program;
    if (!list.ProgramName(id, program))
        return false;
    Trace(program + "   (Process   ID:   " + std::to_string(id) + ")\n");
    return program == name;
}

int CountProcessesNamed(ProcessList& list, const std::string& name)
{
    std::vector<int> ids;
    if (!list.ListProcessIds(ids))
        return -1;
    int count = 0;
    for (int id : ids)
        count += IsProcessNamed(list, id, name) ? 1 : 0;
    return count;
}

} // namespace zukagui
