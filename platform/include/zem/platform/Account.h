// The account check that guards the driver reload and the machine's restart.
//
// A caller names a local account and its password; the check passes only
// when the account has administrator rights on this machine (it is root, or
// a member of the administrators' group) and PAM accepts the password and
// the account's state. Everything runs in this process: the password is
// answered to PAM from memory, never handed to a shell or another program,
// never written to a trace or a log, and the copies made for PAM are wiped
// before their memory is given back.
//
// PAM service: the setting, default "zukaserv". A machine without
// /etc/pam.d/zukaserv uses its "other" service for it (on Debian the
// common-auth and common-account stacks); installing a file of that name
// gives the check a stack of its own.
// Administrators' group: the setting, default "sudo". When no group of that
// name exists only root passes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pam_message;
struct pam_response;

namespace zem::plat {

// Results of a check.
inline constexpr int kAccountOk = 0;
inline constexpr int kAccountRefused = 201;

inline constexpr char kPamServiceEnv[] = "ZEM_PAM_SERVICE";
inline constexpr char kDefaultPamService[] = "zukaserv";
inline constexpr char kPamConfigDirEnv[] = "ZEM_PAM_CONFDIR";
inline constexpr char kAdminGroupEnv[] = "ZEM_ADMIN_GROUP";
inline constexpr char kDefaultAdminGroup[] = "sudo";

// The PAM service: $ZEM_PAM_SERVICE when set, else the setting, else
// "zukaserv". An empty name restores the default.
std::string pamService();
void setPamService(const std::string& service);

// The PAM configuration folder: $ZEM_PAM_CONFDIR when set, else the setting,
// else none (the system's /etc/pam.d). A folder given this way is used only
// when it and the service's file in it belong to root or to this process's
// user and nobody else may write them; otherwise every check is refused, so
// that a stray setting can never hand the check to someone else's stack.
std::string pamConfigDir();
void setPamConfigDir(const std::string& dir);

// The administrators' group: $ZEM_ADMIN_GROUP when set, else the setting,
// else "sudo". An empty name restores the default.
std::string adminGroup();
void setAdminGroup(const std::string& group);

// Why a check refused; for the caller's trace (it never holds the password).
enum class AccountRefusal {
    None,              // passed
    NullText,          // the user name or the password is null
    UnknownUser,       // no such local account (or an empty name)
    NotAdministrator,  // neither root nor in the administrators' group
    PamUnavailable,    // PAM could not be started for the service
    Authentication,    // PAM refused the password
    AccountState,      // PAM refused the account (expired, locked, ...)
};

const char* accountRefusalText(AccountRefusal why);

class AccountCheck {
public:
    virtual ~AccountCheck() = default;
    // kAccountOk when the account passes, kAccountRefused otherwise; `why`,
    // when given, receives the reason.
    virtual int check(const char* user, const char* password, AccountRefusal* why = nullptr) = 0;
};

// What the administrator rule needs to know of an account.
struct AccountEntry {
    uid_t uid = 0;
    std::vector<gid_t> groups;  // the primary group and every supplementary one
};

// The machine's accounts and groups.
class AccountDirectory {
public:
    virtual ~AccountDirectory() = default;
    virtual std::optional<AccountEntry> account(const std::string& user) const = 0;
    virtual std::optional<gid_t> group(const std::string& name) const = 0;
};

// The system's account database (passwd and group, through NSS).
const AccountDirectory& systemAccounts();

// The administrator rule: true for an account of uid 0 and for a member
// (primary or supplementary) of `adminGroup`; false for a null or empty
// name, an unknown account, or when the group does not exist and the
// account is not root.
bool hasAdministratorRights(const AccountDirectory& directory, const char* user, const std::string& adminGroup);

// The check through PAM: the administrator rule first (a password of an
// account that could never pass is not given to PAM), then pam_authenticate
// and pam_acct_mgmt for the service. Checks in one process run one at a
// time.
class PamAccountCheck final : public AccountCheck {
public:
    struct Options {
        std::optional<std::string> service;     // unset: the setting
        std::optional<std::string> adminGroup;  // unset: the setting
        std::string configDir;                  // PAM configuration folder; empty: the setting
        const AccountDirectory* directory = nullptr;  // null: systemAccounts()
    };

    PamAccountCheck() = default;
    explicit PamAccountCheck(Options options) : m_options(std::move(options)) {}

    int check(const char* user, const char* password, AccountRefusal* why = nullptr) override;

private:
    Options m_options;
};

// A check of fixed accounts, for tests of the code that asks for one.
class FakeAccountCheck final : public AccountCheck {
public:
    void addAccount(const std::string& user, const std::string& password, bool administrator);
    int check(const char* user, const char* password, AccountRefusal* why = nullptr) override;

    int calls() const;
    std::string lastUser() const;

private:
    struct Entry {
        std::string user;
        std::string password;
        bool administrator;
    };
    mutable std::mutex m_lock;
    std::vector<Entry> m_accounts;
    int m_calls = 0;
    std::string m_lastUser;
};

// The process-wide check that the driver reload uses: a PamAccountCheck
// with the settings unless another one was installed.
int checkAccount(const char* user, const char* password, AccountRefusal* why = nullptr);
// Installs a check (a fake in tests); null restores the PAM check.
void setAccountCheck(std::shared_ptr<AccountCheck> check);

// PAM conversation that answers every password prompt (echo off) with the
// password text that `appdata` is (a zero-terminated string), takes informational
// and error messages without an answer, and refuses anything else (echo-on
// prompts, binary and unknown styles, a bad count, no password) with
// PAM_CONV_ERR, leaving no answer behind. Exposed for its tests.
int answerPasswordPrompts(int count, const pam_message** messages, pam_response** responses, void* appdata);

}  // namespace zem::plat
