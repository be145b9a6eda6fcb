/*
 * Carries out the steps of the dialogs that create, remove and repair arrays and set up spares.
 * Each wizard's Prepare copies arrays or disks out of the tree contents, filtered for the task.
 * The step methods check the user's choice, keep it in members for the next step and return
 * without going on when it is not usable. The step that runs the operation fills result, where
 * code 0 means success, and ComposeFinalNotify turns that into the closing texts. Prepare
 * therefore comes first, and the steps follow in order.
 */
#include "Wizards.h"

#include <algorithm>
#include <cstring>

#include "ButtonState.h"
#include "Common.h"
#include "DiskText.h"
#include "MsgBox.h"
#include "QxApi.h"
#include "ResultText.h"
#include "TextFormat.h"

namespace zukagui {

namespace {

std::string T(const char* key) { return ReadIniStringKey(key); }

// Disk nodes without a layout are skipped, which makes the dereference valid. The reference handed
// to f points into ctrl, so f must copy whatever is to outlive the tree.
template <typename F>
void ForEachDisk(const CtrlTreeContent& ctrl, F&& f)
{
    for (const CtrlTreeNode& n : ctrl.nodes)
        if (n.item.byKind == kCtrlKindDisk && n.item.layout)
            f(*n.item.layout);
}

// Candidates are listed in the reverse order of the tree they come from.
template <typename T, typename Keep>
std::vector<T> Reversed(std::vector<T> all, Keep&& keep)
{
    // The input was taken by value, so the caller's list stays as it was; HotSpareWizard filters
    // the same disks twice. For A, B, C with B refused the result is C, A.
    std::vector<T> out;
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (keep(*it))
            out.push_back(*it);
    return out;
}

std::vector<PdLayoutInfo> DisksOf(const CtrlTreeContent& ctrl)
{
    std::vector<PdLayoutInfo> out;
    ForEachDisk(ctrl, [&](const PdLayoutInfo& d) { out.push_back(d); });
    return out;
}

// An array node without a member map is left out, because the map is copied into the candidate and
// the spare and repair checks read it there.
std::vector<ArrayCandidate> ArraysOf(const ArrayTreeContent& arrays)
{
    std::vector<ArrayCandidate> out;
    for (const ArrayTreeNode& n : arrays.nodes)
        if (n.item.byNodeType == kNodeArray && n.item.memberMap)
            out.push_back({n.item.ArrayRec, *n.item.memberMap, n.item.wArrayIndex});
    return out;
}

NelIndexMagic RefOf(std::uint32_t slot, std::uint16_t magic)
{
    NelIndexMagic r{};
    r.nIndex = static_cast<std::int32_t>(slot);
    r.wMagic = magic;
    return r;
}

// Takes string keys, not finished texts; CreateWizard::Refuse is the counterpart for a text that
// is already composed.
void ErrorBox(const char* textKey, const char* captionKey, void* owner, unsigned icon = MB_ICONERROR)
{
    ShowMsg(1, owner, T(textKey), T(captionKey), icon);
}

// "<operation> (<type>) succeeded." or "... failed."
std::string OutcomeText(const char* operationKey, int raidType, int code)
{
    std::string type;
    GetRaidTypeText(raidType, type);
    return T(operationKey) + T("IDS_LEFT_BRACKET") + type
           + T(code == 0 ? "IDS_RIGHT_BRACKET_SUCCESS" : "IDS_RIGHT_BRACKET_FAIL");
}

// "<success>" or "<failure>\r\n<code's text>".
std::string OutcomeWithCode(const char* successKey, const char* failureKey, int code)
{
    if (code == 0)
        return T(successKey);
    std::string codeText;
    GetResultText(code, codeText);
    return T(failureKey) + "\r\n" + codeText;
}

// Null stands for a type without a name of its own, so the result must be tested before it goes to
// T.
const char* TypeKey(int raidType)
{
    switch (raidType) {
    case NEL_RAID_STRIPE: return "IDS_RAID_0";
    case NEL_RAID_MIRROR: return "IDS_RAID_1";
    case NEL_RAID_SPAN: return "IDS_SPAN";
    case NEL_RAID_RAID5: return "IDS_RAID_5";
    case NEL_RAID_RAID01: return "IDS_RAID_01";
    case kRaidTypeSimple: return "IDS_SIMPLE_RAID";
    case kRaidType6: return "IDS_RAID_6";
    default: return nullptr;
    }
}

// Each type owns three consecutive images, and WizardArrayImage adds 0, 1 or 2 to the number given
// here. A new type needs a free group of three.
int FirstImageOfType(int raidType)
{
    switch (raidType) {
    case NEL_RAID_STRIPE: return 0;
    case NEL_RAID_MIRROR: return 3;
    case NEL_RAID_SPAN: return 6;
    case NEL_RAID_RAID5: return 9;
    case NEL_RAID_RAID01: return 12;
    case kRaidTypeSimple: return 15;
    case kRaidType6: return 18;
    default: return -1;
    }
}

std::string TrimBlanks(const std::string& s)
{
    // A text of blanks alone has no first character to keep; without the test below, substr would
    // be called with npos and throw. "  a b " becomes "a b".
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Status bits of a disk that is not sound enough to be written in full.
constexpr std::uint16_t kUnhealthy = kPdAtRisk | kPdFailed | kPdUnplugged | kPdRaw | kPdNeedSync;

} // namespace

// --- shared ------------------------------------------------------------------

FinalNotifyTexts ComposeFinalNotify(WizardKind kind, WizardResult& result)
{
    FinalNotifyTexts out;
    out.success = result.code == 0;
    out.heading = T(out.success ? "IDS_SUCCESS" : "IDS_FAILURE");
    // Only these three kinds get the code's text here: the spare and remove wizards already put it
    // in through OutcomeWithCode. The addition is written back into result.text, so this is to be
    // called once per result.
    if (!out.success
        && (kind == WizardKind::Create || kind == WizardKind::HotSpare || kind == WizardKind::Repair)) {
        std::string codeText;
        GetResultText(result.code, codeText);
        result.text += "\r\n" + codeText;
    }
    out.text = result.text;
    return out;
}

std::string WizardArrayText(const NelArrayInfo& arr)
{
    const char* key = TypeKey(arr.byRaidType);
    if (!key)
        return T("IDS_UNKNOWN_ARRAY_TYPE");
    std::string name;
    GetArrayNameText(&arr, name);
    // TextArg keeps only a view of a text. The temporary strings made in this list live until the
    // whole expression ends, which covers the call.
    return FillText(" %s %s (%s)", {T("IDS_ARRAY"), name, T(key)});
}

// Broken wins over the other states. For a mirror, whose group starts at 3, a broken array gives 4
// even when other flags are set; any other flag, a running replacement or a pending migration
// gives 5, and none of these gives 3.
int WizardArrayImage(const NelArrayInfo& arr)
{
    const int first = FirstImageOfType(arr.byRaidType);
    if (first < 0)
        return -1;
    if (arr.wFlags & NEL_RA_BROKEN)
        return first + 1;
    if ((arr.wFlags & ~NEL_RA_BROKEN) || arr.dwInReplacePair || arr.dwMigrationPending)
        return first + 2;
    return first;
}

// The type is fixed because SpareWizard lists only mirrors.
std::string SpareArrayText(const NelArrayInfo& arr)
{
    std::string name;
    GetArrayNameText(&arr, name);
    return FillText(" %s %s (%s)", {T("IDS_ARRAY"), name, T("IDS_RAID_1")});
}

// sizeof gives the length of the text fields only while they are arrays inside the structure; with
// pointers it would give the pointer's size.
std::string WizardDiskText(const PdLayoutInfo& disk)
{
    std::string out;
    FormatDiskName(FieldText(disk.szModel, sizeof disk.szModel), FieldText(disk.szSerial, sizeof disk.szSerial), out);
    return out;
}

// Like the three repair calls below, this shows the library's error itself and still hands the
// code back, so a caller fills in its result without a second error box.
int RepairMirrorWithSpare(int array, int magic)
{
    const int rc = Qx().qx_repair_mirror_with_spare_MIRELII(array, magic);
    if (rc != 0)
        ShowRaidLibError(rc);
    return rc;
}

int RepairMirrorWithNewDisk(int array, int magic, int disk, int diskMagic)
{
    const int rc = Qx().qx_repair_mirror_with_new_disk_MIRELII(array, magic, disk, diskMagic);
    if (rc != 0)
        ShowRaidLibError(rc);
    return rc;
}

int RepairRaid5WithNewDisk(int array, int magic, int disk, int diskMagic)
{
    const int rc = Qx().qx_repair_raid5_with_new_disk_MIRELII(array, magic, disk, diskMagic);
    if (rc != 0)
        ShowRaidLibError(rc);
    return rc;
}

int RepairBrokenRaid01(int array, int magic, int count, NelIndexMagic* disks)
{
    const int rc = Qx().qx_repair_broken_raid01_MIRELII(array, magic, count, disks);
    if (rc != 0)
        ShowRaidLibError(rc);
    return rc;
}

// --- create ------------------------------------------------------------------

void CreateWizard::Prepare(const CtrlTreeContent& ctrl, std::uint32_t stateBits)
{
    // The tree is copied because ControllerEntries and TypeEntries count disks in it later. They
    // see the state at the time of this call, not later changes.
    m_ctrl = ctrl;
    m_stateBits = stateBits;
    std::vector<NelControllerInfo> controllers;
    for (const CtrlTreeNode& n : ctrl.nodes)
        if (n.item.byKind == kCtrlKindController && n.item.controller)
            controllers.push_back(*n.item.controller);
    m_controllers = Reversed(controllers, [](const NelControllerInfo&) { return true; });
    m_disks = Reversed(DisksOf(ctrl), [&](const PdLayoutInfo& d) { return IsDiskUsable(d, stateBits); });
}

std::vector<CreateWizard::ControllerEntry> CreateWizard::ControllerEntries() const
{
    std::vector<ControllerEntry> out;
    for (const NelControllerInfo& c : m_controllers) {
        const int number = static_cast<int>(c.dwCtrlIndex);
        // The label counts the entries shown, while number is the controller's own index, the
        // value to pass on. With controllers 2, 1, 0 in m_controllers and no usable disk on 1,
        // label 0 stands for controller 2 and label 1 for controller 0.
        if (CountUsableDisks(m_ctrl, m_stateBits, number) > 0)
            out.push_back({FillText("%s %d", {T("IDS_CONTROLLER"), static_cast<int>(out.size())}), number});
    }
    return out;
}

std::vector<CreateWizard::TypeEntry> CreateWizard::TypeEntries() const
{
    // The RAID library handles one controller.
    const int u = CountUsableDisks(m_ctrl, m_stateBits, 0);
    std::vector<TypeEntry> out;
    if (u >= 1)
        out.push_back({T("IDS_SPAN_JBOD"), NEL_RAID_SPAN});
    if (u >= 2) {
        out.push_back({T("IDS_RAID_0"), NEL_RAID_STRIPE});
        out.push_back({T("IDS_RAID_1"), NEL_RAID_MIRROR});
        // Step1Next accepts RAID 01 with four disks or with two. With only two or three usable
        // disks it is therefore offered only if at least two of the chosen controller's disks are
        // free.
        if (u >= 4 || CountFreeDisks(m_ctrl, m_stateBits, m_controller) >= 2)
            out.push_back({T("IDS_RAID_01"), NEL_RAID_RAID01});
    }
    if (u >= 3)
        out.push_back({T("IDS_RAID_5"), NEL_RAID_RAID5});
    return out;
}

bool CreateWizard::CheckControllerChoice(bool hasSelection, bool onFocus, void* owner)
{
    if (hasSelection) {
        m_ctrlBoxShown = false;
        return true;
    }
    // A message box moves the focus itself, so a focus check that showed it every time could set
    // itself off again. On focus it appears once, until a controller has been selected; with
    // onFocus false it appears on each failed check.
    if (!onFocus || !m_ctrlBoxShown) {
        m_ctrlBoxShown = true;
        ErrorBox("IDS_ERR_MSG_CTLR_SELECT", "IDS_CREATE_ARRAY", owner);
    }
    return false;
}

bool CreateWizard::CheckTypeChoice(bool hasSelection, void* owner) const
{
    if (!hasSelection)
        ErrorBox("IDS_ERR_MSG_RAIDTYPE_SELECT", "IDS_CREATE_ARRAY", owner);
    return hasSelection;
}

// Passing through ChooseType with the unchanged type rebuilds the disk lists, so disks picked
// under another controller do not stay chosen.
void CreateWizard::ChooseController(int controller)
{
    m_controller = controller;
    ChooseType(m_type);
}

void CreateWizard::ChooseType(std::uint8_t type)
{
    m_type = type;
    // Only controller 0 gets candidates, in line with TypeEntries; any other choice leaves the
    // list empty. A change of type also starts over, since the number of disks allowed depends on
    // it.
    m_lists.Reset(m_controller == 0 ? m_disks : std::vector<PdLayoutInfo>{});
    m_systemDiskFirst = false;
}

// A mirror takes two disks and a third as its spare; SpareWizard likewise treats a mirror of three
// members as one that has a spare.
std::size_t CreateWizard::MaxChosen() const
{
    switch (m_type) {
    case NEL_RAID_MIRROR: return 3;
    case NEL_RAID_RAID01: return 4;
    default: return 8;
    }
}

bool CreateWizard::Select(std::size_t i, void* owner)
{
    if (i >= m_lists.candidates.size() || !CanSelect())
        return false;
    const bool system = m_lists.candidates[i].bySystemDisk != 0;
    // The system disk may only be picked first, because the first disk is the one whose data an
    // array can keep. With another disk already chosen it is refused with a message and the lists
    // stay unchanged.
    if (system && !m_lists.chosen.empty()) {
        ErrorBox("IDS_CURRENT_OS", "IDS_CREATE_ARRAY", owner, MB_ICONEXCLAMATION);
        return false;
    }
    if (system)
        m_systemDiskFirst = true;
    return m_lists.Select(i);
}

// Decides the state of the "keep data" box from the chosen disks. It is off and fixed while the
// number of disks does not fit the type or the first disk is already in use, on and fixed for a
// system disk, and otherwise off but free to change.
CreateWizard::KeepDataBox CreateWizard::KeepData() const
{
    const std::size_t n = m_lists.chosen.size();
    bool countOk = false;
    switch (m_type) {
    case NEL_RAID_STRIPE:
    case NEL_RAID_MIRROR:
    case NEL_RAID_SPAN: countOk = n >= 2; break;
    case NEL_RAID_RAID5: countOk = n >= 3; break;
    // Two disks are enough to create RAID 01, but not to offer keeping the data.
    case NEL_RAID_RAID01: countOk = n == 4; break;
    default: break;
    }
    if (!countOk)
        return {false, false};
    // The count check above guarantees at least two chosen disks, so front() is valid.
    const PdLayoutInfo& d = m_lists.chosen.front();
    if (d.dwVdCount || d.dwProtCount || d.dwInReplacePair || d.dwTaskBits)
        return {false, false};
    if (d.bySystemDisk)
        return {true, false};
    return {false, true};
}

// Returns false in every case, so that a failed check can show its message and leave the step in
// one statement.
bool CreateWizard::Refuse(const std::string& text, unsigned icon, void* owner) const
{
    ShowMsg(1, owner, text, T("IDS_CREATE_ARRAY"), icon);
    return false;
}

bool CreateWizard::Step1Next(bool keepData, void* owner)
{
    // Cleared first, so that a refused attempt leaves no disks or limits of an earlier one behind
    // for Step2Next.
    m_refs.clear();
    m_limits = {};
    m_keepData = keepData;
    const std::vector<PdLayoutInfo>& chosen = m_lists.chosen;
    if (chosen.empty())
        return Refuse(T("IDS_NO_PD_SELECTED"), MB_ICONERROR, owner);
    // Taken from the list again rather than relied on from Select, as the list may have changed
    // since.
    m_systemDiskFirst = chosen.front().bySystemDisk != 0;

    const std::size_t n = chosen.size();
    const std::string atLeast = T("IDS_DISK_NUM_AT_LEAST");
    switch (m_type) {
    case NEL_RAID_STRIPE:
    case NEL_RAID_MIRROR:
        if (n < 2)
            return Refuse(FillText(atLeast, {2}), MB_ICONERROR, owner);
        break;
    case NEL_RAID_RAID5:
        if (n < 3)
            return Refuse(FillText(atLeast, {3}), MB_ICONERROR, owner);
        break;
    case NEL_RAID_RAID01:
        if (n != 2 && n != 4)
            return Refuse(FillText(T("IDS_DISK_NUM_RAID01"), {2, 4}), MB_ICONERROR, owner);
        break;
    default: break; // span: one disk is enough, and the list is not empty
    }
    // The running system must survive, so a system disk in first place is accepted only with its
    // data kept.
    if (m_systemDiskFirst && !keepData)
        return Refuse(T("IDS_CURRENT_OS"), MB_ICONEXCLAMATION, owner);

    // The order of the choice is kept in m_refs: the first entry is the disk whose data may be
    // kept. Create later uses the same list.
    for (const PdLayoutInfo& d : chosen)
        m_refs.push_back(RefOf(d.dwPdIndex, d.wMagic));
    const int rc = Qx().qx_get_array_create_info_by_pds(static_cast<int>(n), m_refs.data(), m_type, keepData ? 1 : 0,
                                                         &m_limits);
    if (rc != 0) {
        ShowRaidLibError(rc);
        return false;
    }
    // The capacity counts 512-byte sectors and is turned into MiB: 2097152 sectors make 1024. If
    // the largest possible array is smaller than the system disk, say 1000 MiB, the choice is
    // refused; an equal size passes.
    if (m_systemDiskFirst && ((chosen.front().dw64Capacity * 512) >> 20) > m_limits.dw64MaxMiB)
        return Refuse(T("IDS_CURRENT_OS"), MB_ICONEXCLAMATION, owner);

    switch (m_type) {
    case NEL_RAID_STRIPE: m_operation = T("IDS_CREATE_RAID0"); break;
    case NEL_RAID_MIRROR: m_operation = T("IDS_CREATE_RAID1"); break;
    case NEL_RAID_RAID5: m_operation = T("IDS_CREATE_RAID5"); break;
    case NEL_RAID_SPAN: m_operation = T("IDS_CREATE_SPAN"); break;
    case NEL_RAID_RAID01: m_operation = T("IDS_CREATE_RAID01"); break;
    default: m_operation.clear(); break;
    }
    return true;
}

// An array that keeps the first disk's data takes the size the library
// names, however small; a new array is at least 1024 MiB.
std::uint64_t CreateWizard::LowestSize() const
{
    return m_keepData ? m_limits.dw64MinMiB : std::max<std::uint64_t>(m_limits.dw64MinMiB, 1024);
}

// Relies on the limits and the keep-data choice that Step1Next stored. With kept data the size
// field starts at the library's minimum, and for a mirror it is locked there.
CreateWizard::SizePage CreateWizard::SizePageTexts() const
{
    SizePage page;
    page.minText = FillText(T("IDS_MIN_ARRAY_SIZE"), {LowestSize()});
    page.maxText = FillText(T("IDS_MAX_ARRAY_SIZE"), {m_limits.dw64MaxMiB});
    if (m_keepData) {
        page.sizeText = std::to_string(m_limits.dw64MinMiB);
        page.sizeEnabled = m_type != NEL_RAID_MIRROR;
    } else {
        page.sizeText = std::to_string(m_limits.dw64MaxMiB >= 1024 ? 1024 : m_limits.dw64MaxMiB);
        page.sizeEnabled = true;
    }
    return page;
}

bool CreateWizard::Step2Next(const std::string& sizeText, const std::string& nameText, void* owner)
{
    // The largest 64-bit number, 18446744073709551615, has 20 digits, so a longer text is refused
    // unread. Leading zeros count towards the length.
    if (sizeText.size() > 20)
        return Refuse(T("IDS_ARRAY_SIZE_64NUM"), MB_ICONERROR, owner);
    std::uint64_t size = 0;
    bool overflow = false;
    for (char c : sizeText) {
        if (c < '0' || c > '9')
            return Refuse(T("IDS_INPUT_POSITIVE_NUM"), MB_ICONERROR, owner);
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying whether the next digit still fits. After 1844674407370955161 a
        // 5 is accepted and a 6 overflows. The overflow is only noted, so that a later character
        // that is no digit still gets its own message.
        if (size > (UINT64_MAX - digit) / 10)
            overflow = true;
        else
            size = size * 10 + digit;
    }
    // An empty field ends up as size 0 and is refused here, even if the library's minimum were 0.
    if (overflow || size > m_limits.dw64MaxMiB || size < LowestSize() || size == 0)
        return Refuse(T("IDS_INVALID_ARRAY_SIZE"), MB_ICONERROR, owner);
    m_name = TrimBlanks(nameText);
    if (m_name.empty())
        return Refuse(T("IDS_ARRAY_NAME_NULL"), MB_ICONERROR, owner);
    m_size = size;

    char name[24] = {};
    // At most 23 bytes are copied, so the zero-filled buffer always ends in a zero. A 30-byte name
    // reaches the library as its first 23 bytes, while m_name keeps all of it.
    std::memcpy(name, m_name.data(), std::min<std::size_t>(m_name.size(), sizeof name - 1));
    // From here on the step returns true even if the creation fails: the attempt has been made,
    // and its outcome is in result.code.
    result.code = Create(name);
    result.text = OutcomeText("IDS_CREATE_ARRAY", m_type, result.code);
    result.done = true;
    return true;
}

// The wizard offers no choice of RAID 5 layout. It asks for left symmetric
// (option 2): the library refuses options outside 0-3, because the driver
// cannot read or write an array laid out by any other.
constexpr unsigned kWizardRaid5Layout = 2;

int CreateWizard::Create(char* name)
{
    const int n = static_cast<int>(m_refs.size());
    // The library takes the size in MiB as two 32-bit halves: 0x100000002 goes out as low 2 and
    // high 1.
    const auto low = static_cast<unsigned>(m_size & 0xFFFFFFFFu);
    const auto high = static_cast<unsigned>(m_size >> 32);
    const int keep = m_keepData ? 1 : 0;
    QxApi& qx = Qx();
    switch (m_type) {
    case NEL_RAID_STRIPE: return qx.qx_create_stripe_MIRELII(n, m_refs.data(), low, high, 64, name, keep);
    case NEL_RAID_MIRROR: return qx.qx_create_mirror_MIRELII(n, m_refs.data(), low, high, name, keep);
    case NEL_RAID_RAID5:
        return qx.qx_create_raid5_MIRELII(n, m_refs.data(), low, high, 64, kWizardRaid5Layout, name, keep, 0);
    case NEL_RAID_SPAN: return qx.qx_create_span_MIRELII(n, m_refs.data(), low, high, name, keep);
    case NEL_RAID_RAID01: return qx.qx_create_raid01_MIRELII(n, m_refs.data(), low, high, 64, name, keep);
    // A type without a create call reports an error code without touching a disk.
    default: return kQxClientNotReady;
    }
}

// --- spare ---------------------------------------------------------------------

namespace {

// Both ways of preparing the wizard test disks through this function, so they agree on which ones
// are available.
bool SpareDiskAvailable(const PdLayoutInfo& d)
{
    return IsDiskAvailable(&d, false, false, true, false, true, false, true, true);
}

} // namespace

void SpareWizard::Prepare(const ArrayTreeContent& arrays, const CtrlTreeContent& ctrl, std::uint32_t)
{
    // The arrays must be filtered before the disks, because the disk filter below searches
    // m_arrays. A mirror stays if its spare can be removed or one can be added.
    m_arrays = Reversed(ArraysOf(arrays), [&](const ArrayCandidate& a) {
        return a.arr.byRaidType == NEL_RAID_MIRROR
               && (CanRemoveSpare(a.arr, a.map) || CanAddSpare(a.arr, arrays, ctrl));
    });
    m_disks = Reversed(DisksOf(ctrl), [&](const PdLayoutInfo& d) {
        if (!SpareDiskAvailable(d))
            return false;
        // One fitting array is enough for a disk to be listed. Which disks fit the array finally
        // chosen is settled in DiskPageCandidates.
        return std::any_of(m_arrays.begin(), m_arrays.end(), [&](const ArrayCandidate& a) {
            return a.arr.byVersion3 == kArrayFormatMirel && IsDiskFitForSpare(a.arr, a.map, d);
        });
    });
    m_chosen.reset();
}

// Entry for an array that is already known: it is set as chosen and the array list stays empty.
// The disk page follows directly, since Step1Next would drop the choice again and find no arrays.
void SpareWizard::PrepareForArray(const ArrayCandidate& array, const CtrlTreeContent& ctrl)
{
    m_arrays.clear();
    m_chosen = array;
    m_disks = Reversed(DisksOf(ctrl), [&](const PdLayoutInfo& d) {
        return SpareDiskAvailable(d) && IsDiskFitForSpare(array.arr, array.map, d);
    });
}

SpareWizard::Step1 SpareWizard::Step1Next(int selected, ConfigHost& host, void* owner)
{
    m_chosen.reset();
    if (m_arrays.empty()) {
        ErrorBox("IDS_NO_ARRAY_SELECTED", "IDS_ADD_REMOVE_SPARE", owner);
        return Step1::Stay;
    }
    // selected is an index into m_arrays in its current order. A missing or outdated selection
    // keeps the page without a message.
    if (selected < 0 || static_cast<std::size_t>(selected) >= m_arrays.size())
        return Step1::Stay;
    m_chosen = m_arrays[static_cast<std::size_t>(selected)];
    // Three members mean the mirror already has a spare, and then this step removes it at once.
    // Any other count leads to the disk page to add one.
    if (m_chosen->arr.byMemberCount != 3)
        return Step1::ToDiskPage;
    result.done = true;
    result.code = RemoveSpare(m_chosen->arr.bySlot, m_chosen->arr.wMagic, host);
    result.text = OutcomeWithCode("IDS_REMOVE_SPARE_SUC", "IDS_REMOVE_SPARE_FAIL", result.code);
    return Step1::SpareRemoved;
}

// Narrows the disks from Prepare, which fit some array, to those that fit the chosen one. Without
// a chosen array the list is empty.
std::vector<PdLayoutInfo> SpareWizard::DiskPageCandidates() const
{
    std::vector<PdLayoutInfo> out;
    if (!m_chosen)
        return out;
    for (const PdLayoutInfo& d : m_disks)
        if (IsDiskFitForSpare(m_chosen->arr, m_chosen->map, d))
            out.push_back(d);
    return out;
}

// list must be the one the page showed, as selected is an index into it. An empty list brings up a
// message; a missing selection just keeps the page.
bool SpareWizard::Step2Next(const std::vector<PdLayoutInfo>& list, int selected, void* owner)
{
    if (list.empty()) {
        ErrorBox("IDS_NO_PD_SELECTED", "IDS_ADD_REMOVE_SPARE", owner);
        return false;
    }
    if (!m_chosen || selected < 0 || static_cast<std::size_t>(selected) >= list.size())
        return false;
    const PdLayoutInfo& disk = list[static_cast<std::size_t>(selected)];
    result.done = true;
    result.code = Qx().qx_mirror_add_spare_MIRELII(m_chosen->arr.bySlot, m_chosen->arr.wMagic,
                                                   static_cast<int>(disk.dwPdIndex), disk.wMagic);
    if (result.code != 0)
        ShowRaidLibError(result.code);
    result.text = OutcomeWithCode("IDS_ADD_SPARE_SUC", "IDS_ADD_SPARE_FAIL", result.code);
    return true;
}

// --- hot spare -----------------------------------------------------------------

bool QualifiesAsReplacement(const PdLayoutInfo& candidate, const PdLayoutInfo& source)
{
    // A disk cannot replace itself, and it needs room for the whole source; equal capacity is
    // enough.
    if (candidate.dwPdIndex == source.dwPdIndex || candidate.dw64Capacity < source.dw64Capacity)
        return false;
    // The replacement copies the whole source over the target: a target
    // holding a part of any array, the running system or a doubtful surface
    // would lose data or take it in.
    return candidate.dwVdCount == 0 && candidate.bySystemDisk == 0 && (candidate.wStatus & kUnhealthy) == 0
           && !candidate.bKRaid;
}

// out must have room for 16 bytes: as a parameter it is only a pointer, so the compiler does not
// check it. Bytes not set below stay zero. Each disk index travels as one byte and each magic low
// byte first, so 0x1234 becomes 0x34, 0x12.
void MakeHotSpareRequest(const PdLayoutInfo& source, const PdLayoutInfo& target, unsigned char out[16])
{
    std::memset(out, 0, 16);
    out[0] = 5; // disk replacement
    out[1] = 4; // set up a hot spare
    out[2] = static_cast<unsigned char>(source.dwPdIndex);
    out[3] = static_cast<unsigned char>(target.dwPdIndex);
    out[4] = static_cast<unsigned char>(source.wMagic & 0xFF);
    out[5] = static_cast<unsigned char>(source.wMagic >> 8);
    out[6] = static_cast<unsigned char>(target.wMagic & 0xFF);
    out[7] = static_cast<unsigned char>(target.wMagic >> 8);
}

void HotSpareWizard::Prepare(const CtrlTreeContent& ctrl)
{
    const std::vector<PdLayoutInfo> disks = DisksOf(ctrl);
    // The two lists are filtered independently, so the same disk may pass both;
    // QualifiesAsReplacement later rules out the source itself.
    m_sources = Reversed(disks, [](const PdLayoutInfo& d) {
        return IsDiskAvailable(&d, false, false, false, true, false, false, true, false);
    });
    m_replacements = Reversed(disks, [](const PdLayoutInfo& d) {
        return IsDiskAvailable(&d, false, false, true, false, true, false, true, false);
    });
    m_source.reset();
}

std::vector<PdLayoutInfo> HotSpareWizard::QualifiedReplacements() const
{
    std::vector<PdLayoutInfo> out;
    if (!m_source)
        return out;
    for (const PdLayoutInfo& r : m_replacements)
        if (QualifiesAsReplacement(r, *m_source))
            out.push_back(r);
    return out;
}

bool HotSpareWizard::Step1Next(const std::vector<PdLayoutInfo>& chosen, void* owner)
{
    m_source.reset();
    if (chosen.empty()) {
        ErrorBox("IDS_NO_PD_SELECTED", "IDS_HOTSPARE", owner);
        return false;
    }
    // Must be set before the next check, because QualifiedReplacements compares against m_source.
    // Only the first chosen disk counts.
    m_source = chosen.front();
    if (QualifiedReplacements().empty()) {
        ErrorBox("IDS_NO_ENOUGH_VOLUME_NORMAL_HDD", "IDS_HOTSPARE", owner);
        return false;
    }
    return true;
}

bool HotSpareWizard::Step2Next(const std::vector<PdLayoutInfo>& chosen, void* owner)
{
    if (chosen.empty()) {
        ErrorBox("IDS_NO_PD_SELECTED", "IDS_HOTSPARE", owner);
        return false;
    }
    if (!m_source)
        return false;
    // The target is about to be overwritten, so only an explicit Yes goes on. With any other
    // answer nothing is sent, and result stays as it was.
    if (ShowMsg(1, owner, T("IDS_MAY_BE_DATA_LOSS_IN_HOT_SPARE "), T("IDS_HOTSPARE"),
                MB_YESNO | MB_ICONEXCLAMATION | MB_SYSTEMMODAL)
        != IDYES)
        return false;
    unsigned char request[16];
    MakeHotSpareRequest(*m_source, chosen.front(), request);
    result.code = Qx().NelSyncMigReplace_NET(request);
    result.text = T(result.code == 0 ? "IDS_HOTSPARE_INIT_SUCC" : "IDS_HOTSPARE_INIT_FAILED");
    result.done = true;
    return true;
}

// --- remove --------------------------------------------------------------------

void RemoveWizard::Prepare(const ArrayTreeContent& arrays, std::uint32_t stateBits)
{
    // Records of free disks also appear among the array nodes, but they are no arrays to remove.
    m_arrays = Reversed(ArraysOf(arrays), [&](const ArrayCandidate& a) {
        return a.arr.byRaidType != NEL_RAID_FREE_DISK && IsArrayRemovable(a.arr, stateBits);
    });
}

bool RemoveWizard::Next(const std::vector<ArrayCandidate>& chosen, void* owner)
{
    if (chosen.empty()) {
        ErrorBox("IDS_NO_ARRAY_SELECTED", "IDS_REMOVE_ARRAY", owner);
        return false;
    }
    std::vector<NelIndexMagic> refs;
    for (const ArrayCandidate& a : chosen)
        refs.push_back(RefOf(a.slot, a.arr.wMagic));
    // RemoveArray gets one result entry per array, so the sizes must match. The wizard itself
    // reports only the overall code.
    std::vector<int> results(refs.size(), 0);
    result.code = RemoveArray(static_cast<int>(refs.size()), refs.data(), results.data());
    result.text = OutcomeWithCode("IDS_REMOVE_ARRAY_SUC", "IDS_REMOVE_ARRAY_FAIL", result.code);
    result.done = true;
    return true;
}

// --- repair --------------------------------------------------------------------

void RepairWizard::Prepare(const ArrayCandidate& array, const CtrlTreeContent& ctrl)
{
    m_array = array;
    m_disks.clear();
    const NelArrayInfo& arr = array.arr;
    // Spare mode is for a mirror whose third member is present, so no new disk has to be chosen.
    // Bit n of the mask marks member n as absent: mask 1 (first member gone) shifts to 0 and turns
    // the mode on, mask 4 (the spare itself gone) shifts to 1 and leaves it off.
    m_spareMode = arr.byRaidType == NEL_RAID_MIRROR && arr.byMemberCount > 2 && (array.map.wAbsentMask >> 2) == 0;
    if (m_spareMode)
        return;
    m_needed = CountFailedMembers(arr, array.map);
    // The repair check depends on the array type; for a type without one, no disk is offered.
    m_disks = Reversed(DisksOf(ctrl), [&](const PdLayoutInfo& d) {
        switch (arr.byRaidType) {
        case NEL_RAID_MIRROR: return CanRepairMirror(arr, array.map, &d, ctrl);
        case NEL_RAID_RAID5: return CanRepairRaid5(arr, array.map, &d, ctrl);
        case NEL_RAID_RAID01: return CanRepairRaid01(arr, array.map, &d, ctrl);
        default: return false;
        }
    });
}

// Apart from spare mode, the four tips are found by adding 1 to 4 to the type's prefix, as in
// IDS_REPAIR_RAID5_TIP1, and joined without a separator. Any line breaks must come from the
// strings themselves.
std::string RepairWizard::Tips() const
{
    const char* prefix = nullptr;
    switch (m_array.arr.byRaidType) {
    case NEL_RAID_MIRROR:
        if (m_spareMode)
            return T("IDS_REPAIR_RAID1_SPARE_TIP1") + T("IDS_REPAIR_RAID1_SPARE_TIP2");
        prefix = "IDS_REPAIR_RAID1_TIP";
        break;
    case NEL_RAID_RAID5: prefix = "IDS_REPAIR_RAID5_TIP"; break;
    case NEL_RAID_RAID01: prefix = "IDS_REPAIR_RAID01_TIP"; break;
    default: return {};
    }
    std::string out;
    for (int i = 1; i <= 4; ++i)
        out += T((prefix + std::to_string(i)).c_str());
    return out;
}

void RepairWizard::SetResultText()
{
    result.text = OutcomeText("IDS_REPAIR_BROKEN", m_array.arr.byRaidType, result.code);
}

// True means the mirror was repaired from its spare, or at least tried, and result is filled.
// False means that disks have to be chosen, so Step2Next follows.
bool RepairWizard::Step1Next()
{
    result.code = 0;
    result.text.clear();
    if (!m_spareMode)
        return false;
    result.done = true;
    result.code = RepairMirrorWithSpare(m_array.slot, m_array.arr.wMagic);
    SetResultText();
    return true;
}

bool RepairWizard::Step2Next(const std::vector<PdLayoutInfo>& chosen, void* owner)
{
    m_refs.clear();
    if (chosen.empty()) {
        ErrorBox("IDS_NO_PD_SELECTED", "IDS_REPAIR_BROKEN", owner);
        return false;
    }
    const NelArrayInfo& arr = m_array.arr;
    const int n = static_cast<int>(chosen.size());
    int count = n;
    // Only RAID 01 can do with fewer disks than members are missing; the other cases take the
    // chosen disks as they are.
    if (arr.byRaidType == NEL_RAID_RAID01 && n < m_needed) {
        // A disk without any virtual device stands in for two missing members.
        int p = 0;
        bool wholeDisk = false;
        for (const PdLayoutInfo& d : chosen) {
            m_refs.push_back(RefOf(d.dwPdIndex, d.wMagic));
            if (d.dwVdCount == 0) {
                m_refs.push_back(NelIndexMagic{});
                wholeDisk = true;
                p += 2;
            } else {
                p += 1;
            }
        }
        // p counts the members the chosen disks can stand in for. With two missing, a single disk
        // without virtual devices counts 2 and passes, while a single disk with one counts 1 and
        // is refused.
        if (p < m_needed) {
            m_refs.clear();
            ErrorBox("IDS_NEED_MORE_PD", "IDS_REPAIR_BROKEN", owner);
            return false;
        }
        count = wholeDisk ? n : p;
    } else {
        for (const PdLayoutInfo& d : chosen)
            m_refs.push_back(RefOf(d.dwPdIndex, d.wMagic));
    }

    result.done = true;
    // The choice was not empty, so there is a first entry. Mirror and RAID 5 repairs take just
    // this one disk; only RAID 01 gets the whole list.
    const NelIndexMagic& first = m_refs.front();
    switch (arr.byRaidType) {
    case NEL_RAID_MIRROR:
        result.code = RepairMirrorWithNewDisk(m_array.slot, arr.wMagic, first.nIndex, first.wMagic);
        break;
    case NEL_RAID_RAID5:
        result.code = RepairRaid5WithNewDisk(m_array.slot, arr.wMagic, first.nIndex, first.wMagic);
        break;
    case NEL_RAID_RAID01: result.code = RepairBrokenRaid01(m_array.slot, arr.wMagic, count, m_refs.data()); break;
    default: result.code = kQxClientNotReady; break;
    }
    // Needs result.code from the switch above, as the text says whether the repair succeeded.
    SetResultText();
    return true;
}

} // namespace zukagui
