// Bounded waits for the threaded tests: every limit is generous, so a loaded
// machine slows a test down but does not fail it, and a hang fails fast.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace waits {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;

// Polls pred every few milliseconds; true as soon as it holds.
inline bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Runs fn on a thread of its own and waits for it to return. A call that
// hangs would leave objects in use that the test is about to destroy, so the
// process ends at once with a message instead.
inline void returnsWithin(const char* what, std::function<void()> fn, std::chrono::milliseconds limit = kLimit)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([fn = std::move(fn), done] {
        fn();
        done->set_value();
    }).detach();
    if (finished.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not return within %lld ms\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
}

}  // namespace waits
