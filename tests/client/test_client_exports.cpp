// The built client library exports exactly the 34 qx_ stubs and the session
// functions, nothing else (read from its dynamic symbol table), each stub
// under a name the RAID library exports, and serves a stub through those
// exports alone, as the utility links it.
#include "FakeService.h"
#include "NelClient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> DefinedDynamicSymbols(const std::string& library)
{
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name)
            names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(ClientExportsTest, ExactlyTheStubsAndTheSessionFunctions)
{
    const std::set<std::string> expected = {
        // The RAID library's names, run on the service.
        "qx_create_mirror_MIRELII", "qx_create_raid01_MIRELII", "qx_create_raid5_MIRELII",
        "qx_create_span_MIRELII", "qx_create_stripe_MIRELII", "qx_exec_SMART",
        "qx_exec_SMART_READ_DATA", "qx_exec_SMART_READ_THRESHOLD", "qx_get_PD_SMART_status_MIRELII",
        "qx_get_array_create_info_by_pds", "qx_get_array_info", "qx_get_array_num_MIRELII",
        "qx_get_channel_info", "qx_get_controller_info", "qx_get_controller_num",
        "qx_get_device_hub_Info", "qx_get_device_info", "qx_get_device_info_by_array_pos",
        "qx_get_device_info_by_phy_address", "qx_get_device_num_MIRELII", "qx_get_partition_info",
        "qx_get_protect_free_info_by_pd", "qx_get_sorted_array_index", "qx_get_vd_info_by_array_pos",
        "qx_get_vd_info_by_pd_logic_index", "qx_mirror_add_spare_MIRELII",
        "qx_mirror_remove_spare_MIRELII", "qx_reload_driver", "qx_remove_raid_MIRELII",
        "qx_repair_broken_raid01_MIRELII", "qx_repair_mirror_with_new_disk_MIRELII",
        "qx_repair_mirror_with_spare_MIRELII", "qx_repair_raid5_with_new_disk_MIRELII",
        "qx_update_hardware_info",
        // The session that the utility drives itself.
        "NelGetMainSession", "NelNetInit", "NelNetCleanup", "NelConnectServer",
        "InitEventListenSocket", "NelDisconnect", "NelLogin", "NelAttachSession", "NelLogout",
        "NelGetEventLogInfo", "NelReadEventLog", "NelChangePassword", "NelGetCheckFreq",
        "NelSetCheckFreq", "NelTransact", "NelRecvNotice", "ExecuteBroadCast",
        "NelSyncMigReplace_NET", "NelSendAsyncTaskCmd",
    };
    const auto exported = DefinedDynamicSymbols(ZUKACLIENT_PATH);
    ASSERT_FALSE(exported.empty()) << "nm could not read " << ZUKACLIENT_PATH;
    for (const auto& name : expected)
        EXPECT_TRUE(exported.count(name)) << "missing: " << name;
    for (const auto& name : exported)
        EXPECT_TRUE(expected.count(name)) << "exported but not part of the interface: " << name;
}

// The utility links either library under the same names: every stub is a
// function the RAID library exports.
TEST(ClientExportsTest, EveryStubIsARaidLibraryFunction)
{
    const auto stubs = DefinedDynamicSymbols(ZUKACLIENT_PATH);
    const auto library = DefinedDynamicSymbols(ZUKALIB_PATH);
    ASSERT_FALSE(library.empty()) << "nm could not read " << ZUKALIB_PATH;
    for (const auto& name : stubs) {
        if (name.rfind("qx_", 0) == 0) {
            EXPECT_TRUE(library.count(name)) << name << " is not a function of the RAID library";
        }
    }
}

TEST(ClientExportsTest, TheSharedLibraryAloneServesAStub)
{
    zemtest::FakeService service;
    service.SetHandler([](const zemtest::Request& r) {
        zemtest::Bytes record(92);
        record[0] = 1;
        record[1] = 1;
        return zemtest::StatusReply(r, 0, record);
    });
    ASSERT_EQ(NelNetInit(), 0);
    ASSERT_EQ(NelConnectServer(NelGetMainSession(), "127.0.0.1", service.Port()), 0);
    int count = 0;
    EXPECT_EQ(qx_get_controller_num(&count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(NelDisconnect(NelGetMainSession()), 0);
    EXPECT_EQ(qx_get_controller_num(&count), 2001);  // no connection: never a hang
}

}  // namespace
