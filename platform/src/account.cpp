/*
 * Decides whether a user name and password belong to an account with administrator rights.
 * checkAccount passes both to the installed AccountCheck, creating a PamAccountCheck when none is
 * set; FakeAccountCheck answers from its own list instead. The PAM check looks up the account and
 * its rights first, so a password reaches PAM only for an account that has them. The service,
 * group and configuration folder are read afresh on each check unless its options give them.
 * Settings, installed check and PAM transaction each have their own process-wide mutex.
 */
#include "zem/platform/Account.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <security/pam_appl.h>

namespace zem::plat {

namespace {

std::mutex& settingLock()
{
    // Allocated once and never deleted, so the lock still works for code that runs while statics
    // are destroyed at exit.
    static auto* m = new std::mutex;
    return *m;
}

struct Settings {
    std::string service;
    std::string group;
    std::string configDir;
};

// The reference is to shared state: hold settingLock() for as long as it is used.
Settings& settings()
{
    static auto* s = new Settings;
    return *s;
}

// Picks the environment variable, then the setting, then the fallback; an empty text counts as
// unset at each step. The result is a copy, because the setting may change once the lock is
// released.
std::string settingOr(const char* env, const std::string Settings::*field, const char* fallback)
{
    if (const char* value = std::getenv(env); value && *value)
        return value;
    std::lock_guard<std::mutex> guard(settingLock());
    const std::string& set = settings().*field;
    return set.empty() ? std::string(fallback) : set;
}

// PAM modules are not all safe to run side by side; one check at a time.
std::mutex& pamLock()
{
    static auto* m = new std::mutex;
    return *m;
}

void wipeAndFree(char* text)
{
    if (!text)
        return;
    // explicit_bzero rather than memset, which a compiler may drop when the memory is freed right
    // after.
    explicit_bzero(text, std::strlen(text));
    std::free(text);
}

// sysconf gives -1 when the system names no size. The result is only a starting size, which
// callers double on ERANGE.
long bufferSize(int name)
{
    long size = sysconf(name);
    return size > 0 ? size : 4096;
}

class SystemAccounts final : public AccountDirectory {
public:
    std::optional<AccountEntry> account(const std::string& user) const override
    {
        // c_str() ends at the first zero byte, so a name such as "root", a zero byte and "x" would
        // otherwise be looked up as "root".
        if (user.empty() || user.find('\0') != std::string::npos)
            return std::nullopt;
        std::vector<char> buffer(static_cast<size_t>(bufferSize(_SC_GETPW_R_SIZE_MAX)));
        passwd entry{};
        passwd* found = nullptr;
        for (;;) {
            int rc = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
            // The entry's texts are stored in the buffer, so a long entry needs a larger one. From
            // 4096 bytes, eight doublings reach the 1 MiB limit; a further ERANGE then counts as
            // not found.
            if (rc == ERANGE && buffer.size() < (1u << 20)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            // An unknown user gives rc 0 with a null result; a failed lookup is answered the same
            // way.
            if (rc != 0 || !found)
                return std::nullopt;
            break;
        }
        AccountEntry out;
        out.uid = found->pw_uid;
        int count = 16;
        for (;;) {
            // count goes in as the room available and comes back as the number of groups. With 40
            // groups the first pass offers 16 and fails, count becomes 40, and the second pass
            // fits.
            out.groups.assign(static_cast<size_t>(count), 0);
            int had = count;
            if (getgrouplist(user.c_str(), found->pw_gid, out.groups.data(), &count) >= 0) {
                out.groups.resize(static_cast<size_t>(count));
                break;
            }
            // Makes the loop advance even if the failed call did not raise count.
            if (count <= had)
                count = had * 2;
            if (count > 65536) {
                // Too many to list: keep the primary group alone.
                out.groups.assign(1, found->pw_gid);
                break;
            }
        }
        return out;
    }

    std::optional<gid_t> group(const std::string& name) const override
    {
        if (name.empty() || name.find('\0') != std::string::npos)
            return std::nullopt;
        std::vector<char> buffer(static_cast<size_t>(bufferSize(_SC_GETGR_R_SIZE_MAX)));
        struct group entry{};
        struct group* found = nullptr;
        for (;;) {
            int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
            // The limit is higher than for users because a group's entry carries its whole member
            // list.
            if (rc == ERANGE && buffer.size() < (1u << 24)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (rc != 0 || !found)
                return std::nullopt;
            return found->gr_gid;
        }
    }
};

// A file or folder that only root or this process's user can change.
bool ownedAndClosed(const std::string& path, bool mustExist)
{
    // lstat judges a symbolic link itself, not its target. Linux reports links with mode 0777, so
    // the mode test below refuses them.
    struct stat st{};
    // A missing path passes only when it is optional; another error, such as a denied search, is
    // refused.
    if (lstat(path.c_str(), &st) != 0)
        return !mustExist && errno == ENOENT;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return false;
    // Mode 0644 leaves no bit of 0022 and passes; 0664 leaves 0020 and fails.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The PAM configuration folder of a setting may only be one that nobody but
// its owner can change, and so may the service's file in it.
bool safeConfigDir(const std::string& dir, const std::string& service)
{
    return ownedAndClosed(dir, true) && ownedAndClosed(dir + "/" + service, false);
}

// Turns a reason into the return code, so the two cannot disagree; why may be null.
int verdict(AccountRefusal reason, AccountRefusal* why)
{
    if (why)
        *why = reason;
    return reason == AccountRefusal::None ? kAccountOk : kAccountRefused;
}

std::mutex& installedLock()
{
    static auto* m = new std::mutex;
    return *m;
}

// Use the reference only while holding installedLock().
std::shared_ptr<AccountCheck>& installed()
{
    static auto* p = new std::shared_ptr<AccountCheck>;
    return *p;
}

}  // namespace

std::string pamService()
{
    return settingOr(kPamServiceEnv, &Settings::service, kDefaultPamService);
}

void setPamService(const std::string& service)
{
    std::lock_guard<std::mutex> guard(settingLock());
    settings().service = service;
}

std::string pamConfigDir()
{
    return settingOr(kPamConfigDirEnv, &Settings::configDir, "");
}

void setPamConfigDir(const std::string& dir)
{
    std::lock_guard<std::mutex> guard(settingLock());
    settings().configDir = dir;
}

std::string adminGroup()
{
    return settingOr(kAdminGroupEnv, &Settings::group, kDefaultAdminGroup);
}

void setAdminGroup(const std::string& group)
{
    std::lock_guard<std::mutex> guard(settingLock());
    settings().group = group;
}

const char* accountRefusalText(AccountRefusal why)
{
    // There is no default case, so a compiler can warn when a new reason lacks a text; a value
    // outside the enum ends at "refused".
    switch (why) {
    case AccountRefusal::None: return "accepted";
    case AccountRefusal::NullText: return "no user name or password";
    case AccountRefusal::UnknownUser: return "no such account";
    case AccountRefusal::NotAdministrator: return "the account has no administrator rights";
    case AccountRefusal::PamUnavailable: return "the authentication service could not be started";
    case AccountRefusal::Authentication: return "authentication failed";
    case AccountRefusal::AccountState: return "the account may not log on";
    }
    return "refused";
}

const AccountDirectory& systemAccounts()
{
    static const auto* accounts = new SystemAccounts;
    return *accounts;
}

bool hasAdministratorRights(const AccountDirectory& directory, const char* user, const std::string& adminGroup)
{
    if (!user || !*user)
        return false;
    std::optional<AccountEntry> entry = directory.account(user);
    if (!entry)
        return false;
    // User id 0 needs no membership, so it passes even when the administrator group does not
    // exist.
    if (entry->uid == 0)
        return true;
    std::optional<gid_t> admins = directory.group(adminGroup);
    return admins && std::find(entry->groups.begin(), entry->groups.end(), *admins) != entry->groups.end();
}

// The conversation function PAM calls back during check(); appdata is the password given there. On
// success PAM's side owns the array and its texts and releases them with free(), hence calloc and
// strdup.
int answerPasswordPrompts(int count, const pam_message** messages, pam_response** responses, void* appdata)
{
    if (!responses)
        return PAM_CONV_ERR;
    *responses = nullptr;
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !messages || !appdata)
        return PAM_CONV_ERR;
    const char* password = static_cast<const char*>(appdata);
    // Zeroed slots let the clean-up loop visit every answer, including those never reached.
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!answers)
        return PAM_BUF_ERR;
    int rc = PAM_SUCCESS;
    for (int i = 0; i < count && rc == PAM_SUCCESS; ++i) {
        const pam_message* message = messages[i];
        if (!message) {
            rc = PAM_CONV_ERR;
            break;
        }
        switch (message->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            answers[i].resp = strdup(password);
            if (!answers[i].resp)
                rc = PAM_BUF_ERR;
            break;
        case PAM_TEXT_INFO:
        case PAM_ERROR_MSG:
            break;
        default:
            // An echoed prompt asks for something other than the password
            // (the user name was given at the start); nothing else is known.
            rc = PAM_CONV_ERR;
            break;
        }
    }
    // On an error the caller gets no array, so the copies are released here. With a hidden prompt
    // followed by an echoed one, slot 0 holds a password copy to wipe and slot 1 is null.
    if (rc != PAM_SUCCESS) {
        for (int i = 0; i < count; ++i)
            wipeAndFree(answers[i].resp);
        std::free(answers);
        return rc;
    }
    *responses = answers;
    return PAM_SUCCESS;
}

int PamAccountCheck::check(const char* user, const char* password, AccountRefusal* why)
{
    if (!user || !password)
        return verdict(AccountRefusal::NullText, why);
    const AccountDirectory& directory = m_options.directory ? *m_options.directory : systemAccounts();
    if (!*user || !directory.account(user))
        return verdict(AccountRefusal::UnknownUser, why);
    std::string group = m_options.adminGroup && !m_options.adminGroup->empty() ? *m_options.adminGroup : adminGroup();
    if (!hasAdministratorRights(directory, user, group))
        return verdict(AccountRefusal::NotAdministrator, why);

    std::string service = m_options.service && !m_options.service->empty() ? *m_options.service : pamService();
    std::string configDir = m_options.configDir;
    // The ownership test applies to a folder from the environment or the setting; one given in the
    // options is used as it is.
    if (configDir.empty()) {
        configDir = pamConfigDir();
        if (!configDir.empty() && !safeConfigDir(configDir, service))
            return verdict(AccountRefusal::PamUnavailable, why);
    }
    // The cast only fits PAM's void pointer; the callback just reads the password. Both must
    // outlive the handle, which ends before this method returns.
    pam_conv conversation{&answerPasswordPrompts, const_cast<char*>(password)};

    // Held until return, so it covers the transaction from start to pam_end; a slow module makes
    // other checks wait.
    std::lock_guard<std::mutex> guard(pamLock());
    pam_handle_t* handle = nullptr;
    int rc = configDir.empty()
                 ? pam_start(service.c_str(), user, &conversation, &handle)
                 : pam_start_confdir(service.c_str(), user, &conversation, configDir.c_str(), &handle);
    if (rc != PAM_SUCCESS || !handle) {
        if (handle)
            pam_end(handle, rc);
        return verdict(AccountRefusal::PamUnavailable, why);
    }

    AccountRefusal reason = AccountRefusal::None;
    rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) {
        reason = AccountRefusal::Authentication;
    } else {
        // The rights were granted to the account named; a module that
        // authenticated another one passes nothing.
        const void* item = nullptr;
        // The item belongs to the handle and must be read before pam_end. The comparison is exact,
        // so a module that changes only the case of the name also causes a refusal.
        if (pam_get_item(handle, PAM_USER, &item) != PAM_SUCCESS || !item ||
            std::strcmp(static_cast<const char*>(item), user) != 0) {
            reason = AccountRefusal::Authentication;
            // rc still holds the success of pam_authenticate; pam_end must be told of the failure.
            rc = PAM_AUTH_ERR;
        } else {
            // A correct password says nothing about an expired or barred account; this step asks
            // that separately.
            rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
            if (rc != PAM_SUCCESS)
                reason = AccountRefusal::AccountState;
        }
    }
    // pam_end wipes the password that modules kept as the handle's token.
    pam_end(handle, rc);
    return verdict(reason, why);
}

void FakeAccountCheck::addAccount(const std::string& user, const std::string& password, bool administrator)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_accounts.push_back({user, password, administrator});
}

int FakeAccountCheck::check(const char* user, const char* password, AccountRefusal* why)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Counted before the arguments are tested, so calls with null texts count too; those leave the
    // last user unchanged.
    ++m_calls;
    if (!user || !password)
        return verdict(AccountRefusal::NullText, why);
    m_lastUser = user;
    // The first match wins, so adding a name again does not replace its password or rights. The
    // reasons are tested in the same order as in the PAM check.
    auto entry = std::find_if(m_accounts.begin(), m_accounts.end(), [&](const Entry& e) { return e.user == user; });
    if (entry == m_accounts.end() || !*user)
        return verdict(AccountRefusal::UnknownUser, why);
    if (!entry->administrator)
        return verdict(AccountRefusal::NotAdministrator, why);
    if (entry->password != password)
        return verdict(AccountRefusal::Authentication, why);
    return verdict(AccountRefusal::None, why);
}

int FakeAccountCheck::calls() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

std::string FakeAccountCheck::lastUser() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastUser;
}

int checkAccount(const char* user, const char* password, AccountRefusal* why)
{
    std::shared_ptr<AccountCheck> check;
    {
        std::lock_guard<std::mutex> guard(installedLock());
        if (!installed())
            installed() = std::make_shared<PamAccountCheck>();
        // The copy keeps the check alive if another thread replaces it meanwhile, and lets the
        // lock go before a possibly slow check runs.
        check = installed();
    }
    return check->check(user, password, why);
}

void setAccountCheck(std::shared_ptr<AccountCheck> check)
{
    std::lock_guard<std::mutex> guard(installedLock());
    // Installing null makes the next checkAccount create a PamAccountCheck again.
    installed() = std::move(check);
}

}  // namespace zem::plat
