/*
 * Forwards the utility's calls to the client library over one shared session, and hands out
 * separate sessions for long-running work. Install registers the object as both the session and
 * the query interface. Two locks divide the shared session: the command lock covers connecting and
 * the session's fields, the notice lock covers waiting for notices. Code that needs both takes the
 * command lock first. Requests with an answer run as lambdas through OnCommand, while port numbers
 * pass through Mapped, so the rest of the program can keep using the fixed constants.
 */
#include "RemoteClient.h"

#include <sys/socket.h>

#include <cstring>

#include "NelClient.h"

namespace zukagui {

// The session comes from NelGetMainSession and is only borrowed: the destructor does not free it.
RemoteClient::RemoteClient() : m_session(NelGetMainSession()) {}

RemoteClient::~RemoteClient()
{
    // An object that was never installed must not clear a registration that belongs to another
    // one. In main the client is declared before the window, so the window is destroyed first and
    // cannot call through the cleared pointers.
    if (m_installed) {
        SetClientSession(nullptr);
        SetQxApi(nullptr);
    }
}

void RemoteClient::Install()
{
    // Both registrations get the bare address of this object, so it must stay alive and in place
    // until its destructor withdraws them.
    SetClientSession(this);
    SetQxApi(this);
    m_installed = true;
}

// Translates one of the three fixed ports to the configured one. With a command port of 5000 set,
// kCommandPort gives 5000. The result must not be mapped again, since a configured port could
// equal another fixed constant.
std::uint16_t RemoteClient::Mapped(std::uint16_t port) const
{
    switch (port) {
    case kCommandPort: return m_ports.command;
    case kNoticePort: return m_ports.notice;
    case kDiscoveryPort: return m_ports.discovery;
    // A port outside the three constants was chosen by the caller and is used as it stands.
    default: return port;
    }
}

// ---- session ---------------------------------------------------------------------

int RemoteClient::NetInit() { return ::NelNetInit(); }

void RemoteClient::NetCleanup() { ::NelNetCleanup(); }

int RemoteClient::ConnectServer(const std::string& host, std::uint16_t port)
{
    // A reconnect closes the old notice connection too.
    std::lock_guard<std::mutex> command(m_commandLock);
    // This must come before taking the notice lock. RecvNotice holds that lock while it waits, and
    // the shutdown ends its wait. Shutdown, unlike close, leaves the descriptor open, so its
    // number cannot be reused while the receiver still has it.
    if (m_session->hNoticeSocket >= 0)
        ::shutdown(m_session->hNoticeSocket, SHUT_RDWR);
    std::lock_guard<std::mutex> notice(m_noticeLock);
    // Runs under both locks, so neither a command nor a receiver sees a half-replaced session.
    return ::NelConnectServer(m_session, host.c_str(), Mapped(port));
}

int RemoteClient::Login(const std::string& user, const std::string& password)
{
    // The lambda captures the parameters by reference, so it has to finish before OnCommand
    // returns. The same holds for the other calls made this way.
    return OnCommand([&] { return ::NelLogin(m_session, user.c_str(), password.c_str()); });
}

int RemoteClient::InitEventListenSocket(const std::string& host, std::uint16_t port)
{
    // Same lock order as in ConnectServer and Disconnect; the reverse order in one place could
    // deadlock. Nothing is shut down here, so a RecvNotice already under way has to return first.
    std::lock_guard<std::mutex> command(m_commandLock);
    std::lock_guard<std::mutex> notice(m_noticeLock);
    return ::InitEventListenSocket(m_session, nullptr, host.c_str(), Mapped(port));
}

int RemoteClient::Logout()
{
    return OnCommand([&] { return ::NelLogout(m_session, nullptr); });
}

int RemoteClient::Disconnect()
{
    // Held to the end, so that no reconnect can slip in between the shutdown and the disconnect.
    std::lock_guard<std::mutex> command(m_commandLock);
    // Wakes a receiver waiting on the notice connection, so that the lock
    // below is not held for its whole wait.
    if (m_session->hNoticeSocket >= 0)
        ::shutdown(m_session->hNoticeSocket, SHUT_RDWR);
    std::lock_guard<std::mutex> notice(m_noticeLock);
    return ::NelDisconnect(m_session);
}

// Takes the notice lock alone, so commands can go on while this waits for the service.
int RemoteClient::RecvNotice(std::uint32_t* kind, std::uint8_t* data, std::uint16_t* length)
{
    std::lock_guard<std::mutex> notice(m_noticeLock);
    // Tested under the lock, because a Disconnect or ConnectServer may have changed the session
    // while this call waited for it. A negative socket means there is no notice connection.
    if (m_session->hNoticeSocket < 0)
        return kClientConnectError;
    return ::NelRecvNotice(m_session, kind, data, length);
}

// Takes neither lock, so a search lasting several seconds does not hold up commands or notices.
int RemoteClient::ExecuteBroadCast(std::uint16_t port, char* buffer, std::uint32_t capacity, long seconds)
{
    // Its own socket: nothing of the session is touched.
    return ::ExecuteBroadCast(Mapped(port), buffer, capacity, seconds);
}

int RemoteClient::SendAsyncTaskCmd(std::uint8_t record[16])
{
    // The record is a plain byte pointer with no promised alignment, so it is copied into a real
    // structure instead of being cast. The structure must not outgrow the 16 bytes the caller
    // provides.
    NelAsyncTaskData task;
    std::memcpy(&task, record, sizeof task);
    const int rc = OnCommand([&] { return ::NelSendAsyncTaskCmd(m_session, &task); });
    // Copied back whatever rc says, so the caller's bytes are rewritten after a failure too.
    std::memcpy(record, &task, sizeof task);
    return rc;
}

std::string RemoteClient::HostName() const
{
    std::lock_guard<std::mutex> hold(m_commandLock);
    // strnlen stops at the end of the field if no terminating zero is found. The result is a copy,
    // which stays valid after the lock is released and the session changes.
    return std::string(m_session->szHostName, strnlen(m_session->szHostName, sizeof m_session->szHostName));
}

// For the dotted parts 1, 2, 3, 4 a little-endian machine returns 0x04030201, so the value must
// not be compared or printed as a host-order number.
std::uint32_t RemoteClient::ServerAddress() const
{
    std::lock_guard<std::mutex> hold(m_commandLock);
    // s_addr is in network order: the first dotted part is its lowest byte.
    return m_session->commandAddr.sin_addr.s_addr;
}

std::string RemoteClient::SessionId() const
{
    std::lock_guard<std::mutex> hold(m_commandLock);
    return std::string(m_session->szSessionId, strnlen(m_session->szSessionId, sizeof m_session->szSessionId));
}

std::uint8_t RemoteClient::Level() const
{
    std::lock_guard<std::mutex> hold(m_commandLock);
    return m_session->byLevel;
}

// ---- queries ---------------------------------------------------------------------

int RemoteClient::qx_get_controller_num(int* count)
{
    // The leading :: picks the library function. Without it the name would find this method, which
    // would call itself. The wrappers below depend on it as well.
    return OnCommand([&] { return ::qx_get_controller_num(count); });
}
int RemoteClient::qx_get_controller_info(int controller, NelControllerInfo* out)
{
    return OnCommand([&] { return ::qx_get_controller_info(controller, out); });
}
int RemoteClient::qx_get_array_info(int array, NelArrayInfo* out)
{
    return OnCommand([&] { return ::qx_get_array_info(array, out); });
}
int RemoteClient::qx_get_vd_info_by_pd_logic_index(int device, int index, NelVdInfo* out)
{
    return OnCommand([&] { return ::qx_get_vd_info_by_pd_logic_index(device, index, out); });
}
int RemoteClient::qx_get_vd_info_by_array_pos(int array, std::uint8_t position, NelVdInfo* out)
{
    return OnCommand([&] { return ::qx_get_vd_info_by_array_pos(array, position, out); });
}
// What the library stores through list is passed on as it is, neither copied nor freed here.
int RemoteClient::qx_get_protect_free_info_by_pd(int device, NelFreeSpaceInfo** list)
{
    return OnCommand([&] { return ::qx_get_protect_free_info_by_pd(device, list); });
}
int RemoteClient::qx_get_partition_info(std::uint8_t kind, int index, std::uint16_t magic, NelPartitionInfo* out)
{
    return OnCommand([&] { return ::qx_get_partition_info(kind, index, magic, out); });
}
int RemoteClient::qx_get_channel_info(int controller, int channel, NelChannelInfo* out)
{
    return OnCommand([&] { return ::qx_get_channel_info(controller, channel, out); });
}
int RemoteClient::qx_get_device_hub_Info(int controller, int channel, int hub, NelDeviceHubInfo* out)
{
    return OnCommand([&] { return ::qx_get_device_hub_Info(controller, channel, hub, out); });
}
int RemoteClient::qx_get_device_info_by_phy_address(int controller, int channel, int device, NelDeviceInfo* out)
{
    return OnCommand([&] { return ::qx_get_device_info_by_phy_address(controller, channel, device, out); });
}
int RemoteClient::qx_get_device_info_by_array_pos(int array, int position, NelDeviceInfo* out)
{
    return OnCommand([&] { return ::qx_get_device_info_by_array_pos(array, position, out); });
}
// The 32 in the parameter is not enforced by the compiler, which sees a plain pointer; the caller
// must supply that much room.
int RemoteClient::qx_get_sorted_array_index(int* count, unsigned char list[32])
{
    return OnCommand([&] { return ::qx_get_sorted_array_index(count, list); });
}
int RemoteClient::qx_remove_raid_MIRELII(int count, NelIndexMagic* arrays, int* results)
{
    return OnCommand([&] { return ::qx_remove_raid_MIRELII(count, arrays, results); });
}
int RemoteClient::qx_mirror_remove_spare_MIRELII(int array, int magic)
{
    return OnCommand([&] { return ::qx_mirror_remove_spare_MIRELII(array, magic); });
}
int RemoteClient::qx_get_array_create_info_by_pds(int count, NelIndexMagic* devices, int raidType, int keepData,
                                                  NelArrayCreateInfo* out)
{
    return OnCommand([&] { return ::qx_get_array_create_info_by_pds(count, devices, raidType, keepData, out); });
}
// The size travels as two unsigned values, low part first. Swapping them would still compile.
int RemoteClient::qx_create_span_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                         char* name, int keepData)
{
    return OnCommand([&] { return ::qx_create_span_MIRELII(count, devices, sizeLow, sizeHigh, name, keepData); });
}
int RemoteClient::qx_create_stripe_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                           int blockKiB, char* name, int keepData)
{
    return OnCommand(
        [&] { return ::qx_create_stripe_MIRELII(count, devices, sizeLow, sizeHigh, blockKiB, name, keepData); });
}
int RemoteClient::qx_create_mirror_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                           char* name, int keepData)
{
    return OnCommand([&] { return ::qx_create_mirror_MIRELII(count, devices, sizeLow, sizeHigh, name, keepData); });
}
int RemoteClient::qx_create_raid01_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                           int blockKiB, char* name, int keepData)
{
    return OnCommand(
        [&] { return ::qx_create_raid01_MIRELII(count, devices, sizeLow, sizeHigh, blockKiB, name, keepData); });
}
// Takes more numbers than the other create calls: option follows blockKiB, and flag2 comes last.
// They convert silently into one another, so keep the order when editing.
int RemoteClient::qx_create_raid5_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                          int blockKiB, unsigned option, char* name, int keepData, int flag2)
{
    return OnCommand([&] {
        return ::qx_create_raid5_MIRELII(count, devices, sizeLow, sizeHigh, blockKiB, option, name, keepData, flag2);
    });
}
// Each index is followed by its own magic. All four are plain ints, so a mixed-up pair goes
// unnoticed by the compiler.
int RemoteClient::qx_mirror_add_spare_MIRELII(int array, int arrayMagic, int device, int deviceMagic)
{
    return OnCommand([&] { return ::qx_mirror_add_spare_MIRELII(array, arrayMagic, device, deviceMagic); });
}
int RemoteClient::qx_repair_mirror_with_spare_MIRELII(int array, int magic)
{
    return OnCommand([&] { return ::qx_repair_mirror_with_spare_MIRELII(array, magic); });
}
int RemoteClient::qx_repair_mirror_with_new_disk_MIRELII(int array, int arrayMagic, int device, int deviceMagic)
{
    return OnCommand([&] { return ::qx_repair_mirror_with_new_disk_MIRELII(array, arrayMagic, device, deviceMagic); });
}
int RemoteClient::qx_repair_raid5_with_new_disk_MIRELII(int array, int arrayMagic, int device, int deviceMagic)
{
    return OnCommand([&] { return ::qx_repair_raid5_with_new_disk_MIRELII(array, arrayMagic, device, deviceMagic); });
}
int RemoteClient::qx_repair_broken_raid01_MIRELII(int array, int magic, int count, NelIndexMagic* devices)
{
    return OnCommand([&] { return ::qx_repair_broken_raid01_MIRELII(array, magic, count, devices); });
}
// The first byte of the record selects the task. A refused query returns before anything is copied
// or sent, leaving the caller's bytes unchanged.
int RemoteClient::NelSyncMigReplace_NET(unsigned char task[16])
{
    // A query of all tasks answers more than the 16 bytes given here.
    if (task[0] == NEL_ASYNC_TASK_QUERY_ALL)
        return kClientInvalidArg;
    NelAsyncTaskData record;
    std::memcpy(&record, task, sizeof record);
    const int rc = OnCommand([&] { return ::NelSyncMigReplace_NET(m_session, &record); });
    std::memcpy(task, &record, sizeof record);
    return rc;
}
int RemoteClient::qx_get_device_num_MIRELII(NelPresenceMask* mask)
{
    return OnCommand([&] { return ::qx_get_device_num_MIRELII(mask); });
}
int RemoteClient::qx_get_array_num_MIRELII(int ignored, NelPresenceMask* mask)
{
    return OnCommand([&] { return ::qx_get_array_num_MIRELII(ignored, mask); });
}
int RemoteClient::qx_exec_SMART()
{
    return OnCommand([&] { return ::qx_exec_SMART(); });
}
int RemoteClient::qx_exec_SMART_READ_DATA(int device, int magic, NelSmartData* out)
{
    return OnCommand([&] { return ::qx_exec_SMART_READ_DATA(device, magic, out); });
}

int RemoteClient::qx_reload_driver(int flag, const char* user, const char* password)
{
    return OnCommand([&] { return ::qx_reload_driver(flag, user, password); });
}
// This call and those below that use m_session name the session explicitly, while the qx_
// functions are called without one.
int RemoteClient::NelGetEventLogInfo(std::uint32_t* oversize, std::uint64_t* fileSize, std::uint32_t* itemCount)
{
    return OnCommand([&] { return ::NelGetEventLogInfo(m_session, oversize, fileSize, itemCount); });
}
int RemoteClient::NelReadEventLog(std::uint8_t direction, std::uint32_t first, std::uint32_t* count,
                                  std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* length)
{
    return OnCommand(
        [&] { return ::NelReadEventLog(m_session, direction, first, count, buffer, capacity, length); });
}
int RemoteClient::NelChangePassword(const char* user, const char* oldPassword, const char* newPassword)
{
    return OnCommand([&] { return ::NelChangePassword(m_session, user, oldPassword, newPassword); });
}
int RemoteClient::NelGetCheckFreq(std::uint32_t* minutes)
{
    return OnCommand([&] { return ::NelGetCheckFreq(m_session, minutes); });
}
// The value is forwarded without a range check.
int RemoteClient::NelSetCheckFreq(std::uint32_t minutes)
{
    return OnCommand([&] { return ::NelSetCheckFreq(m_session, minutes); });
}

namespace {

// A progress dialog's connection: a client session of its own, used by its
// worker thread alone, so it needs no lock of the main session's.
class RemoteAttachedSession : public AttachedSession {
public:
    explicit RemoteAttachedSession(std::uint16_t commandPort) : m_commandPort(commandPort) {}
    // Runs even after Disconnect, or when ConnectServer was never called, so NelDisconnect has to
    // accept a session without a connection.
    ~RemoteAttachedSession() override { ::NelDisconnect(&m_session); }

    int ConnectServer(const std::string& host, std::uint16_t port) override
    {
        // The utility asks for the service's fixed port; a test's service
        // listens elsewhere.
        return ::NelConnectServer(&m_session, host.c_str(), port == kCommandPort ? m_commandPort : port);
    }
    // Works on this object's own connection, so ConnectServer has to come first.
    int Attach(const std::string& sessionId) override { return ::NelAttachSession(&m_session, sessionId.c_str()); }
    int SyncMigReplace(std::uint8_t record[16]) override
    {
        // Same copy in and out as in SendAsyncTaskCmd, but sent directly on the private session,
        // so it does not queue behind the main window's commands.
        NelAsyncTaskData task;
        std::memcpy(&task, record, sizeof task);
        const int rc = ::NelSyncMigReplace_NET(&m_session, &task);
        std::memcpy(record, &task, sizeof task);
        return rc;
    }
    int Disconnect() override { return ::NelDisconnect(&m_session); }

private:
    // Already mapped when it arrives, and fixed from then on: a later change of the client's ports
    // does not reach an existing session.
    const std::uint16_t m_commandPort;
    NelClientSession m_session;
};

} // namespace

// The caller owns the result, which is not yet connected. It keeps only a port number and no
// pointer back to the client.
std::unique_ptr<AttachedSession> RemoteClient::NewAttachedSession()
{
    return std::make_unique<RemoteAttachedSession>(Mapped(kCommandPort));
}

} // namespace zukagui
