/*
 * Opens, joins and ends sessions for a connection: login creates a session from encrypted
 * credentials, attach adds a further connection by session id, and logout removes the session.
 * Each request is validated first, then looked up or changed in the client registry, under its
 * read lock for lookups and its write lock for additions and removals. The request's own buffer
 * becomes the reply, with the status in bytes 1-4 and byte 0 left as it came, so everything needed
 * from the request has to be read before the reply is written.
 */
#include "NelCmdProtocol.h"

#include "MirelDebug.h"
#include "MirelEvent.h"
#include "MirelLog.h"
#include "NelAccountStore.h"
#include "NelAes.h"
#include "NelClient.h"
#include "NelCmd.h"
#include "NelConnection.h"
#include "NelServer.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string.h>

namespace {

constexpr uint16_t kLoginMaxPayload = 96;
constexpr uint16_t kAttachMaxPayload = 256;
// One byte more than for attach, because the session id text of a logout starts at payload byte 1
// instead of 0.
constexpr uint16_t kLogoutMaxPayload = 257;

// The plain text of a login request, wiped when it goes out of scope.
struct LoginPlainText {
    uint8_t bytes[kLoginMaxPayload] = {};
    // explicit_bzero is used because a plain memset on an object about to die may be dropped by
    // the optimizer.
    ~LoginPlainText() { explicit_bzero(bytes, sizeof(bytes)); }
};

// A session id: decimal digits only, as the service writes them.
bool ParseSessionId(const uint8_t* text, size_t length, uint32_t* id)
{
    // Ten digits give at most 9999999999, which fits the 64-bit sum, so the range check after the
    // loop sees the true value: "2147483647" is accepted, "2147483648" and "0" are not. Leading
    // zeros are allowed, and the output stays unset on failure.
    if (length == 0 || length > 10)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (value == 0 || value > 0x7FFFFFFFu)
        return false;
    *id = uint32_t(value);
    return true;
}

// Length of the text in front of the single zero byte that must end the
// payload from `from` on; -1 when there is no zero byte, or another before it.
int TextBeforeFinalZero(const NelCmd* cmd, uint16_t from)
{
    uint16_t length = cmd->m_CmdDataLen;
    // The length test comes first, as it keeps the index and the search length below from going
    // under zero.
    if (length <= from || cmd->m_Payload[length - 1] != 0)
        return -1;
    // The first zero must also be the last byte. For the bytes '1','7',0 and from 0 the result is
    // 2; a lone zero gives 0, which callers reject as no id.
    const void* firstZero = std::memchr(cmd->m_Payload + from, 0, length - from);
    if (firstZero != cmd->m_Payload + length - 1)
        return -1;
    return int(length - 1 - from);
}

std::string ClientPrefix(const std::string& user, const NelClientThread* thread)
{
    return "Client <" + NelLogSafeText(user) + "> from <" + thread->PeerText() + ">";
}

// An earlier session of the same single-login account is taken over: it is
// told (when its notice connection is up) and removed. True when there was one.
bool TakeOverEarlierSession(NelClientHash* hash, const std::string& user)
{
    if (!hash->ReadLock(__FILE__, __LINE__))
        return false;
    NelClientEntry* entry = hash->FindByUser(user);
    if (!entry) {
        hash->ReadUnlock(__FILE__, __LINE__);
        return false;
    }
    // The id is copied while the read lock protects the entry, since the removal further down goes
    // by id and has to work even without a reference.
    uint32_t earlierId = entry->pClient->ClientId();
    entry->mutex.lock();
    // The reference keeps the session alive while the notice is sent with no registry lock held,
    // so a slow receiver does not hold up other sessions. If it cannot be taken, the entry is not
    // touched after the unlock.
    bool referenced = entry->pClient->AddRef();
    entry->mutex.unlock();
    hash->ReadUnlock(__FILE__, __LINE__);
    // The earlier session learns on its notice connection that it was
    // taken over.
    if (referenced) {
        NelNotice kicked;
        kicked.type = NEL_NOTICE_KICKED;
        NelNoticeSender::SendToClient(entry->pClient, kicked);
    }
    if (hash->WriteLock(__FILE__, __LINE__)) {
        if (referenced) {
            // The reference is given back before the removal; it was needed only for sending the
            // notice.
            entry->mutex.lock();
            entry->pClient->Release();
            entry->mutex.unlock();
        }
        hash->DeleteClient(earlierId, false);
        hash->WriteUnlock(__FILE__, __LINE__);
    } else if (referenced) {
        // Without the write lock nothing is removed, but the reference still has to be returned,
        // or the session would stay counted as in use.
        entry->mutex.lock();
        entry->pClient->Release();
        entry->mutex.unlock();
    }
    return true;
}

uint32_t RegisterSession(NelServerPrivate* ctx, NelCmd* cmd, NelClientThread* thread,
                         const NelAccountRecord& account)
{
    NelClientHash* hash = ctx->pClientHash;
    // The write lock is held from the choice of the id until the entry is added, so two logins at
    // the same time cannot be given the same id.
    if (!hash->WriteLock(__FILE__, __LINE__))
        return NEL_RC_CLIENT_LOCK_FAILED;
    uint32_t status = NEL_STATUS_OK;
    uint32_t clientId = hash->CheckLogin();
    if (clientId == gDummyClientID) {
        NelAssertFailed(__FILE__, __LINE__, "nClientID != gDummyClientID");
        status = NEL_RC_LOGIN_TOO_MANY;
    } else {
        NelClientEntry* entry = new (std::nothrow) NelClientEntry;
        NelClientInfo* client = entry ? new (std::nothrow) NelClientInfo(clientId) : nullptr;
        // Covers both allocations: without an entry the client is never allocated, and deleting a
        // null entry does nothing.
        if (!client) {
            delete entry;
            status = NEL_RC_SERVER_NOMEM;
        } else {
            client->m_strUserName = account.szUserName;
            client->m_nLevel = account.dwLevel;
            client->m_loginPeer = thread->Peer();
            entry->pClient = client;
            // Until Add succeeds both objects belong to this function, so a refusal has to delete
            // them here.
            if (!hash->Add(entry)) {
                delete client;
                delete entry;
                status = NEL_RC_LOGIN_REGISTER_FAILED;
            } else {
                // The id goes into the reply as decimal text with a closing zero, the form
                // ParseSessionId reads on attach and logout: id 17 fills bytes 5 to 7. It is
                // written only once the session is registered.
                std::snprintf(reinterpret_cast<char*>(cmd->m_Payload + 5), NEL_SESSION_ID_FIELD, "%u",
                              clientId);
                thread->SetClientId(clientId);
                // The connection is tied to the session before the write lock is released, so no
                // other thread finds the new session without it.
                client->AddThread(thread);
            }
        }
    }
    hash->WriteUnlock(__FILE__, __LINE__);
    return status;
}

}  // namespace

bool NelLocalCmdPreLogin(NelServerPrivate* ctx, NelCmd* cmd, NelClientThread* thread, std::string& eventText)
{
    if (cmd->m_Code == NEL_CMD_LOGIN)
        return NelLocalCmdLogin(ctx, cmd, thread, eventText);
    if (cmd->m_Code == NEL_CMD_ATTACH)
        return NelLocalCmdAttach(ctx, cmd, thread, eventText);
    // Any other code is refused before a login, with the command left unchanged.
    return false;
}

bool NelLocalCmdLogin(NelServerPrivate* ctx, NelCmd* cmd, NelClientThread* thread, std::string& eventText)
{
    uint16_t length = cmd->m_CmdDataLen;
    uint32_t status = NEL_STATUS_OK;
    std::string user;
    LoginPlainText plain;
    uint32_t level = 0;

    // A payload longer than two names can fill is malformed too: the login
    // record holds at most 96 bytes.
    if (length == 0 || length % 16 != 0 || length > kLoginMaxPayload ||
        NelAesDecrypt(cmd->m_Payload, plain.bytes, length) != 0) {
        status = NEL_RC_INVALID_PACKET;
    } else {
        // Forcing the last byte to zero ends both strings inside the buffer, whatever the
        // decryption produced.
        plain.bytes[length - 1] = 0;
        size_t nameLength = std::strlen(reinterpret_cast<const char*>(plain.bytes));
        // The name's own zero has to come before the forced one. With 16 bytes the name may have
        // 14 characters, and the password then starts at byte 15 and is empty; a name of 15 would
        // put the password start beyond the data.
        if (nameLength > size_t(length) - 2) {
            status = NEL_RC_INVALID_PACKET;
        } else {
            user.assign(reinterpret_cast<const char*>(plain.bytes), nameLength);
            const char* password = reinterpret_cast<const char*>(plain.bytes) + nameLength + 1;
            NelAccountRecord account(user.c_str(), password);
            if (!ctx->pAccountStore || ctx->pAccountStore->Verify(&account) != NEL_ACCOUNT_OK) {
                status = NEL_RC_LOGIN_INVALID;
            } else {
                level = account.dwLevel;
                bool tookOver = false;
                // The takeover runs before RegisterSession and outside it, since it takes the
                // registry locks itself, and the earlier session should be out of the registry
                // before the new one is counted.
                if (!(level & NEL_ACCOUNT_LEVEL_MULTI_LOGIN))
                    tookOver = TakeOverEarlierSession(ctx->pClientHash, user);
                status = RegisterSession(ctx, cmd, thread, account);
                // Only a successful registration is reported as a takeover; a failure keeps its
                // own status.
                if (status == NEL_STATUS_OK && tookOver)
                    status = NEL_RC_LOGIN_TAKEOVER;
            }
        }
    }

    // The takeover status is a success with a nonzero value, so comparing with NEL_STATUS_OK alone
    // would wipe the new session id from the reply.
    bool success = status == NEL_STATUS_OK || status == NEL_RC_LOGIN_TAKEOVER;
    // Nothing of the request but its echo byte goes back: a failed reply
    // never carries the cipher text's neighbours or anything deciphered.
    if (!success)
        std::memset(cmd->m_Payload + 5, 0, NEL_LOGIN_REPLY_LEN - 5);
    cmd->m_CmdDataLen = NEL_LOGIN_REPLY_LEN;
    cmd->SetStatus(status);
    if (success)
        cmd->m_Payload[25] = NelAccountPrivilegeByte(level);

    if (success) {
        eventText = std::string(NEL_LOG_INFO) + "~" + ClientPrefix(user, thread) +
                    (status == NEL_RC_LOGIN_TAKEOVER ? " login OK. But kick previous login session"
                                                     : " login OK");
    } else {
        // The name is still empty here when the packet was malformed, because it is assigned only
        // after the checks.
        eventText = std::string(NEL_LOG_ERROR) + "~User <" + NelLogSafeText(user) + "> from <" +
                    thread->PeerText() + "> login failed";
    }
    return success;
}

bool NelLocalCmdAttach(NelServerPrivate* ctx, NelCmd* cmd, NelClientThread* thread, std::string& eventText)
{
    eventText.clear();
    // The default answer covers malformed text, an unknown id and a foreign address alike, so the
    // reply does not tell whether a session with that id exists.
    uint32_t status = NEL_RC_SESSION_INVALID_ID;
    uint32_t level = 0;
    uint32_t clientId = 0;
    int textLength = cmd->m_CmdDataLen <= kAttachMaxPayload ? TextBeforeFinalZero(cmd, 0) : -1;
    if (textLength > 0 && ParseSessionId(cmd->m_Payload, size_t(textLength), &clientId)) {
        NelClientHash* hash = ctx->pClientHash;
        if (!hash->ReadLock(__FILE__, __LINE__)) {
            status = NEL_RC_CLIENT_LOCK_FAILED;
        } else {
            NelClientEntry* entry = hash->Find(clientId);
            // The id alone is no credential: only the address that logged
            // the session in may add connections to it.
            if (entry && entry->pClient->IsFromLoginAddress(thread->Peer())) {
                // Validity is checked and the connection added in one hold of the mutex, so the
                // state that was checked still applies when the thread joins.
                entry->mutex.lock();
                if (entry->pClient->IsValid()) {
                    level = entry->pClient->m_nLevel;
                    thread->SetClientId(clientId);
                    entry->pClient->AddThread(thread);
                    status = NEL_STATUS_OK;
                } else {
                    status = NEL_STATUS_UNDEFINED_CMD;
                }
                entry->mutex.unlock();
            }
            hash->ReadUnlock(__FILE__, __LINE__);
        }
    }
    // Clearing has to wait until the id is parsed, as the id text lies in the same bytes. It also
    // removes the rest of the request from the reply.
    std::memset(cmd->m_Payload + 5, 0, NEL_ATTACH_REPLY_LEN - 5);
    cmd->m_CmdDataLen = NEL_ATTACH_REPLY_LEN;
    cmd->SetStatus(status);
    if (status == NEL_STATUS_OK)
        cmd->m_Payload[5] = NelAccountPrivilegeByte(level);
    return status == NEL_STATUS_OK;
}

uint32_t NelLocalCmdLogout(NelServerPrivate* ctx, NelCmd* cmd, NelClientThread* thread, std::string& eventText)
{
    eventText.clear();
    uint32_t status = NEL_RC_INVALID_PACKET;
    uint32_t clientId = 0;
    int textLength = cmd->m_CmdDataLen <= kLogoutMaxPayload ? TextBeforeFinalZero(cmd, 1) : -1;
    // The id must be that of the connection's own session, so a client cannot log out another one
    // by naming its id.
    if (textLength > 0 && ParseSessionId(cmd->m_Payload + 1, size_t(textLength), &clientId) &&
        clientId == cmd->m_ClientId) {
        NelClientHash* hash = ctx->pClientHash;
        NelClientRef ref(hash, clientId);
        if (ref.result() == NelClientRef::kLockFailed) {
            status = NEL_RC_CLIENT_LOCK_FAILED;
        } else if (ref.result() == NelClientRef::kNotFound) {
            status = NEL_RC_INVALID_PACKET;
        } else if (ref.result() == NelClientRef::kInvalid) {
            status = NEL_STATUS_OK;  // already ending
        } else {
            // The prefix is built while the reference holds the client; after Reset and
            // DeleteClient the name may no longer be read.
            std::string prefix = ClientPrefix(ref.client()->m_strUserName, thread);
            if (!hash->WriteLock(__FILE__, __LINE__)) {
                status = NEL_RC_CLIENT_LOCK_FAILED;
                ref.Reset();
                eventText = std::string(NEL_LOG_WARNING) + "~" + prefix + " logout failed";
            } else {
                eventText = std::string(NEL_LOG_INFO) + "~" + prefix + " logout";
                // This function's own reference is dropped before DeleteClient, so that the
                // removal does not meet a session still held by its caller.
                ref.Reset();
                hash->DeleteClient(clientId, true);
                hash->WriteUnlock(__FILE__, __LINE__);
                status = NEL_STATUS_OK;
            }
        }
    }
    // Five bytes hold the echo and the status, so the id text behind them is cut off and needs no
    // clearing.
    cmd->m_CmdDataLen = 5;
    cmd->SetStatus(status);
    return status;
}
