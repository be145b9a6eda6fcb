// The tree tests' fake client, extended with the calls the wizards make. It
// plays the library's answers: the size limits it computes for a choice,
// the checks and refusals of creation, spare, repair and hot-spare requests
// (a code set in `refuse` answers instead), and it records every request.
// A successful creation adds the array to the tables, so a refresh shows it.
#pragma once

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FakeRaid.h"
#include "Fixture.h"

namespace zukagui::test {

// Stands in for the library behind the wizards: a request is written to `calls` before `refuse` is
// looked up, so a refused one can still be inspected. Creations share one path that checks disk
// references and size and then appends an array row. Spare and removal requests edit the device,
// virtual device and array tables inherited from FakeRaid, while repairs and the replace task
// change no table. A wizard works from the model, so a test must refill that after a change here
// before the change shows.
class WizardFake : public FakeRaid {
public:
    // Lists of disks go into `refs`; a single disk or array is recorded in `args` as its slot
    // followed by its magic.
    struct Call {
        std::string name;
        std::vector<NelIndexMagic> refs;
        std::vector<long long> args; // the call's numbers in order
        std::string text;            // the array name
    };
    // Grows through the whole test. A test that counts requests clears it first, because passing
    // the first create page already leaves a "limits" record.
    std::vector<Call> calls;
    // Code a call answers instead of acting ("create_mirror", "limits", ...).
    std::map<std::string, int> refuse;
    // Minimum, then maximum, in MiB. It is both the answer of the limits call and the inclusive
    // range Create enforces, so both follow a change at once.
    NelArrayCreateInfo limits{2048, 100000};
    // All 16 bytes of the latest replace request; its record in `calls` holds just the first four.
    std::array<unsigned char, 16> lastTask{};

    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        for (const Call& c : calls)
            out.push_back(c.name);
        return out;
    }

    int qx_get_array_create_info_by_pds(int count, NelIndexMagic* refs, int type, int keep,
                                        NelArrayCreateInfo* out) override
    {
        calls.push_back({"limits", {refs, refs + count}, {type, keep}, {}});
        if (int rc = Refused("limits"))
            return rc;
        // A single unknown slot or outdated magic fails the whole request with 216 and leaves
        // `out` unwritten.
        for (int i = 0; i < count; ++i)
            if (!MagicMatches(refs[i]))
                return 216;
        *out = limits;
        return 0;
    }
    int qx_create_span_MIRELII(int n, NelIndexMagic* r, unsigned lo, unsigned hi, char* name, int keep) override
    {
        return Create("create_span", NEL_RAID_SPAN, n, r, lo, hi, {}, name, keep);
    }
    int qx_create_stripe_MIRELII(int n, NelIndexMagic* r, unsigned lo, unsigned hi, int block, char* name,
                                 int keep) override
    {
        return Create("create_stripe", NEL_RAID_STRIPE, n, r, lo, hi, {block}, name, keep);
    }
    int qx_create_mirror_MIRELII(int n, NelIndexMagic* r, unsigned lo, unsigned hi, char* name, int keep) override
    {
        return Create("create_mirror", NEL_RAID_MIRROR, n, r, lo, hi, {}, name, keep);
    }
    int qx_create_raid01_MIRELII(int n, NelIndexMagic* r, unsigned lo, unsigned hi, int block, char* name,
                                 int keep) override
    {
        return Create("create_raid01", NEL_RAID_RAID01, n, r, lo, hi, {block}, name, keep);
    }
    int qx_create_raid5_MIRELII(int n, NelIndexMagic* r, unsigned lo, unsigned hi, int block, unsigned option,
                                char* name, int keep, int flag2) override
    {
        return Create("create_raid5", NEL_RAID_RAID5, n, r, lo, hi, {block, option, flag2}, name, keep);
    }
    int qx_mirror_add_spare_MIRELII(int a, int am, int d, int dm) override
    {
        calls.push_back({"add_spare", {}, {a, am, d, dm}, {}});
        if (int rc = Refused("add_spare"))
            return rc;
        if (!ArrayMagicMatches(a, am) || !MagicMatches(Ref(d, dm)))
            return 216;
        // The magic checks above have found both rows, so neither the array nor the disk pointer
        // can be null here.
        NelArrayInfo* arr = Array(static_cast<std::uint32_t>(a));
        AddMember(*this, *Device(static_cast<std::uint32_t>(d)), static_cast<std::uint16_t>(a), 2,
                  arr->dw64Capacity, 40 + static_cast<std::uint32_t>(d));
        // Set rather than incremented: two members and the spare make three, however often the
        // request is repeated.
        arr->byMemberCount = 3;
        return 0;
    }
    int qx_mirror_remove_spare_MIRELII(int a, int am) override
    {
        calls.push_back({"remove_spare", {}, {a, am}, {}});
        // Runs even when the request is about to be refused, and its return value is dropped;
        // `refuse` decides the answer.
        FakeRaid::qx_mirror_remove_spare_MIRELII(a, am);
        if (int rc = Refused("remove_spare"))
            return rc;
        DropMembers([&](const NelVdInfo& v) { return v.wArraySlot == a && v.wMemberPos == 2; });
        Array(static_cast<std::uint32_t>(a))->byMemberCount = 2;
        return 0;
    }
    int qx_remove_raid_MIRELII(int count, NelIndexMagic* list, int* results) override
    {
        calls.push_back({"remove", {list, list + count}, {}, {}});
        // `refuse` is not consulted here: the base supplies the overall code and one result per
        // array.
        const int rc = FakeRaid::qx_remove_raid_MIRELII(count, list, results);
        // A failed request removes nothing. In one that went through, results of {0, 216} drop the
        // first array and keep the second.
        for (int i = 0; rc == 0 && i < count; ++i) {
            if (results[i] != 0)
                continue;
            const int slot = list[i].nIndex;
            DropMembers([&](const NelVdInfo& v) { return v.wArraySlot == slot; });
            std::erase_if(arrays, [&](const NelArrayInfo& a) { return static_cast<int>(a.dwSlot) == slot; });
        }
        return rc;
    }
    // The repair calls answer 0 or the set code and leave the tables alone, so the array is still
    // broken afterwards and a test can send a second repair.
    int qx_repair_mirror_with_spare_MIRELII(int a, int am) override
    {
        calls.push_back({"repair_spare", {}, {a, am}, {}});
        return Refused("repair_spare");
    }
    int qx_repair_mirror_with_new_disk_MIRELII(int a, int am, int d, int dm) override
    {
        calls.push_back({"repair_mirror", {}, {a, am, d, dm}, {}});
        return Refused("repair_mirror");
    }
    int qx_repair_raid5_with_new_disk_MIRELII(int a, int am, int d, int dm) override
    {
        calls.push_back({"repair_raid5", {}, {a, am, d, dm}, {}});
        return Refused("repair_raid5");
    }
    int qx_repair_broken_raid01_MIRELII(int a, int am, int count, NelIndexMagic* refs) override
    {
        calls.push_back({"repair_raid01", {refs, refs + count}, {a, am, count}, {}});
        return Refused("repair_raid01");
    }
    int NelSyncMigReplace_NET(unsigned char task[16]) override
    {
        std::memcpy(lastTask.data(), task, 16);
        calls.push_back({"task", {}, {task[0], task[1], task[2], task[3]}, {}});
        return Refused("task");
    }

    static NelIndexMagic Ref(int slot, int magic)
    {
        NelIndexMagic r{};
        r.nIndex = slot;
        r.wMagic = static_cast<std::uint16_t>(magic);
        return r;
    }

private:
    // The members go; a disk left without a virtual device is unconfigured.
    template <typename Pred>
    void DropMembers(Pred pred)
    {
        // The slots are collected before the erase, since the records naming the disks are gone
        // after it.
        std::vector<std::uint32_t> touched;
        for (const NelVdInfo& v : vds)
            if (pred(v))
                touched.push_back(v.dwDiskSlot);
        std::erase_if(vds, pred);
        for (std::uint32_t s : touched)
            if (NelDeviceInfo* d = Device(s)) {
                d->byVdCount = 0;
                d->dwConfigured = 0;
            }
    }
    // 0 means the call goes on, so an entry set to 0 acts like no entry.
    int Refused(const std::string& call) const
    {
        auto it = refuse.find(call);
        return it == refuse.end() ? 0 : it->second;
    }
    bool MagicMatches(const NelIndexMagic& r)
    {
        const NelDeviceInfo* d = Device(static_cast<std::uint32_t>(r.nIndex));
        return d && d->wMagic == r.wMagic;
    }
    bool ArrayMagicMatches(int slot, int magic)
    {
        const NelArrayInfo* a = Array(static_cast<std::uint32_t>(slot));
        return a && a->wMagic == magic;
    }
    int Create(const char* call, std::uint8_t type, int n, NelIndexMagic* refs, unsigned lo, unsigned hi,
               std::vector<long long> extra, char* name, int keep)
    {
        // Size low word, size high word and keep come first, then the type's own numbers: a RAID 5
        // of 5000 MiB gives {5000, 0, 0, 64, 2, 0}.
        Call c{call, {refs, refs + n}, {static_cast<long long>(lo), static_cast<long long>(hi), keep}, name};
        c.args.insert(c.args.end(), extra.begin(), extra.end());
        calls.push_back(c);
        // The order decides which code wins: the set code, then 216 for a bad disk reference, then
        // 211 for a size out of range.
        if (int rc = Refused(call))
            return rc;
        for (int i = 0; i < n; ++i)
            if (!MagicMatches(refs[i]))
                return 216;
        const std::uint64_t mib = (static_cast<std::uint64_t>(hi) << 32) | lo;
        if (mib < limits.dw64MinMiB || mib > limits.dw64MaxMiB)
            return 211;
        // Takes the lowest unused slot, so one freed by a removal is given out again.
        std::uint32_t slot = 0;
        while (Array(slot))
            ++slot;
        // One MiB is 2048 sectors of 512 bytes, so 5000 MiB become 10240000. No member records are
        // added for the new array.
        NelArrayInfo a = MakeArray(slot, type, static_cast<std::uint8_t>(n), mib * 2048, name);
        arrays.push_back(a);
        return 0;
    }
};

} // namespace zukagui::test
