// The driver reload's account check on a PAM stack of the test: a service
// file in a folder of the test that takes one password, and the settings
// that point the service's check at it. ZEM_PAM_TEST_MODULE names the test
// module (a definition of the including target).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace cmdsim {

#ifdef ZEM_PAM_TEST_MODULE
// Writes <dir>/zemreload, which accepts `password` (and, when `mark` is
// given, leaves that file behind on each check), and points the check at it.
inline void InstallPamStack(const std::filesystem::path& dir, const std::string& password,
                            const std::string& mark = {})
{
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    {
        std::ofstream out(dir / "zemreload");
        out << "auth required " << ZEM_PAM_TEST_MODULE << " password=" << password;
        if (!mark.empty())
            out << " mark=" << mark;
        out << "\naccount required " << ZEM_PAM_TEST_MODULE << " acct=ok\n";
    }
    fs::permissions(dir / "zemreload", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    setenv("ZEM_PAM_SERVICE", "zemreload", 1);
    setenv("ZEM_PAM_CONFDIR", dir.c_str(), 1);
}
#endif

inline void RemovePamStack()
{
    unsetenv("ZEM_PAM_SERVICE");
    unsetenv("ZEM_PAM_CONFDIR");
}

} // namespace cmdsim
