// The readers of nel.config and of the secrets file beside it, on arbitrary
// file contents.
//
// Input: one byte (bit 0 picks the secrets file), then the file.
//
// Checked: every text setting keeps its zero byte within its field (a
// 16-bit setting keeps 32 bits; its users take the low 16), a boolean is 0
// or 1, the file written back when the read failed
// reads again; a secrets file either gives a key and two passwords that fit
// the account record or is refused with a reason.
#include "FuzzScratch.h"
#include "MirelTimer.h"
#include "NelConfig.h"
#include "NelSecrets.h"

#include <cstring>
#include <string>

namespace {

using zemfuzz::Require;

void Setup()
{
    static bool done = [] {
        zemfuzz::ScratchDir();
        NelTimerManager::Init();
        return true;
    }();
    (void)done;
}

void CheckSettings()
{
    for (size_t i = 0; i < NEL_CFG_KEY_COUNT; ++i) {
        const NelConfigKey& k = NelConfig::Keys()[i];
        if (k.type == NelConfigType::kText)
            Require(std::memchr(k.text, 0, NEL_CFG_TEXT_SIZE) != nullptr);
        else if (k.type == NelConfigType::kBool)
            Require(k.number->load() <= 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 64 * 1024)
        return 0;
    Setup();
    if (data[0] & 1) {
        zemfuzz::WriteScratchFile(NEL_SECRETS_FILE_NAME, data + 1, size - 1);
        NelSecrets secrets(NelSecrets::PathBeside("nel.config"));
        if (secrets.LoadOrCreate()) {
            Require(!secrets.AdminPassword().empty() && !secrets.GuestPassword().empty());
            Require(secrets.AdminPassword().size() <= 89 && secrets.GuestPassword().size() <= 89);
            Require(secrets.AdminPassword().find('\0') == std::string::npos);
            Require(secrets.GuestPassword().find('\0') == std::string::npos);
        } else {
            Require(!secrets.Error().empty());
        }
        return 0;
    }
    zemfuzz::WriteScratchFile("nel.config", data + 1, size - 1);
    NelConfig config("nel.config");
    CheckSettings();
    // What a failed read wrote back, or what the read kept, reads again.
    NelConfig again("nel.config");
    CheckSettings();
    return 0;
}
