/*
 * Exercises the account check layer by layer: the fake and the process-wide hook, the
 * administrator rule, the prompt conversation called directly, whole checks through libpam, and
 * finally real local accounts. Until that last step, accounts mostly come from a table handed to
 * PamAccountCheck and PAM services from files in a temporary folder, so nothing has to be
 * installed. Table rows pair a result code with the refusal reason, so refusing for the wrong
 * reason fails too. The installed check, service name and group are process-wide, and tests that
 * change them put the defaults back.
 */
#include "zem/platform/Account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <security/pam_appl.h>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
// Set only when the build has AddressSanitizer and the leak checker's header;
// MissingServiceRefuses uses it to switch leak tracking off around one failing start.
#define ZEM_HAVE_LSAN 1
#endif

namespace fs = std::filesystem;
using namespace zem::plat;

namespace {

// Accounts and groups made up for the administrator rule.
class TableDirectory final : public AccountDirectory {
public:
    // The sample data lists a primary group among the entry's group ids as well, as carol's does.
    std::map<std::string, AccountEntry> accounts;
    std::map<std::string, gid_t> groups;

    std::optional<AccountEntry> account(const std::string& user) const override
    {
        // Uses find because operator[] would insert an empty account for an unknown name, and the
        // method is const.
        auto it = accounts.find(user);
        return it == accounts.end() ? std::nullopt : std::optional<AccountEntry>(it->second);
    }
    std::optional<gid_t> group(const std::string& name) const override
    {
        auto it = groups.find(name);
        return it == groups.end() ? std::nullopt : std::optional<gid_t>(it->second);
    }
};

// Admins is gid 500 and staff is 50, so alice and carol are administrators and bob is only staff.
// Root's list holds just gid 0, which shows that it passes without belonging to admins. Tests use
// mallory as the unknown user, so that name must stay out of the table.
TableDirectory sampleDirectory()
{
    TableDirectory d;
    d.groups = {{"admins", 500}, {"staff", 50}};
    d.accounts = {
        {"root", {0, {0}}},
        {"alice", {1001, {1001, 50, 500}}},  // supplementary member
        {"carol", {1003, {500}}},            // admins is her primary group
        {"bob", {1002, {1002, 50}}},
    };
    return d;
}

// Draws every character from the random device, with equal chance for each letter and digit. None
// of them is a colon or a line break, so the text fits into the name:password line that chpasswd
// reads.
std::string randomText(size_t length)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    // Both bounds are inclusive and the array ends in a NUL: 62 characters make a sizeof of 63, so
    // the highest index is 61, the digit 9.
    std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
    std::string out;
    for (size_t i = 0; i < length; ++i)
        out += alphabet[pick(rd)];
    return out;
}

// Owns a new folder for as long as it lives. A constructor cannot return a failure, so a failed
// mkdtemp shows as an empty path, and users assert that it is not empty before they write there.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "zem-account-XXXXXX").string();
        // mkdtemp replaces the six X characters in place and therefore needs the string's own
        // writable buffer. The path is kept only on success, so the destructor never removes a
        // folder this object did not create.
        if (mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~TempDir()
    {
        if (!m_path.empty()) {
            // With an error code, remove_all reports a failed removal there instead of throwing
            // out of the destructor.
            std::error_code ec;
            fs::remove_all(m_path, ec);
        }
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

// ---------------------------------------------------------------------------
// The fake and the process-wide check.

TEST(AccountFake, AnswersLikeTheRealCheck)
{
    FakeAccountCheck fake;
    fake.addAccount("admin", "pw1", true);
    fake.addAccount("user", "pw2", false);
    // The row for user gives the right password and is still refused, so the missing administrator
    // flag decides it. An empty name counts as an unknown user; only a null pointer counts as null
    // text.
    struct Case {
        const char* user;
        const char* password;
        int rc;
        AccountRefusal why;
    } cases[] = {
        {"admin", "pw1", kAccountOk, AccountRefusal::None},
        {"admin", "pw2", kAccountRefused, AccountRefusal::Authentication},
        {"admin", "", kAccountRefused, AccountRefusal::Authentication},
        {"user", "pw2", kAccountRefused, AccountRefusal::NotAdministrator},
        {"nobody", "pw1", kAccountRefused, AccountRefusal::UnknownUser},
        {"", "pw1", kAccountRefused, AccountRefusal::UnknownUser},
        {nullptr, "pw1", kAccountRefused, AccountRefusal::NullText},
        {"admin", nullptr, kAccountRefused, AccountRefusal::NullText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + " / " + (c.password ? "text" : "(null)"));
        // Reset for each row, so a reason left by the row before cannot satisfy this one.
        AccountRefusal why = AccountRefusal::None;
        EXPECT_EQ(fake.check(c.user, c.password, &why), c.rc);
        EXPECT_EQ(why, c.why);
    }
    // Refused calls count as well, those with null arguments included: eight rows must give eight
    // calls.
    EXPECT_EQ(fake.calls(), static_cast<int>(std::size(cases)));
}

TEST(AccountProcessCheck, RoutesToTheInstalledCheckAndRestoresPam)
{
    // Shared ownership lets the test go on reading the fake's counters after it has been
    // uninstalled.
    auto fake = std::make_shared<FakeAccountCheck>();
    fake->addAccount("admin", "pw", true);
    setAccountCheck(fake);
    EXPECT_EQ(checkAccount("admin", "pw"), kAccountOk);
    EXPECT_EQ(checkAccount("admin", "nope"), kAccountRefused);
    EXPECT_EQ(fake->calls(), 2);
    EXPECT_EQ(fake->lastUser(), "admin");

    // Null takes the fake out again. The probe uses a null password because its expected answer
    // does not depend on the PAM services of the machine, and the count that stays at 2 shows that
    // the fake was not asked.
    setAccountCheck(nullptr);
    AccountRefusal why = AccountRefusal::None;
    EXPECT_EQ(checkAccount("admin", nullptr, &why), kAccountRefused);
    EXPECT_EQ(why, AccountRefusal::NullText);
    EXPECT_EQ(fake->calls(), 2);
}

TEST(AccountSettings, EmptyRestoresTheDefault)
{
    // The getters are compared with the built-in defaults below, which is only meaningful while
    // neither variable is set.
    if (std::getenv(kPamServiceEnv) || std::getenv(kAdminGroupEnv))
        GTEST_SKIP() << "the settings are overridden by the environment";
    setPamService("zem-other");
    setAdminGroup("wheel");
    EXPECT_EQ(pamService(), "zem-other");
    EXPECT_EQ(adminGroup(), "wheel");
    // These calls are both the subject of the test and its clean-up: without them, later tests in
    // the process would run with zem-other and wheel.
    setPamService("");
    setAdminGroup("");
    EXPECT_EQ(pamService(), kDefaultPamService);
    EXPECT_EQ(adminGroup(), kDefaultAdminGroup);
}

// ---------------------------------------------------------------------------
// The administrator rule.

TEST(AccountAdminRule, RootOrMemberOfTheGroup)
{
    TableDirectory d = sampleDirectory();
    // Bob fails for admins and passes for staff, so the rule must follow the group it is given.
    // Unknown, empty and null users simply give false.
    struct Case {
        const char* user;
        const char* group;
        bool admin;
    } cases[] = {
        {"root", "admins", true},
        {"alice", "admins", true},
        {"carol", "admins", true},
        {"bob", "admins", false},
        {"bob", "staff", true},
        {"mallory", "admins", false},
        {"", "admins", false},
        {nullptr, "admins", false},
        // A group that does not exist leaves root alone.
        {"root", "wheel", true},
        {"alice", "wheel", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + " in " + c.group);
        EXPECT_EQ(hasAdministratorRights(d, c.user, c.group), c.admin);
    }
}

TEST(AccountAdminRule, SystemAccounts)
{
    // Relies only on what a Unix system normally has, a user root with uid 0 and a group root with
    // gid 0, and on the two made-up names not existing.
    EXPECT_TRUE(hasAdministratorRights(systemAccounts(), "root", "zem-no-such-group"));
    EXPECT_FALSE(hasAdministratorRights(systemAccounts(), "zem-no-such-user", "root"));
    std::optional<AccountEntry> root = systemAccounts().account("root");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->uid, 0u);
    // The primary group must be in the list too; otherwise someone like carol, who has the group
    // only as her primary one, would be missed.
    EXPECT_NE(std::find(root->groups.begin(), root->groups.end(), 0u), root->groups.end());
    EXPECT_EQ(systemAccounts().group("root"), std::optional<gid_t>(0));
    EXPECT_FALSE(systemAccounts().group("zem-no-such-group"));
}

TEST(AccountAdminRule, NonAdministratorIsRefusedBeforePam)
{
    TableDirectory d = sampleDirectory();
    // A service that would pass anyone: the refusal must come from the rule.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::ofstream(dir.path() + "/open") << "auth required pam_permit.so\naccount required pam_permit.so\n";
    // PAM takes the file name in configDir as the service name, so the file written above is the
    // service "open". The directory is passed by address, and d is declared first so that it
    // outlives the check.
    PamAccountCheck check({.service = "open", .adminGroup = "admins", .configDir = dir.path(), .directory = &d});
    struct Case {
        const char* user;
        const char* password;
        int rc;
        AccountRefusal why;
    } cases[] = {
        {"alice", "any", kAccountOk, AccountRefusal::None},
        {"root", "any", kAccountOk, AccountRefusal::None},
        {"bob", "any", kAccountRefused, AccountRefusal::NotAdministrator},
        {"mallory", "any", kAccountRefused, AccountRefusal::UnknownUser},
        {"", "any", kAccountRefused, AccountRefusal::UnknownUser},
        {nullptr, "any", kAccountRefused, AccountRefusal::NullText},
        {"alice", nullptr, kAccountRefused, AccountRefusal::NullText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user ? c.user : "(null)");
        AccountRefusal why = AccountRefusal::None;
        EXPECT_EQ(check.check(c.user, c.password, &why), c.rc);
        EXPECT_EQ(why, c.why) << accountRefusalText(why);
    }
}

// ---------------------------------------------------------------------------
// The conversation.

TEST(AccountConversation, AnswersOnlyPasswordPrompts)
{
    char password[] = "s3cret";
    // One message that cannot be answered fails the whole conversation: in "prompt then echoed
    // prompt" the first answer may not come back as a partial result. On success the answers match
    // the messages by index, with null where a message was only text.
    struct Case {
        const char* name;
        std::vector<int> styles;
        bool withPassword;
        int rc;
        std::vector<const char*> answers;  // per message when rc is PAM_SUCCESS
    } cases[] = {
        {"password prompt", {PAM_PROMPT_ECHO_OFF}, true, PAM_SUCCESS, {"s3cret"}},
        {"messages and prompt",
         {PAM_TEXT_INFO, PAM_ERROR_MSG, PAM_PROMPT_ECHO_OFF},
         true,
         PAM_SUCCESS,
         {nullptr, nullptr, "s3cret"}},
        {"two prompts", {PAM_PROMPT_ECHO_OFF, PAM_PROMPT_ECHO_OFF}, true, PAM_SUCCESS, {"s3cret", "s3cret"}},
        {"message only", {PAM_TEXT_INFO}, true, PAM_SUCCESS, {nullptr}},
        {"echoed prompt", {PAM_PROMPT_ECHO_ON}, true, PAM_CONV_ERR, {}},
        {"prompt then echoed prompt", {PAM_PROMPT_ECHO_OFF, PAM_PROMPT_ECHO_ON}, true, PAM_CONV_ERR, {}},
        {"choice prompt", {PAM_RADIO_TYPE}, true, PAM_CONV_ERR, {}},
        {"binary prompt", {PAM_BINARY_PROMPT}, true, PAM_CONV_ERR, {}},
        {"unknown style", {99}, true, PAM_CONV_ERR, {}},
        {"no password", {PAM_PROMPT_ECHO_OFF}, false, PAM_CONV_ERR, {}},
        {"no messages", {}, true, PAM_CONV_ERR, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pam_message> messages;
        for (int style : c.styles)
            messages.push_back({style, "text"});
        // The pointers are taken only once messages has its final size, since a later push_back
        // could move the elements and leave them dangling.
        std::vector<const pam_message*> pointers;
        for (const pam_message& m : messages)
            pointers.push_back(&m);
        pam_response* answers = reinterpret_cast<pam_response*>(0x1);  // must be reset
        int rc = answerPasswordPrompts(static_cast<int>(pointers.size()), pointers.data(), &answers,
                                       c.withPassword ? password : nullptr);
        EXPECT_EQ(rc, c.rc);
        // A refused conversation must hand back null, so the caller has nothing to free and cannot
        // use a half-filled array.
        if (rc != PAM_SUCCESS) {
            EXPECT_EQ(answers, nullptr);
            continue;
        }
        ASSERT_NE(answers, nullptr);
        for (size_t i = 0; i < c.answers.size(); ++i) {
            if (c.answers[i])
                EXPECT_STREQ(answers[i].resp, c.answers[i]) << "message " << i;
            else
                EXPECT_EQ(answers[i].resp, nullptr) << "message " << i;
            EXPECT_NE(answers[i].resp, password) << "the answer must be PAM's own copy";
            EXPECT_EQ(answers[i].resp_retcode, 0);
            // The test stands in for PAM, which owns the answers and releases them with free: each
            // text first, then the array. Freeing the null text of a plain message does nothing.
            std::free(answers[i].resp);
        }
        std::free(answers);
    }
    // The caller's buffer must be unchanged after all the conversations, as later rows answer from
    // the same one.
    EXPECT_STREQ(password, "s3cret");
}

TEST(AccountConversation, RefusesBadCountsAndMissingMessages)
{
    char password[] = "pw";
    pam_message ask{PAM_PROMPT_ECHO_OFF, "Password: "};
    // Holds one pointer more than the limit, all to the same valid prompt, so the oversized count
    // is refused for its size and not for a missing message.
    std::vector<const pam_message*> many(PAM_MAX_NUM_MSG + 1, &ask);
    const pam_message* holes[2] = {&ask, nullptr};
    pam_response* answers = nullptr;
    EXPECT_EQ(answerPasswordPrompts(-1, many.data(), &answers, password), PAM_CONV_ERR);
    EXPECT_EQ(answerPasswordPrompts(PAM_MAX_NUM_MSG + 1, many.data(), &answers, password), PAM_CONV_ERR);
    EXPECT_EQ(answerPasswordPrompts(1, nullptr, &answers, password), PAM_CONV_ERR);
    EXPECT_EQ(answerPasswordPrompts(2, holes, &answers, password), PAM_CONV_ERR);
    EXPECT_EQ(answers, nullptr);
    // Even a single valid prompt has to be refused when there is nowhere to put the answers.
    EXPECT_EQ(answerPasswordPrompts(1, many.data(), nullptr, password), PAM_CONV_ERR);
}

// ---------------------------------------------------------------------------
// The whole check through libpam, with a stack of the test module.

class AccountPamStack : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so service files and marks do not carry over.
    // A failed assertion here keeps the test body from running with an empty path.
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.path().empty());
        m_directory = sampleDirectory();
    }

    // Writes a service whose auth and account lines use the test module.
    void service(const std::string& name, const std::string& authArgs, const std::string& accountArgs = "")
    {
        // The stream is closed when the function returns, so the file is complete before run lets
        // PAM read it. PAM splits the arguments at blanks, so a value such as a mark path must not
        // contain any.
        std::ofstream out(m_dir.path() + "/" + name);
        out << "auth required " << ZEM_PAM_TEST_MODULE << " " << authArgs << "\n"
            << "account required " << ZEM_PAM_TEST_MODULE << " " << accountArgs << "\n";
    }

    int run(const std::string& name, const char* user, const char* password, AccountRefusal* why)
    {
        // A new check for each call, so no object state passes from one row to the next. It points
        // at m_directory, which belongs to the fixture and outlives it.
        PamAccountCheck check(
            {.service = name, .adminGroup = "admins", .configDir = m_dir.path(), .directory = &m_directory});
        return check.check(user, password, why);
    }

    TempDir m_dir;
    TableDirectory m_directory;
};

TEST_F(AccountPamStack, PasswordAndAccountState)
{
    service("plain", "password=right");
    // The module sends two messages in one conversation and reads the answer at index 1, so the
    // password has to sit at the prompt's position and not at the front.
    service("messages", "password=right prompt=info");
    // The module asks with echo on, the conversation answers PAM_CONV_ERR, and the module gives up
    // before it compares any password.
    service("echoed", "password=right prompt=on");
    service("expired", "password=right", "acct=expired");
    service("locked", "password=right", "acct=deny");
    // The module fails unless PAM_DISALLOW_NULL_AUTHTOK is among its flags, so an accepted login
    // proves that the flag was passed.
    service("nonull", "password=right need_nonull");
    // The module changes the user to root only after the right password, and its account step then
    // succeeds too. Every PAM call reports success, so the refusal has to come from comparing the
    // final user with the one asked for.
    service("switch", "password=right switch_user=root");
    // The password with a line break at its end must be refused: the module compares whole
    // strings, so the row would pass only if the check trimmed its input. Expired and locked
    // accept the password and fail in the account step, which gives them a reason of their own.
    struct Case {
        const char* service;
        const char* user;
        const char* password;
        int rc;
        AccountRefusal why;
    } cases[] = {
        {"plain", "alice", "right", kAccountOk, AccountRefusal::None},
        {"plain", "carol", "right", kAccountOk, AccountRefusal::None},
        {"plain", "alice", "wrong", kAccountRefused, AccountRefusal::Authentication},
        {"plain", "alice", "", kAccountRefused, AccountRefusal::Authentication},
        {"plain", "alice", "right\n", kAccountRefused, AccountRefusal::Authentication},
        {"messages", "alice", "right", kAccountOk, AccountRefusal::None},
        // Something other than the password is asked: refused, not guessed.
        {"echoed", "alice", "right", kAccountRefused, AccountRefusal::Authentication},
        {"expired", "alice", "right", kAccountRefused, AccountRefusal::AccountState},
        {"locked", "alice", "right", kAccountRefused, AccountRefusal::AccountState},
        // The check asks PAM to refuse accounts that have no password.
        {"nonull", "alice", "right", kAccountOk, AccountRefusal::None},
        // Another account than the one named may not pass in its place.
        {"switch", "alice", "right", kAccountRefused, AccountRefusal::Authentication},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " / " + c.user);
        AccountRefusal why = AccountRefusal::None;
        EXPECT_EQ(run(c.service, c.user, c.password, &why), c.rc);
        EXPECT_EQ(why, c.why) << accountRefusalText(why);
    }
}

TEST_F(AccountPamStack, NonAdministratorPasswordNeverReachesPam)
{
    // The module creates this file as its first step, before it looks at any password, so the file
    // shows that PAM was entered whatever the outcome.
    std::string mark = m_dir.path() + "/called";
    service("marked", "password=right mark=" + mark);
    AccountRefusal why = AccountRefusal::None;
    EXPECT_EQ(run("marked", "bob", "right", &why), kAccountRefused);
    EXPECT_EQ(why, AccountRefusal::NotAdministrator);
    EXPECT_FALSE(fs::exists(mark));
    // Shows that the service does leave a mark when it is reached, so the missing file above was
    // not due to a broken setup. This half has to come second, because the mark stays once it is
    // made.
    EXPECT_EQ(run("marked", "alice", "right", &why), kAccountOk);
    EXPECT_TRUE(fs::exists(mark));
}

TEST_F(AccountPamStack, MissingServiceRefuses)
{
#ifdef ZEM_HAVE_LSAN
    // libpam keeps a piece of the handle it gives up when the start fails.
    __lsan::ScopedDisabler libpamLeaksOnAFailedStart;
#endif
    // Alice meets the administrator rule, so what fails is the start of PAM without a service
    // file. The separate reason keeps a broken installation apart from a wrong password.
    AccountRefusal why = AccountRefusal::None;
    EXPECT_EQ(run("zem-missing", "alice", "right", &why), kAccountRefused);
    EXPECT_EQ(why, AccountRefusal::PamUnavailable);
}

// ---------------------------------------------------------------------------
// Against real local accounts (needs root: it creates and deletes them).

namespace {

// Runs a program with fixed arguments and an empty environment, `input` on
// its standard input; its exit status, or -1.
int runProgram(const std::vector<std::string>& args, const std::string& input = {})
{
    // Built before the fork, so the child only has to set up its descriptors and call execve. The
    // pointers refer to the strings in args, which outlive the call, and execve needs the null at
    // the end.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    int pipeFds[2];
    // Close-on-exec keeps the write end out of the new program; if it inherited that end, its
    // input would never finish. The copy that dup2 puts on descriptor 0 does not carry the flag
    // and stays open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(pipeFds[0], 0);
        int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        execve(argv[0], argv.data(), envp);
        // Reached only when execve failed. _exit skips the exit handlers and buffered output
        // copied from the test process, and the caller sees 127 as an ordinary failure.
        _exit(127);
    }
    close(pipeFds[0]);
    size_t done = 0;
    // A pipe may take only part of the data at once, so each write goes on from what is already
    // done.
    while (done < input.size()) {
        ssize_t n = write(pipeFds[1], input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // This gives the program its end of input. It must come before the wait, or a program reading
    // to the end and this process would wait for each other.
    close(pipeFds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Temporary accounts and groups, deleted when it goes, whatever happened.
class TemporaryAccounts {
public:
    ~TemporaryAccounts()
    {
        // Users go before the groups, since groupdel refuses a group that is still some user's
        // primary group. Results are ignored: a name that was never created just fails to delete.
        for (const std::string& user : m_users) {
            runProgram({"/usr/sbin/userdel", user});
            // The user's own group, when userdel left it.
            runProgram({"/usr/sbin/groupdel", user});
        }
        for (const std::string& group : m_groups)
            runProgram({"/usr/sbin/groupdel", group});
    }

    bool addGroup(const std::string& group)
    {
        // Noted before the program runs, so that an attempt that fails partway is cleaned up too.
        m_groups.push_back(group);
        return runProgram({"/usr/sbin/groupadd", group}) == 0;
    }

    bool addUser(const std::string& user, const std::string& password, const std::string& group)
    {
        m_users.push_back(user);
        // -M makes no home folder and -U gives the user a group of the same name. The nologin
        // shell is also one of the marks by which sweepLeftovers knows these accounts. -G adds the
        // given group as a supplementary one, so the administrator passes through membership.
        std::vector<std::string> args = {"/usr/sbin/useradd", "-M", "-U", "-s", "/usr/sbin/nologin"};
        if (!group.empty()) {
            args.push_back("-G");
            args.push_back(group);
        }
        args.push_back(user);
        // The password goes through standard input and so does not show in the process list.
        // chpasswd runs only once useradd has succeeded.
        return runProgram(args) == 0 && runProgram({"/usr/sbin/chpasswd"}, user + ":" + password + "\n") == 0;
    }

private:
    std::vector<std::string> m_users;
    std::vector<std::string> m_groups;
};

// Accounts and groups of this test's own pattern that a run killed before
// it could clean up left behind.
void sweepLeftovers()
{
    // Five characters of prefix and six of tag make 11, as in zemta followed by Ab3dE9.
    auto ours = [](const char* name, const char* prefix) {
        return std::strlen(name) == 11 && std::strncmp(name, prefix, 5) == 0;
    };
    // Names are copied first and deleted after the listings are closed: getpwent and getgrent
    // reuse their storage, and the deletions change the very database being read.
    std::vector<std::string> users;
    std::vector<std::string> groups;
    setpwent();
    while (passwd* p = getpwent()) {
        // The name alone is not enough to delete an account: the uid must also lie at 1000 or
        // above, and the shell must be the one addUser sets.
        if ((ours(p->pw_name, "zemta") || ours(p->pw_name, "zemtn")) && p->pw_uid >= 1000 &&
            std::strcmp(p->pw_shell, "/usr/sbin/nologin") == 0)
            users.push_back(p->pw_name);
    }
    endpwent();
    setgrent();
    while (group* g = getgrent()) {
        if (ours(g->gr_name, "zemtg") && g->gr_gid >= 1000)
            groups.push_back(g->gr_name);
    }
    endgrent();
    for (const std::string& user : users) {
        std::printf("removing the left over account %s\n", user.c_str());
        runProgram({"/usr/sbin/userdel", user});
        runProgram({"/usr/sbin/groupdel", user});
    }
    for (const std::string& name : groups)
        runProgram({"/usr/sbin/groupdel", name});
}

// Runs of this test in other build trees on the same machine would sweep
// each other's live accounts: one run at a time holds this lock.
class MachineWideTestLock {
public:
    // Without O_CLOEXEC the programs started during the test would inherit the descriptor, and a
    // copy still open would keep the lock held. O_NOFOLLOW makes the open fail if the name is a
    // symbolic link.
    MachineWideTestLock() : m_fd(open("/tmp/zem-account-test.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (m_fd >= 0)
            while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~MachineWideTestLock()
    {
        // Closing releases the lock, and the kernel does the same for a killed process, so a crash
        // does not block later runs. The file stays, since deleting it could let two runs lock
        // different files of the same name.
        if (m_fd >= 0)
            close(m_fd);
    }
    // A copy would close the same descriptor a second time and could release the lock early.
    MachineWideTestLock(const MachineWideTestLock&) = delete;
    MachineWideTestLock& operator=(const MachineWideTestLock&) = delete;

private:
    int m_fd;
};

}  // namespace

TEST(AccountLocalUser, RightWrongAndNonAdministrator)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "creating temporary local accounts needs root";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/sbin/groupadd", "/usr/sbin/chpasswd"}) {
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << tool << " is missing";
    }

    // Taken before the sweep, which could otherwise delete accounts another run is using. It is
    // declared before accounts, so it is released only after their destructor has deleted them.
    MachineWideTestLock oneRunAtATime;
    sweepLeftovers();

    // A group of its own stands for the administrators' group, so a left
    // over account could never have any right on this machine.
    std::string tag = randomText(6);
    // All three names share one tag and have the eleven characters sweepLeftovers looks for, so a
    // killed run can be cleaned up by the next.
    std::string group = "zemtg" + tag;
    std::string admin = "zemta" + tag;
    std::string plain = "zemtn" + tag;
    std::string password = randomText(20);

    TemporaryAccounts accounts;
    ASSERT_TRUE(accounts.addGroup(group));
    ASSERT_TRUE(accounts.addUser(admin, password, group));
    ASSERT_TRUE(accounts.addUser(plain, password, ""));
    // Only one character longer than the right password, so a check that compared just the
    // beginning would accept it.
    std::string wrong = password + "x";

    struct Case {
        const std::string* user;
        const std::string* password;
        int rc;
        AccountRefusal why;
    } cases[] = {
        {&admin, &password, kAccountOk, AccountRefusal::None},
        {&admin, &wrong, kAccountRefused, AccountRefusal::Authentication},
        {&plain, &password, kAccountRefused, AccountRefusal::NotAdministrator},
    };
    // The project's own service (on Debian, "other" unless installed) and login.
    for (const char* service : {kDefaultPamService, "login"}) {
        // The empty configDir and the null directory leave out the made-up files and table, so the
        // machine's own PAM services and accounts are used.
        PamAccountCheck check({.service = service, .adminGroup = group, .configDir = {}, .directory = nullptr});
        for (const Case& c : cases) {
            AccountRefusal why = AccountRefusal::None;
            int rc = check.check(c.user->c_str(), c.password->c_str(), &why);
            // Right and wrong are told apart by address, and the password itself is not printed.
            std::printf("service %s, account %s, %s password: %d (%s)\n", service, c.user->c_str(),
                        c.password == &password ? "right" : "wrong", rc, accountRefusalText(why));
            EXPECT_EQ(rc, c.rc) << service << " / " << *c.user;
            EXPECT_EQ(why, c.why) << service << " / " << *c.user;
        }
    }
}
