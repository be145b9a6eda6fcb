// Fixture of the library's tests against the simulator: a daemon on its
// default hardware, a private registry folder, and the library left as it
// was found.
#pragma once

#include "NelDriver.h"
#include "NelMutex.h"
#include "NelRaidApi.h"
#include "SimProcess.h"

#include <zem/platform/Registry.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

// Holds the model's write lock on a thread of its own from construction
// until release() (or the end of the scope), as a long operation would.
class ModelLockHolder {
public:
    explicit ModelLockHolder(NelRWMutex& lock) : m_lock(lock)
    {
        std::promise<bool> held;
        std::future<bool> heldNow = held.get_future();
        m_thread = std::thread([this, &held] {
            const bool ok = m_lock.writeLock();
            held.set_value(ok);
            m_release.get_future().wait();
            if (ok)
                m_lock.writeUnlock();
        });
        m_held = heldNow.get();
    }
    ~ModelLockHolder() { release(); }
    ModelLockHolder(const ModelLockHolder&) = delete;
    ModelLockHolder& operator=(const ModelLockHolder&) = delete;
    bool held() const { return m_held; }
    void release()
    {
        if (!m_thread.joinable())
            return;
        m_release.set_value();
        m_thread.join();
    }

private:
    NelRWMutex& m_lock;
    std::promise<void> m_release;
    std::thread m_thread;
    bool m_held = false;
};

class LibSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NelDriverSetPlatform(nullptr);
        NelDriverSetFailureDelay(0);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        zem::plat::setRegistryDir(sim.baseDir() + "/registry");
    }
    void TearDown() override
    {
        qx_exit();
        zem::plat::setRegistryDir("");
        NelDriverSetFailureDelay(kNelDriverFailureDelayMs);
    }
    // A control command that must succeed.
    zem::simtest::json must(const zem::simtest::json& request)
    {
        zem::simtest::json reply = sim.control(request);
        EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
        return reply;
    }

    zem::simtest::SimProcess sim;
};
