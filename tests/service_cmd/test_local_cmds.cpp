// The local commands on a configuration, an event log and an account store
// of a scratch folder: the log read and cleared page by page, the beep
// switch, the check interval (bounded at both ends, kept in nel.config), a
// password change that then verifies, and requests that are cut or run past
// their payload.
#include "CmdDirect.h"
#include "MirelLog.h"
#include "MirelTimer.h"
#include "NelAccountStore.h"
#include "NelAes.h"
#include "NelClient.h"
#include "NelConfig.h"
#include "NelLocalCmd.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace cmdtest;
using cmdrec::be32;
namespace fs = std::filesystem;

// open() hands both first passwords to the store at each start, also at a restart, so a changed
// password survives only if the store prefers what its file holds over these.
constexpr char kAdminPassword[] = "first-admin-secret";
constexpr char kGuestPassword[] = "first-guest-secret";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a search for an expected line then fails.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fixture owns the service's parts, while ctx only points to them. SetUp() and restart() go
// through open(), requests go through run(), and the tests look at the replies, at the files in
// the scratch folder and at the parts themselves.
class LocalCmds : public ::testing::Test {
protected:
    // The folder has to be current before open(), because the configuration, the log and the
    // account store are opened by relative names.
    void SetUp() override
    {
        char pattern[] = "/tmp/zem-localcmd-XXXXXX";
        // mkdtemp() writes the folder's final name over the X's, hence the writable array instead
        // of a string constant.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        previous = fs::current_path();
        fs::current_path(dir);
        setenv("ZEM_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
        NelTimerManager::Init();
        ASSERT_EQ(NelAesInit(), 0);
        open();
    }
    // The parts close while the timers still run and the folder is still current. The process then
    // goes back to its earlier folder before the scratch one is removed.
    void TearDown() override
    {
        close();
        NelTimerManager::Shutdown();
        fs::current_path(previous);
        unsetenv("ZEM_REGISTRY_DIR");
        fs::remove_all(dir);
    }
    // The service's parts as a start-up makes them (and a restart again).
    void open(uint32_t maxLogSize = 200 * 40)
    {
        config = std::make_unique<NelConfig>("nel.config");
        // The default limit is 200 * 40 = 8000 bytes. Thirty items take 31 slots of 200 bytes,
        // 6200 in all, so the tests stay below it unless they reopen the log with a smaller limit.
        log = std::make_unique<NelLog>("event.log", maxLogSize, 200);
        store = std::make_unique<NelAccountStore>("nel_account", kAdminPassword, kGuestPassword);
        hash = std::make_unique<NelClientHash>(&ctx);
        // These are borrowed pointers: whoever replaces one of the parts must set its pointer
        // again.
        ctx.pConfig = config.get();
        ctx.pLog = log.get();
        ctx.pAccountStore = store.get();
        ctx.pClientHash = hash.get();
    }
    // The parts go in the reverse order of open(). The session table was built on &ctx, so ctx is
    // emptied only after the table is gone, and in place, which keeps its address good for the
    // next open().
    void close()
    {
        hash.reset();
        store.reset();
        log.reset();
        config.reset();
        ctx = NelServerPrivate{};
    }
    // The sessions live in the table that is rebuilt here, so client ids from before a restart no
    // longer count.
    void restart()
    {
        close();
        open();
    }
    // A logged-in session of the account; its client id.
    uint32_t login(const char* user, uint32_t level)
    {
        // Choosing the id and adding its entry happen under one write lock, as a single step for
        // other users of the table.
        EXPECT_TRUE(hash->WriteLock(__FILE__, __LINE__));
        const uint32_t id = hash->CheckLogin();
        auto* entry = new NelClientEntry;
        entry->pClient = new NelClientInfo(id);
        entry->pClient->m_strUserName = user;
        entry->pClient->m_nLevel = level;
        EXPECT_TRUE(hash->Add(entry));
        hash->WriteUnlock(__FILE__, __LINE__);
        return id;
    }
    // A client id of 0 serves the commands that need no session. The filler is what the buffer
    // holds behind the request, so a test can tell whether a command reads too far.
    Outcome run(const Bytes& request, uint32_t clientId = 0, uint8_t filler = 0)
    {
        return cmdtest::local(&ctx, request, clientId, filler);
    }
    // The items are numbered from 0, which makes an item's number equal to its position in a log
    // that started empty.
    void addItems(int n, const std::string& stem)
    {
        // One flush per item keeps them in the order they were added.
        for (int i = 0; i < n; ++i) {
            log->Add(NEL_LOG_INFO, stem + std::to_string(i));
            log->Flush();
        }
    }
    // The messages of a read-log reply, in reply order.
    static std::vector<std::string> messages(const Outcome& r)
    {
        std::vector<std::string> out;
        // After the five bytes that a bare status reply has too come the item count at 5, the
        // length of the texts at 9 and the texts themselves from 13.
        const uint32_t bytes = be32(r.reply.payload.data() + 9);
        std::string texts(reinterpret_cast<const char*>(r.reply.payload.data() + 13), bytes);
        std::istringstream in(texts);
        // Each item is one line whose message follows the last '~': a line ending in "~item 19"
        // gives "item 19". A line without '~' is kept whole, since npos + 1 is 0.
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(line.rfind('~') + 1));
        return out;
    }

    std::string dir;
    fs::path previous;
    // Declared before the session table that keeps its address, so it is also destroyed after it.
    NelServerPrivate ctx;
    std::unique_ptr<NelConfig> config;
    std::unique_ptr<NelLog> log;
    std::unique_ptr<NelAccountStore> store;
    std::unique_ptr<NelClientHash> hash;
};

TEST_F(LocalCmds, EventLogIsReadPageByPageAndCleared)
{
    addItems(20, "item ");
    Outcome infoRun = run(cmdrec::local(1));
    // 5 bytes of code and status, 4 of oversize flag, 8 of file size and 4 of item count make 21.
    ASSERT_EQ(infoRun.reply.size(), 21u);
    EXPECT_EQ(infoRun.reply.status, 0u);
    EXPECT_EQ(be32(infoRun.reply.payload.data() + 5), 0u) << "not oversized at opening";
    // The size travels as two big-endian words, the high one first.
    const uint64_t size = uint64_t(be32(infoRun.reply.payload.data() + 9)) << 32 | be32(infoRun.reply.payload.data() + 13);
    EXPECT_EQ(size, fs::file_size(dir + "/event.log"));
    EXPECT_EQ(be32(infoRun.reply.payload.data() + 17), 20u);
    EXPECT_EQ(infoRun.item, "");

    // Backwards from the newest, as the event page reads: 15, then the rest.
    Outcome page1 = run(cmdrec::readLog(1, 20, 15));
    ASSERT_EQ(page1.reply.status, 0u);
    EXPECT_EQ(be32(page1.reply.payload.data() + 5), 15u);
    EXPECT_EQ(page1.reply.size(), 13 + be32(page1.reply.payload.data() + 9));
    auto m = messages(page1);
    ASSERT_EQ(m.size(), 15u);
    EXPECT_EQ(m.front(), "item 19");
    EXPECT_EQ(m.back(), "item 5");
    // The first page took 15 items down from position 20, so the next one starts at 20 - 15 = 5.
    // Only five items are left below that, and the reply is shortened instead of refused.
    Outcome page2 = run(cmdrec::readLog(1, 5, 15));
    m = messages(page2);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m.front(), "item 4");
    EXPECT_EQ(m.back(), "item 0");
    // Forwards from the oldest.
    m = messages(run(cmdrec::readLog(0, 18, 15)));
    // Forwards the start itself is included: 18 gives item 18. Backwards it is one past the first
    // item returned: 20 gave item 19.
    EXPECT_EQ(m, (std::vector<std::string>{"item 18", "item 19"}));

    Outcome clear = run(cmdrec::local(2));
    EXPECT_EQ(clear.reply.status, 0u);
    EXPECT_EQ(clear.reply.size(), 5u);
    EXPECT_EQ(be32(run(cmdrec::local(1)).reply.payload.data() + 17), 0u);
    // A start beyond the end of the emptied log gives a count of zero.
    EXPECT_EQ(be32(run(cmdrec::readLog(1, 15, 15)).reply.payload.data() + 5), 0u);
}

TEST_F(LocalCmds, OversizeFlagTellsALogLargerThanItsLimitAtOpening)
{
    addItems(30, "item ");  // 31 slots of 200 bytes
    // The first log has to be closed before the same file is opened with another limit, since the
    // flag is settled at opening.
    close();
    config = std::make_unique<NelConfig>("nel.config");
    // The limit is now 4000 bytes against 6200 in the file.
    log = std::make_unique<NelLog>("event.log", 200 * 20, 200);
    ctx.pConfig = config.get();
    ctx.pLog = log.get();
    Outcome r = run(cmdrec::local(1));
    ASSERT_EQ(r.reply.status, 0u);
    EXPECT_EQ(be32(r.reply.payload.data() + 5), 1u);
    // The low word alone is compared, which is enough for a file this small.
    EXPECT_EQ(be32(r.reply.payload.data() + 13), fs::file_size(dir + "/event.log"));
}

TEST_F(LocalCmds, ReadLogRefusalsAndAReplyThatStopsBeforeAFrameIsFull)
{
    addItems(30, std::string(150, 'x') + " ");
    Bytes cut = cmdrec::readLog(1, 30, 15);
    // One byte short is a wrong length and gives 1002, while the well-formed request with a count
    // of 0 below gives 1001.
    cut.pop_back();
    Outcome r = run(cut);
    EXPECT_EQ(r.reply.status, 1002u);
    EXPECT_EQ(r.reply.size(), 5u);
    r = run(cmdrec::readLog(1, 30, 0));
    EXPECT_EQ(r.reply.status, 1001u) << "a count of 0";
    EXPECT_EQ(r.reply.size(), 5u);

    // Thirty items of about 190 bytes do not fit: the reply stops before
    // the first text that would make it longer than a frame's payload.
    r = run(cmdrec::readLog(0, 0, 30));
    ASSERT_EQ(r.reply.status, 0u);
    const uint32_t count = be32(r.reply.payload.data() + 5), bytes = be32(r.reply.payload.data() + 9);
    EXPECT_LE(r.reply.size(), 2055u);
    EXPECT_LT(count, 30u);
    // Each text holds at least the 150 x's. At about 190 bytes an item, the 2055 - 13 = 2042 bytes
    // left for texts take about ten of them.
    EXPECT_GT(r.reply.size() + 150, 2055u) << "no room was left for one more";
    EXPECT_EQ(r.reply.size(), 13 + bytes);
    EXPECT_EQ(messages(r).size(), count);

    // Extreme positions and counts in both directions stay answers.
    for (uint32_t start : {0u, 29u, 30u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
        for (uint32_t n : {1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
            for (uint8_t back : {uint8_t(0), uint8_t(1)}) {
                // Start 29 is the last item and 30 the first position past it. The large values
                // lie on both sides of the sign bit, and a sum such as 0xFFFFFFFF + 1 wraps to 0
                // in 32 bits.
                Outcome x = run(cmdrec::readLog(back, start, n));
                EXPECT_LE(x.reply.size(), 2055u);
                // A refusal may be only five bytes long, so the count is read just from a
                // successful reply.
                if (x.reply.status == 0) {
                    EXPECT_LE(be32(x.reply.payload.data() + 5), 30u);
                }
            }
}

TEST_F(LocalCmds, BeepSwitch)
{
    EXPECT_EQ(run(cmdrec::local(4)).reply.payload.at(5), 1) << "on by default";
    Outcome off = run(cmdrec::setBeep(0));
    EXPECT_EQ(off.reply.status, 0u);
    EXPECT_EQ(off.reply.size(), 5u);
    Outcome get = run(cmdrec::local(4));
    EXPECT_EQ(get.reply.size(), 6u);
    EXPECT_EQ(get.reply.payload[5], 0);
    EXPECT_NE(slurp("nel.config").find("NEL_CFG_BEEP_ENABLE = FALSE"), std::string::npos);

    // With the file gone, its return below can only come from the refused request.
    fs::remove("nel.config");
    Outcome two = run(cmdrec::setBeep(2));
    EXPECT_EQ(two.reply.status, 1002u);
    EXPECT_EQ(run(cmdrec::local(4)).reply.payload[5], 0) << "unchanged";
    EXPECT_TRUE(fs::exists("nel.config")) << "rewritten all the same";

    // A cut request reads its missing byte as zero, whatever the buffer holds.
    run(cmdrec::setBeep(1));
    // The request is the bare code of the set command. The beep was just switched on and the
    // filler is 1, so a read behind the request would leave it on.
    EXPECT_EQ(run(cmdrec::local(5), 0, 0x01).reply.status, 0u);
    EXPECT_EQ(run(cmdrec::local(4)).reply.payload[5], 0);
}

TEST_F(LocalCmds, CheckIntervalIsBoundedAndKeptAcrossARestart)
{
    struct Case {
        // The upper bound comes from keeping milliseconds in 32 bits: 71582 * 60000 = 4294920000
        // still fits, 71583 * 60000 = 4294980000 does not. Zero is raised to one minute.
        uint32_t minutes, stored;
    } cases[] = {{5, 5}, {71583, 71582}, {0xFFFFFFFF, 71582}, {0, 1}, {1, 1}};
    for (const Case& c : cases) {
        Outcome set = run(cmdrec::setInterval(c.minutes));
        EXPECT_EQ(set.reply.status, 0u);
        EXPECT_EQ(set.reply.size(), 5u);
        EXPECT_EQ(NEL_CFG_CHECKDISK_INTERVAL.load(), c.stored * 60000u) << c.minutes;
        Outcome get = run(cmdrec::local(7));
        EXPECT_EQ(get.reply.size(), 9u);
        EXPECT_EQ(be32(get.reply.payload.data() + 5), c.stored);
    }
    // 90000 ms are a minute and a half, and the division drops the half.
    NEL_CFG_CHECKDISK_INTERVAL = 90000;
    EXPECT_EQ(be32(run(cmdrec::local(7)).reply.payload.data() + 5), 1u) << "whole minutes";

    run(cmdrec::setInterval(42));
    restart();
    EXPECT_EQ(be32(run(cmdrec::local(7)).reply.payload.data() + 5), 42u);
    // The file holds milliseconds: 42 * 60000 = 2520000.
    EXPECT_NE(slurp("nel.config").find("NEL_CFG_CHECKDISK_INTERVAL = 2520000"), std::string::npos);
}

TEST_F(LocalCmds, PasswordChangeThenVerifiesAlsoAfterARestart)
{
    const uint32_t admin = login("admin", NEL_ACCOUNT_ADMIN_LEVEL);
    Outcome r = run(cmdrec::account("admin", kAdminPassword, "new-secret"), admin);
    EXPECT_EQ(r.reply.status, 0u);
    EXPECT_EQ(r.reply.size(), 5u);
    EXPECT_EQ(r.item, "");
    // The new store is given the old first password again, so only the account file can make the
    // next check pass.
    restart();
    NelAccountRecord now("admin", "new-secret");
    EXPECT_EQ(store->Verify(&now), 0u);
    NelAccountRecord old("admin", kAdminPassword);
    EXPECT_EQ(store->Verify(&old), NEL_ACCOUNT_VERIFY_FAILED);
    EXPECT_EQ(slurp("nel_account").find("new-secret"), std::string::npos) << "kept enciphered";
}

TEST_F(LocalCmds, PasswordChangeRefusals)
{
    const uint32_t admin = login("admin", NEL_ACCOUNT_ADMIN_LEVEL);
    const uint32_t guest = login("guest", NEL_ACCOUNT_GUEST_LEVEL);
    EXPECT_EQ(run(cmdrec::account("admin", "wrong", "x"), admin).reply.status, NEL_ACCOUNT_VERIFY_FAILED);
    // The guest gives the right password and is still refused: the level decides, not the
    // knowledge of the password.
    EXPECT_EQ(run(cmdrec::account("guest", kGuestPassword, "x"), guest).reply.status, NEL_ACCOUNT_NO_RIGHT);
    // User names are compared with their case, so "Admin" is another user than the one logged in.
    EXPECT_EQ(run(cmdrec::account("Admin", kAdminPassword, "x"), admin).reply.status, NEL_ACCOUNT_UNKNOWN_USER);
    EXPECT_EQ(run(cmdrec::account("admin", kAdminPassword, ""), admin).reply.status, NEL_ACCOUNT_INVALID_PARA);
    EXPECT_EQ(run(cmdrec::account("admin", kAdminPassword, "x"), 777).reply.status, 1004u) << "no such session";

    // Texts that run past the payload are not read beyond it.
    Bytes cut = cmdrec::account("admin", kAdminPassword, "newer");
    cut.pop_back();
    // The cut takes the last text's zero byte. A filler of 0 would supply it from behind the
    // request and 'z' would not; both must be refused, so the request's length decides.
    for (uint8_t filler : {uint8_t(0), uint8_t('z')}) {
        Outcome x = run(cut, admin, filler);
        EXPECT_EQ(x.reply.status, 1002u);
        EXPECT_EQ(x.reply.size(), 5u);
    }
    EXPECT_EQ(run(Bytes{6}, admin).reply.status, 1002u);
    // Here the user name itself has no end inside the request, and the filler of 0 would end it.
    EXPECT_EQ(run(Bytes{6, 'a', 'd'}, admin, 0).reply.status, 1002u);
    NelAccountRecord still("admin", kAdminPassword);
    EXPECT_EQ(store->Verify(&still), 0u) << "nothing changed";
}

TEST_F(LocalCmds, ReservedInformation)
{
    for (uint8_t filler : {uint8_t(0), uint8_t(0xEE)}) {
        Outcome r = run(cmdrec::local(9), 0, filler);
        // Seven bytes stand before the 112 reserved ones, which makes 119. The second of the two
        // bytes after the status holds that length.
        ASSERT_EQ(r.reply.size(), 119u);
        EXPECT_EQ(r.reply.status, 0u);
        EXPECT_EQ(r.reply.payload[5], 0);
        EXPECT_EQ(r.reply.payload[6], 112);
        EXPECT_EQ(Bytes(r.reply.payload.begin() + 7, r.reply.payload.end()), Bytes(112, 0));
    }
    // Handlers are looked up by the request's code byte, so the codes just outside 1 to 9 and the
    // largest byte must give none.
    EXPECT_EQ(NelLocalCmdHandlerFor(0), nullptr) << "the logout is not a handler's";
    EXPECT_EQ(NelLocalCmdHandlerFor(10), nullptr);
    EXPECT_EQ(NelLocalCmdHandlerFor(255), nullptr);
}

}  // namespace
