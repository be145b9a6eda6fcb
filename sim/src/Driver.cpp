/*
 * Plays the driver's side of device-control calls: packets sent to a controller or a volume, and
 * the platform's questions about drives, disk names and serials. The two entry points find the
 * controller and hand over to control(), which checks the packet, lets armed faults act, runs the
 * opcode and logs the outcome. An opcode passes through handle() first as a check and then to be
 * carried out, and its reply is written over the request in a copy of the packet. Opcodes that
 * must be whole run inside a disk transaction, with copies of the state and of the array runtime
 * to return to. Refusals travel as exceptions and become a status in control().
 */
#include "Driver.h"

#include "NelMetaImage.h"
#include "ZemDriverProto.h"
#include "zem/platform/SimWire.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <unistd.h>

namespace zem::sim {
namespace proto = zem::proto;
namespace wire = zem::plat::wire;
using namespace zem::proto;

namespace {

// A packet the driver does not accept; the text goes to the log.
struct Refusal {
    std::string reason;
};

// Refusal does not derive from std::exception; control() is what catches it, so helpers that
// refuse must run inside its try block. Being noreturn, it may end a function that returns a
// value.
[[noreturn]] void refuse(std::string why) { throw Refusal{std::move(why)}; }

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// A new opcode needs a place here, a payload length in checkPacket() and a case in handle(); an
// opcode listed here without a case is refused there.
bool knownOpcode(uint8_t op)
{
    switch (op) {
    case kOpControllerInfo: case kOpChannelInfo: case kOpHubInfo: case kOpIdentify:
    case kOpReadSectors: case kOpWriteSectors: case kOpSyncStep: case kOpReadMetadata:
    case kOpMarkSynchronised: case kOpConfigChanged: case kOpWriteMetadata: case kOpPairRegions:
    case kOpVolumeLocation: case kOpMigrationStep: case kOpMigrationCheckpoint: case kOpReplaceStep:
    case kOpSyncCheckpoint: case kOpBatch: case kOpCopySectors: case kOpFinishMigration:
    case kOpSmart: case kOpHotplugStatus:
        return true;
    default:
        return false;
    }
}

// Opcodes that may stand inside a batch.
bool batchable(uint8_t op)
{
    // A batch is not in this list, so batches cannot nest. That matters because the store accepts
    // only one open transaction.
    return op == kOpConfigChanged || op == kOpWriteMetadata || op == kOpPairRegions || op == kOpCopySectors;
}

// Reads a fixed-width field that ends at its first zero byte or at its full width, then drops
// trailing blanks: "AB12  " gives "AB12".
std::string textField(const uint8_t* p, size_t n)
{
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    std::string s(reinterpret_cast<const char*>(p), len);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Builds the name a disk is listed under and found by; diskNames() and diskByName() must both use
// it or listed names would not open. Characters that separate name parts, blanks and unprintable
// ones become underscores in the model: model "X 1#A" with serial "S1" gives "IDE#DiskX_1_A#S1".
// The serial goes in unchanged.
std::string deviceName(const Disk& d)
{
    std::string model = d.model;
    for (char& c : model)
        if (c == ' ' || c == '#' || c == '\\' || !std::isprint(static_cast<unsigned char>(c))) c = '_';
    return "IDE#Disk" + model + "#" + d.serial;
}

bool startsWithNoCase(const std::string& s, const char* prefix)
{
    size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    // The casts matter: tolower is undefined for a negative char.
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

struct Driver::Ctx {
    int ctrl = -1;             // controller index; -1 for a host volume
    Controller* k = nullptr;   // the controller the packet is addressed to
    const Volume* volume = nullptr;
    const Disk* volumeDisk = nullptr;  // a disk device opened by name
    bool bySerial = false;
};

uint32_t Driver::deviceControl(int ctrl, uint32_t code, const uint8_t* packet, size_t len,
                               std::vector<uint8_t>* reply)
{
    Ctx c;
    c.ctrl = ctrl;
    if (ctrl < 0 || size_t(ctrl) >= st_.controllers.size()) return wire::kNotFound;
    c.k = &st_.controllers[size_t(ctrl)];
    return control(c, code, packet, len, reply);
}

uint32_t Driver::volumeControl(const std::string& name, uint32_t code, const uint8_t* packet, size_t len,
                               std::vector<uint8_t>* reply)
{
    Ctx c;
    c.volume = st_.volume(name);
    // A volume's name wins; only a name that no volume has is looked up among the disk devices.
    if (!c.volume) c.volumeDisk = diskByName(name);
    const Disk* first = c.volumeDisk;
    if (c.volume && !c.volume->members.empty()) first = st_.diskBySerial(c.volume->members.front().serial);
    // A volume's packet is handled on the controller of its first member's disk. Without members,
    // or with that disk unplugged, it is handled on controller 0.
    c.ctrl = first && first->location ? first->location->controller : 0;
    c.k = &st_.controllers[size_t(c.ctrl)];
    if (!c.volume && !c.volumeDisk) {
        // control() is not reached for an unknown name, so the log entry is made here.
        LogEntry entry;
        entry.where = "volume";
        entry.volume = volumeKey(name);
        entry.code = code;
        entry.size = len;
        entry.result = "refused";
        entry.reason = "no such volume";
        log_.add(std::move(entry));
        return wire::kNotFound;
    }
    return control(c, code, packet, len, reply);
}

// The reply is filled only when the packet was accepted and its reply not dropped; on every other
// path the caller's vector is left alone and only the status tells what happened.
uint32_t Driver::control(Ctx& c, uint32_t code, const uint8_t* packet, size_t len, std::vector<uint8_t>* reply)
{
    // Cleared for each packet, or a packet refused early would keep the delay of the one before.
    delayMs_ = 0;
    LogEntry entry;
    if (c.volume || c.volumeDisk) {
        entry.where = "volume";
        entry.volume = c.volume ? c.volume->name : deviceName(*c.volumeDisk);
    } else {
        entry.controller = c.ctrl;
    }
    entry.code = code;
    entry.size = len;
    // Noted before any check, so that the log shows the opcode of a refused packet too.
    if (len >= kOffOpcode + 1) entry.opcode = packet[kOffOpcode];
    // Moves the entry into the log, so it may run only once for a packet; every path returns
    // through it.
    auto finish = [&](uint32_t status, const char* result, std::string reason) {
        entry.result = result;
        entry.reason = std::move(reason);
        log_.add(std::move(entry));
        return status;
    };
    if (code != kIoctlScsiMiniport && code != kIoctlZemDriver)
        return finish(wire::kCodeRejected, "code-rejected", "unknown device-control code " + hex(code));
    // A reject code of 0 means that no such fault is set.
    if (faults_.rejectCode != 0 && code == faults_.rejectCode)
        return finish(wire::kCodeRejected, "code-rejected", "the code is refused");
    // Requests are answered in place, so the work is done on a copy. The payload pointers below
    // and those of the batch entries point into it; it must not be resized before the opcode is
    // done.
    std::vector<uint8_t> out(packet, packet + len);
    uint8_t opcode = 0;
    size_t eventMark = sim_.events.size();
    try {
        opcode = checkPacket(out.data(), out.size());
        uint8_t* payload = out.data() + kOffPayload;
        uint32_t plen = uint32_t(out.size() - kPacketOverhead);
        c.bySerial = code == kIoctlScsiMiniport;
        if ((c.volume || c.volumeDisk) && opcode != kOpVolumeLocation)
            refuse("a volume answers only where it lies");
        // Delays, pulls and crashes come after the packet check, so a malformed packet uses up
        // none of them.
        delayMs_ = takeDelay(opcode);
        pullOn(opcode);
        eventMark = sim_.events.size();  // a pull stays, whatever the packet's fate
        std::optional<CrashFault::When> crash = takeCrash(opcode);
        // Dies before the transaction opens: the disks are untouched by this packet.
        if (crash == CrashFault::Before) crashNow();
        // Writes of several disks are carried out whole or not at all.
        // A migration step's moves and its frontier go together too.
        const bool whole = opcode == kOpBatch || opcode == kOpWriteMetadata || opcode == kOpMigrationStep ||
                           opcode == kOpFinishMigration;
        std::optional<State> before;
        std::optional<ArrayRuntime> arraysBefore;
        if (whole) {
            // The store's rollback restores only disk contents, so the state in memory needs its
            // own copies. They are taken before begin() and given back together with the disks.
            before = st_;
            arraysBefore = sim_.arrays;
            sim_.disks.begin();
            // Only a transaction can be cut midway. For other opcodes, and when no write takes
            // place, a midway crash comes after the opcode has been carried out.
            if (crash == CrashFault::Midway) sim_.disks.crashAfterWrites(1);
        }
        try {
            if (opcode == kOpBatch) {
                entry.batch = true;
                handleBatch(c, payload, plen, &entry.entries);
            } else {
                checkFailFault(c, opcode, payload, plen);
                // The first pass finds refusals while nothing has changed yet; the second carries
                // the opcode out. The fault check comes before both, so a packet failed by fault
                // has no effect.
                handle(c, opcode, payload, plen, false);
                handle(c, opcode, payload, plen, true);
            }
        } catch (...) {
            if (whole) {
                sim_.disks.rollback();
                // Replaces the controllers and volumes, so the pointers held in c are stale from
                // here on. What follows uses only the log entry.
                st_ = std::move(*before);
                sim_.arrays = std::move(*arraysBefore);
            }
            // Removes the events this packet raised but keeps that of a pull, which lies before
            // the mark.
            sim_.events.truncate(eventMark);
            throw;
        }
        // Committing comes before the crash, so that a crash set for after the opcode leaves its
        // writes in place at the next start.
        if (whole) sim_.disks.commit();
        if (crash) crashNow();
    } catch (const Refusal& r) {
        return finish(wire::kRefused, "refused", r.reason);
    } catch (const SimError& e) {
        return finish(wire::kRefused, "refused", e.what());
    }
    bool drop = false;
    applyReplyFault(opcode, &out, &drop);
    // The opcode has been carried out by now; dropping loses only the answer, and the changes
    // stand.
    if (drop) return finish(kDropReply, "dropped", "the reply is dropped");
    *reply = std::move(out);
    return finish(wire::kOk, "ok", "");
}

// The first delay set for the opcode applies. One with 2 remaining slows two packets and is then
// removed; one that starts at 0 stays for good.
uint32_t Driver::takeDelay(uint8_t opcode)
{
    for (auto it = faults_.delays.begin(); it != faults_.delays.end(); ++it) {
        if (it->opcode != opcode) continue;
        // Copied out because the entry may be erased before the value is returned.
        uint32_t ms = it->ms;
        if (it->remaining > 0 && --it->remaining == 0) faults_.delays.erase(it);
        return ms;
    }
    return 0;
}

void Driver::pullOn(uint8_t opcode)
{
    for (auto it = faults_.pullOn.begin(); it != faults_.pullOn.end();) {
        // Only packets of the chosen opcode count down: a countdown of 3 pulls the disk on the
        // third such packet. The order of the two tests matters, as the decrement must not run for
        // other opcodes.
        if (it->opcode != opcode || --it->countdown > 0) {
            ++it;
            continue;
        }
        Disk* d = st_.diskById(it->driverId);
        // Removed before the disk is looked at, so a pull aimed at a disk already unplugged is
        // used up as well.
        it = faults_.pullOn.erase(it);
        if (!d || !d->location) continue;
        // Kept because the event reports where the disk was, and the next line forgets it.
        Location at = *d->location;
        d->location.reset();
        ++st_.controllers[size_t(at.controller)].hotplugGeneration;
        sim_.events.raise(st_, at.controller, wire::kEventDiskPulled, at, d->driverId);
        sim_.dirty = true;
    }
}

std::optional<CrashFault::When> Driver::takeCrash(uint8_t opcode)
{
    if (!faults_.crash || faults_.crash->opcode != opcode) return std::nullopt;
    // With a skip of 2 the first two packets pass and the third crashes. The fault is not cleared
    // when it strikes, since the process ends. Batch entries are counted here by their own
    // opcodes.
    if (faults_.crash->skip > 0) {
        --faults_.crash->skip;
        return std::nullopt;
    }
    return faults_.crash->when;
}

void Driver::crashNow()
{
    // As sudden as a crash: nothing is saved, no socket is removed.
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

// Checks the fields every packet carries; returns the opcode.
uint8_t Driver::checkPacket(const uint8_t* p, size_t len) const
{
    // Must come first: the fields read below lie inside this minimum. Batch entries pass through
    // this function too, so each carries a full packet of its own.
    if (len < kPacketOverhead) refuse("packet shorter than its header");
    if (getU32(p + kOffHeaderLength) != kHeaderLength) refuse("header length is not 28");
    if (std::memcmp(p + kOffSignature, kSignature, sizeof kSignature) != 0) refuse("wrong signature");
    if (getU32(p + kOffTimeout) == 0) refuse("time-out of 0");
    if (getU32(p + kOffControlCode) != kIoctlZemDriver)
        refuse("control code " + hex(getU32(p + kOffControlCode)) + " in the packet");
    if (getU32(p + kOffReturnCode) != 0) refuse("return code not 0");
    if (getU32(p + kOffLength) != len - kHeaderLength) refuse("length field does not match the packet");
    if (getU16(p + kOffVendorId) != kVendorId) refuse("vendor id " + hex(getU16(p + kOffVendorId)));
    uint8_t op = p[kOffOpcode];
    if (!knownOpcode(op)) refuse("unknown opcode " + hex(op));
    if (p[kOffTarget] != targetFor(op)) refuse("target " + hex(p[kOffTarget]) + " for opcode " + hex(op));
    uint32_t plen = getU32(p + kOffPayloadLength);
    if (plen != len - kPacketOverhead) refuse("payload length does not match the packet");
    if (p[len - 1] != 0) refuse("trailing byte not 0");
    const uint8_t* pl = p + kOffPayload;
    uint32_t want = fixedPayloadLength(op);
    // Where the length depends on a count in the payload, the smallest valid length is tested
    // first, so that the count itself lies within the packet. After this switch the handlers may
    // read their payload without testing its length again.
    switch (op) {
    case kOpReadSectors:
    case kOpWriteSectors:
        if (plen < lenSectorTransfer(0) || plen != lenSectorTransfer(getU32(pl + kXferCount)))
            refuse("payload length does not match the sector count");
        break;
    case kOpWriteMetadata:
        if (plen < lenWriteMetadata(1) || plen != lenWriteMetadata(pl[kMetaWriteCount]))
            refuse("payload length does not match the record count");
        break;
    case kOpBatch:
        if (plen < lenBatch(0) || plen != lenBatch(getU32(pl + kBatchTotal)))
            refuse("payload length does not match the batch length");
        break;
    case kOpSmart:
        if (plen < lenSmart(0) || plen != lenSmart(getU16(pl + kSmartDataLength)))
            refuse("payload length does not match the SMART data length");
        break;
    default:
        if (plen != want) refuse("payload length " + std::to_string(plen) + " for opcode " + hex(op));
    }
    return op;
}

// The disk a packet names by controller packet id and driver id, when its
// opcode names one.
std::optional<uint16_t> Driver::addressedDisk(Ctx& c, uint8_t opcode, const uint8_t* pl, uint32_t) const
{
    // Serves faults aimed at one disk. Opcodes that fall to the default, such as metadata writes
    // and batches, name no single disk, so a fault with a disk id does not strike them.
    switch (opcode) {
    case kOpIdentify: {
        Location loc{c.ctrl, pl[kIdReqChannel], pl[kIdReqPort], -1};
        // This runs before handle() has checked anything, so the channel and port from the packet
        // must be tested before they index the arrays. The hub port counts only where a hub is
        // attached.
        if (size_t(loc.channel) < c.k->channels.size() && loc.port <= 1 &&
            c.k->channels[size_t(loc.channel)].hubs[loc.port])
            loc.hubPort = pl[kIdReqHubPort];
        if (const Disk* d = st_.diskAt(loc)) return d->driverId;
        return std::nullopt;
    }
    case kOpReadSectors:
    case kOpWriteSectors:
    case kOpReadMetadata:
    case kOpSmart:
    case kOpMarkSynchronised:
        return getU16(pl + 2);
    case kOpMigrationStep:
    case kOpMigrationCheckpoint:
    case kOpSyncCheckpoint:
        return getU16(pl + 1);
    case kOpSyncStep:
        return getU16(pl + 4);  // the first region's disk
    case kOpReplaceStep:
        return getU16(pl + 2);  // the source
    case kOpFinishMigration:
        return uint16_t(getU32(pl + 2) >> 16);
    default:
        return std::nullopt;
    }
}

void Driver::checkFailFault(Ctx& c, uint8_t opcode, const uint8_t* payload, uint32_t plen)
{
    // The first fault that fits refuses the packet. With a disk id it fits only when the packet
    // names that disk; without one it fits any packet of the opcode.
    for (auto it = faults_.fails.begin(); it != faults_.fails.end(); ++it) {
        if (it->opcode != opcode) continue;
        if (it->diskId && addressedDisk(c, opcode, payload, plen) != it->diskId) continue;
        // Erasing here is fine for the loop, because refuse() throws and the iterator is not used
        // again.
        if (--it->remaining == 0) faults_.fails.erase(it);
        refuse("failed by fault");
    }
}

void Driver::applyReplyFault(uint8_t opcode, std::vector<uint8_t>* reply, bool* drop)
{
    for (auto it = faults_.replies.begin(); it != faults_.replies.end(); ++it) {
        if (it->opcode != opcode) continue;
        // Patch offsets count from the start of the payload, and bytes that would fall past the
        // end of the reply are ignored.
        for (auto& [off, bytes] : it->patches)
            for (size_t i = 0; i < bytes.size(); ++i)
                if (kOffPayload + off + i < reply->size()) (*reply)[kOffPayload + off + i] = bytes[i];
        // Shortening comes before lengthening: a reply of 100 bytes cut by 4 and extended by 2
        // ends up 98 long, the last two being filler. A cut as long as the reply leaves it empty.
        if (it->truncate) reply->resize(it->truncate >= reply->size() ? 0 : reply->size() - it->truncate);
        if (it->extend) reply->insert(reply->end(), it->extend, 0xA5);
        *drop = it->drop;
        if (it->remaining > 0 && --it->remaining == 0) faults_.replies.erase(it);
        // One fault at most acts on a reply; a second one for the same opcode waits until the
        // first is used up.
        return;
    }
}

void Driver::handleBatch(Ctx& c, uint8_t* pl, uint32_t plen, std::vector<LogEntry::BatchItem>* logEntries)
{
    if (pl[kBatchOne] != 1 || pl[kBatchOneAgain] != 1 || pl[3] != 0) refuse("batch header bytes");
    uint32_t n = pl[kBatchCount];
    uint32_t total = getU32(pl + kBatchTotal);
    if (n == 0) refuse("batch without entries");
    // Every entry is checked before any is applied: all or nothing.
    struct Item {
        uint8_t* packet;
        uint32_t size;
        uint8_t opcode;
    };
    std::vector<Item> items;
    uint32_t pos = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // pos never passes total, as each accepted size fits into what is left, so this
        // subtraction cannot wrap.
        if (total - pos < kEntryOverhead) refuse("batch entry " + std::to_string(i) + " runs past the batch");
        uint8_t* e = pl + kBatchEntriesAt + pos;
        uint32_t size = getU32(e + kEntrySize);
        LogEntry::BatchItem le;
        le.size = size;
        le.seq = e[kEntrySeq];
        le.last = e[kEntryLast];
        le.seqAgain = e[kEntrySeqAgain];
        le.controller = e[kEntryController];
        // The size is not checked yet, so the opcode is read for the log only when the entry
        // reaches that far and lies within the batch.
        if (size >= kEntryOverhead + kOffOpcode + 1 && size <= total - pos) le.opcode = e[kEntryPacketAt + kOffOpcode];
        // Logged before the checks below, so that the entry that spoils a batch appears in the
        // log.
        logEntries->push_back(le);
        if (size < kEntryOverhead + kPacketOverhead || size > total - pos)
            refuse("batch entry " + std::to_string(i) + " has a bad size");
        // Both sequence bytes must equal the entry's place, counted from 0.
        if (e[kEntrySeq] != i || e[kEntrySeqAgain] != i)
            refuse("batch entry " + std::to_string(i) + " has sequence number " + std::to_string(e[kEntrySeq]));
        // In a batch of three the flags must read 0, 0, 1.
        if (e[kEntryLast] != (i + 1 == n ? 1 : 0))
            refuse("batch entry " + std::to_string(i) + (i + 1 == n ? " lacks" : " carries") + " the last flag");
        if (e[kEntryController] != c.ctrl)
            refuse("batch entry " + std::to_string(i) + " is for controller " + std::to_string(e[kEntryController]));
        uint8_t op = checkPacket(e + kEntryPacketAt, size - kEntryOverhead);
        if (!batchable(op)) refuse("opcode " + hex(op) + " cannot stand in a batch");
        items.push_back({e + kEntryPacketAt, uint32_t(size - kEntryOverhead), op});
        pos += size;
    }
    // Bytes left over after the counted entries are refused too.
    if (pos != total) refuse("batch length does not match its entries");
    // A fault set for the batch opcode itself strikes here, before any entry has been carried out.
    checkFailFault(c, kOpBatch, pl, plen);
    // In order, each entry seeing what the ones before it did; a refused
    // entry undoes the whole batch (the caller rolls back).
    // A fault aimed at an opcode reaches its entries too; the batch is one
    // undo transaction, so a crash here puts every disk back as it was.
    for (auto& it : items) {
        uint8_t* ipl = it.packet + kOffPayload;
        uint32_t ilen = it.size - uint32_t(kPacketOverhead);
        const std::optional<CrashFault::When> crash = takeCrash(it.opcode);
        if (crash == CrashFault::Before) crashNow();
        // Armed for this entry, so the writes of earlier entries do not count towards it.
        if (crash == CrashFault::Midway) sim_.disks.crashAfterWrites(1);
        checkFailFault(c, it.opcode, ipl, ilen);
        // The check cannot be done for all entries up front, because what an entry may do can
        // depend on those before it.
        handle(c, it.opcode, ipl, ilen, false);
        handle(c, it.opcode, ipl, ilen, true);
        if (crash) crashNow();
    }
}

// The disk a packet names: the packet id must be this controller's and the
// driver id one of its plugged disks.
Disk& Driver::addressed(Ctx& c, uint8_t packetId, uint16_t driverId) const
{
    if (packetId != c.k->packetId) refuse("unknown controller packet id " + hex(packetId));
    for (auto& d : st_.disks)
        if (d.driverId == driverId && d.location && d.location->controller == c.ctrl) {
            // A plugged disk that has failed, or sits behind a failed hub, gets its own reason.
            // Callers can use the returned disk at once, since every failure throws.
            if (!diskAnswers(st_, d)) refuse("disk " + std::to_string(driverId) + " does not answer");
            return d;
        }
    refuse("unknown disk driver id " + std::to_string(driverId));
}

// Every disk address a packet carries must name a disk of this controller.
void Driver::checkAddresses(Ctx& c, uint8_t opcode, const uint8_t* pl) const
{
    // A region reference of six bytes has the packet id at 0 and the driver id at 2. Its other
    // bytes are not looked at here.
    auto ref6 = [&](const uint8_t* r) { addressed(c, r[0], getU16(r + 2)); };
    // A packed address has the packet id in its low byte and the driver id in its upper half:
    // 0x00050001 is disk 5 on packet id 1.
    auto word = [&](const uint8_t* a) { addressed(c, uint8_t(getU32(a)), uint16_t(getU32(a) >> 16)); };
    switch (opcode) {
    case kOpReadSectors:
    case kOpWriteSectors:
    case kOpReadMetadata:
    case kOpSmart:
        addressed(c, pl[0], getU16(pl + 2));
        break;
    case kOpMarkSynchronised:
        // The packet id is 16 bits wide in this opcode. Without the test the cast would turn
        // 0x0101 into 1 and accept it.
        if (getU16(pl) > 0xFF) refuse("unknown controller packet id " + hex(getU16(pl)));
        addressed(c, uint8_t(getU16(pl)), getU16(pl + 2));
        break;
    case kOpMigrationStep:
    case kOpMigrationCheckpoint:
    case kOpSyncCheckpoint:
        addressed(c, pl[0], getU16(pl + 1));
        break;
    case kOpReplaceStep:
        addressed(c, pl[0], getU16(pl + 2));
        addressed(c, pl[5], getU16(pl + 7));
        break;
    case kOpSyncStep:
        // The count must be tested before the loop trusts it: four references of six bytes from
        // offset 2 end at byte 26.
        if (pl[0] < 1 || pl[0] > 4) refuse("synchronisation step with " + std::to_string(pl[0]) + " regions");
        for (int i = 0; i < pl[0]; ++i) ref6(pl + 2 + 6 * i);
        break;
    case kOpPairRegions:
        ref6(pl);
        ref6(pl + 6);
        break;
    case kOpCopySectors:
        word(pl + 2);
        word(pl + 18);
        break;
    case kOpFinishMigration:
        word(pl + 2);
        break;
    case kOpWriteMetadata: {
        size_t n = 0;
        // The records are checked as a whole before any disk is looked up, and every disk before
        // any image is written. One unknown disk therefore refuses the entire write.
        NelMetaError e = NelMetaCheckPayload(std::span<const uint8_t>(pl, lenWriteMetadata(pl[kMetaWriteCount])), &n);
        if (e != NelMetaError::Ok) refuse(std::string("metadata write: ") + NelMetaErrorText(e));
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* r = pl + kMetaWriteRecordsAt + i * kMetadataRecordSize;
            addressed(c, r[kRecPacketId], getU16(r + kRecDiskId));
        }
        break;
    }
    default:
        break;
    }
}

// One opcode. With apply false only checks (no state changes, no reply);
// with apply true it carries the opcode out. What the apply step still
// refuses (a failed file operation) is undone by the caller for the opcodes
// that write several disks.
void Driver::handle(Ctx& c, uint8_t opcode, uint8_t* pl, uint32_t plen, bool apply)
{
    Controller& k = *c.k;
    // Addresses are checked in the first pass only, so a call with apply true must follow one with
    // apply false for the same packet. The check pass must also leave the payload as it is, since
    // the second pass reads the request from it again.
    if (!apply) checkAddresses(c, opcode, pl);
    switch (opcode) {
    case kOpControllerInfo: {
        if (!apply) return;
        uint8_t* r = pl;
        putU32(r + kCtrlNumber, k.number);
        putText(r + kCtrlChipName, kCtrlTextLength, k.chip.c_str());
        putText(r + kCtrlVendorName, kCtrlTextLength, k.vendor.c_str());
        r[kCtrlPioMode] = k.pio;
        r[kCtrlMdmaMode] = k.mwdma;
        r[kCtrlUdmaMode] = k.udma;
        // A channel count set for the controller replaces the real one in the reply; requests for
        // a channel are still tested against the real channels.
        r[kCtrlChannelCount] = k.reportedChannels ? *k.reportedChannels : uint8_t(k.channels.size());
        putU32(r + kCtrlCapability, k.capabilities);
        r[kCtrlPacketId] = k.packetId;
        return;
    }
    case kOpChannelInfo: {
        uint8_t ch = pl[kChanReqChannel];
        if (ch >= k.channels.size()) refuse("no channel " + std::to_string(ch));
        if (!apply) return;
        const Channel& cs = k.channels[ch];
        uint8_t* r = pl + kChanReplyAt;
        putU32(r + kChanIoBase, cs.ioBase);
        putU32(r + kChanControlBase, cs.controlBase);
        putU32(r + kChanBusMasterBase, cs.busMasterBase);
        r[kChanCableType] = cs.cable;
        // A hub on a port sets both bits; the port is searched for a disk only when it has no hub.
        for (int port = 0; port < 2; ++port) {
            uint8_t b = 0;
            if (cs.hubs[port])
                b = kPortPresent | kPortHub;
            else if (st_.diskAt(Location{c.ctrl, ch, port, -1}))
                b = kPortPresent;
            r[port == 0 ? kChanMaster : kChanSlave] = b;
        }
        putU32(r + kChanFlags, cs.flags);
        return;
    }
    case kOpHubInfo: {
        uint8_t ch = pl[kHubReqChannel], hub = pl[kHubReqHub];
        if (ch >= k.channels.size()) refuse("no channel " + std::to_string(ch));
        if (hub > 1 || !k.channels[ch].hubs[hub]) refuse("no hub there");
        if (k.channels[ch].hubs[hub]->failed) refuse("the hub does not answer");
        if (!apply) return;
        const Hub& h = *k.channels[ch].hubs[hub];
        uint8_t* r = pl + kHubReplyAt;
        // Bit i stands for port i: disks on ports 0 and 2 give mask 5 and count 2.
        uint32_t mask = 0;
        int16_t count = 0;
        for (int port = 0; port < kHubPorts; ++port)
            if (st_.diskAt(Location{c.ctrl, ch, hub, port})) {
                mask |= 1u << port;
                ++count;
            }
        putText(r + kHubText, kHubTextLength, h.text.c_str());
        r[kHubType] = h.type;
        putU32(r + kHubPortMask, mask);
        putI16(r + kHubDeviceCount, count);
        putU32(r + kHubDeviceId, h.deviceId);
        putU32(r + kHubRevision, h.revision);
        r[kHubMaxDevices] = h.maxDevices;
        return;
    }
    case kOpIdentify: {
        uint8_t ch = pl[kIdReqChannel], port = pl[kIdReqPort], hubPort = pl[kIdReqHubPort];
        if (ch >= k.channels.size()) refuse("no channel " + std::to_string(ch));
        if (port > 1) refuse("no port " + std::to_string(port));
        // Hub port -1 means a disk attached directly to the channel. In that case the packet's hub
        // port byte must be 0.
        Location loc{c.ctrl, ch, port, -1};
        if (k.channels[ch].hubs[port]) {
            if (hubPort >= kHubPorts) refuse("no hub port " + std::to_string(hubPort));
            loc.hubPort = hubPort;
        } else if (hubPort != 0) {
            refuse("no hub on that port");
        }
        const Disk* d = st_.diskAt(loc);
        if (!d) refuse("empty port");
        if (loc.hubPort >= 0 && k.channels[ch].hubs[port]->failed) refuse("the hub does not answer");
        if (!apply) return;
        uint16_t trailer = 0;
        identifyReply(*d, pl + kIdReplyAt, &trailer);
        putU16(pl + kIdTrailerAt, trailer);
        return;
    }
    case kOpVolumeLocation: {
        // Built aside in both passes, so that the check finds every refusal, and copied only when
        // applying. Writing into the payload earlier would destroy the serial that the second pass
        // still has to read.
        uint8_t rec[kVolRecordSize] = {};
        // The device the packet was sent to decides first. Only a packet sent to a controller goes
        // by the serial in its request, or asks for the system drive.
        if (c.volume) {
            volumeRecord(*c.volume, k.packetId, rec);
        } else if (c.volumeDisk) {
            diskRecord(*c.volumeDisk, k.packetId, rec);
        } else if (pl[kVolReqBySerial] == 1) {
            // Named by the serial of the host's disk.
            std::string serial = textField(pl + kVolReqSerial, kVolReqSerialLength);
            const Volume* v = nullptr;
            for (auto& x : st_.volumes)
                if (!x.serial.empty() && x.serial == serial) v = &x;
            // Used only when no volume carries the serial, and then only for a disk on this
            // controller.
            const Disk* d = st_.diskBySerial(serial);
            if (v)
                volumeRecord(*v, k.packetId, rec);
            else if (d && d->location && d->location->controller == c.ctrl)
                diskRecord(*d, k.packetId, rec);
            else
                refuse("no disk with serial \"" + serial + "\"");
        } else {
            const Volume* v = st_.volume(st_.systemDrive);
            if (!v) refuse("no system volume is set");
            volumeRecord(*v, k.packetId, rec);
        }
        if (apply) std::memcpy(pl, rec, kVolRecordSize);
        return;
    }
    case kOpHotplugStatus:
        if (apply) hotplugRecord(c.ctrl, pl);
        return;
    case kOpReadSectors:
    case kOpWriteSectors: {
        if (getU32(pl + 20) != 0) refuse("sector transfer bytes 20 to 23 not 0");
        const Disk& d = addressed(c, pl[kXferPacketId], getU16(pl + kXferDiskId));
        uint64_t first = getU64(pl + kXferFirstSector);
        uint32_t count = getU32(pl + kXferCount);
        if (count == 0) refuse("sector count 0");
        // Tested here although the store tests ranges too, so that a bad range is refused in the
        // check pass. The subtraction form avoids overflow.
        if (first >= d.sectors || count > d.sectors - first) refuse("sectors beyond the end of the disk");
        if (!apply) return;
        // Writes take the way through the array runtime so that a disk being replaced and its
        // target stay alike; reads need only the disk itself.
        if (opcode == kOpWriteSectors)
            ArrayRuntime::writeThrough(sim_, d, first, count, pl + kXferDataAt);
        else
            sim_.disks.read(d, first, count, pl + kXferDataAt);
        return;
    }
    case kOpReadMetadata: {
        if (pl[kMetaReadSectors - 1] != 0 || pl[kMetaReadSectors] != kMetadataSectors)
            refuse("metadata read bytes 4 and 5 are not 0 and 6");
        const Disk& d = addressed(c, pl[kMetaReadPacketId], getU16(pl + kMetaReadDiskId));
        if (!apply) return;
        sim_.disks.readImage(d, std::span<uint8_t, kImageBytes>(pl + kMetaReadImageAt, kImageBytes));
        return;
    }
    case kOpWriteMetadata: {
        // The records were checked with the addresses; the disks keep the
        // images as they come, as a driver stores what it is given.
        if (!apply) return;
        // Records are written in packet order, so a disk named twice ends up with the later image.
        for (uint32_t i = 0; i < pl[kMetaWriteCount]; ++i) {
            const uint8_t* r = pl + kMetaWriteRecordsAt + size_t(i) * kMetadataRecordSize;
            const Disk& d = addressed(c, r[kRecPacketId], getU16(r + kRecDiskId));
            // The mask tells which slots now hold another entry. It has to be passed on, or a
            // replacement copy that used such a slot would still count as running.
            const unsigned replaced =
                sim_.disks.writeImage(d, std::span<const uint8_t, kImageBytes>(r + kRecImageAt, kImageBytes));
            sim_.arrays.entriesReplaced(c.ctrl, d.driverId, replaced);
        }
        return;
    }
    case kOpConfigChanged:
        if (pl[0] != 0 || pl[1] != 0) refuse("configuration notice bytes not 0");
        if (!apply) return;
        // Should a later entry of the same batch be refused, control() takes this event back.
        sim_.events.raise(st_, c.ctrl, wire::kEventConfigChanged, std::nullopt, 0);
        return;
    case kOpSmart:
        smart(c, pl, apply);
        return;
    case kOpPairRegions:
    case kOpCopySectors:
    case kOpSyncStep:
    case kOpMarkSynchronised:
    case kOpSyncCheckpoint:
    case kOpMigrationStep:
    case kOpMigrationCheckpoint:
    case kOpFinishMigration:
    case kOpReplaceStep: {
        // The array runtime reports a refusal as text, not by throwing; it is turned into one here
        // so that both passes end the same way.
        std::string why = sim_.arrays.driverOpcode(sim_, c.ctrl, opcode, pl, plen, apply);
        if (!why.empty()) refuse(why);
        return;
    }
    default:
        refuse("opcode " + hex(opcode) + " is not played");
    }
}

// Fills the reply from the disk's description; the trailer is handed back separately because it
// does not lie directly in this block.
void identifyReply(const Disk& d, uint8_t* r, uint16_t* trailer)
{
    std::memset(r, 0, kIdReplySize);
    putText(r + kIdSerial, kIdSerialLength, d.serial.c_str());
    putText(r + kIdFirmware, kIdFirmwareLength, d.firmware.c_str());
    putText(r + kIdModel, kIdModelLength, d.model.c_str());
    const uint32_t heads = 16, spt = 63;
    // 16 heads of 63 sectors make 1008 sectors a cylinder, so 1,000,000 sectors give 992
    // cylinders. A disk of 20,000,000 would need 19841 and reports 16383. The capacity field below
    // carries the true size.
    uint64_t cyl = std::min<uint64_t>(d.sectors / (heads * spt), 16383);
    putU32(r + kIdCylinders, uint32_t(cyl));
    putU32(r + kIdHeads, heads);
    putU32(r + kIdSectorsPerTrack, spt);
    putU64(r + kIdCapacity, d.sectors);
    putU16(r + kIdStatus, d.status);
    std::memcpy(r + kIdModes, d.modes, 4);
    putText(r + kIdSecondText, kIdSecondTextLength, d.secondText.c_str());
    r[kIdNotRaidDisk] = d.notRaidDisk ? 1 : 0;
    putU16(r + kIdDriverId, d.driverId);
    r[kIdDriverByte216] = d.byte216;
    r[kIdDriverByte217] = d.byte217;
    *trailer = d.trailer;
}

// An unplugged disk does not answer, nor does one behind a failed hub. A disk attached without a
// hub depends only on its own state.
bool diskAnswers(const State& s, const Disk& d)
{
    if (d.failed || !d.location) return false;
    const Hub* h = s.hubOf(*d.location);
    return !h || !h->failed;
}

// ATA SMART through opcode 0x53: the data and threshold sectors are built
// from the disk's attributes; RETURN STATUS answers the status byte the tool
// set.
void Driver::smart(Ctx& c, uint8_t* pl, bool apply)
{
    Disk& d = addressed(c, pl[kSmartPacketId], getU16(pl + kSmartDiskId));
    const uint8_t feature = pl[kSmartFeature];
    const uint32_t len = getU16(pl + kSmartDataLength);
    uint8_t* data = pl + kSmartDataAt;
    auto need = [&](bool ok) {
        if (!ok) refuse("SMART feature " + hex(feature) + " with " + std::to_string(len) + " data bytes");
    };
    // The data length must suit the feature: a full sector for the two tables, one byte for the
    // status, nothing for the switches, whole sectors for logs. This is tested in both passes, so
    // the code below can fill the data without looking at the length again.
    switch (feature) {
    case 0xD0: case 0xD1: need(len == kSectorSize); break;
    case 0xDA: need(len == 1); break;
    case 0xD2: case 0xD4: case 0xD8: case 0xD9: need(len == 0); break;
    case 0xD5: case 0xD6: need(len > 0 && len % kSectorSize == 0); break;
    default: refuse("unknown SMART feature " + hex(feature));
    }
    // Enabling is the one feature accepted while SMART is off; otherwise it could not be turned on
    // again.
    if (!d.smart.enabled && feature != 0xD8) refuse("SMART is disabled on the disk");
    if (!apply) return;
    switch (feature) {
    case 0xD0:
    case 0xD1: {
        std::memset(data, 0, kSectorSize);
        putU16(data, 0x0010);  // table revision
        for (size_t i = 0; i < d.smart.attributes.size() && i < kSmartAttributes; ++i) {
            const SmartAttribute& a = d.smart.attributes[i];
            // Entries of 12 bytes start at offset 2, so the second one is at 14. The thresholds
            // use the same places as the values, which keeps both tables in step; unused entries
            // stay zero.
            uint8_t* e = data + 2 + 12 * i;
            e[0] = a.id;
            if (feature == 0xD0) {
                putU16(e + 1, a.flags);
                e[3] = a.current;
                e[4] = a.worst;
                // The raw value goes low byte first and is cut to 48 bits: 0x0102 is stored as 02
                // 01 00 00 00 00.
                for (int b = 0; b < 6; ++b) e[5 + b] = uint8_t(a.raw >> (8 * b));
            } else {
                e[1] = a.threshold;
            }
        }
        uint8_t sum = 0;
        for (uint32_t i = 0; i + 1 < kSectorSize; ++i) sum = uint8_t(sum + data[i]);
        // If the other bytes add up to 0x30, this one becomes 0xD0. For a sum of 0 the cast turns
        // 0x100 into 0.
        data[kSectorSize - 1] = uint8_t(0x100 - sum);  // the sector sums to 0
        return;
    }
    case 0xDA:
        data[0] = d.smart.status;
        return;
    case 0xD5:
        std::memset(data, 0, len);  // empty logs
        return;
    case 0xD8:
    case 0xD9:
        // The state is marked as changed only when the switch really moves; repeating the current
        // setting costs nothing.
        if (d.smart.enabled != (feature == 0xD8)) {
            d.smart.enabled = feature == 0xD8;
            sim_.dirty = true;
        }
        return;
    default:
        return;  // autosave, off-line run and log writes have no effect here
    }
}

// Positions without a disk keep id 0 and state 0 from the clearing below.
void Driver::hotplugRecord(int ctrl, uint8_t* r) const
{
    std::memset(r, 0, kHotRecordSize);
    const Controller& k = st_.controllers[size_t(ctrl)];
    putU32(r + kHotLength, kHotRecordSize);
    putU32(r + kHotGeneration, k.hotplugGeneration);
    uint8_t count = 0;
    for (auto& d : st_.disks) {
        if (!d.location || d.location->controller != ctrl) continue;
        int pos = d.location->position();
        // A disk whose place has no position in the record is left out, and out of the count as
        // well.
        if (pos < 0 || pos >= int(kHotPositions)) continue;
        putU16(r + kHotDriverIds + 2 * size_t(pos), d.driverId);
        // A disk that does not answer is still listed and counted, but as failed: three plugged
        // disks with one failed give a count of 3.
        r[kHotStates + size_t(pos)] = diskAnswers(st_, d) ? kHotDisk : kHotFailed;
        ++count;
    }
    r[kHotDeviceCount] = count;
}

void Driver::volumeRecord(const Volume& v, uint8_t packetId, uint8_t* r) const
{
    std::memset(r, 0, kVolRecordSize);
    r[kVolValid] = v.valid;
    r[kVolKind] = v.kind;
    // Members beyond the record's slots are left out, and slots without a member stay 0.
    for (size_t i = 0; i < v.members.size() && i < kVolSlots; ++i) {
        const Disk* d = const_cast<State&>(st_).diskBySerial(v.members[i].serial);
        // A member whose serial matches no disk gets id 0 but keeps its entry number, so the
        // places of the others do not shift.
        putU16(r + kVolDiskIds + 2 * i, d ? d->driverId : 0);
        r[kVolEntries + i] = v.members[i].entry;
    }
    // A packet id set for the volume takes precedence over that of the controller handling the
    // packet.
    r[kVolPacketId] = v.packetId ? *v.packetId : packetId;
}

void Driver::diskRecord(const Disk& d, uint8_t packetId, uint8_t* r) const
{
    std::memset(r, 0, kVolRecordSize);
    r[kVolValid] = 1;
    r[kVolKind] = kVolKindDisk;
    putU16(r + kVolDiskIds, d.driverId);
    // Marks the disk as a whole, in contrast to the entry slots that volume members name.
    r[kVolEntries] = kEntryWholeDisk;
    r[kVolPacketId] = packetId;
}

std::vector<std::string> Driver::diskNames() const
{
    std::vector<const Disk*> plugged;
    for (auto& d : st_.disks)
        if (d.location) plugged.push_back(&d);
    // Sorted by controller and then by position, so the list does not depend on the order in which
    // the state holds the disks.
    std::sort(plugged.begin(), plugged.end(), [](const Disk* a, const Disk* b) {
        return std::make_pair(a->location->controller, a->location->position()) <
               std::make_pair(b->location->controller, b->location->position());
    });
    std::vector<std::string> names;
    for (auto* d : plugged) names.push_back(deviceName(*d));
    // Volumes named like disk devices are listed after the real disks, unless a disk already has
    // that name.
    for (auto& v : st_.volumes)
        if ((startsWithNoCase(v.name, "IDE#Disk") || startsWithNoCase(v.name, "SCSI#Disk")) &&
            std::find(names.begin(), names.end(), v.name) == names.end())
            names.push_back(v.name);
    return names;
}

const Disk* Driver::diskByName(const std::string& name) const
{
    std::string key = volumeKey(name);
    // Only plugged disks can be opened by name; a pulled disk's name is unknown until it is
    // plugged in again.
    for (auto& d : st_.disks)
        if (d.location && deviceName(d) == key) return &d;
    return nullptr;
}

uint32_t Driver::platformQuery(uint32_t what, const uint8_t* body, size_t len, std::vector<uint8_t>* reply,
                               bool* changed)
{
    *changed = false;
    std::string arg(reinterpret_cast<const char*>(body), len);
    // Each text ends with a zero byte, so an answer with several texts is simply one after the
    // other.
    auto addText = [&](const std::string& s) {
        reply->insert(reply->end(), s.begin(), s.end());
        reply->push_back(0);
    };
    reply->clear();
    switch (what) {
    case wire::kQuerySystemDrive:
        if (st_.systemDrive.empty()) return wire::kNotFound;
        addText(st_.systemDrive);
        return wire::kOk;
    case wire::kQueryLogicalDrives: {
        std::vector<char> letters;
        // Only names made of one character and a colon count as drive letters.
        for (auto& v : st_.volumes)
            if (v.name.size() == 2 && v.name[1] == ':') letters.push_back(v.name[0]);
        if (st_.systemDrive.size() == 1) letters.push_back(char(std::toupper(static_cast<unsigned char>(st_.systemDrive[0]))));
        // unique() removes only neighbours, so sorting must come first. A system drive "c" and a
        // volume "C:" then give a single "C:\".
        std::sort(letters.begin(), letters.end());
        letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
        for (char l : letters) addText(std::string(1, l) + ":\\");
        return wire::kOk;
    }
    case wire::kQueryDiskNames:
        for (auto& n : diskNames()) addText(n);
        return wire::kOk;
    case wire::kQueryVolumeSerial: {
        // The volume's own serial comes first, then that of its first member, and last that of a
        // disk device with this name.
        const Volume* v = st_.volume(arg);
        if (v && !v->serial.empty()) {
            addText(v->serial);
            return wire::kOk;
        }
        if (v && !v->members.empty()) {
            addText(v->members.front().serial);
            return wire::kOk;
        }
        if (const Disk* d = diskByName(arg)) {
            addText(d->serial);
            return wire::kOk;
        }
        return wire::kNotFound;
    }
    case wire::kQueryRestart:
        ++st_.restarts;
        // Stands for the loss of the driver's memory in a restart; the disks are not touched. This
        // is the one query that reports a change to the caller.
        sim_.arrays.clearRunning();
        *changed = true;
        {
            // No packet belongs to a restart, so it is logged here under its own heading to keep
            // its place among the packets.
            LogEntry entry;
            entry.where = "system";
            entry.query = "restart";
            entry.result = "ok";
            log_.add(std::move(entry));
        }
        return wire::kOk;
    default:
        return wire::kBadRequest;
    }
}

}  // namespace zem::sim
