/*
 * Installs and removes a service by copying its two files below Program Files and running the
 * service program with "install" or "uninstall". Both ways first consult the flag that the service
 * keeps in the registry: install reads it once and refuses on 0, while uninstall polls it until it
 * turns 1 or the reads run out. Both derive the folder through serverFolder, so removal acts on
 * the place the copy went to. The two global functions at the end ignore their three arguments and
 * forward to these.
 */
#include "MirelSrv.h"

#include "SetupLib.h"
#include "zem/platform/Folders.h"
#include "zem/platform/Registry.h"
#include "zem/setup/SetupExports.h"


namespace zem::setup::mirelsrv {

namespace {

// Runs the installed service program with one argument, waiting for it.
bool runService(const std::string& folder, const char* argument)
{
    int status = -1;
    // True means that the program was started and waited for. Its exit status goes to the log and
    // does not change the result.
    if (SetupLib_CreateProcess({folder + "/" + kServiceFile, argument}, &status) != 0)
        return false;
    SetupLib_WriteLogF("  %s %s: exit status %d", kServiceFile, argument, status);
    return true;
}

}  // namespace

std::string serverFolder()
{
    std::string programFiles;
    if (!SetupLib_SpecialFolder(plat::kCsidlProgramFiles, &programFiles))
        return {};
    return programFiles + "/" + kServerSubfolder;
}

int readServiceFlag()
{
    auto key = plat::RegistryKey::open(kServiceKey, false);
    if (!key)
        return -1;
    // Masking to one byte keeps -1 free to mean "no value": a stored 0xFFFFFFFF comes back as 255.
    std::optional<uint32_t> flag = key->getDword(kRemoveFlag);
    return flag ? static_cast<int>(*flag & 0xff) : -1;
}

int32_t installServer()
{
    SetupLib_WriteLog("*** Install Zem Mirel Server ***");
    const std::string folder = serverFolder();
    const int flag = readServiceFlag();
    SetupLib_WriteLogF("Server Status = %x", static_cast<unsigned>(flag));
    if (flag == 0) {
        SetupLib_MessageBox(kInstallRefused, kInstallCaption);
        return -1;
    }
    // A registered, idle service is unregistered before its files are replaced. With -1 there is
    // nothing to unregister.
    if (flag == 1 && !folder.empty()) {
        runService(folder, "uninstall");
        SetupLib_Delay(100);
    }
    // Every copy counts: a library copied without its service is no install.
    uint32_t result = 0;
    for (const char* file : {kLibraryFile, kServiceFile}) {
        const char* list[] = {file, nullptr};
        uint32_t code = SetupLib_CopyFiles(plat::kCsidlProgramFiles, kServerSubfolder, SetupLib_ModuleFolder(),
                                           list, kCopyList);
        // The first failure is the one reported, and the loop still tries the second file.
        if (result == 0)
            result = code;
    }
    // Without a server folder there is no program to run.
    if (!folder.empty())
        runService(folder, "install");
    SetupLib_Delay(100);
    // The copy codes have their top bit set, so a failure such as 0xE606F001 reaches the caller as
    // a negative number.
    return static_cast<int32_t>(result);
}

int32_t uninstallServer()
{
    SetupLib_WriteLog("*** Uninstall MIREL Server ****");
    int reads = 0;
    // A 1 leaves the loop at once and a -1 ends the removal at once. A 0 is tolerated until read
    // 250, and any other value, such as 2, runs on to the limit of 300.
    for (int flag = -1;;) {
        if (reads >= kMaxReads) {
            // Neither idle nor logged in: nothing was removed.
            SetupLib_WriteLogF("Server Status = %x, Check Count = %d", static_cast<unsigned>(flag), reads);
            return -1;
        }
        flag = readServiceFlag();
        ++reads;
        if (flag == 1)
            break;
        if (flag == -1) {
            SetupLib_MessageBox(kNoService, kUninstallCaption);
            return -1;
        }
        if (flag == 0 && reads >= kLoggedInReads) {
            SetupLib_WriteLogF("Server Status = %x, Check Count = %d", 0u, reads);
            SetupLib_MessageBox(kUninstallRefused, kUninstallCaption);
            return -1;
        }
    }
    SetupLib_WriteLogF("Server Status = %x, Check Count = %d", 1u, reads);

    // The folders install used, worked out the same way.
    const std::string folder = serverFolder();
    // The service program lies inside the folder, so it has to unregister the service before the
    // tree is deleted.
    if (folder.empty() || !runService(folder, "uninstall"))
        return -1;
    SetupLib_Delay(100);
    SetupLib_DeleteTree(folder);
    SetupLib_RemoveEmptyFolder(folder);
    std::string programFiles;
    SetupLib_SpecialFolder(plat::kCsidlProgramFiles, &programFiles);
    SetupLib_RemoveEmptyFolder(programFiles + "/" + kProductSubfolder);
    // SetupLib_DeleteTree returns 0 even when entries were left behind, so success is judged by
    // whether the folder is gone.
    return SetupLib_PathExists(folder) ? -1 : 0;
}

}  // namespace zem::setup::mirelsrv

int32_t InstallMirel_Server(uint32_t, uint32_t, uint32_t)
{
    return zem::setup::mirelsrv::installServer();
}

int32_t UninstallMirel_Server(uint32_t, uint32_t, uint32_t)
{
    return zem::setup::mirelsrv::uninstallServer();
}
