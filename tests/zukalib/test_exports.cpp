// The dynamic symbol table of the built libzukalib.so: exactly the qx_
// functions of the API frame, nothing of the standard library or of the
// library's own classes. A dropped, renamed or extra export fails here.
#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// A function added to the API or taken from it has to change both this list and the count checked
// in the test. The set keeps the names sorted, which the comparison there relies on.
const std::set<std::string> kExports = {
    "qx_Get_PD_INODE_NAME",
    "qx_Get_RA_INODE_NAME",
    "qx_check_hotplug_byctlIndex",
    "qx_clear_PD_Conf",
    "qx_create_mirror_MIRELII",
    "qx_create_raid01_MIRELII",
    "qx_create_raid5_MIRELII",
    "qx_create_span_MIRELII",
    "qx_create_stripe_MIRELII",
    "qx_exec_SMART",
    "qx_exec_SMART_READ_DATA",
    "qx_exec_SMART_READ_THRESHOLD",
    "qx_exec_SMART_cmd",
    "qx_exit",
    "qx_get_Array_magicNum",
    "qx_get_PD_Conf",
    "qx_get_PD_SMART_status_MIRELII",
    "qx_get_PD_magicNum",
    "qx_get_SMR_Handles",
    "qx_get_array_create_info_by_pds",
    "qx_get_array_info",
    "qx_get_array_num_MIRELII",
    "qx_get_capability_wmi",
    "qx_get_channel_info",
    "qx_get_controller_info",
    "qx_get_controller_num",
    "qx_get_device_hub_Info",
    "qx_get_device_info",
    "qx_get_device_info_by_array_pos",
    "qx_get_device_info_by_phy_address",
    "qx_get_device_num_MIRELII",
    "qx_get_partition_info",
    "qx_get_protect_free_info_by_pd",
    "qx_get_sorted_array_index",
    "qx_get_vd_info_by_array_pos",
    "qx_get_vd_info_by_pd_logic_index",
    "qx_get_version",
    "qx_init",
    "qx_migration_raid_MIRELII",
    "qx_mirror_add_spare_MIRELII",
    "qx_mirror_remove_spare_MIRELII",
    "qx_reload_driver",
    "qx_remove_raid_MIRELII",
    "qx_repair_broken_raid01_MIRELII",
    "qx_repair_mirror_with_new_disk_MIRELII",
    "qx_repair_mirror_with_spare_MIRELII",
    "qx_repair_raid5_with_new_disk_MIRELII",
    "qx_replace_pd_MIRELII",
    "qx_replace_pd_init_MIRELII",
    "qx_replace_pd_remove_MIRELII",
    "qx_set_param_for_wmi",
    "qx_sync_RAID01_MIRELII",
    "qx_sync_mirror_MIRELII",
    "qx_sync_raid5_MIRELII",
    "qx_update_hardware_info",
};

// Names that the file defines and exports (global or weak, default or
// protected visibility) in its dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::string& path)
{
    // Opened at its end, so that tellg gives the size. A file that cannot be opened gives an empty
    // buffer, and the result is then an empty set.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> file(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(file.data(), static_cast<std::streamsize>(file.size()));
    std::set<std::string> out;
    if (file.size() < sizeof(Elf64_Ehdr))
        return out;
    Elf64_Ehdr eh;
    // Headers and symbols are copied out with memcpy because a char buffer promises no alignment
    // for the ELF structures.
    std::memcpy(&eh, file.data(), sizeof eh);
    // The Elf64 structures fit only 64-bit files; anything else yields an empty set, which the
    // test reports as a failure.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return out;
    // Returns a zeroed header when the entry would end beyond the file. Its type then matches no
    // symbol table, and as a string table of size 0 it makes the loop below skip every symbol.
    auto section = [&](size_t i) {
        Elf64_Shdr sh{};
        const size_t at = eh.e_shoff + i * eh.e_shentsize;
        if (at + sizeof sh <= file.size())
            std::memcpy(&sh, file.data() + at, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM || sh.sh_entsize != sizeof(Elf64_Sym))
            continue;
        // In a symbol table's header, sh_link is the index of the section that holds its names.
        const Elf64_Shdr strtab = section(sh.sh_link);
        for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + sh.sh_offset + k * sizeof sym, sizeof sym);
            const unsigned bind = ELF64_ST_BIND(sym.st_info), vis = ELF64_ST_VISIBILITY(sym.st_other);
            // Skips imports, which are undefined here, then local symbols and those with hidden or
            // internal visibility, none of which another module can link to. A name offset at or
            // beyond the string table's end is skipped too.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
                (vis != STV_DEFAULT && vis != STV_PROTECTED) || sym.st_name >= strtab.sh_size)
                continue;
            const char* name = file.data() + strtab.sh_offset + sym.st_name;
            // The length is bounded by the rest of the string table, so a name without a
            // terminator ends with the table.
            out.insert(std::string(name, strnlen(name, strtab.sh_size - sym.st_name)));
        }
    }
    return out;
}

TEST(Exports, AreExactlyTheApiFunctions)
{
    // A name entered twice would vanish in the set without notice; the fixed count shows that, and
    // an entry deleted by mistake.
    ASSERT_EQ(kExports.size(), 55u);
    const std::set<std::string> found = definedDynamicSymbols(ZUKALIB_PATH);
    // Stops here when the library could not be read, instead of listing all 55 names as missing.
    ASSERT_FALSE(found.empty()) << ZUKALIB_PATH;
    std::vector<std::string> missing, extra;
    // set_difference needs both ranges in the same order, which two sets of strings give. Running
    // it both ways separates lost exports from additional ones.
    std::set_difference(kExports.begin(), kExports.end(), found.begin(), found.end(), std::back_inserter(missing));
    std::set_difference(found.begin(), found.end(), kExports.begin(), kExports.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "not exported: " << testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "exported besides the API: " << testing::PrintToString(extra);
}

}  // namespace
