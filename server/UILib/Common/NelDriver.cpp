/*
 * Builds command packets for the driver, sends them to a controller and copies the replies out.
 * NelEnumControllers has to run first: it fills the path table and, through NelDriverOpen, settles
 * the control code, and NelDriverSend refuses a command while either is missing. The functions for
 * the single opcodes lay out their fields at fixed payload offsets and pass the packet to
 * NelDriverSend, or to an open NelUCmdPacket that sends its entries together later. The process
 * shares one DriverState, which also caches the record of the system volume that the
 * NelDiskHoldsSystem and NelVdHoldsSystem tests use. Error texts are kept per thread.
 */
#include "NelDriver.h"

#include "NelUiLog.h"

#include <zem/platform/DeviceIo.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

using namespace zem::proto;

namespace {

class DefaultPlatform final : public NelDriverPlatform {
public:
    std::vector<std::string> EnumerateControllers() override { return zem::plat::enumerateControllers(); }
    std::unique_ptr<zem::plat::DeviceHandle> OpenDevice(const std::string& path) override
    {
        return zem::plat::openDevice(path, &lastOpenError());
    }
    std::string LastOpenError() override { return "no connection to the simulator: " + lastOpenError(); }
    // OpenDevice hands this string to the platform to be filled. As each thread has its own, a
    // failed open on one thread cannot replace the cause that another is about to read.
    static std::string& lastOpenError()
    {
        thread_local std::string why;
        return why;
    }
    std::unique_ptr<zem::plat::DeviceHandle> OpenVolume(const std::string& name) override
    {
        return zem::plat::openVolume(name);
    }
    std::string SystemDrive() override { return zem::plat::systemDrive(); }
    std::string DiskSerialOfDrive(const std::string& drive) override { return zem::plat::diskSerialOfDrive(drive); }
    std::vector<std::string> LogicalDrives() override { return zem::plat::logicalDrives(); }
    std::vector<std::string> DiskDeviceNames() override { return zem::plat::diskDeviceNames(); }
};

// The controller table and the kept code are written while the library
// initialises, and again by a rescan (under the manager's write lock) while
// no controller is known; otherwise every command only reads them.
struct DriverState {
    DefaultPlatform defaultPlatform;
    std::atomic<NelDriverPlatform*> platform{&defaultPlatform};
    std::string paths[kNelMaxControllers];
    std::atomic<uint8_t> count{0};
    // 0 means that no code has been settled yet: NelDriverOpen then tries both codes, while
    // NelDriverSend refuses to send.
    std::atomic<uint32_t> code{0};
    std::atomic<int> failureDelayMs{kNelDriverFailureDelayMs};
    // Guards volume, which is copied as a whole record, so that a reader never gets half of an old
    // record and half of a new one.
    std::mutex volumeLock;
    uint8_t volume[kVolRecordSize] = {};
};

DriverState& state()
{
    // The object is never deleted, so it can still be used by code that runs while the program's
    // static objects are being destroyed.
    static DriverState* s = new DriverState;
    return *s;
}

NelDriverPlatform& platform() { return *state().platform.load(); }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

bool startsWithIgnoringCase(const std::string& s, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return s.size() >= n && equalsIgnoringCase(s.substr(0, n), prefix);
}

// Fixed-length text field of a reply, cut at its first zero and never longer
// than the field less one byte.
std::string replyText(const uint8_t* p, size_t field)
{
    // The test is n + 1 < field, not n < field - 1, so a field of 0 gives an empty string without
    // reading a byte; the subtraction would wrap to a huge limit.
    size_t n = 0;
    while (n + 1 < field && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The cause of this thread's last failed command. A successful exchange empties it, so it must be
// read on the thread that ran the command and before that thread sends another.
std::string& lastError()
{
    thread_local std::string why;
    return why;
}

// Keeps the cause of a failed command and traces it with the opcode.
bool commandFailed(uint8_t opcode, const std::string& why)
{
    // An empty cause is replaced by a fixed text, because an empty string is what a successful
    // exchange leaves behind.
    lastError() = why.empty() ? "the driver refused" : why;
    NelUiLog(2, "Driver command 0x%02X failed: %s\n", static_cast<unsigned>(opcode), lastError().c_str());
    return false;
}

// One exchange on an open handle. The reply is accepted only when it is the
// whole packet; it then replaces the packet's bytes.
bool exchange(zem::plat::DeviceHandle& handle, uint32_t code, NelDriverPacket& packet)
{
    // The reply goes to a buffer of its own, so a refused or short exchange leaves the request as
    // it was. NelDriverOpen relies on this when it sends the same packet a second time with the
    // other control code.
    std::vector<uint8_t> reply(packet.size());
    uint32_t returned = 0;
    if (!handle.control(code, packet.data(), packet.size(), reply.data(), packet.size(), &returned))
        return commandFailed(packet.opcode(), handle.lastError());
    if (returned != packet.size())
        return commandFailed(packet.opcode(), "a reply of " + std::to_string(returned) + " bytes for a packet of " +
                                                  std::to_string(packet.size()));
    std::memcpy(packet.data(), reply.data(), packet.size());
    lastError().clear();
    return true;
}

// Tells NelDriverSend which opcodes pause after a failure, which slows down a caller that repeats
// a failing step. The default takes in the queries, but also sector writes, region pairing and
// SMART commands, whose failures return at once.
bool waitsAfterFailure(uint8_t opcode)
{
    switch (opcode) {
    case kOpSyncStep:
    case kOpMarkSynchronised:
    case kOpConfigChanged:
    case kOpWriteMetadata:
    case kOpMigrationStep:
    case kOpMigrationCheckpoint:
    case kOpReplaceStep:
    case kOpSyncCheckpoint:
    case kOpBatch:
    case kOpCopySectors:
    case kOpFinishMigration:
        return true;
    default:
        return false;
    }
}

// The six-byte region form, with the disk id at offset 2 and the entry at 4. It is not
// interchangeable with putRegion4, which has the disk id at offset 1 and the entry at 3.
void putRegion6(uint8_t* p, const NelRegionRef& r)
{
    putU8(p + 0, r.byPacketId);
    putU8(p + 1, 0);
    putU16(p + 2, r.wDiskId);
    putU8(p + 4, r.byEntry);
    putU8(p + 5, 0);
}

// The region form of the migration and checkpoint opcodes: u8 packet id,
// u16 disk id, u8 entry index.
void putRegion4(uint8_t* p, const NelRegionRef& r)
{
    putU8(p + 0, r.byPacketId);
    putU16(p + 1, r.wDiskId);
    putU8(p + 3, r.byEntry);
}

// Appends to an open batch, otherwise sends at once.
bool sendOrQueue(int ctrl, NelDriverPacket& packet, NelUCmdPacket* batch)
{
    // True means only "queued" when the batch is open; whether the driver accepted the command is
    // then known from CloseAndSend. A null or closed batch falls through to an immediate send.
    // Append copies the packet, so the caller's local packet may go out of scope.
    if (batch && batch->IsOpen())
        return batch->Append(ctrl, packet.data(), packet.size());
    return NelDriverSend(ctrl, packet);
}

// Both checkpoint opcodes share this layout: the region in bytes 0 to 3 and the position in the
// eight bytes from 4. They take no batch, so the result is the driver's own answer.
bool sendCheckpoint(uint8_t opcode, int ctrl, const NelRegionRef& region, uint64_t position)
{
    NelDriverPacket pkt(opcode, fixedPayloadLength(opcode));
    putRegion4(pkt.payload(), region);
    putU64(pkt.payload() + 4, position);
    return NelDriverSend(ctrl, pkt);
}

}  // namespace

// The platform object is not owned and must outlive its use here; null brings back the default
// one. The controllers, the control code and the volume record all came from the previous
// platform, so they are dropped, and commands are refused until NelEnumControllers has run again.
void NelDriverSetPlatform(NelDriverPlatform* p)
{
    DriverState& s = state();
    s.platform.store(p ? p : &s.defaultPlatform);
    s.count.store(0);
    s.code.store(0);
    for (auto& path : s.paths)
        path.clear();
    std::lock_guard<std::mutex> guard(s.volumeLock);
    std::memset(s.volume, 0, sizeof s.volume);
}

// Zero or a negative value turns off the wait that NelDriverSend makes after a failure.
void NelDriverSetFailureDelay(int milliseconds) { state().failureDelayMs.store(milliseconds); }

std::string NelDriverLastError() { return lastError(); }

uint8_t NelDriverControllerCount() { return state().count.load(); }

uint32_t NelDriverIoctlCode() { return state().code.load(); }

std::string NelDriverDevicePath(int ctrl)
{
    if (ctrl < 0 || ctrl >= NelDriverControllerCount())
        return {};
    return state().paths[ctrl];
}

// ---------------------------------------------------------------------------

NelDriverPacket::NelDriverPacket(uint8_t opcode, uint32_t payloadLength) : m_buf(packetSize(payloadLength))
{
    putPacketHeader(m_buf.data(), opcode, payloadLength);
}

// Asks the device at a table path for its controller information and settles the control code on
// the way. It tests the path and not the controller count, because NelEnumControllers calls it
// before the count is published, when NelDriverSend would still refuse. The reply buffer is
// written only on success.
bool NelDriverOpen(int ctrl, uint8_t reply[kCtrlReplySize])
{
    DriverState& s = state();
    if (ctrl < 0 || ctrl >= kNelMaxControllers || s.paths[ctrl].empty())
        return false;
    auto handle = platform().OpenDevice(s.paths[ctrl]);
    if (!handle)
        return commandFailed(kOpControllerInfo, platform().LastOpenError());
    NelDriverPacket pkt(kOpControllerInfo, kLenControllerInfo);
    uint32_t code = s.code.load();
    bool ok;
    // Once a code is kept it is the only one tried. Before that the miniport code goes first and
    // the driver's own code second, and the first that gets a full reply is stored for all later
    // commands.
    if (code != 0) {
        ok = exchange(*handle, code, pkt);
    } else if (exchange(*handle, kIoctlScsiMiniport, pkt)) {
        s.code.store(kIoctlScsiMiniport);
        ok = true;
    } else if (exchange(*handle, kIoctlZemDriver, pkt)) {
        s.code.store(kIoctlZemDriver);
        ok = true;
    } else {
        ok = false;
    }
    if (ok)
        std::memcpy(reply, pkt.payload(), kCtrlReplySize);
    return ok;
}

// Rebuilds the controller table. The count is 0 during the search, so that NelDriverSend refuses
// to use a half-filled table, and it is stored only at the end. The result is 1 even when no
// controller was found; callers learn the number from NelDriverControllerCount. A control code
// settled earlier is kept.
int NelEnumControllers()
{
    DriverState& s = state();
    s.count.store(0);
    for (auto& path : s.paths)
        path.clear();
    uint8_t count = 0;
    for (const std::string& path : platform().EnumerateControllers()) {
        if (count >= kNelMaxControllers)
            break;
        if (path.empty() || path.size() >= kNelMaxDevicePath)
            continue;
        // An unrecognised path is overwritten by the next one.
        s.paths[count] = path;
        uint8_t reply[kCtrlReplySize];
        if (!NelDriverOpen(count, reply))
            continue;
        // Only a matching maker name moves the count on. With three paths of which the second has
        // another maker, the first stays in place 0, the second is put in place 1 and overwritten
        // there by the third, and the count ends at 2.
        if (equalsIgnoringCase(replyText(reply + kCtrlVendorName, kCtrlTextLength), kMakerName))
            ++count;
    }
    // The last path tried may have been rejected and still stand just past the counted ones. When
    // the table is full there is no such place, hence the test.
    if (count < kNelMaxControllers)
        s.paths[count].clear();
    s.count.store(count);
    return 1;
}

bool NelDriverLowLevelInit()
{
    // The order matters: NelRefreshSystemVolume returns at once while no control code is settled,
    // and the search for controllers is what settles it.
    bool ok = NelEnumControllers() == 1;
    NelRefreshSystemVolume();
    return ok;
}

// Sends one packet and waits for its reply. A handle is opened for each command and released
// before any pause, so none is shared between threads. On success the packet holds the reply; on
// failure it still holds the request, and NelDriverLastError has the cause.
bool NelDriverSend(int ctrl, NelDriverPacket& packet)
{
    DriverState& s = state();
    bool ok = false;
    uint32_t code = s.code.load();
    if (ctrl < 0 || ctrl >= s.count.load() || code == 0)
        commandFailed(packet.opcode(), "no such controller");
    else if (auto handle = platform().OpenDevice(s.paths[ctrl]))
        ok = exchange(*handle, code, packet);
    else
        commandFailed(packet.opcode(), platform().LastOpenError());
    // The pause applies to every kind of failure, including an unknown controller. It blocks the
    // calling thread, so any lock the caller holds stays held for that time.
    if (!ok && waitsAfterFailure(packet.opcode())) {
        int delay = s.failureDelayMs.load();
        if (delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    return ok;
}

// ---------------------------------------------------------------------------
// One function per opcode
// ---------------------------------------------------------------------------

bool NelGetControllerInfo(int ctrl, uint8_t out[kCtrlReplySize])
{
    NelDriverPacket pkt(kOpControllerInfo, kLenControllerInfo);
    if (!NelDriverSend(ctrl, pkt))
        return false;
    std::memcpy(out, pkt.payload(), kCtrlReplySize);
    return true;
}

bool NelGetChannelInfo(int ctrl, uint8_t channel, uint8_t out[kChanReplySize])
{
    NelDriverPacket pkt(kOpChannelInfo, kLenChannelInfo);
    putU8(pkt.payload() + kChanReqChannel, channel);
    if (!NelDriverSend(ctrl, pkt))
        return false;
    // The reply is taken from kChanReplyAt, whereas controller information is read from the start
    // of the payload. On failure the caller's buffer is left untouched, as in the other queries
    // here.
    std::memcpy(out, pkt.payload() + kChanReplyAt, kChanReplySize);
    return true;
}

bool NelGetHubInfo(int ctrl, uint8_t channel, uint8_t hub, uint8_t out[kHubReplySize])
{
    NelDriverPacket pkt(kOpHubInfo, kLenHubInfo);
    putU8(pkt.payload() + kHubReqChannel, channel);
    putU8(pkt.payload() + kHubReqHub, hub);
    if (!NelDriverSend(ctrl, pkt))
        return false;
    std::memcpy(out, pkt.payload() + kHubReplyAt, kHubReplySize);
    return true;
}

bool NelIdentifyDevice(int ctrl, uint8_t channel, uint8_t port, uint8_t hubPort, uint8_t out[kIdReplySize],
                       uint16_t* trailer)
{
    NelDriverPacket pkt(kOpIdentify, kLenIdentify);
    putU8(pkt.payload() + kIdReqChannel, channel);
    putU8(pkt.payload() + kIdReqPort, port);
    putU8(pkt.payload() + kIdReqHubPort, hubPort);
    if (!NelDriverSend(ctrl, pkt))
        return false;
    std::memcpy(out, pkt.payload() + kIdReplyAt, kIdReplySize);
    // The trailer is optional; a null pointer skips it.
    if (trailer)
        *trailer = getU16(pkt.payload() + kIdTrailerAt);
    return true;
}

static void putTransfer(NelDriverPacket& pkt, uint8_t packetId, uint16_t diskId, uint64_t first, uint32_t count)
{
    putU8(pkt.payload() + kXferPacketId, packetId);
    putU16(pkt.payload() + kXferDiskId, diskId);
    putU64(pkt.payload() + kXferFirstSector, first);
    putU32(pkt.payload() + kXferCount, count);
}

bool NelReadSectors(int ctrl, uint8_t packetId, uint16_t diskId, uint64_t first, uint32_t count, uint8_t* out)
{
    if (!out || count == 0)
        return false;
    // The request is already as large as the reply will be, data area included, because exchange
    // accepts only a reply of the packet's own size. The out buffer must hold count sectors of
    // kSectorSize bytes.
    NelDriverPacket pkt(kOpReadSectors, lenSectorTransfer(count));
    putTransfer(pkt, packetId, diskId, first, count);
    if (!NelDriverSend(ctrl, pkt))
        return false;
    std::memcpy(out, pkt.payload() + kXferDataAt, static_cast<size_t>(kSectorSize) * count);
    return true;
}

bool NelWriteSectors(int ctrl, uint8_t packetId, uint16_t diskId, uint64_t first, uint32_t count,
                     const uint8_t* data)
{
    if (!data || count == 0)
        return false;
    NelDriverPacket pkt(kOpWriteSectors, lenSectorTransfer(count));
    putTransfer(pkt, packetId, diskId, first, count);
    std::memcpy(pkt.payload() + kXferDataAt, data, static_cast<size_t>(kSectorSize) * count);
    return NelDriverSend(ctrl, pkt);
}

bool NelSyncStep(int ctrl, const NelRegionRef* regions, uint8_t count, uint64_t first, uint64_t sectors)
{
    // The packet has room for four regions of six bytes from offset 2: the region with index 3
    // fills bytes 20 to 25, and the first sector follows at 26. A fifth region would be
    // overwritten by it. A count of 0 is accepted, and then regions may be null.
    if (count > 4 || (count > 0 && !regions))
        return false;
    NelDriverPacket pkt(kOpSyncStep, kLenSyncStep);
    uint8_t* p = pkt.payload();
    putU8(p + 0, count);
    for (uint8_t i = 0; i < count; ++i)
        putRegion6(p + 2 + 6 * i, regions[i]);
    putU64(p + 26, first);
    putU64(p + 34, sectors);
    return NelDriverSend(ctrl, pkt);
}

bool NelReadMetadata(int ctrl, uint8_t packetId, uint16_t diskId, uint8_t out[kMetadataImageSize])
{
    NelDriverPacket pkt(kOpReadMetadata, kLenReadMetadata);
    putU8(pkt.payload() + kMetaReadPacketId, packetId);
    putU16(pkt.payload() + kMetaReadDiskId, diskId);
    putU8(pkt.payload() + kMetaReadSectors, kMetadataSectors);
    if (!NelDriverSend(ctrl, pkt))
        return false;
    std::memcpy(out, pkt.payload() + kMetaReadImageAt, kMetadataImageSize);
    return true;
}

bool NelMarkSynchronised(int ctrl, uint8_t packetId, uint16_t diskId, uint8_t entry)
{
    NelDriverPacket pkt(kOpMarkSynchronised, kLenMarkSynchronised);
    // The packet id is written as two bytes, so the disk id starts at offset 2 and the entry at 4,
    // the same places as in putRegion6.
    putU16(pkt.payload() + 0, packetId);
    putU16(pkt.payload() + 2, diskId);
    putU8(pkt.payload() + 4, entry);
    return NelDriverSend(ctrl, pkt);
}

bool NelNotifyConfigChanged(int ctrl, NelUCmdPacket* batch)
{
    // In an open batch the notification takes its place behind the entries already queued, so the
    // order of the caller's calls is the order in the batch.
    NelDriverPacket pkt(kOpConfigChanged, kLenConfigChanged);
    return sendOrQueue(ctrl, pkt, batch);
}

bool NelWriteMetadata(int ctrl, const uint8_t* records, uint8_t count, NelUCmdPacket* batch)
{
    // A write without records is refused here, so nothing is sent or queued. The records are
    // copied into the packet, and the caller may reuse its buffer after the return.
    if (count == 0 || !records)
        return false;
    NelDriverPacket pkt(kOpWriteMetadata, lenWriteMetadata(count));
    putU8(pkt.payload() + kMetaWriteCount, count);
    std::memcpy(pkt.payload() + kMetaWriteRecordsAt, records, static_cast<size_t>(kMetadataRecordSize) * count);
    return sendOrQueue(ctrl, pkt, batch);
}

bool NelPairRegions(int ctrl, const NelRegionRef& source, const NelRegionRef& target, NelUCmdPacket* batch)
{
    NelDriverPacket pkt(kOpPairRegions, kLenPairRegions);
    putRegion6(pkt.payload() + 0, source);
    putRegion6(pkt.payload() + 6, target);
    return sendOrQueue(ctrl, pkt, batch);
}

bool NelCopySectors(int ctrl, uint32_t sourceAddress, uint64_t sourceSector, uint32_t targetAddress,
                    uint64_t targetSector, NelUCmdPacket* batch)
{
    NelDriverPacket pkt(kOpCopySectors, kLenCopySectors);
    uint8_t* p = pkt.payload();
    // The two addresses take four bytes each but are placed with eight bytes up to the following
    // sector field: bytes 6 to 9 and 22 to 25 are not set here.
    putU8(p + 0, 32);
    putU32(p + 2, sourceAddress);
    putU64(p + 10, sourceSector);
    putU32(p + 18, targetAddress);
    putU64(p + 26, targetSector);
    return sendOrQueue(ctrl, pkt, batch);
}

bool NelMigrationStep(int ctrl, const NelRegionRef& region, uint64_t first, uint64_t count)
{
    NelDriverPacket pkt(kOpMigrationStep, kLenMigrationStep);
    putRegion4(pkt.payload(), region);
    putU64(pkt.payload() + 4, first);
    putU64(pkt.payload() + 12, count);
    return NelDriverSend(ctrl, pkt);
}

bool NelMigrationCheckpoint(int ctrl, const NelRegionRef& region, uint64_t position)
{
    return sendCheckpoint(kOpMigrationCheckpoint, ctrl, region, position);
}

bool NelSyncCheckpoint(int ctrl, const NelRegionRef& region, uint64_t position)
{
    return sendCheckpoint(kOpSyncCheckpoint, ctrl, region, position);
}

bool NelReplaceStep(int ctrl, const NelRegionRef& source, const NelRegionRef& target, uint64_t offset,
                    uint16_t count)
{
    NelDriverPacket pkt(kOpReplaceStep, kLenReplaceStep);
    // This opcode packs each region into five bytes, so neither region helper fits: the target
    // starts at offset 5 and its disk id at 7. The offset follows at 10 and the 16-bit count at
    // 18.
    uint8_t* p = pkt.payload();
    putU8(p + 0, source.byPacketId);
    putU16(p + 2, source.wDiskId);
    putU8(p + 4, source.byEntry);
    putU8(p + 5, target.byPacketId);
    putU16(p + 7, target.wDiskId);
    putU8(p + 9, target.byEntry);
    putU64(p + 10, offset);
    putU16(p + 18, count);
    return NelDriverSend(ctrl, pkt);
}

bool NelFinishMigration(int ctrl, uint32_t address, uint64_t sector, uint64_t totalLength)
{
    // The address and the sector sit at the same offsets as the source fields of NelCopySectors,
    // with the total length behind them. There is no batch form, so the command goes out at once.
    NelDriverPacket pkt(kOpFinishMigration, kLenFinishMigration);
    uint8_t* p = pkt.payload();
    putU8(p + 0, 32);
    putU32(p + 2, address);
    putU64(p + 10, sector);
    putU64(p + 18, totalLength);
    return NelDriverSend(ctrl, pkt);
}

// The data buffer serves both ways: its bytes go out with the request and are replaced by the
// reply, with the same length each time. A caller that only reads must still supply dataLength
// initialised bytes. On failure the buffer keeps its content, and with a length of 0 it may be
// null.
bool NelSmartCommand(int ctrl, uint8_t packetId, uint16_t diskId, uint8_t feature, uint8_t* data,
                     uint16_t dataLength)
{
    if (dataLength > 0 && !data)
        return false;
    NelDriverPacket pkt(kOpSmart, lenSmart(dataLength));
    uint8_t* p = pkt.payload();
    putU8(p + kSmartPacketId, packetId);
    putU16(p + kSmartDiskId, diskId);
    putU8(p + kSmartFeature, feature);
    putU16(p + kSmartDataLength, dataLength);
    if (dataLength > 0)
        std::memcpy(p + kSmartDataAt, data, dataLength);
    if (!NelDriverSend(ctrl, pkt))
        return false;
    if (dataLength > 0)
        std::memcpy(data, pkt.payload() + kSmartDataAt, dataLength);
    return true;
}

bool NelGetHotplugStatus(int ctrl, uint8_t out[kHotRecordSize])
{
    NelDriverPacket pkt(kOpHotplugStatus, kLenHotplugStatus);
    if (!NelDriverSend(ctrl, pkt))
        return false;
    std::memcpy(out, pkt.payload(), kHotRecordSize);
    return true;
}

// ---------------------------------------------------------------------------
// Batch
// ---------------------------------------------------------------------------

NelUCmdPacket::NelUCmdPacket(NelDeviceManage* owner) : m_pOwner(owner) {}

NelUCmdPacket::~NelUCmdPacket() { FreeEntries(); }

// The entry blocks belong to the batch and are deleted before the nodes that lead to them. The
// controller list holds numbers stored as pointers, so only its nodes are freed.
void NelUCmdPacket::FreeEntries()
{
    for (NelPtrNode* n = m_pEntries; n; n = n->pNext)
        delete[] static_cast<uint8_t*>(n->pData);
    NelListFree(m_pEntries);
    NelListFree(m_pControllers);
    m_pEntries = nullptr;
    m_pControllers = nullptr;
    m_bySeq = 0;
}

// Starts an empty batch. Entries still queued from an earlier use are discarded without being
// sent.
void NelUCmdPacket::Open()
{
    FreeEntries();
    m_bOpen = true;
}

size_t NelUCmdPacket::EntryCount() const { return NelListForEach(m_pEntries, nullptr); }

// Queues a copy of a complete packet, header included. The controller must lie between 0 and 255,
// as the entry keeps it in one byte; whether it exists is checked only in CloseAndSend. When false
// is returned, no entry was added.
bool NelUCmdPacket::Append(int ctrl, const uint8_t* packet, uint32_t size)
{
    if (!m_bOpen || !packet || size < kPacketOverhead || ctrl < 0 || ctrl > 0xFF)
        return false;
    const uint32_t entrySize = size + kEntryOverhead;
    auto* block = new (std::nothrow) uint8_t[entrySize];
    if (!block)
        return false;
    putU32(block + kEntrySize, entrySize);
    // These sequence numbers count over the whole batch and are provisional: CloseAndSend
    // renumbers the copies for each controller.
    putU8(block + kEntrySeq, m_bySeq);
    putU8(block + kEntryLast, 0);
    putU8(block + kEntrySeqAgain, m_bySeq);
    putU8(block + kEntryController, static_cast<uint8_t>(ctrl));
    std::memcpy(block + kEntryPacketAt, packet, size);

    // The controller number is stored plus one, so that controller 0 becomes 1 and is not a null
    // pointer. CloseAndSend subtracts the one again.
    void* key = reinterpret_cast<void*>(static_cast<uintptr_t>(ctrl) + 1);
    bool listed = false;
    for (NelPtrNode* n = m_pControllers; n; n = n->pNext)
        listed = listed || n->pData == key;
    if (!listed) {
        NelPtrNode* head = NelListAppend(m_pControllers, key);
        if (!head) {
            delete[] block;
            return false;
        }
        m_pControllers = head;
    }
    // The new head goes through a local variable, because a failed append returns null and
    // assigning that directly would lose the whole list.
    NelPtrNode* head = NelListAppend(m_pEntries, block);
    if (!head) {
        delete[] block;
        return false;
    }
    m_pEntries = head;
    ++m_bySeq;
    return true;
}

// Sends what was queued and closes the batch. An empty batch counts as success and sends nothing.
// The entries are freed on failure too, so a retry has to call Open and append everything again.
// With several controllers the first failure stops the loop, and packets that earlier controllers
// accepted are not taken back.
bool NelUCmdPacket::CloseAndSend()
{
    if (!m_pEntries) {
        m_bOpen = false;
        return true;
    }
    // The final entry carries the last flag.
    NelPtrNode* last = m_pEntries;
    while (last->pNext)
        last = last->pNext;
    putU8(static_cast<uint8_t*>(last->pData) + kEntryLast, 1);

    // Every controller that has entries gets them as one packet of its own;
    // no entry is dropped, and any failure fails the whole send. Nothing is
    // sent while an entry names a controller that is not there.
    bool ok = true;
    for (NelPtrNode* c = m_pControllers; c; c = c->pNext)
        if (reinterpret_cast<uintptr_t>(c->pData) - 1 >= NelDriverControllerCount())
            ok = false;
    for (NelPtrNode* c = m_pControllers; c && ok; c = c->pNext) {
        const uint8_t ctrl = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(c->pData) - 1);
        size_t n = 0;
        uint64_t total = 0;
        for (NelPtrNode* e = m_pEntries; e; e = e->pNext) {
            const auto* block = static_cast<const uint8_t*>(e->pData);
            if (block[kEntryController] == ctrl) {
                ++n;
                total += getU32(block + kEntrySize);
            }
        }
        // The count has to fit its one-byte field and the total its 32-bit one. The total is
        // summed in 64 bits so that a sum too large is seen here and does not wrap to a small
        // number.
        if (n > kMaxBatchEntries || total > 0xFFFFFFF0u) {
            ok = false;
            break;
        }
        NelDriverPacket pkt(kOpBatch, lenBatch(static_cast<uint32_t>(total)));
        uint8_t* p = pkt.payload();
        putU8(p + kBatchOne, 1);
        putU8(p + kBatchOneAgain, 1);
        putU8(p + kBatchCount, static_cast<uint8_t>(n));
        putU32(p + kBatchTotal, static_cast<uint32_t>(total));
        uint8_t* out = p + kBatchEntriesAt;
        // Numbering restarts for each controller. Entries queued for controllers 0, 1, 0 carry 0,
        // 1, 2 in the list; controller 0 receives them as 0 and 1 with the last flag on the
        // second, and controller 1 receives a single entry numbered 0 with the last flag set.
        uint8_t seq = 0;
        for (NelPtrNode* e = m_pEntries; e; e = e->pNext) {
            const auto* block = static_cast<const uint8_t*>(e->pData);
            if (block[kEntryController] != ctrl)
                continue;
            const uint32_t size = getU32(block + kEntrySize);
            std::memcpy(out, block, size);
            putU8(out + kEntrySeq, seq);
            putU8(out + kEntrySeqAgain, seq);
            putU8(out + kEntryLast, seq + 1u == n ? 1 : 0);
            out += size;
            ++seq;
        }
        ok = NelDriverSend(ctrl, pkt);
    }
    FreeEntries();
    m_bOpen = false;
    return ok;
}

// ---------------------------------------------------------------------------
// System volume and disk helpers
// ---------------------------------------------------------------------------

bool NelQueryVolumeRecord(const std::string& name, uint8_t out[kVolRecordSize])
{
    // The floppy drive is never asked.
    if (name.size() >= 5 && (name[4] == 'A' || name[4] == 'a'))
        return false;
    auto handle = platform().OpenVolume(name);
    if (!handle)
        return false;
    NelDriverPacket pkt(kOpVolumeLocation, kLenVolumeLocation);
    // The handle is a volume and not a controller, so the exchange is made directly with the
    // driver's own code, without the controller table or the pause after a failure.
    if (!exchange(*handle, kIoctlZemDriver, pkt))
        return false;
    std::memcpy(out, pkt.payload(), kVolRecordSize);
    return true;
}

// Fetches the system volume's record again. With the driver's own control code the volume itself
// is asked; with the miniport code the controllers are asked by the serial number of the disk. If
// no answer comes, the cached record stays as it was.
void NelRefreshSystemVolume()
{
    DriverState& s = state();
    const uint32_t code = s.code.load();
    if (code == 0)
        return;
    std::string drive = platform().SystemDrive();
    // Leaves only the part before the colon, so "C:" becomes "C". Without a colon, find returns
    // npos and the whole string is kept.
    drive = drive.substr(0, drive.find(':'));
    if (drive.empty())
        return;
    uint8_t record[kVolRecordSize] = {};
    bool answered = false;
    if (code == kIoctlZemDriver) {
        answered = NelQueryVolumeRecord("\\\\.\\" + drive + ":", record);
    } else {
        std::string serial = platform().DiskSerialOfDrive(drive);
        if (serial.empty())
            return;
        // A long serial number is cut to one byte less than its field, so the copy below never
        // reaches the last byte.
        if (serial.size() > kVolReqSerialLength - 1)
            serial.resize(kVolReqSerialLength - 1);
        for (int ctrl = 0; ctrl < s.count.load() && !answered; ++ctrl) {
            NelDriverPacket pkt(kOpVolumeLocation, kLenVolumeLocation);
            putU8(pkt.payload() + kVolReqBySerial, 1);
            std::memcpy(pkt.payload() + kVolReqSerial, serial.data(), serial.size());
            if (NelDriverSend(ctrl, pkt)) {
                std::memcpy(record, pkt.payload(), kVolRecordSize);
                answered = true;
            }
        }
    }
    if (answered) {
        // The lock is taken only for the copy, after the driver has answered, so readers of the
        // record never wait for a device.
        std::lock_guard<std::mutex> guard(s.volumeLock);
        std::memcpy(s.volume, record, kVolRecordSize);
    }
}

void NelGetSystemVolume(uint8_t out[kVolRecordSize])
{
    DriverState& s = state();
    std::lock_guard<std::mutex> guard(s.volumeLock);
    std::memcpy(out, s.volume, kVolRecordSize);
}

void NelSetSystemVolume(const uint8_t record[kVolRecordSize])
{
    DriverState& s = state();
    std::lock_guard<std::mutex> guard(s.volumeLock);
    std::memcpy(s.volume, record, kVolRecordSize);
}

// A record of kind 0 says the volume is not on this controller: whatever its
// id fields hold, it matches nothing here.
int NelDiskHoldsSystem(const uint8_t record[kVolRecordSize], uint8_t packetId, uint16_t diskId)
{
    // An array kind never matches a single disk here; such a volume is found through
    // NelVdHoldsSystem. A match gives 2, anything else 0.
    const uint8_t kind = record[kVolKind];
    if (record[kVolValid] == 0 || kind == kVolKindElsewhere || kind == kVolKindArray)
        return 0;
    if (record[kVolPacketId] != packetId)
        return 0;
    for (size_t i = 0; i < kVolSlots; ++i)
        if (getU16(record + kVolDiskIds + 2 * i) == diskId)
            return 2;
    return 0;
}

int NelVdHoldsSystem(const uint8_t record[kVolRecordSize], uint8_t packetId, uint16_t diskId, uint8_t entry)
{
    if (record[kVolValid] == 0 || record[kVolKind] == kVolKindElsewhere)
        return 0;
    if (record[kVolPacketId] != packetId)
        return 0;
    // The disk id and the entry must match in the same slot. With slots (disk 5, entry 0) and
    // (disk 7, entry 1), disk 7 with entry 1 gives 2, but disk 5 with entry 1 gives 0.
    for (size_t i = 0; i < kVolSlots; ++i)
        if (getU16(record + kVolDiskIds + 2 * i) == diskId && record[kVolEntries + i] == entry)
            return 2;
    return 0;
}

int NelDiskHoldsSystem(uint8_t packetId, uint16_t diskId)
{
    // Tests against a private copy, so the lock is not held during the comparison. A caller with
    // several tests that must agree should fetch one record and use the form that takes it.
    uint8_t record[kVolRecordSize];
    NelGetSystemVolume(record);
    return NelDiskHoldsSystem(record, packetId, diskId);
}

int NelVdHoldsSystem(uint8_t packetId, uint16_t diskId, uint8_t entry)
{
    uint8_t record[kVolRecordSize];
    NelGetSystemVolume(record);
    return NelVdHoldsSystem(record, packetId, diskId, entry);
}

std::vector<std::string> NelGetDiskDeviceNames()
{
    std::vector<std::string> names;
    for (const std::string& name : platform().DiskDeviceNames()) {
        // Names over 127 characters are left out and not shortened, since a cut name would no
        // longer name the device.
        if (name.size() > 127)
            continue;
        if (startsWithIgnoringCase(name, "IDE#Disk") || startsWithIgnoringCase(name, "SCSI#Disk"))
            names.push_back(name);
    }
    return names;
}

std::vector<char> NelGetLogicalDrives()
{
    std::vector<char> drives;
    // Only the first character of each root is kept, so "C:\" gives 'C'. The test for an empty
    // string keeps root[0] from adding a zero character to the list.
    for (const std::string& root : platform().LogicalDrives())
        if (!root.empty())
            drives.push_back(root[0]);
    return drives;
}
