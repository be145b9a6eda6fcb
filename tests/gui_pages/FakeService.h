// The fake client of the tree tests (a table of records) with what the
// check, event and settings pages ask besides: SMART checks and data, the
// event log, the disk-check interval, the admin password and the driver
// reload. A data folder, a clock and a viewer launcher stand in for the
// machine's own.
#pragma once

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ConfigModel.h"
#include "FakeRaid.h"
#include "LocalEnv.h"
#include "TestSupport.h"

namespace zukagui::test {

class FakeService : public FakeRaid {
public:
    // SMART
    int execSmartResult = 0;
    int execSmartCalls = 0;
    std::map<std::uint32_t, int> smartReadResult; // disk slot -> code
    std::vector<std::uint32_t> smartReads;        // disk slots read, in order
    std::array<unsigned char, 512> smartData{};   // what every read returns

    // Event log: events[i] is item i + 1 (1 the oldest).
    std::vector<std::string> events;
    int eventInfoResult = 0;
    int eventReadResult = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> eventReads; // position, count

    // Settings
    std::uint32_t checkMinutes = 120;
    int setFreqResult = 0;
    std::vector<std::uint32_t> setFreqCalls;
    std::string adminPassword = "admin";
    std::vector<std::array<std::string, 3>> passwordCalls; // user, old, new
    int reloadResult = 0;
    std::vector<std::pair<std::string, std::string>> reloadCalls;

    void AddEvents(int count)
    {
        for (int i = 1; i <= count; ++i) {
            char line[96];
            std::snprintf(line, sizeof line, "2026-12-19 10:%02d:%02d~%s~event %d", i / 60, i % 60,
                          i % 3 == 0 ? "WARNING" : "INFO", i);
            events.emplace_back(line);
        }
    }

    int qx_exec_SMART() override
    {
        ++execSmartCalls;
        return execSmartResult;
    }
    int qx_exec_SMART_READ_DATA(int device, int, NelSmartData* data) override
    {
        smartReads.push_back(static_cast<std::uint32_t>(device));
        if (auto it = smartReadResult.find(static_cast<std::uint32_t>(device)); it != smartReadResult.end() && it->second)
            return it->second;
        std::memcpy(data->data, smartData.data(), smartData.size());
        return 0;
    }
    int NelGetEventLogInfo(std::uint32_t* oversize, std::uint64_t* size, std::uint32_t* count) override
    {
        if (eventInfoResult)
            return eventInfoResult;
        *oversize = 0;
        if (size)
            *size = events.size() * 64;
        if (count)
            *count = static_cast<std::uint32_t>(events.size());
        return 0;
    }
    // Backward reading: the items at first, first - 1, ..., newest first.
    int NelReadEventLog(std::uint8_t, std::uint32_t first, std::uint32_t* count, std::uint8_t* buffer,
                        std::uint32_t capacity, std::uint32_t* length) override
    {
        eventReads.emplace_back(first, *count);
        if (eventReadResult)
            return eventReadResult;
        std::string data;
        std::uint32_t n = 0;
        for (std::uint32_t p = first; p >= 1 && p <= events.size() && n < *count; --p, ++n)
            data += events[p - 1] + "\n";
        if (data.size() > capacity)
            return 2015;
        std::memcpy(buffer, data.data(), data.size());
        *count = n;
        *length = static_cast<std::uint32_t>(data.size());
        return 0;
    }
    int NelGetCheckFreq(std::uint32_t* minutes) override
    {
        *minutes = checkMinutes;
        return 0;
    }
    int NelSetCheckFreq(std::uint32_t minutes) override
    {
        setFreqCalls.push_back(minutes);
        if (setFreqResult)
            return setFreqResult;
        checkMinutes = minutes;
        return 0;
    }
    int NelChangePassword(const char* user, const char* oldPassword, const char* newPassword) override
    {
        passwordCalls.push_back({user, oldPassword, newPassword});
        if (std::string(user) != "admin" || adminPassword != oldPassword)
            return 1033;
        adminPassword = newPassword;
        return 0;
    }
    int qx_reload_driver(int, const char* user, const char* password) override
    {
        reloadCalls.emplace_back(user, password);
        return reloadResult;
    }
};

// The trees of the RAID configuration page, read from the fake.
inline bool RefillFromService(ConfigModel& model)
{
    ViewSummary summary;
    if (!ReadViewSummary(summary))
        return false;
    model.Refill(summary);
    return true;
}

// The data folder is a scratch folder of the test.
class ScratchDataFolder : public DataFolder {
public:
    ScratchDataFolder() { SetDataFolder(this); }
    ~ScratchDataFolder() override { SetDataFolder(nullptr); }
    bool Get(std::string& out) const override
    {
        if (!available)
            return false;
        out = dir.path() + "/";
        return true;
    }
    std::string File(const std::string& name) const { return dir.file(name); }
    bool available = true;
    TempDir dir;
};

class FixedClock : public Clock {
public:
    FixedClock() { SetClock(this); }
    ~FixedClock() override { SetClock(nullptr); }
    LocalTime Now() const override { return now; }
    LocalTime now{2026, 12, 19, 11, 5, 9};
};

class RecordingLauncher : public ProcessLauncher {
public:
    RecordingLauncher() { SetProcessLauncher(this); }
    ~RecordingLauncher() override { SetProcessLauncher(nullptr); }
    bool Start(const std::string& program, const std::vector<std::string>& args) override
    {
        started.push_back({program, args});
        return true;
    }
    struct Run {
        std::string program;
        std::vector<std::string> args;
    };
    std::vector<Run> started;
};

} // namespace zukagui::test
