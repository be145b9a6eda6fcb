// Simulator hardware for the command tests and the benchmark: two channels
// with a hub of four ports on each of their four ports, sixteen blank disks
// of 2 GiB ("ZC00" to "ZC15"), and arrays laid over them with the
// simulator's fixture command, as creation would.
#pragma once

#include "SimProcess.h"

#include <string>
#include <vector>

namespace cmdsim {

using zem::simtest::json;
using zem::simtest::SimProcess;

inline constexpr int kDisks = 16;

inline std::string serial(int i) { return (i < 10 ? "ZC0" : "ZC1") + std::to_string(i % 10); }

struct FixtureArray {
    const char* type;  // the simulator's type name
    std::vector<int> disks;
    const char* name;
    uint64_t sizeMiB = 256;
    bool keepData = false;
};

// One array of every type, a mirror with its spare, a stripe whose first
// disk keeps its data for a migration (its free space is then protected),
// and three free disks (13 to 15).
inline std::vector<FixtureArray> everyType()
{
    return {
        {"span", {0}, "Span"},
        {"stripe", {1, 2}, "Stripe", 256, true},
        {"mirror", {3, 4, 5}, "Mirror"},
        {"raid01", {6, 7, 8, 9}, "Raid01"},
        {"raid5", {10, 11, 12}, "Raid5"},
    };
}

// Eight arrays over all sixteen disks.
inline std::vector<FixtureArray> eightArrays()
{
    return {
        {"span", {0}, "A0"},          {"stripe", {1, 2}, "A1"},     {"mirror", {3, 4}, "A2"},
        {"raid01", {5, 6, 7, 8}, "A3"}, {"raid5", {9, 10, 11}, "A4"}, {"mirror", {12, 13}, "A5"},
        {"span", {14}, "A6"},         {"span", {15}, "A7"},
    };
}

// Replaces the default disks by the sixteen blank ones and lays the arrays;
// false with the failing request in *error.
inline bool build(const SimProcess& sim, const std::vector<FixtureArray>& arrays, std::string* error)
{
    auto must = [&](const json& r) {
        json reply = sim.control(r);
        if (!reply.value("ok", false)) {
            *error = r.dump() + " -> " + reply.dump();
            return false;
        }
        return true;
    };
    for (const char* s : {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"})
        if (!must({{"cmd", "remove-disk"}, {"serial", s}}))
            return false;
    int n = 0;
    for (int channel = 0; channel < 2; ++channel)
        for (int port = 0; port < 2; ++port) {
            if (!must({{"cmd", "add-hub"}, {"controller", 0}, {"channel", channel}, {"port", port}}))
                return false;
            for (int hubPort = 0; hubPort < 4; ++hubPort, ++n)
                if (!must({{"cmd", "add-disk"}, {"serial", serial(n)}, {"sizeGiB", 2}, {"channel", channel},
                           {"port", port}, {"hubPort", hubPort}}))
                    return false;
        }
    for (const FixtureArray& a : arrays) {
        json disks = json::array();
        for (int d : a.disks)
            disks.push_back(serial(d));
        json r = {{"cmd", "write-array"}, {"type", a.type}, {"disks", disks}, {"sizeMiB", a.sizeMiB}, {"name", a.name}};
        if (a.keepData)
            r["keepData"] = 1;
        if (!must(r))
            return false;
    }
    error->clear();
    return true;
}

// The simulator's arrays ("arrays" command), by name.
inline json arrayNamed(const SimProcess& sim, const std::string& name)
{
    const json reply = sim.control({{"cmd", "arrays"}});
    for (const json& a : reply["arrays"])
        if (a.value("name", "") == name)
            return a;
    return nullptr;
}

inline size_t arrayCount(const SimProcess& sim) { return sim.control({{"cmd", "arrays"}})["arrays"].size(); }

}  // namespace cmdsim
