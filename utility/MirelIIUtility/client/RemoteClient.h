// The utility's session and queries on the remote client library: the
// process-wide session of the client and its qx_ stubs behind the
// ClientSession and QxApi interfaces.
//
// Two threads use the session: the user-interface thread (login, queries,
// logout) and the event-listening thread (notices, and the logout and
// disconnect when the service goes away or takes the session over). The
// client serialises the stubs' exchanges itself but not its session calls,
// and a disconnect frees the connections a running exchange reads from. So
// every use of the command connection holds one lock here, and the notice
// connection another; a disconnect first shuts the notice socket down, which
// wakes a receiver waiting on it, and then takes both.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "ClientSession.h"
#include "QxApi.h"

struct NelClientSession;

namespace zukagui {

class RemoteClient : public ClientSession, public QxApi {
public:
    RemoteClient();
    ~RemoteClient() override;
    RemoteClient(const RemoteClient&) = delete;
    RemoteClient& operator=(const RemoteClient&) = delete;

    // Installs this object as the session and the query object of the
    // utility (and removes it again in the destructor).
    void Install();

    // The utility always uses the service's fixed ports; a test's service
    // listens on free ones, which stand in for them here.
    struct Ports {
        std::uint16_t command = kCommandPort, notice = kNoticePort, discovery = kDiscoveryPort;
    };
    // The ports a command line gives (a service moved off the fixed ones).
    void SetPorts(const Ports& ports) { m_ports = ports; }

    // --- ClientSession ---
    int NetInit() override;
    void NetCleanup() override;
    int ConnectServer(const std::string& host, std::uint16_t port) override;
    int Login(const std::string& user, const std::string& password) override;
    int InitEventListenSocket(const std::string& host, std::uint16_t port) override;
    int Logout() override;
    int Disconnect() override;
    int RecvNotice(std::uint32_t* kind, std::uint8_t* data, std::uint16_t* length) override;
    int ExecuteBroadCast(std::uint16_t port, char* buffer, std::uint32_t capacity, long seconds) override;
    int SendAsyncTaskCmd(std::uint8_t record[16]) override;
    // A client session of its own on the service's command port, attached
    // to this one's session id.
    std::unique_ptr<AttachedSession> NewAttachedSession() override;
    std::string HostName() const override;
    std::uint32_t ServerAddress() const override;
    std::string SessionId() const override;
    std::uint8_t Level() const override;

    // --- QxApi ---
    int qx_get_controller_num(int* count) override;
    int qx_get_controller_info(int controller, NelControllerInfo* out) override;
    int qx_get_array_info(int array, NelArrayInfo* out) override;
    int qx_get_vd_info_by_pd_logic_index(int device, int index, NelVdInfo* out) override;
    int qx_get_vd_info_by_array_pos(int array, std::uint8_t position, NelVdInfo* out) override;
    int qx_get_protect_free_info_by_pd(int device, NelFreeSpaceInfo** list) override;
    int qx_get_partition_info(std::uint8_t kind, int index, std::uint16_t magic, NelPartitionInfo* out) override;
    int qx_get_channel_info(int controller, int channel, NelChannelInfo* out) override;
    int qx_get_device_hub_Info(int controller, int channel, int hub, NelDeviceHubInfo* out) override;
    int qx_get_device_info_by_phy_address(int controller, int channel, int device, NelDeviceInfo* out) override;
    int qx_get_device_info_by_array_pos(int array, int position, NelDeviceInfo* out) override;
    int qx_get_sorted_array_index(int* count, unsigned char list[32]) override;
    int qx_remove_raid_MIRELII(int count, NelIndexMagic* arrays, int* results) override;
    int qx_mirror_remove_spare_MIRELII(int array, int magic) override;
    int qx_get_array_create_info_by_pds(int count, NelIndexMagic* devices, int raidType, int keepData,
                                        NelArrayCreateInfo* out) override;
    int qx_create_span_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh, char* name,
                               int keepData) override;
    int qx_create_stripe_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                 int blockKiB, char* name, int keepData) override;
    int qx_create_mirror_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh, char* name,
                                 int keepData) override;
    int qx_create_raid01_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                 int blockKiB, char* name, int keepData) override;
    int qx_create_raid5_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh, int blockKiB,
                                unsigned option, char* name, int keepData, int flag2) override;
    int qx_mirror_add_spare_MIRELII(int array, int arrayMagic, int device, int deviceMagic) override;
    int qx_repair_mirror_with_spare_MIRELII(int array, int magic) override;
    int qx_repair_mirror_with_new_disk_MIRELII(int array, int arrayMagic, int device, int deviceMagic) override;
    int qx_repair_raid5_with_new_disk_MIRELII(int array, int arrayMagic, int device, int deviceMagic) override;
    int qx_repair_broken_raid01_MIRELII(int array, int magic, int count, NelIndexMagic* devices) override;
    int NelSyncMigReplace_NET(unsigned char task[16]) override;
    int qx_get_device_num_MIRELII(NelPresenceMask* mask) override;
    int qx_get_array_num_MIRELII(int ignored, NelPresenceMask* mask) override;
    int qx_exec_SMART() override;
    int qx_exec_SMART_READ_DATA(int device, int magic, NelSmartData* out) override;
    int qx_reload_driver(int flag, const char* user, const char* password) override;
    int NelGetEventLogInfo(std::uint32_t* oversize, std::uint64_t* fileSize, std::uint32_t* itemCount) override;
    int NelReadEventLog(std::uint8_t direction, std::uint32_t first, std::uint32_t* count, std::uint8_t* buffer,
                        std::uint32_t capacity, std::uint32_t* length) override;
    int NelChangePassword(const char* user, const char* oldPassword, const char* newPassword) override;
    int NelGetCheckFreq(std::uint32_t* minutes) override;
    int NelSetCheckFreq(std::uint32_t minutes) override;

private:
    // Runs one call on the command connection under its lock.
    template <typename Fn>
    int OnCommand(Fn&& fn) const
    {
        std::lock_guard<std::mutex> hold(m_commandLock);
        return fn();
    }

    std::uint16_t Mapped(std::uint16_t port) const;

    NelClientSession* const m_session;
    Ports m_ports;
    // Lock order: m_commandLock, then m_noticeLock.
    mutable std::mutex m_commandLock; // the command connection and the session's fields
    std::mutex m_noticeLock;          // the notice connection
    bool m_installed = false;
};

} // namespace zukagui
