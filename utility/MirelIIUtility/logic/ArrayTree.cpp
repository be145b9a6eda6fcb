/*
 * Builds the array tree as a flat list of nodes, in which a parent is an index and -1 marks a
 * top-level node. FillArrayTree reads the record of each listed slot, adds its state bits to the
 * tree's summary and hands it to a builder chosen by RAID type. The array builders append the
 * array node first, because it carries the member map that AddMember fills while it appends the
 * member nodes. Disk details come from the controller tree, which must therefore be filled
 * beforehand. Node keys and the slot lookup work on the finished items.
 */
#include "ArrayTree.h"

#include "ButtonState.h"
#include "Common.h"
#include "DiskText.h"
#include "QxApi.h"
#include "ResultText.h"
#include "TextFormat.h"

namespace zukagui {

namespace {

constexpr int kErrNotFound = 200;
constexpr int kErrNoDevice = 204;
constexpr int kFreeDiskPosition = 255;

std::string T(const char* key) { return ReadIniStringKey(key); }

// Returns the new node's index rather than a reference, since a later push_back may move the
// nodes; children store this index as their parent.
int Append(ArrayTreeContent& tree, ArrayTreeItem item, std::string text, int image, int parent)
{
    tree.nodes.push_back({std::move(item), std::move(text), image, parent});
    return static_cast<int>(tree.nodes.size()) - 1;
}

// Images of an array node: normal, warning, broken.
struct ArrayImages {
    int normal, warning, broken;
};

ArrayImages ImagesOf(std::uint8_t raidType)
{
    // Each triple is in the order normal, warning, broken, so a striped array with a warning gets
    // 6 and a broken one 5.
    switch (raidType) {
    case NEL_RAID_STRIPE: return {4, 6, 5};
    case NEL_RAID_MIRROR: return {7, 9, 8};
    case NEL_RAID_RAID01: return {10, 12, 11};
    case NEL_RAID_SPAN: return {13, 15, 14};
    default: return {23, 25, 24}; // RAID 5
    }
}

// Broken outranks every warning. A pending migration alone gives the warning image, except on a
// mirror, where dwMigrationPending is ignored.
int ArrayImage(const NelArrayInfo& arr)
{
    const ArrayImages img = ImagesOf(arr.byRaidType);
    if (arr.wFlags & NEL_RA_BROKEN)
        return img.broken;
    const bool migration = arr.byRaidType != NEL_RAID_MIRROR && arr.dwMigrationPending != 0;
    if (arr.wFlags != 0 || arr.dwInReplacePair != 0 || migration)
        return img.warning;
    return img.normal;
}

// The first matching test wins, so a disk with both kPdFailed and kPdNeedSync set shows as failed.
int StatusImage(std::uint16_t status, bool atapi)
{
    if (status & kPdFailed)
        return kArrImgFailed;
    if (status & kPdAtRisk)
        return kArrImgRisk;
    if (status & kPdNeedReboot)
        return kArrImgReboot;
    if (status & (kPdNeedSync | kPdRaw))
        return kArrImgSync;
    return atapi ? kArrImgAtapi : kArrImgDisk;
}

ArrayTreeItem BaseItem(const NelArrayInfo& arr, std::uint16_t slot)
{
    ArrayTreeItem item;
    item.wArrayIndex = slot;
    item.byFormat = arr.byVersion3;
    item.ArrayRec = arr;
    return item;
}

void AddFreeDisk(ArrayTreeContent& tree, const NelArrayInfo& arr, std::uint16_t slot)
{
    NelDeviceInfo dev{};
    int rc = Qx().qx_get_device_info_by_array_pos(slot, kFreeDiskPosition, &dev);
    // A missing device is not an error here: the entry still gets a node, marked absent. Any other
    // failure shows its message and adds nothing.
    if (rc != 0 && rc != kErrNoDevice) {
        ShowRaidLibError(rc);
        return;
    }
    ArrayTreeItem item = BaseItem(arr, slot);
    item.byItemKind = 0;
    item.byNodeType = kNodeFreeDisk;
    item.wMemberPos = kFreeDiskMemberPos;
    std::string text;
    int image = kArrImgAbsent;
    if (rc == 0) {
        item.DevRec = dev;
        item.bHasDev = true;
        item.dwIndex = static_cast<std::int32_t>(dev.dwSlot);
        FormatDiskNameOf(&dev, text);
        image = StatusImage(dev.wStatus, IsAtapiDevice(&dev));
    } else {
        // The list names the entry but the disk is gone: say so rather than
        // show a blank line.
        text = T("IDS_ABSENT");
    }
    Append(tree, std::move(item), std::move(text), image, -1);
}

struct MemberPlace {
    int position;
    std::uint8_t itemKind, side, indexInSide;
    std::string label; // text before the number (or before the details for RAID 1)
    bool numbered;
    int number;
};

// Adds the member node of one position; false when the member walk ends.
bool AddMember(ArrayTreeContent& tree, const CtrlTreeContent& ctrl, int arrayNode, const MemberPlace& place)
{
    const std::size_t arrayIndex = static_cast<std::size_t>(arrayNode);
    const NelArrayInfo arr = tree.nodes[arrayIndex].item.ArrayRec;
    const std::uint16_t slot = tree.nodes[arrayIndex].item.wArrayIndex;
    const int m = place.position;

    ArrayTreeItem item = BaseItem(arr, slot);
    item.byItemKind = place.itemKind;
    item.byNodeType = kNodeMember;
    item.bySide = place.side;
    item.byIndexInSide = place.indexInSide;
    item.wMemberPos = static_cast<std::uint16_t>(m);

    std::string text = place.label;
    if (place.numbered)
        text += FillText(" %d ", {place.number});

    NelVdInfo vd{};
    int rc = Qx().qx_get_vd_info_by_array_pos(slot, static_cast<std::uint8_t>(m), &vd);
    // Points into tree.nodes, so it is valid only until the Append below, which may reallocate the
    // vector.
    ArrayMemberMap& map = *tree.nodes[arrayIndex].item.memberMap;
    int image = kArrImgAbsent;
    if (rc != 0) {
        // The bit is set on any failure, but only kErrNoDevice goes on to add an absent node.
        // Other errors show a message and add none, and kErrNotFound also ends the walk over the
        // array's members.
        map.wAbsentMask |= static_cast<std::uint16_t>(1u << m);
        if (rc != kErrNoDevice) {
            ShowRaidLibError(rc);
            return rc != kErrNotFound;
        }
        text += T("IDS_ABSENT");
    } else {
        map.VdInfo[m] = vd;
        const CtrlTreeItem* disk = FindDiskItem(ctrl, vd.dwDiskSlot);
        if (!disk) {
            // The member answered the query, so its record stays in the map and its absent bit
            // stays clear; it just gets no node.
            map.wUnlistedMask |= static_cast<std::uint16_t>(1u << m);
            return true;
        }
        std::string name;
        if (disk->device) {
            item.layout = disk->layout;
            item.DevRec = *disk->device;
            item.bHasDev = true;
            map.DevInfo[m] = *disk->device;
            FormatDiskNameOf(&*disk->device, name);
        }
        item.VdRec = vd;
        item.dwIndex = static_cast<std::int32_t>(vd.dwVdSlot);
        text += FillText("(%s %d %s %s)", {T("IDS_VD"), vd.dwIndexOnDisk, T("IDS_ON"), name});
        image = StatusImage(vd.wMemberState, false);
    }
    Append(tree, std::move(item), std::move(text), image, arrayNode);
    return true;
}

const char* TypeKey(std::uint8_t raidType)
{
    switch (raidType) {
    case NEL_RAID_STRIPE: return "IDS_RAID_0";
    case NEL_RAID_MIRROR: return "IDS_RAID_1";
    case NEL_RAID_SPAN: return "IDS_SPAN";
    case NEL_RAID_RAID01: return "IDS_RAID_01";
    default: return "IDS_RAID5";
    }
}

int AddArrayNode(ArrayTreeContent& tree, const NelArrayInfo& arr, std::uint16_t slot)
{
    ArrayTreeItem item = BaseItem(arr, slot);
    item.byItemKind = 0;
    item.byNodeType = kNodeArray;
    ArrayMemberMap map{};
    map.wMagic = arr.wMagic;
    map.byMemberCount = arr.byMemberCount;
    item.memberMap = map;
    const std::string name = FieldText(arr.szName, sizeof arr.szName);
    std::string text = T("IDS_ARRAY") + FillText(" %s (", {name}) + T(TypeKey(arr.byRaidType)) + ")";
    return Append(tree, std::move(item), std::move(text), ArrayImage(arr), -1);
}

void AddPlainArray(ArrayTreeContent& tree, const CtrlTreeContent& ctrl, const NelArrayInfo& arr, std::uint16_t slot)
{
    const int node = AddArrayNode(tree, arr, slot);
    // The map's arrays and its 16-bit masks have room for positions 0 to 15 only, so a larger
    // reported count is cut here.
    const int count = std::min<int>(arr.byMemberCount, kMaxMemberPos);
    for (int m = 0; m < count; ++m) {
        MemberPlace place{m, 1, static_cast<std::uint8_t>(m), 0, {}, true, m};
        if (arr.byRaidType == NEL_RAID_MIRROR) {
            place.numbered = false;
            place.label = T(m == 0 ? "IDS_SOURCE" : m == 1 ? "IDS_MIRROR" : "IDS_SPARE");
        } else {
            place.label = T(arr.byRaidType == NEL_RAID_SPAN ? "IDS_SPAN" : "IDS_STRIPE");
        }
        if (!AddMember(tree, ctrl, node, place))
            break;
    }
}

void AddRaid01(ArrayTreeContent& tree, const CtrlTreeContent& ctrl, const NelArrayInfo& arr, std::uint16_t slot)
{
    const int node = AddArrayNode(tree, arr, slot);
    // The sides do not lie back to back: with six members each has three, at positions 0 to 2 and
    // 8 to 10. The cap of eight keeps the source side out of the mirror's positions and the mirror
    // side within the map.
    const int perSide = std::min<int>(arr.byMemberCount / 2, kRaid01MirrorBase);
    for (std::uint8_t side = 0; side < 2; ++side) {
        ArrayTreeItem set = BaseItem(arr, slot);
        set.byItemKind = 1;
        set.byNodeType = kNodeStripeSet;
        set.bySide = side;
        const std::string label = T(side == 0 ? "IDS_SOURCE_STRIPE" : "IDS_MIRROR_STRIPE");
        const int setNode = Append(tree, std::move(set), label, kArrImgStripeSet, node);
        for (int j = 0; j < perSide; ++j) {
            MemberPlace place{side == 0 ? j : j + kRaid01MirrorBase, 2, side, static_cast<std::uint8_t>(j),
                              label, true, j};
            // The members hang under their stripe set; the member map is the array node's.
            const std::size_t before = tree.nodes.size();
            if (!AddMember(tree, ctrl, node, place))
                return;
            // AddMember can succeed without adding a node. The last node is then an earlier one,
            // and if that were the stripe set itself it would become its own parent.
            if (tree.nodes.size() > before)
                tree.nodes.back().parent = setNode;
        }
    }
}

} // namespace

ArrayTreeContent FillArrayTree(const unsigned char* list, int count, const CtrlTreeContent& ctrl)
{
    ArrayTreeContent tree;
    for (int i = 0; i < count; ++i) {
        const std::uint16_t slot = list[i];
        NelArrayInfo arr{};
        if (int rc = Qx().qx_get_array_info(slot, &arr); rc != 0) {
            ShowRaidLibError(rc);
            // kErrNotFound ends the whole list and keeps what was built so far; any other error
            // costs just this slot.
            if (rc == kErrNotFound)
                break;
            continue;
        }
        tree.stateBits |= ArrayStateBits(arr);
        switch (arr.byRaidType) {
        case NEL_RAID_STRIPE:
        case NEL_RAID_MIRROR:
        case NEL_RAID_SPAN:
        case NEL_RAID_RAID5: AddPlainArray(tree, ctrl, arr, slot); break;
        case NEL_RAID_RAID01: AddRaid01(tree, ctrl, arr, slot); break;
        case NEL_RAID_FREE_DISK: AddFreeDisk(tree, arr, slot); break;
        default: break;
        }
    }
    return tree;
}

// Gives a node the same key across refills. The two stripe sets of an array both have member
// position 0 and are told apart by bySide, while a RAID 0+1 member has its own position, such as 8
// for the first mirror member.
std::string ArrayNodeKey(const ArrayTreeItem& item)
{
    if (item.byNodeType == kNodeFreeDisk)
        return FillText("disk/%d", {item.dwIndex});
    // Not the magic number: it changes with the array's configuration (a
    // member pulled or back), and the node is still the same array.
    return FillText("%d/%d/%d/%d/%d", {item.byNodeType, item.wArrayIndex, item.ArrayRec.byRaidType, item.bySide,
                                       item.wMemberPos});
}

const ArrayTreeItem* FindArrayItem(const ArrayTreeContent& tree, std::uint16_t slot)
{
    for (const ArrayTreeNode& n : tree.nodes)
        if (n.item.byNodeType == kNodeArray && n.item.wArrayIndex == slot)
            return &n.item;
    return nullptr;
}

} // namespace zukagui
