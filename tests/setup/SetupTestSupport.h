// Helpers of the setup tests: a scratch folder, running a program by its
// argument list with its output caught, and small file helpers.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zem::setuptest {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline fs::path makeScratch(const char* prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        return {};
    return tmpl;
}

struct RunResult {
    int status = -1;  // exit status, -1 when it did not end by exit
    std::string out;
    std::string err;
};

// Runs argv (no shell), its output caught in files of `scratch`.
inline RunResult runProgram(const std::vector<std::string>& args, const fs::path& scratch)
{
    RunResult result;
    const fs::path outFile = scratch / ".run.out";
    const fs::path errFile = scratch / ".run.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outFile);
    result.err = readFile(errFile);
    fs::remove(outFile);
    fs::remove(errFile);
    return result;
}

// Starts argv in the background (no shell); -1 when it cannot be started.
inline pid_t startProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Waits at most `ms` for the process to end; its exit status, or -1 (it is
// then killed) when it did not end by exit in time.
inline int waitProgram(pid_t pid, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// Waits at most `ms` until the file holds `text`.
inline bool waitForText(const fs::path& path, const std::string& text, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// desktop-file-validate's verdict on a file: empty when it accepts it or is
// not installed (*checked tells which), else its complaint. Warnings count.
inline std::string validateDesktopFile(const fs::path& file, const fs::path& scratch, bool* checked)
{
#ifdef DESKTOP_FILE_VALIDATE
    const char* program = DESKTOP_FILE_VALIDATE;
#else
    const char* program = "";
#endif
    *checked = *program && ::access(program, X_OK) == 0;
    if (!*checked)
        return {};
    RunResult r = runProgram({program, file.string()}, scratch);
    if (r.status == 0 && r.out.empty() && r.err.empty())
        return {};
    return "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

}  // namespace zem::setuptest
