/*
 * Installs the utility's files below Program Files with a Start-menu group, or takes both away
 * again. Both runs begin with closeUtility and return -1 before touching a file when the program
 * keeps answering. Install carries on past a failed step and returns the first failing code, while
 * uninstall judges itself by what is left on disk. The locale helpers turn an environment variable
 * into a Windows language identifier and that into a file name, which copyLanguageFile looks for
 * on the media. Both runs take their folders from guiFolder and shortcutGroupFolder, so a changed
 * path has to be changed there.
 */
#include "Tollin.h"

#include "SetupLib.h"
#include "zem/platform/ExitEndpoint.h"
#include "zem/platform/Folders.h"
#include "zem/setup/SetupExports.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zem::setup::tollin {

namespace {

constexpr uint16_t kEnglishUs = 0x0409;
constexpr int kExitAnswerTimeoutMs = 1000;

struct Language {
    const char* code;     // ISO 639-1
    uint16_t primary;     // the identifier's low ten bits
    uint16_t defaultSub;  // the sublanguage when the locale names no country
};

struct Region {
    const char* code;     // ISO 639-1
    const char* country;  // ISO 3166-1
    uint16_t sub;
};

// The default applies to a bare language name: "zh" gives 2 << 10 | 0x04 = 0x0804 and "pt" gives
// 0x0816.
constexpr Language kLanguages[] = {
    {"en", 0x09, 1}, {"zh", 0x04, 2}, {"de", 0x07, 1}, {"fr", 0x0C, 1}, {"ja", 0x11, 1},
    {"ko", 0x12, 1}, {"nl", 0x13, 1}, {"es", 0x0A, 1}, {"it", 0x10, 1}, {"pt", 0x16, 2},
    {"ru", 0x19, 1}, {"pl", 0x15, 1}, {"sv", 0x1D, 1},
};

// A pair that is not listed is no error: "de_BE" keeps the default of "de" and becomes 0x0407.
constexpr Region kRegions[] = {
    {"en", "US", 1}, {"en", "GB", 2}, {"en", "AU", 3}, {"en", "CA", 4}, {"en", "NZ", 5}, {"en", "IE", 6},
    {"zh", "TW", 1}, {"zh", "CN", 2}, {"zh", "HK", 3}, {"zh", "SG", 4}, {"zh", "MO", 5},
    {"de", "DE", 1}, {"de", "CH", 2}, {"de", "AT", 3}, {"de", "LU", 4}, {"de", "LI", 5},
    {"fr", "FR", 1}, {"fr", "BE", 2}, {"fr", "CA", 3}, {"fr", "CH", 4}, {"fr", "LU", 5},
    {"nl", "NL", 1}, {"nl", "BE", 2}, {"pt", "BR", 1}, {"pt", "PT", 2},
};

struct LanguageFile {
    // With primaryOnly this is a low byte such as 0x07, otherwise a whole identifier such as
    // 0x0804.
    uint16_t id;
    bool primaryOnly;  // compare the low byte only
    const char* file;
};

// The two Chinese files share the primary language 0x04, so their rows need the whole identifier.
// "zh_HK" is 0x0C04, matches neither and gets the default file.
constexpr LanguageFile kLanguageFiles[] = {
    {0x09, true, "LAN_EN.ini"},  {0x0804, false, "LAN_CN.ini"}, {0x0404, false, "LAN_TW.ini"},
    {0x07, true, "LAN_DE.ini"},  {0x0C, true, "LAN_FR.ini"},    {0x11, true, "LAN_JA.ini"},
    {0x12, true, "LAN_KO.ini"},  {0x13, true, "LAN_NL.ini"},
};

// Gives an empty string when the folder cannot be had. Callers test for that before they append a
// subfolder, or the path would start at the root.
std::string programFilesFolder()
{
    std::string folder;
    return SetupLib_SpecialFolder(plat::kCsidlProgramFiles, &folder) ? folder : std::string();
}

// Removes the shortcut group with all it holds, a user's own shortcuts too.
void removeShortcutGroup(const std::string& group)
{
    SetupLib_DeleteTree(group);
    SetupLib_RemoveEmptyFolder(group);
}

// Zero means that nothing has failed so far. Results 0, 5, 7 leave 5, so a later failure does not
// hide the earlier one.
void keepFirstFailure(uint32_t* result, uint32_t code)
{
    if (*result == 0)
        *result = code;
}

}  // namespace

// Traced for "de_AT.UTF-8": the codeset is cut off, "de" has primary 0x07, "AT" gives sublanguage
// 3, and 3 << 10 | 0x07 is 0x0C07. "C" matches no language and ends at the fallback. The
// comparison is case-sensitive.
uint16_t languageIdFromLocale(const std::string& locale)
{
    // language[_COUNTRY][.codeset][@modifier]
    std::string name = locale.substr(0, locale.find_first_of(".@"));
    size_t underscore = name.find('_');
    std::string language = name.substr(0, underscore);
    // Without an underscore the country must be set empty by hand, since npos + 1 wraps to 0 and
    // would yield the whole name again.
    std::string country = underscore == std::string::npos ? std::string() : name.substr(underscore + 1);
    for (const Language& l : kLanguages) {
        if (language != l.code)
            continue;
        uint16_t sub = l.defaultSub;
        for (const Region& r : kRegions)
            if (language == r.code && country == r.country)
                sub = r.sub;
        return static_cast<uint16_t>(sub << 10 | l.primary);
    }
    return kEnglishUs;
}

uint16_t systemLanguageId()
{
    // The first variable that is set and not empty decides, even if its language is unknown here:
    // LC_ALL=C gives English although LANG names German. An empty value counts as unset.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(variable); value && *value)
            return languageIdFromLocale(value);
    return kEnglishUs;
}

const char* languageFileFor(uint16_t languageId)
{
    for (const LanguageFile& f : kLanguageFiles) {
        // The low byte is enough for the primary language because the sublanguage starts at bit
        // 10: 0x0C07 and 0x0407 both give 0x07.
        bool match = f.primaryOnly ? (languageId & 0xff) == f.id : languageId == f.id;
        if (match)
            return f.file;
    }
    return kDefaultLanguageFile;
}

std::string guiFolder()
{
    std::string programFiles = programFilesFolder();
    // The empty result is passed on instead of a path beginning with "/", and callers rely on it
    // to skip their work or report failure.
    return programFiles.empty() ? std::string() : programFiles + "/" + kGuiSubfolder;
}

std::string shortcutGroupFolder()
{
    std::string programs = plat::specialFolderPath(plat::kCsidlCommonPrograms);
    return programs.empty() ? std::string() : programs + "/" + kShortcutGroup;
}

bool closeUtility(const char* caption)
{
    SetupLib_WriteLog("*** Remove Raid Tools start ***");
    SetupLib_WriteLog("  Close Utility Windows ");
    if (caption && *caption) {
        // The utility answers and then closes on its own thread, so each
        // send is followed by a short pause before it is looked for again.
        int sends = 0;
        // A positive result means that a utility still answered, and anything else ends the loop
        // as closed. The answered send number kCloseSends gives up at once, without another pause.
        while (plat::sendExitCommand(caption, kExitAnswerTimeoutMs) > 0) {
            if (++sends >= kCloseSends) {
                SetupLib_WriteLog("  #### Out of time to close!! ####");
                SetupLib_WriteLog("  #### Close Utility Windows FAIL!! ####");
                return false;
            }
            SetupLib_Delay(kCloseSendPauseMs);
        }
    }
    SetupLib_WriteLog("  Close Utility Windows Success!");
    // This wait also runs when there was no caption or nothing answered, so each successful close
    // takes at least this long.
    SetupLib_Delay(kClosedWaitMs);
    return true;
}

uint32_t copyLanguageFile(uint16_t languageId)
{
    const std::string languages = SetupLib_ModuleFolder() + "/" + kMediaLanguage;
    std::string source = languages + "/" + languageFileFor(languageId);
    struct stat st {};
    // Only the wanted file is tested. If the default is missing too, that shows in the result of
    // the copy below.
    if (::stat(source.c_str(), &st) != 0) {
        SetupLib_WriteLogF("IFile Handle or File not exist. GetLastError reports %d\n", errno);
        source = languages + "/" + kDefaultLanguageFile;
    }
    const std::string folder = guiFolder();
    // Gives kSpecialFolderMissing, a code of its own besides 0 and kCopyFailed, when Program Files
    // has no path.
    if (folder.empty())
        return kSpecialFolderMissing;
    const std::string target = folder + "/" + kLanguageTarget;
    SetupLib_WriteLogF("Copy File from %s to %s, LanguageID = %x", source.c_str(), target.c_str(), languageId);
    return SetupLib_CopyFile(source, target) ? 0 : kCopyFailed;
}

int32_t installUtility(const char* caption)
{
    if (!closeUtility(caption))
        return -1;
    const std::string media = SetupLib_ModuleFolder();
    uint32_t result = 0;

    const std::string skin = media + "/" + kMediaSkin;
    SetupLib_WriteLogF("  Skin folder = %s", skin.c_str());
    keepFirstFailure(&result, SetupLib_CopyFiles(plat::kCsidlProgramFiles, kSkinSubfolder, skin, nullptr,
                                                 kCopyAllFiles));
    // One call for each file gives each its own result, so a failure with the first does not keep
    // the second from being tried. The list passed on ends with a null pointer.
    for (const char* file : {kSkinFile, kProgramFile}) {
        const char* list[] = {file, nullptr};
        keepFirstFailure(&result, SetupLib_CopyFiles(plat::kCsidlProgramFiles, kGuiSubfolder, media, list,
                                                     kCopyList));
    }
    keepFirstFailure(&result, SetupLib_CopyFiles(plat::kCsidlProgramFiles, kHelpSubfolder,
                                                 media + "/" + kMediaHelp, nullptr, kCopyTree));
    keepFirstFailure(&result, copyLanguageFile(systemLanguageId()));
    const std::string folder = guiFolder();
    SetupLib_WriteLogF("copy folder to %s", folder.c_str());

    const std::string group = shortcutGroupFolder();
    SetupLib_WriteLogF("  Delete the old version tools, folder path = %s", group.c_str());
    // The old group has to go before the shortcuts are made. The other way round, this would
    // delete the new ones as well.
    if (!group.empty())
        removeShortcutGroup(group);
    keepFirstFailure(&result, SetupLib_CreateShortcut(plat::kCsidlCommonPrograms, kShortcutGroup, folder,
                                                      kProgramFile, kProgramShortcut, ShortcutKind::Program));
    keepFirstFailure(&result, SetupLib_CreateShortcut(plat::kCsidlCommonPrograms, kShortcutGroup, folder,
                                                      kHelpPage, kHelpShortcut, ShortcutKind::Document));
    return static_cast<int32_t>(result);
}

int32_t uninstallUtility(const char* caption)
{
    SetupLib_WriteLog("*** Uninstall MIREL Utility ****");
    if (!closeUtility(caption))
        return -1;
    const std::string group = shortcutGroupFolder();
    if (!group.empty())
        removeShortcutGroup(group);
    SetupLib_Delay(100);
    // The folders install used, worked out the same way.
    const std::string folder = guiFolder();
    // An empty path must not reach the deletion. The product folder comes last because it holds
    // the GUI folder until that is gone.
    if (!folder.empty()) {
        SetupLib_DeleteTree(folder);
        SetupLib_RemoveEmptyFolder(folder);
        SetupLib_RemoveEmptyFolder(programFilesFolder() + "/" + kProductSubfolder);
    }
    // Success is read from the disk, not from the delete calls. A folder whose path could not be
    // found counts as failure, since nothing could be removed or looked for there.
    if (folder.empty() || group.empty() || SetupLib_PathExists(folder) || SetupLib_PathExists(group))
        return -1;
    return 0;
}

}  // namespace zem::setup::tollin

// The two numbers are ignored, but the signature has to match InstallUtilityFn, through which the
// installer calls the export.
int32_t InstallMirel_Utility(uint32_t, uint32_t, const char* caption)
{
    return zem::setup::tollin::installUtility(caption);
}

int32_t UninstallMirel_Utility(uint32_t, uint32_t, const char* caption)
{
    return zem::setup::tollin::uninstallUtility(caption);
}
