// The qx_ functions of the RAID library, run on the service: each packs its
// arguments into the request record of one command, sends it on the main
// session's command connection under the request lock and unpacks the
// reply's record. Replies are never trusted: a record shorter than what the
// caller is given, or a count beyond the caller's table, never makes a stub
// read or write past either buffer.
#include "NelClientInternal.h"

#include "NelFrame.h"
#include "NelMutex.h"
#include "NelVdWire.h"

#include <algorithm>
#include <cstring>

namespace {

// These numbers go out with the frame and also index kRecordBytes, so a new command needs its size
// at the same place in that table.
enum : uint8_t {
    kCmdAsyncTask = 1,
    kCmdCreate = 2,
    kCmdRemove = 3,
    kCmdRepair = 4,
    kCmdAddSpare = 5,
    kCmdRemoveSpare = 6,
    kCmdController = 7,
    kCmdChannel = 8,
    kCmdDeviceHub = 9,
    kCmdDevice = 10,
    kCmdArray = 11,
    kCmdVd = 12,
    kCmdPartition = 13,
    kCmdUpdateHw = 14,
    kCmdReloadDriver = 15,
    kCmdSmart = 16,
    kCmdProtectFree = 17,
};

// Request record size of each command (16: the header; the data follow).
constexpr uint16_t kRecordBytes[18] = {0,   16, 112, 392, 48, 24, 16, 92,  32,
                                       52,  296, 120, 64, 172, 4, 44, 12, 4};

// The limits follow from the record sizes, with 8 bytes for each reference. Create: 48 + 8 * 8 =
// 112. Remove: 8 + 32 * 8 = 264, then 32 results of 4 bytes make 392. RAID 0+1 repair: 16 + 4 * 8
// = 48. Raising a limit without its record would drop the tail from the request.
constexpr int kMaxCreateRefs = 8;
constexpr int kMaxRemoveRefs = 32;
constexpr int kMaxRaid01RepairRefs = 4;
// One less than the field, so that a zero byte always ends the text: the name has bytes 24 to 47
// of the create record, and the reload texts have 20 bytes each.
constexpr size_t kMaxArrayName = 23;
constexpr size_t kMaxReloadText = 19;
constexpr unsigned kSortedPlaces = 32;      // the caller's list, as the library's
constexpr unsigned kProtectedRegions = 2;   // the library fills at most two per disk
constexpr unsigned kSmartSector = 512;

// Guards arguments that travel as one byte. Without it 256 would be cut to 0 and the query would
// answer for a different controller, disk or array.
bool IsByte(int value)
{
    return value >= 0 && value <= 255;
}

// One request record and, after the exchange, the reply's record in the same
// buffer (all of it, whatever the request's size).
class Record {
public:
    // A size of 0 takes the command's entry in the table; the SMART requests that carry data pass
    // their own. The whole buffer is cleared, so fields that a stub does not set go out as zero.
    explicit Record(uint8_t command, uint16_t size = 0)
        : m_command(command), m_size(size ? size : kRecordBytes[command])
    {
        std::memset(m_bytes, 0, sizeof m_bytes);
    }
    // A plain memset here could be optimised away, since nothing reads the buffer afterwards;
    // explicit_bzero is not.
    ~Record() { explicit_bzero(m_bytes, sizeof m_bytes); }  // may hold a password

    uint8_t& operator[](unsigned offset) { return m_bytes[offset]; }
    uint8_t* At(unsigned offset) { return m_bytes + offset; }
    void U16(unsigned offset, uint32_t value) { PutU16LE(uint16_t(value), m_bytes, offset); }
    void U32(unsigned offset, uint32_t value) { PutU32LE(value, m_bytes, offset); }
    // Writes entries of 8 bytes: the index in four, the magic in two, and two left at zero. With
    // offset 48 the third entry starts at 64. The count is not checked here, so callers must hold
    // it to their record's limit first.
    void Refs(unsigned offset, const NelIndexMagic* refs, int count)
    {
        for (int i = 0; i < count; ++i) {
            U32(offset + 8 * unsigned(i), uint32_t(refs[i].nIndex));
            U16(offset + 8 * unsigned(i) + 4, refs[i].wMagic);
        }
    }
    // Copies no terminator; the zeroed buffer supplies it. The caller must have checked the
    // length, or the text would run into the next field.
    void Text(unsigned offset, const char* text) { std::memcpy(m_bytes + offset, text, std::strlen(text)); }

    // Sends the record on `session` and keeps the reply's record. On success
    // the reply must carry at least `needed` record bytes, else 2003.
    int RunOn(NelClientSession* session, unsigned needed, int waitMs)
    {
        if (!session)
            return NEL_CLIENT_INVALID_ARG;
        uint8_t payload[NEL_FRAME_BUFFER_SIZE];
        // The exchange writes the reply over the request in the same array, so the record is sent
        // from a copy as large as any frame buffer.
        std::memcpy(payload, m_bytes, m_size);
        uint8_t command = m_command;
        uint16_t length = m_size;
        bool replied = false;
        const int rc = NelExchangeMs(session->hCommandSocket, &command, payload, &length,
                                     sizeof payload, waitMs, true, &replied);
        // A reply's length counts five bytes ahead of the record, so a length of 97 means 92
        // record bytes. Without a reply the count is 0 and the copy below moves nothing.
        m_replyBytes = replied ? unsigned(length) - 5 : 0;
        // Clearing first means that bytes beyond a short reply read as zero and not as leftovers
        // of the request.
        std::memset(m_bytes, 0, sizeof m_bytes);
        std::memcpy(m_bytes, payload + 5, m_replyBytes);
        explicit_bzero(payload, sizeof payload);
        // Only a successful result is turned into an error by a short record. A failure code
        // passes through unchanged, and ReplyBytes() then tells the caller whether there is still
        // a record to read.
        if (rc == 0 && m_replyBytes < needed)
            return NEL_CLIENT_INVALID_PACKET;
        return rc;
    }

    // The stubs' form: on the main session, one exchange at a time.
    int Run(unsigned needed = 0, int waitMs = NelClientTimeoutsNow().replyMs)
    {
        NelMutex& lock = NelRequestLock();
        lock.lock();
        const int rc = RunOn(NelGetMainSession(), needed, waitMs);
        lock.unlock();
        return rc;
    }

    // Many stubs pass this as the least reply too, because for their commands the answer fills a
    // record of the same size as the request.
    uint16_t Size() const { return m_size; }
    unsigned ReplyBytes() const { return m_replyBytes; }

private:
    uint8_t m_command;
    uint16_t m_size;
    unsigned m_replyBytes = 0;
    uint8_t m_bytes[NEL_FRAME_BUFFER_SIZE];
};

// The presence mask travels with its two halves swapped.
int MaskQuery(uint8_t command, uint8_t arg, NelPresenceMask* out)
{
    Record r(command);
    r[0] = 1;
    r[1] = arg;
    // Twenty bytes cover a 4-byte header and the 16-byte mask, the last byte read below being 19.
    const int rc = r.Run(20);
    if (rc == 0) {
        auto* mask = reinterpret_cast<uint8_t*>(out);
        // Record bytes 12 to 19 become the first half of the caller's mask and bytes 4 to 11 the
        // second. Copying all 16 in one go would show the devices in the wrong half.
        std::memcpy(mask, r.At(12), 8);
        std::memcpy(mask + 8, r.At(4), 8);
    }
    return rc;
}

// Shared by the three ways to name a disk: sub 2 by its index, 3 by controller, channel and
// device, 4 by array and position. The disk's data start at offset 20, and the caller's structure
// is written only on success.
int DeviceQuery(uint8_t sub, uint8_t b1, uint8_t b2, uint8_t b3, NelDeviceInfo* out)
{
    Record r(kCmdDevice);
    r[0] = sub;
    r[1] = b1;
    r[2] = b2;
    r[3] = b3;
    const int rc = r.Run(r.Size());
    if (rc == 0)
        std::memcpy(out, r.At(20), sizeof *out);
    return rc;
}

// Shared by sub 3, which looks up by disk, and sub 4, which looks up by array. The record is in
// wire layout, so it is converted into a zeroed local first and the caller's structure changes
// only once the whole conversion is done.
int VdQuery(uint8_t sub, uint8_t slot, uint8_t index, NelVdInfo* out)
{
    Record r(kCmdVd);
    r[0] = sub;
    r[1] = slot;
    r[2] = index;
    const int rc = r.Run(r.Size());
    if (rc == 0) {
        NelVdInfo library;
        std::memset(&library, 0, sizeof library);
        NelConvertVdInfo(r.At(4), reinterpret_cast<uint8_t*>(&library), 1);
        *out = library;
    }
    return rc;
}

// The create functions fill this by position in braces, so reordering the members would silently
// send the wrong values.
struct CreateArgs {
    uint8_t kind;
    int count;
    const NelIndexMagic* refs;
    unsigned sizeLow, sizeHigh;
    int block;
    unsigned option;
    const char* name;
    int flag;
    int flag2;
};

// Checks everything before building the record, since Refs and Text do not check bounds. A count
// of zero may come with a null list. strnlen stops after 24 characters, so a name without an end
// is rejected without being read further.
int CreateArray(const CreateArgs& a)
{
    if (a.count < 0 || a.count > kMaxCreateRefs || (a.count && !a.refs) || !a.name ||
        strnlen(a.name, kMaxArrayName + 1) > kMaxArrayName)
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdCreate);
    r[0] = a.kind;
    r[1] = uint8_t(a.count);
    r[2] = a.flag != 0;
    r[3] = a.flag2 != 0;
    r.U32(8, uint8_t(a.block));
    r.U32(12, a.option);
    r.U32(16, a.sizeLow);
    r.U32(20, a.sizeHigh);
    r.Text(24, a.name);
    // The references begin right behind the 24-byte name field, so 8 of them end exactly at the
    // record's 112 bytes.
    r.Refs(48, a.refs, a.count);
    return r.Run();
}

// Add spare, repair with a new disk: four words from offset 8.
int FourWordCommand(uint8_t command, uint8_t sub, int w8, int w12, int w16, int w20)
{
    Record r(command);
    r[0] = sub;
    r.U32(8, uint32_t(w8));
    r.U32(12, uint32_t(w12));
    r.U32(16, uint32_t(w16));
    r.U32(20, uint32_t(w20));
    return r.Run();
}

// SMART request of `dataBytes` data behind the 12-byte header; the reply must
// carry at least `needed` record bytes.
int SmartCommand(uint8_t sub, int device, int magic, uint16_t dataBytes, unsigned needed, Record& r)
{
    r[0] = sub;
    r.U16(2, dataBytes);
    r.U32(4, uint32_t(device));
    r.U32(8, uint32_t(magic));
    return r.Run(needed);
}

// The reply is checked twice: Run ensures the 12-byte header, and only then can the data length
// inside it be read and compared with what came.
int SmartSector(uint8_t sub, int device, int magic, uint8_t* out)
{
    if (!out)
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdSmart, uint16_t(12 + kSmartSector));
    const int rc = SmartCommand(sub, device, magic, kSmartSector, 12, r);
    if (rc)
        return rc;
    // A stated length of 600 is cut to 512 and then needs 524 record bytes. A stated length of 100
    // needs 112 and fills only the first 100 bytes of the caller's sector; the rest stays as it
    // was.
    const unsigned n = std::min<unsigned>(GetU16LE(r.At(0), 2), kSmartSector);
    if (r.ReplyBytes() < 12 + n)
        return NEL_CLIENT_INVALID_PACKET;
    std::memcpy(out, r.At(12), n);
    return 0;
}

}  // namespace

int NelSendAsyncTaskCmd(NelClientSession* session, NelAsyncTaskData* task)
{
    if (!session || !task)
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdAsyncTask);
    std::memcpy(r.At(0), task, sizeof *task);
    // No minimum is asked for, because the task is copied back whenever a full one came, even with
    // an error result. With a shorter reply the caller's task stays unchanged.
    const int rc = r.RunOn(session, 0, NelClientTimeoutsNow().replyMs);
    if (r.ReplyBytes() >= sizeof *task)
        std::memcpy(task, r.At(0), sizeof *task);
    return rc;
}

// Sends one task and takes back either that task or, for a query of all, a list. The list is
// written over the task itself, so for NEL_ASYNC_TASK_QUERY_ALL the pointer must lead to a buffer
// with room for one count byte and NEL_ASYNC_QUERY_ALL_MAX entries.
int NelSyncMigReplace_NET(NelClientSession* session, NelAsyncTaskData* task)
{
    if (!session || !task)
        return NEL_CLIENT_INVALID_ARG;
    // Set in the caller's own structure before it is copied, so the change stays visible after the
    // call, even when the exchange fails.
    task->uOwner = 1;
    Record r(kCmdAsyncTask);
    std::memcpy(r.At(0), task, sizeof *task);
    const int rc = r.RunOn(session, 0, NelClientTimeoutsNow().replyMs);
    // Result 1112 also comes with a record to unpack, so it goes on like 0 and is returned to the
    // caller at the end.
    if (rc != 0 && rc != 1112)
        return rc;
    if (task->uTaskCode == NEL_ASYNC_TASK_QUERY_ALL) {
        if (r.ReplyBytes() < 1)
            return NEL_CLIENT_INVALID_PACKET;
        // Bounded by the records that came and by the caller's buffer.
        const unsigned carried = (r.ReplyBytes() - 1) / sizeof *task;
        // The smallest of three numbers wins: if the first byte says 5 but only two whole entries
        // came, n is 2. The count written to the caller is this n and not the one the service
        // stated.
        const unsigned n = std::min({unsigned(r[0]), carried, NEL_ASYNC_QUERY_ALL_MAX});
        auto* out = reinterpret_cast<uint8_t*>(task);
        out[0] = uint8_t(n);
        std::memmove(out + 1, r.At(1), n * sizeof *task);
        return rc;
    }
    // The first 8 bytes must equal those just sent, which ties the answer to this task; a reply
    // about another one is refused before anything is overwritten.
    if (r.ReplyBytes() < sizeof *task || std::memcmp(r.At(0), task, 8) != 0)
        return NEL_CLIENT_INVALID_PACKET;
    std::memcpy(task, r.At(0), sizeof *task);
    return rc;
}

int qx_get_controller_num(int* count)
{
    if (!count)
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdController);
    r[0] = 1;
    // Two bytes are enough, as the count is the second one; it can therefore not exceed 255.
    const int rc = r.Run(2);
    if (rc == 0)
        *count = r[1];
    return rc;
}

int qx_get_controller_info(int controller, NelControllerInfo* out)
{
    if (!out || !IsByte(controller))
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdController);
    r[0] = 2;
    r[1] = uint8_t(controller);
    const int rc = r.Run(r.Size());
    if (rc == 0)
        std::memcpy(out, r.At(4), sizeof *out);
    return rc;
}

int qx_get_channel_info(int controller, int channel, NelChannelInfo* out)
{
    if (!out || !IsByte(controller) || !IsByte(channel))
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdChannel);
    r[0] = 1;
    r[1] = uint8_t(controller);
    r[2] = uint8_t(channel);
    const int rc = r.Run(r.Size());
    if (rc == 0)
        std::memcpy(out, r.At(4), sizeof *out);
    return rc;
}

int qx_get_device_hub_Info(int controller, int channel, int hub, NelDeviceHubInfo* out)
{
    if (!out || !IsByte(controller) || !IsByte(channel) || !IsByte(hub))
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdDeviceHub);
    r[0] = 1;
    r[1] = uint8_t(controller);
    r[2] = uint8_t(channel);
    r[3] = uint8_t(hub);
    const int rc = r.Run(r.Size());
    if (rc == 0)
        std::memcpy(out, r.At(4), sizeof *out);
    return rc;
}

int qx_get_device_num_MIRELII(NelPresenceMask* out)
{
    if (!out)
        return NEL_CLIENT_INVALID_ARG;
    return MaskQuery(kCmdDevice, 0, out);
}

int qx_get_device_info(int device, NelDeviceInfo* out)
{
    if (!out || !IsByte(device))
        return NEL_CLIENT_INVALID_ARG;
    return DeviceQuery(2, uint8_t(device), 0, 0, out);
}

int qx_get_device_info_by_phy_address(int controller, int channel, int device, NelDeviceInfo* out)
{
    if (!out || !IsByte(device))
        return NEL_CLIENT_INVALID_ARG;
    return DeviceQuery(3, uint8_t(controller), uint8_t(channel), uint8_t(device), out);
}

int qx_get_device_info_by_array_pos(int array, int position, NelDeviceInfo* out)
{
    if (!out || !IsByte(array))
        return NEL_CLIENT_INVALID_ARG;
    return DeviceQuery(4, uint8_t(array), uint8_t(position), 0, out);
}

int qx_get_array_num_MIRELII(int ignored, NelPresenceMask* out)
{
    if (!out)
        return NEL_CLIENT_INVALID_ARG;
    // Despite its name the parameter is sent, as byte 1 of the request.
    return MaskQuery(kCmdArray, uint8_t(ignored), out);
}

int qx_get_sorted_array_index(int* count, unsigned char list[32])
{
    if (!count || !list)
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdArray);
    r[0] = 2;
    const int rc = r.Run(5);
    if (rc)
        return rc;
    // Run has ensured at least 5 bytes, so the subtraction cannot wrap. With 15 record bytes and a
    // stated count of 12, carried is 10 and only 10 places are filled.
    const unsigned carried = r.ReplyBytes() - 5;
    const unsigned n = std::min({unsigned(r[4]), carried, kSortedPlaces});
    std::memset(list, 255, kSortedPlaces);  // unused places, as the library leaves them
    std::memcpy(list, r.At(5), n);
    *count = int(n);
    return 0;
}

int qx_get_array_info(int array, NelArrayInfo* out)
{
    if (!out || !IsByte(array))
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdArray);
    r[0] = 3;
    r[1] = uint8_t(array);
    const int rc = r.Run(r.Size());
    if (rc == 0)
        std::memcpy(out, r.At(4), sizeof *out);
    return rc;
}

int qx_get_vd_info_by_pd_logic_index(int device, int index, NelVdInfo* out)
{
    if (!out || !IsByte(device))
        return NEL_CLIENT_INVALID_ARG;
    return VdQuery(3, uint8_t(device), uint8_t(index), out);
}

int qx_get_vd_info_by_array_pos(int array, int position, NelVdInfo* out)
{
    if (!out || !IsByte(array))
        return NEL_CLIENT_INVALID_ARG;
    return VdQuery(4, uint8_t(array), uint8_t(position), out);
}

// Asks what an array of these disks would look like, using the create command with sub 6. The RAID
// type takes byte 24, where a real creation has the name, and the answer is read from offset 32,
// hence the minimum of 48 bytes.
int qx_get_array_create_info_by_pds(int count, NelIndexMagic* devices, int raidType, int keepData,
                                    NelArrayCreateInfo* out)
{
    if (!out || count < 0 || count > kMaxCreateRefs || (count && !devices))
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdCreate);
    r[0] = 6;
    r[1] = uint8_t(count);
    r[2] = keepData != 0;
    r[24] = uint8_t(raidType);
    r.Refs(48, devices, count);
    const int rc = r.Run(48);
    if (rc == 0)
        std::memcpy(out, r.At(32), sizeof *out);
    return rc;
}

int qx_create_span_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                           char* name, int keepData)
{
    // The kinds run from 1 for a span to 5 for RAID 5. Layouts without a block size or an option
    // pass 0 in those places.
    return CreateArray({1, count, devices, sizeLow, sizeHigh, 0, 0, name, keepData, 0});
}

int qx_create_stripe_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                             int blockKiB, char* name, int keepData)
{
    return CreateArray({2, count, devices, sizeLow, sizeHigh, blockKiB, 0, name, keepData, 0});
}

int qx_create_mirror_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                             char* name, int keepData)
{
    return CreateArray({3, count, devices, sizeLow, sizeHigh, 0, 0, name, keepData, 0});
}

int qx_create_raid01_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                             int blockKiB, char* name, int keepData)
{
    return CreateArray({4, count, devices, sizeLow, sizeHigh, blockKiB, 0, name, keepData, 0});
}

int qx_create_raid5_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                            int blockKiB, unsigned option, char* name, int keepData, int flag2)
{
    return CreateArray({5, count, devices, sizeLow, sizeHigh, blockKiB, option, name, keepData, flag2});
}

int qx_remove_raid_MIRELII(int count, NelIndexMagic* arrays, int* results)
{
    if (!results || count < 0 || count > kMaxRemoveRefs || (count && !arrays))
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdRemove);
    r[1] = uint8_t(count);
    r.Refs(8, arrays, count);
    const int rc = r.Run();
    // The per-array results count also when the removal as a whole failed.
    if (r.ReplyBytes() >= r.Size()) {
        // The results sit behind all 32 reference places however many were used, so the one for
        // the third array is always at 264 + 8 = 272.
        for (int i = 0; i < count; ++i)
            results[i] = int(GetU32LE(r.At(0), 264 + 4 * unsigned(i)));
    } else if (rc == 0) {
        // Reported only if the service claimed success. After a failure with a short record its
        // own code is returned and the results are left untouched.
        return NEL_CLIENT_INVALID_PACKET;
    }
    return rc;
}

int qx_mirror_add_spare_MIRELII(int array, int arrayMagic, int device, int deviceMagic)
{
    return FourWordCommand(kCmdAddSpare, 0, array, arrayMagic, device, deviceMagic);
}

int qx_mirror_remove_spare_MIRELII(int array, int magic)
{
    return FourWordCommand(kCmdRemoveSpare, 0, array, magic, 0, 0);
}

int qx_repair_mirror_with_spare_MIRELII(int array, int magic)
{
    return FourWordCommand(kCmdRepair, 1, array, magic, 0, 0);
}

int qx_repair_mirror_with_new_disk_MIRELII(int array, int arrayMagic, int device, int deviceMagic)
{
    return FourWordCommand(kCmdRepair, 2, array, arrayMagic, device, deviceMagic);
}

int qx_repair_raid5_with_new_disk_MIRELII(int array, int arrayMagic, int device, int deviceMagic)
{
    return FourWordCommand(kCmdRepair, 4, array, arrayMagic, device, deviceMagic);
}

int qx_repair_broken_raid01_MIRELII(int array, int magic, int count, NelIndexMagic* devices)
{
    if (count < 0 || count > kMaxRaid01RepairRefs || (count && !devices))
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdRepair);
    r[0] = 3;
    r[1] = uint8_t(count);
    r.U32(8, uint32_t(array));
    r.U32(12, uint32_t(magic));
    r.Refs(16, devices, count);
    return r.Run();
}

int qx_get_partition_info(int kind, int index, int magic, NelPartitionInfo* out)
{
    Record r(kCmdPartition);
    r[1] = uint8_t(kind);
    r.U32(4, uint32_t(index));
    r.U32(8, uint32_t(magic));
    // A null `out` is allowed here: then no record is demanded and the call yields just the
    // service's result.
    const int rc = r.Run(out ? r.Size() : 0);
    if (rc == 0 && out)
        std::memcpy(out, r.At(12), sizeof *out);
    return rc;
}

int qx_update_hardware_info()
{
    Record r(kCmdUpdateHw);
    return r.Run();
}

// Both texts go into fixed 20-byte fields at 4 and 24, so anything longer than 19 characters is
// refused and not shortened. The record's destructor and RunOn wipe the copies of the password.
int qx_reload_driver(int flag, const char* user, const char* password)
{
    if (!user || !password || strnlen(user, kMaxReloadText + 1) > kMaxReloadText ||
        strnlen(password, kMaxReloadText + 1) > kMaxReloadText)
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdReloadDriver);
    r[1] = flag != 0;
    r.Text(4, user);
    r.Text(24, password);
    // Waits by the separate reload timeout and not by the usual reply timeout.
    return r.Run(0, NelClientTimeoutsNow().reloadMs);
}

int qx_exec_SMART_READ_DATA(int device, int magic, NelSmartData* out)
{
    // A null structure is passed on as a null sector, which SmartSector rejects, so no member of a
    // null pointer is touched.
    return SmartSector(2, device, magic, out ? out->data : nullptr);
}

int qx_exec_SMART_READ_THRESHOLD(int device, int magic, NelSmartThresholds* out)
{
    return SmartSector(3, device, magic, out ? out->data : nullptr);
}

int qx_get_PD_SMART_status_MIRELII(int device, int magic, unsigned char* status)
{
    if (!status)
        return NEL_CLIENT_INVALID_ARG;
    // Thirteen bytes are the 12-byte header and one data byte, which holds the status in the
    // reply.
    Record r(kCmdSmart, 13);
    const int rc = SmartCommand(4, device, magic, 1, 13, r);
    if (rc == 0)
        *status = r[12];
    return rc;
}

int qx_exec_SMART()
{
    Record r(kCmdSmart);
    r[0] = 5;
    return r.Run();
}

// `list` is an array of pointers that must have two places; a null place is skipped. The number of
// regions found is not returned, so a caller has to clear the structures beforehand to tell filled
// ones from unused ones.
int qx_get_protect_free_info_by_pd(int device, NelFreeSpaceInfo** list)
{
    if (!list)
        return NEL_CLIENT_INVALID_ARG;
    Record r(kCmdProtectFree);
    r[0] = kCmdProtectFree;
    r[1] = uint8_t(device);
    const int rc = r.Run();
    // A reply without a record means no fragments (or too many to send).
    if (rc || r.ReplyBytes() < 4)
        return rc;
    const unsigned carried = (r.ReplyBytes() - 4) / sizeof(NelFreeSpaceInfo);
    // Limits the stated number by the whole entries that came and by the two places of the
    // caller's list.
    const unsigned n = std::min({unsigned(r[2]), carried, kProtectedRegions});
    for (unsigned i = 0; i < n; ++i)
        if (list[i])
            std::memcpy(list[i], r.At(4 + 16 * i), sizeof(NelFreeSpaceInfo));
    return 0;
}
