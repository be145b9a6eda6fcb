// The step machines of the redundant arrays' synchronisation and of the
// migration of a disk's data into its array, and the device manager's entry
// to them.
//
// Each call of a step export moves at most 128 sectors through the driver
// and returns; the machines keep their place in the array object and write
// checkpoints into the members' entries, so that the work resumes from the
// last checkpoint after a failure, a rescan or a restart.
#include "NelDeviceManage.h"
#include "NelDriver.h"
#include "NelMetaImage.h"
#include "NelPhyDevice.h"
#include "NelRaidArray.h"
#include "NelUiLog.h"
#include "NelVirDevice.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr uint64_t kStepSectors = 128;
// As a position in a step or a checkpoint this means "finished, forget it". Position 0 with count
// 0 is the other special step, a stop.
constexpr uint64_t kAllBits = ~uint64_t{0};
constexpr uint64_t kTailSectors = kNelMetaReservedSectors;

// Marks and position of a synchronisation checkpoint or finish.
constexpr uint16_t kSyncRunning = NelMetaBits::ArraySyncRunning;
constexpr uint16_t kSyncCheckpoint = NelMetaBits::EntrySyncCheckpoint;
constexpr uint16_t kMigrationBits = NelMetaBits::ArrayMigrating | NelMetaBits::ArrayMigrationPending;

// The live entry of a member in its disk's working image; none once the
// member or its disk is gone.
std::optional<NelMetaEntry> LiveEntry(NelVirDevice* vd)
{
    // The setters on the returned entry change the disk's working image and nothing else. The
    // change reaches the disk with the next WriteImagesNow, and a failed write takes it back.
    if (!vd || !vd->Disk())
        return std::nullopt;
    return NelMetaImage(vd->Disk()->WorkingImage()).entry(vd->EntrySlot());
}

// A synchronisation checkpoint in an entry: array state bit 4 and the
// position; the target also entry state bit 4.
void MarkSyncCheckpoint(NelVirDevice* vd, uint64_t position, bool target)
{
    // A member that is gone is skipped without an error, so a checkpoint covers the members that
    // still have a disk.
    auto e = LiveEntry(vd);
    if (!e)
        return;
    e->setArrayState(static_cast<uint16_t>(e->arrayState() | kSyncRunning));
    if (target)
        e->setEntryState(static_cast<uint16_t>(e->entryState() | kSyncCheckpoint));
    e->setSyncPosition(position);
}

// Only array state bit 4.
void MarkSyncRunning(NelVirDevice* vd)
{
    if (auto e = LiveEntry(vd))
        e->setArrayState(static_cast<uint16_t>(e->arrayState() | kSyncRunning));
}

// A finished synchronisation: no marks, no position, both mark words 0.
void ClearSync(NelVirDevice* vd)
{
    auto e = LiveEntry(vd);
    if (!e)
        return;
    e->setEntryState(static_cast<uint16_t>(e->entryState() & ~kSyncCheckpoint));
    e->setArrayState(static_cast<uint16_t>(e->arrayState() & ~kSyncRunning));
    e->setSyncPosition(0);
    e->setSourceMark(0);
    e->setSecondMark(0);
}

bool HasMark(const NelVirDevice* vd)
{
    return vd && (vd->Entry().sourceMark() != 0 || vd->Entry().secondMark() != 0);
}

// Opcode 0x0E for a member's region.
bool MarkSynchronised(int ctrl, const NelRegionRef& r)
{
    return NelMarkSynchronised(ctrl, r.byPacketId, r.wDiskId, r.byEntry);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared by the machines

NelRegionRef NelRaidArray::MemberRef(int place) const
{
    const NelVirDevice* vd = Member(place);
    const NelPhyDevice* disk = vd ? vd->Disk() : nullptr;
    // A place without a disk gives an all-zero reference, not an error, so a caller to whom the
    // difference matters has to check the member itself.
    if (!disk)
        return {0, 0, 0};
    return {disk->PacketId(), disk->DriverId(), vd->EntrySlot()};
}

// Steps run under the manager's write lock, which the manager's step entry
// points take; the analysis cannot follow it into the array.
bool NelRaidArray::WriteImagesNow() NEL_NO_THREAD_SAFETY_ANALYSIS
{
    return m_pManager->WriteChangedImagesNow(m_byCtrlIndex);
}

// Ends a synchronisation with a single target, for the mirror and RAID 5. The driver is told first
// that the copy is over, then that the region at each of the first places members is synchronised;
// the entries are cleaned last. totalSectors is merely reported through out.
int NelRaidArray::FinishOneTargetSync(const NelRegionRef& target, int places, uint64_t totalSectors,
                                      const NelStepOutputs& out)
{
    if (!NelSyncStep(m_byCtrlIndex, &target, 1, kAllBits, 0))
        return NEL_ERR_SYNC;
    for (int place = 0; place < places; ++place)
        if (!MarkSynchronised(m_byCtrlIndex, MemberRef(place)))
            return NEL_ERR_SYNC;
    // The driver forgets the checkpoint before the entries lose theirs: a
    // refusal of either leaves the entries' checkpoint for the next call.
    if (!NelSyncCheckpoint(m_byCtrlIndex, target, kAllBits))
        return NEL_ERR_SYNC_CHECKPOINT;
    for (int place = 0; place < places; ++place)
        ClearSync(Member(place));
    if (!WriteImagesNow())
        return NEL_ERR_SYNC_CHECKPOINT;
    out.Progress(100);
    out.Position(totalSectors);
    return NEL_SYNC_FINISHED;
}

// Gathers the changed images of all disks in the table into one buffer and sends them with one
// command, so that they succeed or fail together. The step machines rely on this to keep the
// positions in the members' entries in line.
bool NelDeviceManage::WriteChangedImagesNow(int ctrl)
{
    std::vector<uint8_t> records;
    std::vector<NelPhyDevice*> changed;
    for (NelPhyDevice* pd : m_pPDs) {
        uint8_t record[kNelMetadataRecordSize];
        if (pd && pd->CollectChangedImage(record)) {
            records.insert(records.end(), record, record + sizeof record);
            changed.push_back(pd);
        }
    }
    // Nothing to write counts as success and sends no command.
    if (changed.empty())
        return true;
    const bool ok = NelWriteMetadata(ctrl, records.data(), static_cast<uint8_t>(changed.size()), nullptr);
    for (NelPhyDevice* pd : changed) {
        // After a failure the whole working image returns to what was last written, which undoes
        // the caller's marks and any other edit not yet on the disk. The model then agrees with
        // the disks again, and a repeated step starts from the old checkpoint.
        if (ok)
            pd->MarkWritten();
        else
            std::memcpy(pd->WorkingImage().data(), pd->LastWrittenImage().data(), kNelMetaImageSize);
    }
    if (!ok)
        NelUiLog(2, "Write checkpoint images failed\n");
    return ok;
}

// ---------------------------------------------------------------------------
// Mirror

void NelRaid1::SyncIdle()
{
    // Asking for a first step again drops the position kept in memory. The next SyncStep reads it
    // from the entries, so the work goes on from the last checkpoint written.
    m_byTask = NEL_TASK_NONE;
    m_bSyncFirstStep = true;
}

// Decides the direction of the copy and its starting point from the two members' entries. Nothing
// in the object changes before the checks have passed, so a refusal leaves the machine asking for
// set-up.
int NelRaid1::SyncSetUp()
{
    NelVirDevice* m0 = Member(0);
    NelVirDevice* m1 = Member(1);
    if (!m0 || !m1 || !m0->Disk() || !m1->Disk())
        return NEL_ERR_ARRAY_BROKEN;
    if (m0->Disk()->IsFailed() || m1->Disk()->IsFailed())
        return NEL_ERR_DEVICE_FAILED;
    if (m0->Disk()->NeedsRestart() || m1->Disk()->NeedsRestart())
        return NEL_ERR_NEED_RESTART;
    // Exactly one member must carry the source mark. With both or neither marked there is no
    // telling which half holds the good data, and a guess could overwrite it.
    const bool mark0 = CarriesSourceMark(0), mark1 = CarriesSourceMark(1);
    if (mark0 == mark1)
        return NEL_ERR_SYNC;
    m_nSyncSource = mark0 ? 0 : 1;
    m_nSyncTarget = mark0 ? 1 : 0;
    const NelRegionRef target = MemberRef(m_nSyncTarget);
    m_dwSyncTargetDiskId = target.wDiskId;
    m_bySyncTargetEntry = target.byEntry;
    m_dw64SyncTotal = FirstMemberSize();
    // The lower position wins, because copying a range twice is harmless while skipping one would
    // leave the halves different. Positions 900 and 1000 resume at 900; the total caps a position
    // beyond the member's end.
    m_dw64SyncPos = std::min({m0->Entry().syncPosition(), m1->Entry().syncPosition(), m_dw64SyncTotal});
    m_byTask = NEL_TASK_SYNC;
    m_bSyncFirstStep = false;
    return NEL_OK;
}

// Moves one chunk and keeps the place in m_dw64SyncPos. Any failure goes through SyncIdle, so the
// next call sets up again from the entries instead of trusting the position in memory.
int NelRaid1::SyncStep(const NelStepOutputs& out)
{
    if (m_bSyncFirstStep)
        if (const int rc = SyncSetUp(); rc != NEL_OK)
            return rc;
    const NelRegionRef target = MemberRef(m_nSyncTarget);
    // A stop leaves the checkpoint in the entries, and a later call resumes from it. The machine
    // goes idle even when the driver refuses the stop.
    if (out.Stop()) {
        const bool ok = NelSyncStep(m_byCtrlIndex, &target, 1, 0, 0);
        SyncIdle();
        return ok ? NEL_OK : NEL_ERR_SYNC;
    }
    // The call that moves the last chunk still returns NEL_OK; the following call finds the
    // position at the total and finishes. A caller therefore has to go on until it gets
    // NEL_SYNC_FINISHED.
    if (m_dw64SyncPos >= m_dw64SyncTotal)
        return SyncFinish(out);

    const uint64_t pos = m_dw64SyncPos;
    const uint64_t chunk = std::min(kStepSectors, m_dw64SyncTotal - pos);
    m_dwSyncChunk = static_cast<uint32_t>(chunk);
    if (!NelSyncStep(m_byCtrlIndex, &target, 1, pos, chunk)) {
        NelUiLog(2, "Mirror synchronisation step at %llu failed\n", static_cast<unsigned long long>(pos));
        SyncIdle();
        return NEL_ERR_SYNC;
    }
    // A checkpoint costs a metadata write, so it is taken when the step crosses into a higher
    // percentage. With 1,280,000 sectors one percent is 12,800 sectors, which makes one checkpoint
    // in about 100 steps.
    if (NelPercent(pos + chunk, m_dw64SyncTotal) > NelPercent(pos, m_dw64SyncTotal)) {
        // The position recorded is the start of the chunk just copied, not its end. A resume
        // repeats this chunk and misses nothing.
        MarkSyncCheckpoint(Member(m_nSyncSource), pos, false);
        MarkSyncCheckpoint(Member(m_nSyncTarget), pos, true);
        // The images go first, and the driver hears of the checkpoint once they are written. A
        // refused image write thus leaves both at the previous checkpoint.
        if (!WriteImagesNow() || !NelSyncCheckpoint(m_byCtrlIndex, target, pos)) {
            NelUiLog(2, "Mirror synchronisation checkpoint at %llu failed\n", static_cast<unsigned long long>(pos));
            SyncIdle();
            return NEL_ERR_SYNC_CHECKPOINT;
        }
    }
    // The position moves on after the copy and a due checkpoint have both succeeded.
    m_dw64SyncPos = pos + chunk;
    out.Position(m_dw64SyncPos);
    out.Progress(NelPercent(m_dw64SyncPos, m_dw64SyncTotal));
    return NEL_OK;
}

int NelRaid1::SyncFinish(const NelStepOutputs& out)
{
    // The spare at place 2 takes no part.
    const int rc = FinishOneTargetSync(MemberRef(m_nSyncTarget), 2, m_dw64SyncTotal, out);
    // The machine goes idle whatever the result. After a refused finish the next call sets up from
    // the entries' checkpoint, copies the remainder again and then tries to finish once more.
    SyncIdle();
    return rc;
}

// ---------------------------------------------------------------------------
// RAID 5 (counted in stripes of the block size)

void NelRaid5::SyncIdle()
{
    m_byTask = NEL_TASK_NONE;
    m_bSyncFirstStep = true;
}

// Finds the one member to rebuild and converts sectors to stripes. All later arithmetic of the
// machine is in stripes, while the driver and the entries are given sectors.
int NelRaid5::SyncSetUp()
{
    if (IsBroken())
        return NEL_ERR_ARRAY_BROKEN;
    if (m_wFlags & NEL_RA_NEED_RESTART)
        return NEL_ERR_NEED_RESTART;
    if (!(m_wFlags & NEL_RA_NEED_SYNC) || m_byDeclaredCount == 0)
        return NEL_ERR_SYNC;
    int target = -1, unmarked = 0;
    for (int place = 0; place < m_byDeclaredCount; ++place) {
        const NelVirDevice* vd = Member(place);
        if (!vd || !vd->Disk())
            return NEL_ERR_ARRAY_BROKEN;
        // The sense is the reverse of a search for a source: the members with a mark hold good
        // data, and the one without is the target. None or several unmarked members leave no
        // single target, and the set-up refuses.
        if (!HasMark(vd)) {
            target = place;
            ++unmarked;
        }
    }
    if (unmarked != 1)
        return NEL_ERR_SYNC;
    // A stored block byte 0 reads as 256 sectors; a step moves at least one
    // stripe, so that a block larger than a step still advances.
    const NelVirDevice* first = FirstMember();
    m_dwBlockSectors = first->Entry().blockSectors();
    const uint64_t memberSize = FirstMemberSize();
    // The count is rounded up so that a partial last stripe is covered: 1000 sectors in blocks of
    // 128 make 8 stripes.
    m_dw64StripeTotal = (memberSize + m_dwBlockSectors - 1) / m_dwBlockSectors;
    // Blocks of 16 sectors give 8 stripes a step and blocks of 128 give 1; blocks of 256 would
    // give 0 and are raised to 1, so that such a step moves 256 sectors.
    m_dwStripesPerStep = std::max<uint32_t>(1, static_cast<uint32_t>(kStepSectors / m_dwBlockSectors));
    // The lowest position of the members counts, capped at the member size by this starting value.
    uint64_t lowest = memberSize;
    for (int place = 0; place < m_byDeclaredCount; ++place)
        lowest = std::min(lowest, Member(place)->Entry().syncPosition());
    // Dividing rounds down to a whole stripe, so a position inside a stripe repeats that stripe:
    // position 200 with blocks of 128 resumes at stripe 1, sector 128.
    m_dw64StripesDone = std::min(lowest / m_dwBlockSectors, m_dw64StripeTotal);
    m_nSyncTarget = target;
    const NelRegionRef t = MemberRef(target);
    m_dwSyncTargetDiskId = t.wDiskId;
    m_bySyncTargetEntry = t.byEntry;
    m_byTask = NEL_TASK_SYNC;
    m_bSyncFirstStep = false;
    return NEL_OK;
}

// Runs like the mirror's step, but counts stripes and names the unmarked member as the target. A
// failure goes idle, and the next call reads the checkpoint again.
int NelRaid5::SyncStep(const NelStepOutputs& out)
{
    if (m_bSyncFirstStep)
        if (const int rc = SyncSetUp(); rc != NEL_OK)
            return rc;
    const NelRegionRef target = MemberRef(m_nSyncTarget);
    if (out.Stop()) {
        const bool ok = NelSyncStep(m_byCtrlIndex, &target, 1, 0, 0);
        SyncIdle();
        return ok ? NEL_OK : NEL_ERR_SYNC;
    }
    if (m_dw64StripesDone >= m_dw64StripeTotal)
        return SyncFinish(out);

    const uint64_t done = m_dw64StripesDone;
    const uint64_t stripes = std::min<uint64_t>(m_dwStripesPerStep, m_dw64StripeTotal - done);
    // With 1000 sectors in blocks of 128, stripe 7 starts at sector 896. The full stripe would run
    // to 1024, so the step is cut to 104 sectors.
    const uint64_t first = done * m_dwBlockSectors;
    // The last stripe ends with the member when the member size is not a
    // multiple of the block size.
    const uint64_t sectors = std::min(stripes * m_dwBlockSectors, FirstMemberSize() - first);
    if (!NelSyncStep(m_byCtrlIndex, &target, 1, first, sectors)) {
        NelUiLog(2, "RAID 5 synchronisation step at stripe %llu failed\n", static_cast<unsigned long long>(done));
        SyncIdle();
        return NEL_ERR_SYNC;
    }
    if (NelPercent(done + stripes, m_dw64StripeTotal) > NelPercent(done, m_dw64StripeTotal)) {
        // The members all get the same position, and none gets the target's entry bit that the
        // mirror sets. SyncSetUp takes the lowest position and finds the target by its missing
        // mark.
        for (int place = 0; place < m_byDeclaredCount; ++place)
            MarkSyncCheckpoint(Member(place), first, false);
        if (!WriteImagesNow() || !NelSyncCheckpoint(m_byCtrlIndex, target, first)) {
            NelUiLog(2, "RAID 5 synchronisation checkpoint at %llu failed\n", static_cast<unsigned long long>(first));
            SyncIdle();
            return NEL_ERR_SYNC_CHECKPOINT;
        }
    }
    m_dw64StripesDone = done + stripes;
    // Counted in whole stripes, the reported position can end past the member: 1024 for a member
    // of 1000 sectors. SyncFinish reports the same rounded total.
    out.Position(m_dw64StripesDone * m_dwBlockSectors);
    out.Progress(NelPercent(m_dw64StripesDone, m_dw64StripeTotal));
    return NEL_OK;
}

int NelRaid5::SyncFinish(const NelStepOutputs& out)
{
    const int rc = FinishOneTargetSync(MemberRef(m_nSyncTarget), m_byDeclaredCount, m_dw64StripeTotal * m_dwBlockSectors, out);
    SyncIdle();
    return rc;
}

// ---------------------------------------------------------------------------
// RAID 0+1 (per mirror pair: member i and member i + members/2)

void NelRaid01::SyncClear()
{
    // Empties the working tables of the object. The entries in the disks' images are not touched,
    // so their checkpoints survive this and serve the next SyncSetUp.
    m_nPairs = 0;
    m_bySyncMode = 0;
    m_dw64SyncTotal = 0;
    for (int i = 0; i < kMaxPairs; ++i) {
        m_byPairList[i] = 0;
        m_dw64SyncPos[i] = 0;
        m_nSyncSource[i] = m_nSyncTarget[i] = -1;
        m_dwSyncDiskId[i] = 0;
        m_bySyncEntry[i] = 0;
    }
    m_byTask = NEL_TASK_NONE;
    m_bSyncFirstStep = true;
}

// Builds the list of pairs to copy from the bits of mode and gives each listed pair its own
// source, target and position. One unusable pair refuses the whole call.
int NelRaid01::SyncSetUp(uint8_t mode)
{
    NelUiLog(4, "enter syncraid01firststep\n");
    SyncClear();
    // The tables are filled pair by pair, so a refusal halfway has to clear them again; otherwise
    // a later step would find half a list.
    auto fail = [this](int rc) {
        SyncClear();
        NelUiLog(4, "exist syncraid01firststep with error\n");
        return rc;
    };
    if (m_wFlags & NEL_RA_NEED_RESTART)
        return fail(NEL_ERR_NEED_RESTART);
    if (!(m_wFlags & NEL_RA_NEED_SYNC))
        return fail(NEL_ERR_SYNC);
    const int pairs = std::min(Pairs(), static_cast<int>(kMaxPairs));
    // Bit i selects pair i. Mode 5 in an array of six members lists pairs 0 and 2, which are
    // members 0 and 3 and members 2 and 5. Bits beyond the number of pairs are ignored.
    for (int i = 0; i < pairs; ++i)
        if (mode & (1u << i))
            m_byPairList[m_nPairs++] = static_cast<uint8_t>(i);
    // No line end: the next trace continues this line.
    NelUiLog(4, "m_byTotalNeedSyncNum = %ld", static_cast<long>(m_nPairs));
    if (m_nPairs == 0)
        return fail(NEL_ERR_SYNC);
    const uint64_t total = FirstMemberSize();
    for (int k = 0; k < m_nPairs; ++k) {
        const int a = m_byPairList[k], b = a + Pairs();
        const NelVirDevice* va = Member(a);
        const NelVirDevice* vb = Member(b);
        if (!va || !vb || !va->Disk() || !vb->Disk())
            return fail(NEL_ERR_SYNC);
        if (va->Disk()->IsFailed() || vb->Disk()->IsFailed())
            return fail(NEL_ERR_DEVICE_FAILED);
        if (va->Disk()->NeedsRestart() || vb->Disk()->NeedsRestart())
            return fail(NEL_ERR_NEED_RESTART);
        const bool markA = CarriesSourceMark(a), markB = CarriesSourceMark(b);
        // As with the mirror, exactly one half of the pair must carry the source mark.
        if (markA == markB)
            return fail(NEL_ERR_SYNC);
        m_nSyncSource[k] = markA ? a : b;
        m_nSyncTarget[k] = markA ? b : a;
        const NelRegionRef t = MemberRef(m_nSyncTarget[k]);
        m_dwSyncDiskId[k] = t.wDiskId;
        m_bySyncEntry[k] = t.byEntry;
        // Pairs may start at different positions, for instance when an earlier run listed just
        // some of them. SyncStep brings them together.
        m_dw64SyncPos[k] = std::min({va->Entry().syncPosition(), vb->Entry().syncPosition(), total});
        NelUiLog(4, "m_dw64SrcVDCap = %llu\n", static_cast<unsigned long long>(total));
        NelUiLog(4, "m_dw64SyncStartLBA = %llu\n", static_cast<unsigned long long>(m_dw64SyncPos[k]));
    }
    m_dw64SyncTotal = total;
    m_bySyncMode = mode;
    m_byTask = NEL_TASK_SYNC;
    m_bSyncFirstStep = false;
    NelUiLog(4, "exist syncraid01firststep success\n");
    return NEL_OK;
}

// The array is as far as its slowest listed pair. Without pairs this gives the total, which
// SyncClear has set to 0.
uint64_t NelRaid01::SyncPosition() const
{
    uint64_t lowest = m_dw64SyncTotal;
    for (int k = 0; k < m_nPairs; ++k)
        lowest = std::min(lowest, m_dw64SyncPos[k]);
    return lowest;
}

// One command carries the targets of several pairs for the same range. A null takingPart means all
// listed pairs, as the stop and the finish need it.
bool NelRaid01::SyncSend(const bool* takingPart, uint64_t first, uint64_t count)
{
    NelRegionRef regions[kMaxPairs];
    uint8_t n = 0;
    for (int k = 0; k < m_nPairs; ++k)
        if (!takingPart || takingPart[k])
            regions[n++] = MemberRef(m_nSyncTarget[k]);
    return NelSyncStep(m_byCtrlIndex, regions, n, first, count);
}

int NelRaid01::SyncStep(const NelStepOutputs& out, uint8_t mode)
{
    // The tables belong to one mode. Another mode selects other pairs, so it sets up anew from the
    // entries' checkpoints.
    if (m_bSyncFirstStep || mode != m_bySyncMode)
        if (const int rc = SyncSetUp(mode); rc != NEL_OK)
            return rc;
    if (out.Stop()) {
        const bool ok = SyncSend(nullptr, 0, 0);
        SyncClear();
        return ok ? NEL_OK : NEL_ERR_SYNC;
    }
    const uint64_t pos = SyncPosition();
    if (pos >= m_dw64SyncTotal)
        return SyncFinish(out);

    // Every pair that is not a whole step ahead takes part. Each copies the
    // same range, so a pair ahead of the others ends where the step ends:
    // nothing beyond the range counts as copied.
    const uint64_t chunk = std::min(kStepSectors, m_dw64SyncTotal - pos);
    bool takingPart[kMaxPairs] = {};
    // With pairs at 1000, 1050 and 1128 the step covers 1000 to 1128. The first two take part and
    // both end at 1128; the third is a whole step ahead and waits. Near the end, where the chunk
    // is shorter than a step, a pair already at the total may take part again, which just repeats
    // sectors.
    for (int k = 0; k < m_nPairs; ++k)
        takingPart[k] = m_dw64SyncPos[k] < pos + kStepSectors;
    if (!SyncSend(takingPart, pos, chunk)) {
        NelUiLog(2, "RAID 0+1 synchronisation step at %llu failed\n", static_cast<unsigned long long>(pos));
        SyncClear();
        return NEL_ERR_SYNC;
    }
    if (NelPercent(pos + chunk, m_dw64SyncTotal) > NelPercent(pos, m_dw64SyncTotal)) {
        // The running bit goes to all members, including those of pairs not listed, while the
        // position goes only to the pairs that took part. A waiting pair keeps its own, higher
        // checkpoint.
        for (int place = 0; place < m_byDeclaredCount && place < kMaxMembers; ++place)
            MarkSyncRunning(Member(place));
        for (int k = 0; k < m_nPairs; ++k) {
            if (!takingPart[k])
                continue;
            MarkSyncCheckpoint(Member(m_nSyncSource[k]), pos, false);
            MarkSyncCheckpoint(Member(m_nSyncTarget[k]), pos, true);
        }
        bool ok = WriteImagesNow();
        // Each pair has its own checkpoint in the driver. The first refusal ends the loop and the
        // step fails.
        for (int k = 0; ok && k < m_nPairs; ++k)
            if (takingPart[k])
                ok = NelSyncCheckpoint(m_byCtrlIndex, MemberRef(m_nSyncTarget[k]), pos);
        if (!ok) {
            NelUiLog(2, "RAID 0+1 synchronisation checkpoint at %llu failed\n", static_cast<unsigned long long>(pos));
            SyncClear();
            return NEL_ERR_SYNC_CHECKPOINT;
        }
    }
    for (int k = 0; k < m_nPairs; ++k)
        if (takingPart[k])
            m_dw64SyncPos[k] = pos + chunk;
    out.Position(SyncPosition());
    // The second argument is the pair's number in the array, not its place in the list: with mode
    // 4 the single pair reports as pair 2.
    for (int k = 0; k < m_nPairs; ++k)
        out.Progress(NelPercent(m_dw64SyncPos[k], m_dw64SyncTotal), m_byPairList[k]);
    return NEL_OK;
}

// Does for the listed pairs what FinishOneTargetSync does for one target, in the same order: end
// the copy, mark the regions, make the driver forget the checkpoints, then clean and write the
// entries. Each way out clears the tables.
int NelRaid01::SyncFinish(const NelStepOutputs& out)
{
    if (!SyncSend(nullptr, kAllBits, 0)) {
        SyncClear();
        return NEL_ERR_SYNC;
    }
    // Only the listed pairs were copied: the others keep their marks, and
    // lose the running bit only when they have nothing left to synchronise.
    bool listed[kMaxMembers] = {};
    for (int k = 0; k < m_nPairs; ++k) {
        listed[m_byPairList[k]] = true;
        listed[m_byPairList[k] + Pairs()] = true;
    }
    for (int place = 0; place < m_byDeclaredCount && place < kMaxMembers; ++place) {
        if (listed[place] && !MarkSynchronised(m_byCtrlIndex, MemberRef(place))) {
            SyncClear();
            return NEL_ERR_SYNC;
        }
    }
    bool ok = true;
    for (int k = 0; ok && k < m_nPairs; ++k)
        ok = NelSyncCheckpoint(m_byCtrlIndex, MemberRef(m_nSyncTarget[k]), kAllBits);
    if (!ok) {
        SyncClear();
        return NEL_ERR_SYNC_CHECKPOINT;
    }
    for (int place = 0; place < m_byDeclaredCount && place < kMaxMembers; ++place) {
        // In an array of six members, place 1 has partner 4 and place 4 has partner 1.
        const int partner = place < Pairs() ? place + Pairs() : place - Pairs();
        if (listed[place]) {
            ClearSync(Member(place));
        } else if (!HasMark(Member(place)) && !HasMark(Member(partner))) {
            auto e = LiveEntry(Member(place));
            // A checkpoint bit in the entry means that a copy onto this member was interrupted, so
            // the running bit has to stay.
            if (e && !(e->entryState() & kSyncCheckpoint))
                e->setArrayState(static_cast<uint16_t>(e->arrayState() & ~kSyncRunning));
        }
    }
    ok = WriteImagesNow();
    // SyncClear wipes the total and the list, which are still needed for the report, so they are
    // saved first. Clearing before the test of ok leaves the machine idle on both outcomes.
    const uint64_t total = m_dw64SyncTotal;
    uint8_t pairs[kMaxPairs];
    const int n = m_nPairs;
    std::copy(m_byPairList, m_byPairList + kMaxPairs, pairs);
    SyncClear();
    if (!ok)
        return NEL_ERR_SYNC_CHECKPOINT;
    for (int k = 0; k < n; ++k)
        out.Progress(100, pairs[k]);
    out.Position(total);
    return NEL_SYNC_FINISHED;
}

// ---------------------------------------------------------------------------
// Migration

unsigned NelRaidArray::MigrationWidth() const
{
    const unsigned n = m_byDeclaredCount;
    switch (m_byRaidType) {
    case NEL_RAID_RAID5: return n > 1 ? n - 1 : 1;
    case NEL_RAID_RAID01: return n >= 2 ? n / 2 : 1;
    default: return n > 0 ? n : 1;
    }
}

// m_bMigrationPending is left alone, so the next MigrationStep prepares again from the checkpoint
// in the entries.
void NelRaidArray::MigrationIdle()
{
    m_byTask = NEL_TASK_NONE;
    m_bMigrationFirstStep = true;
}

// Records the current position in the members' entries, then in the driver. On failure it has
// already put the machine to idle, so callers just pass the code on.
int NelRaidArray::MigrationCheckpoint()
{
    const uint64_t pos = m_dw64MigrationPos;
    for (int place = 0; place < m_byDeclaredCount && place < kMaxMembers; ++place) {
        auto e = LiveEntry(Member(place));
        if (!e)
            continue;
        e->setArrayState(static_cast<uint16_t>(e->arrayState() | kMigrationBits));
        e->setMigrationPosition(pos);
    }
    const NelRegionRef source{MemberRef(0).byPacketId, static_cast<uint16_t>(m_dwMigrationDiskId),
                              m_byMigrationEntrySlot};
    if (!WriteImagesNow() || !NelMigrationCheckpoint(m_byCtrlIndex, source, pos)) {
        NelUiLog(2, "Migration checkpoint at %llu failed\n", static_cast<unsigned long long>(pos));
        MigrationIdle();
        return NEL_ERR_MIGRATION_CHECKPOINT;
    }
    // Moved up only after both records succeeded. MigrationStep uses this value to decide whether
    // the next step may overwrite source sectors, so it must not run ahead of what is written.
    m_dw64MigrationCheckpoint = pos;
    return NEL_OK;
}

// Recognises the state that the end of MigrationStep writes: no migration bits and phase 2 at 3.
// It reads the first member alone, since those marks are written to all live members together.
bool NelRaidArray::MigrationFinished() const
{
    const NelVirDevice* first = Member(0);
    if (!first || !first->Disk() || !NelMetaIsStriped(m_byRaidType))
        return false;
    const NelMetaConstEntry e = first->Entry();
    return !(e.arrayState() & kMigrationBits) && e.phase(2) == 3;
}

// Combines the first member's disk id in the upper half with its virtual-device id in the lower:
// 0x12 and 0x34 give 0x1200000034. Without a first disk the key is 0.
uint64_t NelRaidArray::MigrationRecordKey() const
{
    const NelVirDevice* first = Member(0);
    if (!first || !first->Disk())
        return 0;
    return (static_cast<uint64_t>(first->Disk()->DiskId()) << 32) | first->Entry().vdId();
}

// Repeats the last command of a migration. It is needed when the entries already say "done" but
// the driver refused to drop its checkpoint, a state MigrationStep can leave behind.
bool NelRaidArray::ForgetFinishedMigration()
{
    return NelMigrationCheckpoint(m_byCtrlIndex, MemberRef(0), kAllBits);
}

// Tells the driver to drop any synchronisation or migration of this array. The entries are read
// but not changed, so their marks remain for the caller to deal with.
bool NelRaidArray::StopDriverWork()
{
    // The task alone is not enough: it is cleared when a machine goes idle, while the driver may
    // still hold a checkpoint. The marks in the entries show such work as well.
    bool syncing = m_byTask == 1, migrating = m_byTask == 2 || m_bMigrationPending;
    for (int place = 0; place < m_byDeclaredCount && place < kMaxMembers; ++place) {
        const NelVirDevice* vd = Member(place);
        if (!vd || !vd->Disk())
            continue;
        const NelMetaConstEntry e = vd->Entry();
        syncing = syncing || (e.arrayState() & NelMetaBits::ArraySyncRunning) || (e.entryState() & kSyncCheckpoint);
        migrating = migrating || (e.arrayState() & kMigrationBits);
    }
    const bool redundant =
        m_byRaidType == NEL_RAID_MIRROR || m_byRaidType == NEL_RAID_RAID5 || m_byRaidType == NEL_RAID_RAID01;
    bool ok = true;
    if (syncing && redundant) {
        // One region a stop: the driver forgets the synchronisation of each
        // region named, whichever member was its target. A mirror's spare
        // (position 2) is never synchronised.
        for (int place = 0; place < m_byDeclaredCount && place < kMaxMembers; ++place) {
            if (m_byRaidType == NEL_RAID_MIRROR && place >= 2)
                continue;
            const NelRegionRef region = MemberRef(place);
            if (!Member(place) || !Member(place)->Disk())
                continue;
            // The command stands before "&& ok" so that it is sent even after an earlier refusal.
            // The result is false when any command failed, but the rest were still tried.
            ok = NelSyncStep(m_byCtrlIndex, &region, 1, 0, 0) && ok;
            ok = NelSyncCheckpoint(m_byCtrlIndex, region, kAllBits) && ok;
        }
    }
    if (migrating && Member(0) && Member(0)->Disk()) {
        const NelRegionRef source = MemberRef(0);
        ok = NelMigrationStep(m_byCtrlIndex, source, 0, 0) && ok;
        ok = NelMigrationCheckpoint(m_byCtrlIndex, source, kAllBits) && ok;
    }
    m_byTask = 0;
    return ok;
}

// Moves one chunk of the first disk's data into the array. As the array's members include that
// disk, the work overwrites its own source, and the order of checkpoint and step decides whether a
// resume still finds valid data.
int NelRaidArray::MigrationStep(const NelStepOutputs& out)
{
    if (!m_bMigrationPending)
        return NEL_ERR_NO_MIGRATION;
    NelVirDevice* first = Member(0);
    if (!first || !first->Disk())
        return NEL_ERR_ARRAY_BROKEN;
    if (m_bMigrationFirstStep) {
        // The first member names the source in every packet.
        m_dwMigrationDiskId = first->Disk()->DriverId();
        m_byMigrationEntrySlot = first->EntrySlot();
        m_dw64MigrationTotal = first->Entry().memberSize();
        m_dw64MigrationPos = std::min(first->Entry().migrationPosition(), m_dw64MigrationTotal);
        // The position just read is by definition the last checkpoint, so both start equal.
        m_dw64MigrationCheckpoint = m_dw64MigrationPos;
        m_byTask = NEL_TASK_MIGRATION;
        m_bMigrationFirstStep = false;
    }
    const NelRegionRef source{first->Disk()->PacketId(), static_cast<uint16_t>(m_dwMigrationDiskId),
                              m_byMigrationEntrySlot};
    const uint64_t total = m_dw64MigrationTotal;
    // Unlike the synchronisations, a refused stop leaves the machine prepared, and the next call
    // continues from the position in memory.
    if (out.Stop()) {
        if (!NelMigrationStep(m_byCtrlIndex, source, 0, 0))
            return NEL_ERR_MIGRATION_STEP;
        MigrationIdle();
        return NEL_OK;
    }

    if (m_dw64MigrationPos >= total) {
        // The final move of the disk's last sectors, which creation put at
        // the end of the last member's region.
        const NelMetaConstEntry fe = first->Entry();
        if (fe.phase(0) == 1 && fe.phase(1) == 1 && fe.phase(2) == 2) {
            NelVirDevice* last = Member(m_byDeclaredCount - 1);
            // A member shorter than the tail would put the computed address in front of its
            // region, so the move is refused before anything is sent.
            if (!NelMetaIsStriped(m_byRaidType) || IsBroken() || !last || !last->Disk() ||
                fe.memberSize() < kTailSectors) {
                MigrationIdle();
                return NEL_ERR_MIGRATION_STEP;
            }
            const NelPhyDevice* ld = last->Disk();
            // The tail lies at the very end of the last member's region: start of the region plus
            // member size minus the tail's length. total names where the move belongs behind the
            // migrated sectors.
            const uint64_t tail = last->FirstSector() + fe.memberSize() - kTailSectors;
            if (!NelFinishMigration(m_byCtrlIndex, NelDiskAddress(ld->PacketId(), ld->DriverId(), last->EntrySlot()),
                                    tail, total)) {
                NelUiLog(2, "Migration final move failed\n");
                MigrationIdle();
                return NEL_ERR_MIGRATION_STEP;
            }
        }
        // The entries say "done" before the driver forgets its checkpoint and
        // frontier. A refused image write leaves the entries at the last
        // checkpoint and the driver still knowing what it moved, so the next
        // call resumes without re-reading moved source; once the entries say
        // "done" the migration is over for the model too, whatever the
        // driver answers, so it is never started again from position 0.
        for (int place = 0; place < m_byDeclaredCount && place < kMaxMembers; ++place) {
            auto e = LiveEntry(Member(place));
            if (!e)
                continue;
            e->setArrayState(static_cast<uint16_t>(e->arrayState() & ~kMigrationBits));
            e->setMigrationPosition(0);
            // Phase 2 at 3 fails the test above, so once this is written the final move is not
            // made again. If the write fails, the image falls back and the phase is 2 as before.
            e->setPhase(2, 3);
        }
        const bool written = WriteImagesNow();
        if (written)
            m_bMigrationPending = false;
        // The driver is asked to forget only when the entries were written, and the manager is
        // told only when the driver agreed. A refusal in between returns an error although the
        // migration is over; MigrationFinished then recognises the array.
        const bool ok = written && NelMigrationCheckpoint(m_byCtrlIndex, source, kAllBits);
        if (ok)
            m_pManager->NoteMigrationRecordGone(MigrationRecordKey());
        MigrationIdle();
        if (!ok)
            return NEL_ERR_MIGRATION_CHECKPOINT;
        out.Position(total);
        out.Progress(100);
        return NEL_MIGRATION_FINISHED;
    }

    const uint64_t pos = m_dw64MigrationPos;
    const uint64_t chunk = std::min(kStepSectors, total - pos);
    // A step from pos to pos + chunk overwrites the first disk's sectors up
    // to pos + chunk of its region, which hold the source of the member
    // sectors from (pos + chunk) / width on. A resume starts from the last
    // checkpoint and reads the source again from there, so that checkpoint
    // must already lie at or beyond that point before the step is sent.
    const unsigned width = MigrationWidth();
    // With width 3 and the last checkpoint at 128, the step at 256 needs (256 + 128 + 2) / 3 = 128
    // and goes ahead. The step at 384 needs 171, so a checkpoint at 384 is written first. When pos
    // equals the checkpoint there is nothing newer to record.
    if (pos > m_dw64MigrationCheckpoint && m_dw64MigrationCheckpoint < (pos + chunk + width - 1) / width)
        if (const int rc = MigrationCheckpoint(); rc != NEL_OK)
            return rc;
    if (!NelMigrationStep(m_byCtrlIndex, source, pos, chunk)) {
        NelUiLog(2, "Migration step at %llu failed\n", static_cast<unsigned long long>(pos));
        MigrationIdle();
        return NEL_ERR_MIGRATION_STEP;
    }
    m_dw64MigrationPos = pos + chunk;
    // Compared with the last checkpoint and not with the previous position, because the rule above
    // may have written one in the meantime. Here the position recorded is the end of the moved
    // chunk, whereas the synchronisations record its start.
    if (NelPercent(m_dw64MigrationPos, total) > NelPercent(m_dw64MigrationCheckpoint, total))
        if (const int rc = MigrationCheckpoint(); rc != NEL_OK)
            return rc;
    out.Position(m_dw64MigrationPos);
    out.Progress(NelPercent(m_dw64MigrationPos, total));
    return NEL_OK;
}

// ---------------------------------------------------------------------------
// Device manager: entry checks and the finish notification

int NelDeviceManage::NotifyStepFinished(int ctrl)
{
    bool sent = false;
    {
        NelUCmdPacket batch(this);
        batch.Open();
        sent = NelNotifyConfigChanged(ctrl, &batch) && batch.CloseAndSend();
    }
    if (!UpdateDMAfterNotifyBusChanged())
        NelUiLog(2, "UpdateDMAfterNotifyBusChanged Failed\n");
    return sent ? NEL_OK : NEL_ERR_CONFIG_COMMAND;
}

// The array of a step call: 200 for an empty slot, 202 when it is not of
// the type (or none of the types) the machine takes, 216 for a stale magic.
template <typename Accepts>
static int StepArray(NelRaidArray* ra, uint16_t magic, Accepts accepts)
{
    if (!ra)
        return NEL_ERR_NOT_FOUND;
    // The type is checked before the caller casts the array to the class of its machine, so that
    // cast depends on this test.
    if (!accepts(ra->RaidType()))
        return NEL_ERR_UNSUPPORTED_TYPE;
    if (ra->Magic() != magic)
        return NEL_ERR_MAGIC;
    return NEL_OK;
}

int NelDeviceManage::SyncMirror(int array, uint16_t magic, uint32_t* position, uint16_t* progress)
{
    // The lock is held for the whole step, driver commands included. On a timeout the call returns
    // before it looks at any array.
    NelWriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelRaidArray* ra = Ra(array);
    if (const int rc = StepArray(ra, magic, [](uint8_t t) { return t == NEL_RAID_MIRROR; }); rc != NEL_OK)
        return rc;
    if (!(ra->Flags() & NEL_RA_NEED_SYNC))
        return NEL_ERR_SYNC;
    // Read before the step, so that nothing needs ra once the notification has updated the model.
    const int ctrl = ra->CtrlIndex();
    const int rc = static_cast<NelRaid1*>(ra)->SyncStep({position, progress});
    if (rc != NEL_SYNC_FINISHED)
        return rc;
    // By now the entries are clean and written. A failed notification replaces the finish code,
    // but the synchronisation itself is complete.
    return NotifyStepFinished(ctrl) == NEL_OK ? rc : NEL_ERR_CONFIG_COMMAND;
}

int NelDeviceManage::SyncRaid5(int array, uint16_t magic, uint32_t* position, uint16_t* progress)
{
    NelWriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelRaidArray* ra = Ra(array);
    if (const int rc = StepArray(ra, magic, [](uint8_t t) { return t == NEL_RAID_RAID5; }); rc != NEL_OK)
        return rc;
    // Checked on every call, also in the middle of a run, whereas SyncSetUp looks at the flag just
    // once.
    if (!(ra->Flags() & NEL_RA_NEED_SYNC))
        return NEL_ERR_SYNC;
    const int ctrl = ra->CtrlIndex();
    const int rc = static_cast<NelRaid5*>(ra)->SyncStep({position, progress});
    if (rc != NEL_SYNC_FINISHED)
        return rc;
    return NotifyStepFinished(ctrl) == NEL_OK ? rc : NEL_ERR_CONFIG_COMMAND;
}

int NelDeviceManage::SyncRaid01(int array, uint16_t magic, uint32_t* position, uint16_t* progress, uint8_t mode)
{
    NelWriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelRaidArray* ra = Ra(array);
    if (const int rc = StepArray(ra, magic, [](uint8_t t) { return t == NEL_RAID_RAID01; }); rc != NEL_OK)
        return rc;
    const int ctrl = ra->CtrlIndex();
    // The need for synchronisation is not tested here: SyncSetUp does it when a run starts or the
    // mode changes.
    const int rc = static_cast<NelRaid01*>(ra)->SyncStep({position, progress}, mode);
    if (rc != NEL_SYNC_FINISHED)
        return rc;
    return NotifyStepFinished(ctrl) == NEL_OK ? rc : NEL_ERR_CONFIG_COMMAND;
}

int NelDeviceManage::MigrateArray(int array, uint16_t magic, uint32_t* position, uint16_t* progress)
{
    NelWriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelRaidArray* ra = Ra(array);
    auto migrates = [](uint8_t t) {
        // A plain mirror is not among the accepted types and gets NEL_ERR_UNSUPPORTED_TYPE.
        return t == NEL_RAID_STRIPE || t == NEL_RAID_RAID5 || t == NEL_RAID_SPAN || t == NEL_RAID_RAID01;
    };
    if (const int rc = StepArray(ra, magic, migrates); rc != NEL_OK)
        return rc;
    // Tested before each step, because a migration may span many calls and a member can be lost
    // between two of them.
    if (ra->IsBroken())
        return NEL_ERR_ARRAY_BROKEN;
    if (ra->Flags() & NEL_RA_NEED_RESTART)
        return NEL_ERR_NEED_RESTART;
    const int ctrl = ra->CtrlIndex();
    const int rc = ra->MigrationStep({position, progress});
    if (rc != NEL_MIGRATION_FINISHED)
        return rc;
    return NotifyStepFinished(ctrl) == NEL_OK ? rc : NEL_ERR_CONFIG_COMMAND;
}
