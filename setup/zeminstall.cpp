// A small installer: loads a setup library from a media folder and calls one
// of its exports, as the product's installer does.
//
//   zeminstall MEDIA server install|uninstall
//   zeminstall MEDIA utility install|uninstall [CAPTION]
//
// Prints the export's result and exits 0 when it is 0, 1 otherwise, 2 when
// the library or the export cannot be had.
#include "zem/setup/SetupExports.h"

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: zeminstall MEDIA server install|uninstall\n"
                 "       zeminstall MEDIA utility install|uninstall [CAPTION]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    const std::string which = argv[2];
    const std::string action = argv[3];
    if ((which != "server" && which != "utility") || (action != "install" && action != "uninstall"))
        return usage();

    char media[PATH_MAX];
    if (!::realpath(argv[1], media)) {
        std::fprintf(stderr, "zeminstall: no media folder %s\n", argv[1]);
        return 2;
    }
    const bool server = which == "server";
    const std::string library = std::string(media) + (server ? "/libmirelsrv.so" : "/libtollin.so");
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "zeminstall: %s\n", ::dlerror());
        return 2;
    }
    const std::string name = std::string(action == "install" ? "Install" : "Uninstall") +
                             (server ? "Mirel_Server" : "Mirel_Utility");
    void* symbol = ::dlsym(handle, name.c_str());
    if (!symbol) {
        std::fprintf(stderr, "zeminstall: %s has no %s\n", library.c_str(), name.c_str());
        ::dlclose(handle);
        return 2;
    }
    int32_t result;
    if (server) {
        result = reinterpret_cast<InstallServerFn>(symbol)(0, 0, 0);
    } else {
        const char* caption = argc > 4 ? argv[4] : nullptr;
        result = reinterpret_cast<InstallUtilityFn>(symbol)(0, 0, caption);
    }
    std::printf("%s = %d (0x%08x)\n", name.c_str(), result, static_cast<unsigned>(result));
    std::fflush(stdout);
    ::dlclose(handle);
    return result == 0 ? 0 : 1;
}
