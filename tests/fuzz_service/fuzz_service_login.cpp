// The login exchange of the service: arbitrary cipher text, and arbitrary
// plain text enciphered with the process-wide key so that inputs reach the
// name and password parsing behind the decryption.
//
// Input: one mode byte (bit 0: the rest is plain text to encipher, padded
// with zero bytes to whole blocks; else the rest is the payload as sent),
// then the bytes.
//
// Checked: the reply is the 26-byte login reply; a failed one carries
// nothing but the echo byte and the status; the event-log text is one line
// and never holds the password of either account (unless
// the client typed it as the user name).
#include "FuzzScratch.h"
#include "MirelTimer.h"
#include "NelAccountStore.h"
#include "NelAes.h"
#include "NelClient.h"
#include "NelCmd.h"
#include "NelCmdProtocol.h"
#include "NelConnection.h"
#include "NelServer.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using zemfuzz::Require;

constexpr char kAdminPassword[] = "Adm1n-fuzz-secret";
constexpr char kGuestPassword[] = "Gu3st-fuzz-secret";

struct World {
    std::unique_ptr<NelAccountStore> store;
    World()
    {
        zemfuzz::ScratchDir();
        NelTimerManager::Init();
        Require(NelAesInit() == 0);
        store = std::make_unique<NelAccountStore>("nel_account", kAdminPassword, kGuestPassword);
    }
};

World& TheWorld()
{
    static World* world = new World;
    return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size - 1 > NEL_CMD_PAYLOAD_SIZE)
        return 0;
    World& world = TheWorld();
    NelServerPrivate ctx;
    ctx.pAccountStore = world.store.get();
    auto hash = std::make_unique<NelClientHash>(&ctx);
    ctx.pClientHash = hash.get();
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto thread = std::make_unique<NelClientThread>(&ctx, nullptr, -1, peer);

    auto cmd = std::make_unique<NelCmd>();
    cmd->m_Code = NEL_CMD_LOGIN;
    const uint8_t* body = data + 1;
    size_t length = size - 1;
    if (data[0] & 1) {
        size_t padded = (length + 15) / 16 * 16;
        if (padded == 0 || padded > 112)
            return 0;
        uint8_t plain[112] = {};
        std::memcpy(plain, body, length);
        Require(NelAesEncrypt(plain, cmd->m_Payload, uint32_t(padded)) == 0);
        length = padded;
    } else {
        std::memcpy(cmd->m_Payload, body, length);
    }
    cmd->m_CmdDataLen = uint16_t(length);

    std::string eventText;
    const bool ok = NelLocalCmdLogin(&ctx, cmd.get(), thread.get(), eventText);
    Require(cmd->m_CmdDataLen == NEL_LOGIN_REPLY_LEN);
    if (!ok) {
        for (unsigned i = 5; i < NEL_LOGIN_REPLY_LEN; ++i)
            Require(cmd->m_Payload[i] == 0);
    }
    Require(eventText.find('\n') == std::string::npos && eventText.find('\r') == std::string::npos);
    // The name field is the client's to fill (the item names it); what
    // follows the name never shows.
    const std::string name(reinterpret_cast<const char*>(body), strnlen(reinterpret_cast<const char*>(body), size - 1));
    for (const char* secret : {kAdminPassword, kGuestPassword})
        Require(name.find(secret) != std::string::npos || eventText.find(secret) == std::string::npos);
    thread.reset();  // unlinks itself from its session before the registry goes
    return 0;
}
