// The rules of the five wizards (create an array, add or remove a RAID 1's
// spare, prepare a hot spare, remove arrays, repair a broken array), without
// a widget: the candidate lists each wizard takes from the trees before it
// opens, what each page checks before the wizard moves on, the operation it
// then carries out through the client and the texts of the result page.
// Input errors are shown as boxes and keep the wizard where it is (a false
// answer); the pages never touch the trees, only these copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ArrayMemberMap.h"
#include "ArrayTree.h"
#include "ConfigCommands.h"
#include "CtrlTree.h"
#include "NelRecords.h"
#include "PdLayoutInfo.h"

namespace zukagui {

// The kinds of the result page, one per wizard.
enum class WizardKind : std::uint8_t { Create = 1, Spare = 2, Remove = 3, HotSpare = 4, Repair = 5 };

// What a sheet keeps of its operation.
struct WizardResult {
    int code = 0;
    std::string text; // the sentence the result page shows
    bool done = false; // the operation was carried out (whatever its result)
};

// The result page's two texts. On failure the create, hot-spare and repair
// kinds add a line end and the result code's text to the sheet's text (the
// other kinds' pages have done so already); called once per page.
struct FinalNotifyTexts {
    bool success = false;
    std::string heading;
    std::string text;
};
FinalNotifyTexts ComposeFinalNotify(WizardKind kind, WizardResult& result);

// A candidate array: copies of its record and member map, and its slot.
struct ArrayCandidate {
    NelArrayInfo arr{};
    ArrayMemberMap map{};
    std::uint16_t slot = 0;
};

// A candidate list and a chosen list; items move to the end of the other.
template <typename T>
struct TwoLists {
    std::vector<T> candidates, chosen;
    bool Select(std::size_t i) { return Move(candidates, chosen, i); }
    bool Deselect(std::size_t i) { return Move(chosen, candidates, i); }
    void Reset(std::vector<T> all)
    {
        candidates = std::move(all);
        chosen.clear();
    }

private:
    static bool Move(std::vector<T>& from, std::vector<T>& to, std::size_t i)
    {
        if (i >= from.size())
            return false;
        to.push_back(from[i]);
        from.erase(from.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
};

// The text of an array item: " Array <name> (<type>)", or the unknown-type
// text for a type no list knows.
std::string WizardArrayText(const NelArrayInfo& arr);
// Its image among the 21 of the remove page (three per type: normal,
// broken, warning); -1 for an unknown type.
int WizardArrayImage(const NelArrayInfo& arr);
// The spare wizard's item text (always RAID 1).
std::string SpareArrayText(const NelArrayInfo& arr);
// A disk item's text (model and serial).
std::string WizardDiskText(const PdLayoutInfo& disk);

// The main window's repair wrappers: the call's code, shown in the
// library-error box when it is not 0.
int RepairMirrorWithSpare(int array, int magic);
int RepairMirrorWithNewDisk(int array, int magic, int disk, int diskMagic);
int RepairRaid5WithNewDisk(int array, int magic, int disk, int diskMagic);
int RepairBrokenRaid01(int array, int magic, int count, NelIndexMagic* disks);

// ---------------------------------------------------------------------------
// Create-array wizard.
class CreateWizard {
public:
    struct ControllerEntry {
        std::string text;
        int number;
    };
    struct TypeEntry {
        std::string text;
        std::uint8_t type;
    };
    struct KeepDataBox {
        bool checked, enabled;
    };
    struct SizePage {
        std::string minText, maxText, sizeText;
        bool sizeEnabled;
    };

    // Takes the controllers and the usable disks of the tree.
    void Prepare(const CtrlTreeContent& ctrl, std::uint32_t stateBits);

    std::vector<ControllerEntry> ControllerEntries() const;
    std::vector<TypeEntry> TypeEntries() const;
    // Whether the controller combo's choice may stand. Closing the combo's
    // list without a choice always shows the box; the combo's taking the
    // focus shows it only once per missing choice, since the focus comes
    // back to the combo when the box closes.
    bool CheckControllerChoice(bool hasSelection, bool onFocus, void* owner);
    bool CheckTypeChoice(bool hasSelection, void* owner) const;

    // Sets the controller or the type and moves every disk back to the
    // candidate list (filled only for controller 0).
    void ChooseController(int controller);
    void ChooseType(std::uint8_t type);
    int Controller() const { return m_controller; }
    std::uint8_t Type() const { return m_type; }

    const TwoLists<PdLayoutInfo>& Lists() const { return m_lists; }
    // The chosen list's room for the type.
    std::size_t MaxChosen() const;
    bool CanSelect() const { return m_lists.chosen.size() < MaxChosen(); }
    // Moves a candidate; false (and maybe a box) when refused.
    bool Select(std::size_t i, void* owner);
    bool Deselect(std::size_t i) { return m_lists.Deselect(i); }
    KeepDataBox KeepData() const;

    // First page's Next: checks the choice, asks the size limits.
    bool Step1Next(bool keepData, void* owner);
    const std::string& OperationText() const { return m_operation; }
    void ClearOperationText() { m_operation.clear(); }
    const NelArrayCreateInfo& Limits() const { return m_limits; }
    bool KeepDataChosen() const { return m_keepData; }

    SizePage SizePageTexts() const;
    // Second page's Next: checks size and name, creates the array.
    bool Step2Next(const std::string& sizeText, const std::string& nameText, void* owner);
    const std::string& Name() const { return m_name; }
    std::uint64_t SizeMiB() const { return m_size; }

    WizardResult result;

private:
    bool Refuse(const std::string& text, unsigned icon, void* owner) const;
    std::uint64_t LowestSize() const;
    int Create(char* name);

    std::vector<NelControllerInfo> m_controllers;
    std::vector<PdLayoutInfo> m_disks;
    int m_usable0 = 0, m_free = 0;
    CtrlTreeContent m_ctrl;
    std::uint32_t m_stateBits = 0;
    int m_controller = -1;
    std::uint8_t m_type = NEL_RAID_SPAN;
    TwoLists<PdLayoutInfo> m_lists;
    bool m_systemDiskFirst = false;
    bool m_keepData = false;
    bool m_ctrlBoxShown = false;
    std::vector<NelIndexMagic> m_refs;
    NelArrayCreateInfo m_limits{};
    std::string m_operation;
    std::string m_name;
    std::uint64_t m_size = 0;
};

// ---------------------------------------------------------------------------
// Add/remove-spare wizard.
class SpareWizard {
public:
    enum class Step1 { Stay, SpareRemoved, ToDiskPage };

    // The full wizard: RAID 1 arrays whose spare can go or come, and the
    // disks that fit at least one of them.
    void Prepare(const ArrayTreeContent& arrays, const CtrlTreeContent& ctrl, std::uint32_t stateBits);
    // Run for one RAID 1 array without spare.
    void PrepareForArray(const ArrayCandidate& array, const CtrlTreeContent& ctrl);

    const std::vector<ArrayCandidate>& Arrays() const { return m_arrays; }
    const std::optional<ArrayCandidate>& Chosen() const { return m_chosen; }
    // selected: the row of the array list, -1 none.
    Step1 Step1Next(int selected, ConfigHost& host, void* owner);
    // The disk page's list for the chosen array.
    std::vector<PdLayoutInfo> DiskPageCandidates() const;
    bool Step2Next(const std::vector<PdLayoutInfo>& list, int selected, void* owner);

    WizardResult result;

private:
    std::vector<ArrayCandidate> m_arrays;
    std::vector<PdLayoutInfo> m_disks;
    std::optional<ArrayCandidate> m_chosen;
};

// ---------------------------------------------------------------------------
// Hot-spare wizard.
class HotSpareWizard {
public:
    void Prepare(const CtrlTreeContent& ctrl);
    const std::vector<PdLayoutInfo>& Sources() const { return m_sources; }
    const std::vector<PdLayoutInfo>& Replacements() const { return m_replacements; }

    bool Step1Next(const std::vector<PdLayoutInfo>& chosen, void* owner);
    // The replacement candidates that qualify for the chosen source.
    std::vector<PdLayoutInfo> QualifiedReplacements() const;
    // Asks before the target is overwritten; sends the request on yes.
    bool Step2Next(const std::vector<PdLayoutInfo>& chosen, void* owner);
    const std::optional<PdLayoutInfo>& Source() const { return m_source; }

    WizardResult result;

private:
    std::vector<PdLayoutInfo> m_sources, m_replacements;
    std::optional<PdLayoutInfo> m_source;
};

// A disk the replacement may overwrite in full for that source.
bool QualifiesAsReplacement(const PdLayoutInfo& candidate, const PdLayoutInfo& source);
// The task request that sets up the pair (type 5, action 4).
void MakeHotSpareRequest(const PdLayoutInfo& source, const PdLayoutInfo& target, unsigned char out[16]);

// ---------------------------------------------------------------------------
// Remove-array wizard.
class RemoveWizard {
public:
    // One request carries at most this many arrays.
    static constexpr std::size_t kMaxArrays = 32;

    void Prepare(const ArrayTreeContent& arrays, std::uint32_t stateBits);
    const std::vector<ArrayCandidate>& Arrays() const { return m_arrays; }
    static bool CanSelect(std::size_t chosenCount) { return chosenCount < kMaxArrays; }
    bool Next(const std::vector<ArrayCandidate>& chosen, void* owner);

    WizardResult result;

private:
    std::vector<ArrayCandidate> m_arrays;
};

// ---------------------------------------------------------------------------
// Repair wizard, run for one broken array.
class RepairWizard {
public:
    void Prepare(const ArrayCandidate& array, const CtrlTreeContent& ctrl);
    bool SpareMode() const { return m_spareMode; }
    int Needed() const { return m_needed; }
    const ArrayCandidate& Array() const { return m_array; }
    const std::vector<PdLayoutInfo>& Disks() const { return m_disks; }
    std::string Tips() const;

    // First page's Next; true when the spare repaired the array (the
    // wizard goes straight to the result page).
    bool Step1Next();
    bool CanSelect(std::size_t chosenCount) const { return static_cast<int>(chosenCount) < m_needed; }
    bool Step2Next(const std::vector<PdLayoutInfo>& chosen, void* owner);
    const std::vector<NelIndexMagic>& References() const { return m_refs; }

    WizardResult result;

private:
    void SetResultText();

    ArrayCandidate m_array;
    std::vector<PdLayoutInfo> m_disks;
    bool m_spareMode = false;
    int m_needed = 0;
    std::vector<NelIndexMagic> m_refs;
};

} // namespace zukagui
