// Plays a running utility in the setup tests: listens for the exit command
// under a caption and ends when told.
//
//   fake_zukagui CAPTION REPORT [WATCH] [--ignore-exit]
//
// Writes "ready" to REPORT once it listens. On the exit command it appends
// "exit: WATCH absent" or "exit: WATCH present" (whether the file WATCH
// exists at that moment) and ends with status 0; with --ignore-exit it
// appends "ignored" and runs on.
#include "zem/platform/ExitEndpoint.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: fake_zukagui CAPTION REPORT [WATCH] [--ignore-exit]\n");
        return 2;
    }
    const std::string caption = argv[1];
    const std::string report = argv[2];
    std::string watch;
    bool ignoreExit = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ignore-exit") == 0)
            ignoreExit = true;
        else
            watch = argv[i];
    }

    std::mutex lock;
    std::condition_variable told;
    bool exitNow = false;
    auto onExit = [&] {
        std::ofstream out(report, std::ios::app);
        if (ignoreExit) {
            out << "ignored\n";
            return;
        }
        struct stat st {};
        bool present = !watch.empty() && ::stat(watch.c_str(), &st) == 0;
        out << "exit: WATCH " << (present ? "present" : "absent") << "\n";
        std::lock_guard<std::mutex> guard(lock);
        exitNow = true;
        told.notify_all();
    };
    std::string error;
    auto endpoint = zem::plat::ExitEndpoint::start(caption, onExit, &error);
    if (!endpoint) {
        std::fprintf(stderr, "fake_zukagui: %s\n", error.c_str());
        return 1;
    }
    { std::ofstream(report, std::ios::app) << "ready\n"; }
    std::unique_lock<std::mutex> guard(lock);
    told.wait(guard, [&] { return exitNow; });
    guard.unlock();
    endpoint.reset();
    return 0;
}
