// zukaserv in the foreground on the simulator, driven over loopback.
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zem::servicetest;

namespace {

// With zero set, the text gets the terminating zero byte that the attach request needs; the attach
// test leaves it out once to show the refusal.
std::vector<uint8_t> bytesOf(const std::string& text, bool zero)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    if (zero)
        bytes.push_back(0);
    return bytes;
}

// Each test gets its own service process, started in SetUp and stopped in TearDown.
// connectGreeted() opens a connection that has read the welcome frame, and loggedIn() builds on it
// to add a session. A test that needs a start to fail or other settings cannot use this fixture
// and creates its own ServiceProcess.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
    }

    // Every test ends with an orderly stop from the state it left behind.
    void TearDown() override
    {
        if (service.pid() > 0) {
            // Status starts at -1, so a stop that never fills it in fails the check for 0 below.
            int elapsed = 0, status = -1;
            EXPECT_TRUE(service.terminate(&elapsed, &status));
            EXPECT_EQ(status, 0) << service.output();
        }
        // Sanitizer reports go to the program's output and need not change its exit status, so the
        // text is searched for them. "runtime error" is the wording of the undefined behaviour
        // sanitizer.
        EXPECT_EQ(service.output().find("Sanitizer"), std::string::npos) << service.output();
        EXPECT_EQ(service.output().find("runtime error"), std::string::npos) << service.output();
    }

    std::unique_ptr<Client> connectGreeted(const char* source = "127.0.0.1")
    {
        // The helper returns a value, so it has to use EXPECT: the ASSERT macros return without
        // one and compile only in void functions. The source address lets a test appear as a
        // different loopback host.
        auto client = std::make_unique<Client>(service.ports().command, source);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(client->readWelcome());
        return client;
    }

    // A greeted connection with a session of `user`; the session id in *id.
    std::unique_ptr<Client> loggedIn(const std::string& user, std::string* id = nullptr)
    {
        auto client = connectGreeted();
        Frame reply;
        EXPECT_TRUE(client->login(user, service.password(user), &reply));
        EXPECT_EQ(statusOf(reply), 0u);
        if (id)
            *id = sessionIdOf(reply);
        return client;
    }

    // Polls every 100 ms, by default 80 times, because an item may reach the log later than the
    // reply that belongs to it. Callers that check for the absence of a text first wait here for
    // the item concerned.
    bool eventLogHas(const std::string& text, int ms = 8000)
    {
        for (int waited = 0; waited < ms; waited += 100) {
            if (service.eventLogText().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    ServiceProcess service;
};

}  // namespace

TEST_F(ServiceTest, GreetsEveryConnectionWithTheWelcomeFrame)
{
    Client client(service.ports().command);
    // 46 bytes are 5 fixed lead bytes, 2 length bytes, the code, 37 bytes of greeting with its
    // zero byte, and the checksum.
    std::vector<uint8_t> bytes = client.recvRaw(46, 3000);
    const char greeting[] = "Welcome to ZEM remote config world\n\r";
    // The length is sent high byte first and counts the code and the payload: 1 + 37 = 38.
    std::vector<uint8_t> expected = {0x55, 0xAA, 'Z', 'E', 'M', 0x00, 38, 253};
    expected.insert(expected.end(), greeting, greeting + sizeof(greeting));  // its zero byte too
    // The sum starts at the length bytes and leaves out the five lead bytes. 0 + 38 + 253 = 291,
    // which is 35 in one byte.
    uint8_t sum = uint8_t(0x00 + 38 + 253);
    for (size_t i = 8; i < expected.size(); ++i)
        sum = uint8_t(sum + expected[i]);
    // The checksum is the negated sum, so adding up all bytes from the length to the end gives 0
    // modulo 256.
    expected.push_back(uint8_t(-sum));
    EXPECT_EQ(bytes, expected);
}

TEST_F(ServiceTest, ServesThirtyOneConnectionsAndRefusesTheThirtySecond)
{
    // The vector keeps the connections open; a Client destroyed inside the loop would give its
    // place back.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 31; ++i) {
        clients.push_back(std::make_unique<Client>(service.ports().command));
        // Waiting for each welcome makes sure the place is taken before the next connection is
        // tried.
        ASSERT_TRUE(clients.back()->readWelcome()) << "connection " << i + 1;
    }
    Client refused(service.ports().command);
    // Asks for more than the 10 bytes expected, so anything sent after the refusal frame would
    // show in the comparison.
    std::vector<uint8_t> bytes = refused.recvRaw(64, 3000);
    // Length 2 covers code 254 and one payload byte with value 2. The checksum is -(2 + 254 + 2) =
    // -258, which is 0xFE in one byte.
    const std::vector<uint8_t> refusal = {0x55, 0xAA, 'Z', 'E', 'M', 0x00, 0x02, 0xFE, 0x02, uint8_t(-(2 + 0xFE + 2))};
    EXPECT_EQ(bytes, refusal);
    EXPECT_TRUE(refused.closedByPeer());
    // A place that frees up is served again.
    clients.pop_back();
    // Gives the service time to notice the closed connection; connecting at once could still meet
    // a full table.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client again(service.ports().command);
    EXPECT_TRUE(again.readWelcome());
}

TEST_F(ServiceTest, BuiltInAccountsLogInWithTheirInitialPasswords)
{
    for (const char* user : {"admin", "guest"}) {
        auto client = connectGreeted();
        Frame reply;
        ASSERT_TRUE(client->login(user, service.password(user), &reply));
        EXPECT_EQ(reply.code, 250);
        ASSERT_EQ(reply.payload.size(), 26u) << user;
        EXPECT_EQ(statusOf(reply), 0u) << user;
        EXPECT_EQ(reply.payload[25], 21) << user;
        std::string id = sessionIdOf(reply);
        // Has to come first: an empty id would pass the digit check below, and std::stoul would
        // throw on it.
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        EXPECT_NE(std::stoul(id), 0u);
    }
    EXPECT_TRUE(eventLogHas("~INFO~Client <admin> from <127.0.0.1> login OK"));
    // The start-up output names the secrets file, never a password.
    std::string out = service.output();
    EXPECT_NE(out.find("nel_secrets"), std::string::npos) << out;
    // The passwords are looked up from the service object, so the check covers the values really
    // in use in this run.
    EXPECT_EQ(out.find(service.password("admin")), std::string::npos);
    EXPECT_EQ(out.find(service.password("guest")), std::string::npos);
}

TEST_F(ServiceTest, RefusedLoginsGetTheirStatusAndNoDecipheredBytes)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        uint32_t status;
    };
    // A wrong password and an unknown user share status 1050, so the reply does not tell which of
    // the two was wrong. Status 1002 marks payloads that are not a login record of a valid size.
    const Case cases[] = {
        {"wrong password", loginPayload("admin", "not-the-password"), 1050},
        {"unknown user", loginPayload("nobody", service.password("admin")), 1050},
        {"user names are case-sensitive", loginPayload("Admin", service.password("admin")), 1050},
        {"15 bytes", std::vector<uint8_t>(15, 0x41), 1002},
        {"empty", {}, 1002},
        {"longer than a login record", loginPayload(std::string(100, 'a'), "x"), 1002},
    };
    // One connection serves all cases, which also shows that a refused login leaves it open and
    // usable.
    auto client = connectGreeted();
    for (const Case& c : cases) {
        Frame reply;
        // The payload is sent as code 250 directly and not through login(), so records of a wrong
        // size can be sent too.
        ASSERT_TRUE(client->roundTrip(250, c.payload, &reply)) << c.what;
        ASSERT_EQ(reply.payload.size(), 26u) << c.what;
        EXPECT_EQ(statusOf(reply), c.status) << c.what;
        // A refused login keeps the full 26 bytes: 5 up to the end of the status, then 21 that
        // must all be zero, so nothing of the deciphered request leaks into the reply.
        EXPECT_EQ(std::vector<uint8_t>(reply.payload.begin() + 5, reply.payload.end()), std::vector<uint8_t>(21, 0))
            << c.what;
    }
    EXPECT_TRUE(eventLogHas("~ERROR~User <nobody> from <127.0.0.1> login failed"));
}

TEST_F(ServiceTest, UserNameCannotForgeEventLogItems)
{
    auto client = connectGreeted();
    Frame reply;
    // The name carries both characters that structure the log: the ~ around the level and the line
    // break between items.
    ASSERT_TRUE(client->login("x~INFO~forged\nline", "pw", &reply));
    EXPECT_EQ(statusOf(reply), 1050u);
    // Wait for the item first; on a log not yet written the two absence checks below would pass
    // without proving anything.
    ASSERT_TRUE(eventLogHas("login failed"));
    std::string log = service.eventLogText();
    EXPECT_EQ(log.find("~INFO~forged"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nline"), std::string::npos) << log;
}

TEST_F(ServiceTest, EleventhConcurrentLoginIsRefused)
{
    std::vector<std::unique_ptr<Client>> sessions;
    // Ten sessions stay open in the vector. With the next one that makes 11 connections, far below
    // the limit of 31, so the refusal comes from the session limit.
    for (int i = 0; i < 10; ++i)
        sessions.push_back(loggedIn("guest"));
    auto eleventh = connectGreeted();
    Frame reply;
    ASSERT_TRUE(eleventh->login("guest", service.password("guest"), &reply));
    EXPECT_EQ(statusOf(reply), 1052u);
}

TEST_F(ServiceTest, SecondAdminLoginTakesOverTheFirstSession)
{
    std::string firstId;
    auto first = loggedIn("admin", &firstId);
    auto second = connectGreeted();
    Frame reply;
    ASSERT_TRUE(second->login("admin", service.password("admin"), &reply));
    // 1051 is not a refusal: the reply still carries a new session id and the same last byte as a
    // login with status 0.
    EXPECT_EQ(statusOf(reply), 1051u);
    EXPECT_NE(sessionIdOf(reply), firstId);
    EXPECT_EQ(reply.payload[25], 21);
    // The first session is gone: its connection was closed and its id is unknown.
    EXPECT_TRUE(first->closedByPeer());
    auto third = connectGreeted();
    // The old id is tried on a fresh connection, since the first one is closed and can no longer
    // ask.
    ASSERT_TRUE(third->roundTrip(251, bytesOf(firstId, true), &reply));
    EXPECT_EQ(statusOf(reply), 1054u);
    EXPECT_TRUE(eventLogHas("login OK. But kick previous login session"));
}

TEST_F(ServiceTest, AttachBindsAConnectionToTheSession)
{
    std::string id;
    auto first = loggedIn("admin", &id);
    auto second = connectGreeted();
    Frame reply;
    // The same connection makes all three attempts, so a refused attach must neither close it nor
    // spoil a later one.
    ASSERT_TRUE(second->roundTrip(251, bytesOf(id, false), &reply));
    EXPECT_EQ(statusOf(reply), 1054u) << "without the zero byte";
    ASSERT_TRUE(second->roundTrip(251, bytesOf("12345", true), &reply));
    EXPECT_EQ(statusOf(reply), 1054u) << "an id nobody holds";
    ASSERT_TRUE(second->roundTrip(251, bytesOf(id, true), &reply));
    // A successful attach is answered with the 5 bytes up to the status and one more byte.
    ASSERT_EQ(reply.payload.size(), 6u);
    EXPECT_EQ(statusOf(reply), 0u);
    EXPECT_EQ(reply.payload[5], 21);
    // Now bound: an undefined code is answered as on the first connection.
    ASSERT_TRUE(second->roundTrip(200, {0x00}, &reply));
    // Status 1 proves the binding: an unbound connection would get its payload back unchanged.
    EXPECT_EQ(statusOf(reply), 1u);
}

TEST_F(ServiceTest, AttachIsRefusedFromAnotherAddressThanTheLogin)
{
    std::string id;
    auto first = loggedIn("admin", &id);
    auto other = connectGreeted("127.0.0.2");
    Frame reply;
    ASSERT_TRUE(other->roundTrip(251, bytesOf(id, true), &reply));
    EXPECT_EQ(statusOf(reply), 1054u);
    // Still unbound: a command comes back unchanged.
    ASSERT_TRUE(other->roundTrip(200, {1, 2, 3, 4, 5, 6}, &reply));
    EXPECT_EQ(reply.payload, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(ServiceTest, LogoutClosesEveryConnectionOfTheSessionWithoutReply)
{
    std::string id, otherId;
    auto first = loggedIn("admin", &id);
    auto other = loggedIn("guest", &otherId);
    auto second = connectGreeted();
    Frame reply;
    ASSERT_TRUE(second->roundTrip(251, bytesOf(id, true), &reply));
    ASSERT_EQ(statusOf(reply), 0u);
    // The flag is 0 while a client is logged in; it was 1 before the first login, as the stop test
    // checks.
    EXPECT_EQ(service.removeFlag(), 0);

    // A logout is sub-code 0 followed by the session id with its zero byte.
    std::vector<uint8_t> foreign = {0};
    auto otherText = bytesOf(otherId, true);
    foreign.insert(foreign.end(), otherText.begin(), otherText.end());
    // The refusal must also leave the admin session alone, since the same connection sends the
    // real logout afterwards.
    ASSERT_TRUE(first->roundTrip(255, foreign, &reply));
    EXPECT_EQ(reply.payload.size(), 5u);
    EXPECT_EQ(statusOf(reply), 1002u) << "a logout naming another session";

    std::vector<uint8_t> logout = {0};
    auto idText = bytesOf(id, true);
    logout.insert(logout.end(), idText.begin(), idText.end());
    // Uses send() and not roundTrip(), because a successful logout is answered by closing the
    // connection.
    ASSERT_TRUE(first->send(255, logout));
    EXPECT_TRUE(first->closedByPeer()) << "no reply follows a logout";
    EXPECT_TRUE(second->closedByPeer());
    // The other session lives on.
    ASSERT_TRUE(other->roundTrip(200, {0}, &reply));
    // Status 3 is the refusal for a guest without the right. It shows that this session is still
    // bound; otherwise the payload would come back as sent.
    EXPECT_EQ(statusOf(reply), 3u);
    EXPECT_TRUE(eventLogHas("~INFO~Client <admin> from <127.0.0.1> logout"));
}

TEST_F(ServiceTest, RightsAndUndefinedCodes)
{
    auto fresh = connectGreeted();
    Frame reply;
    std::vector<uint8_t> request = {9, 8, 7, 6, 5, 4, 3};
    ASSERT_TRUE(fresh->roundTrip(7, request, &reply));
    EXPECT_EQ(reply.code, 7);
    EXPECT_EQ(reply.payload, request) << "before login a frame comes back unchanged";

    auto admin = loggedIn("admin");
    ASSERT_TRUE(admin->roundTrip(200, {0x00, 0x11, 0x22}, &reply));
    EXPECT_EQ(reply.code, 200);
    // The reply has its own length: 3 bytes were sent, 5 come back.
    EXPECT_EQ(reply.payload.size(), 5u);
    EXPECT_EQ(statusOf(reply), 1u);
    ASSERT_TRUE(admin->roundTrip(255, {12}, &reply));
    EXPECT_EQ(reply.payload.size(), 5u);
    EXPECT_EQ(statusOf(reply), 1u) << "an undefined local sub-code";

    auto guest = loggedIn("guest");
    // 112 zero bytes have the size of a create record. The guest is refused although the record
    // names no disks, so the rights are checked before the content.
    std::vector<uint8_t> create(112, 0);
    ASSERT_TRUE(guest->roundTrip(2, create, &reply));
    EXPECT_EQ(reply.payload.size(), 112u) << "a refused command keeps its length";
    EXPECT_EQ(statusOf(reply), 3u);
    EXPECT_TRUE(eventLogHas("~ERROR~Client <guest> from <127.0.0.1> execute cmd failed due to permission denied"));
}

TEST_F(ServiceTest, EventLogItemsKeepTheTimeLevelTextForm)
{
    auto admin = loggedIn("admin");
    ASSERT_TRUE(eventLogHas("login OK"));
    std::string log = service.eventLogText();
    size_t at = log.find("~INFO~Client <admin>");
    ASSERT_NE(at, std::string::npos);
    size_t lineStart = log.rfind('\n', at);
    // Without an earlier line break the item is on the first line, which starts at offset 0.
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    // The asctime form: "Www Mmm dd hh:mm:ss yyyy", 24 characters.
    std::string time = log.substr(lineStart, at - lineStart);
    ASSERT_GE(time.size(), 24u) << time;
    // Takes the last 24 characters, so text in front of the time on the same line does not shift
    // the positions. In that form the hour fills 11 and 12, which puts the colons at 13 and 16.
    time = time.substr(time.size() - 24);
    EXPECT_EQ(time[3], ' ');
    EXPECT_EQ(time[13], ':');
    EXPECT_EQ(time[16], ':');
}

TEST_F(ServiceTest, DiscoveryProbeIsEchoedToItsSender)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    // Without this option the kernel refuses to send to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one, and the echo has to come back to
    // exactly that port.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.255.255.255", &to.sin_addr);
    to.sin_port = htons(service.ports().discovery);
    const uint8_t probe[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    uint8_t echo[16] = {};
    ssize_t n = -1;
    // UDP may drop a datagram, so the probe is repeated up to ten times with 300 ms of waiting
    // each. n stays -1 until something arrives.
    for (int attempt = 0; attempt < 10 && n < 0; ++attempt) {
        sendto(fd, probe, sizeof(probe), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 300) > 0)
            n = recv(fd, echo, sizeof(echo), 0);
    }
    close(fd);
    // The buffer holds 16 bytes, so an echo longer than the probe would show here as a larger
    // count.
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::memcmp(echo, probe, 4), 0);
}

TEST_F(ServiceTest, TermStopsPromptlyAndResetsRemoveFlag)
{
    // The flag goes from 1 to 0 with the first login and must be back at 1 after the stop, even
    // though a client is still connected when the stop comes.
    EXPECT_EQ(service.removeFlag(), 1);
    auto admin = loggedIn("admin");
    EXPECT_EQ(service.removeFlag(), 0);
    int elapsed = 0, status = -1;
    ASSERT_TRUE(service.terminate(&elapsed, &status));
    EXPECT_LT(elapsed, 2000);
    EXPECT_EQ(status, 0);
    std::string out = service.output();
    EXPECT_NE(out.find("Reset package remove flag"), std::string::npos) << out;
    EXPECT_NE(out.find("service stopped"), std::string::npos) << out;
    EXPECT_EQ(service.removeFlag(), 1);
    EXPECT_TRUE(admin->closedByPeer());
}

TEST_F(ServiceTest, TermDuringAPendingCommandStillStops)
{
    // A burst of commands in flight on several sessions when the stop comes.
    std::vector<std::unique_ptr<Client>> sessions;
    for (int i = 0; i < 4; ++i) {
        sessions.push_back(loggedIn("guest"));
        // The replies are not read, so up to 80 commands can still be queued or half answered when
        // the stop arrives.
        for (int k = 0; k < 20; ++k)
            sessions.back()->send(200, {0});
    }
    int elapsed = 0, status = -1;
    ASSERT_TRUE(service.terminate(&elapsed, &status));
    EXPECT_LT(elapsed, 2000);
    EXPECT_EQ(status, 0) << service.output();
}

// Does without the ServiceTest fixture, whose SetUp would fail when the service cannot start.
TEST(ServiceStart, CommandPortTakenEndsPromptlyWithFailure)
{
    ServiceProcess service;
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(service.ports().command);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Listening matters: on Linux two sockets that both set SO_REUSEADDR can bind the same port as
    // long as neither listens.
    ASSERT_EQ(listen(holder, 1), 0);
    // An earlier log is put in place to show that a start that fails leaves it untouched.
    writeFile(service.dir().file("nel_init.log"), "earlier\n");

    auto since = std::chrono::steady_clock::now();
    // -1 means the process was still running after the wait, so it is checked apart from the exit
    // status. The limit of 3 seconds below is tighter than this wait and catches a slow exit as
    // well.
    int status = service.startExpectingExit(5000);
    auto elapsed = std::chrono::steady_clock::now() - since;
    close(holder);
    EXPECT_NE(status, -1) << "still running: " << service.output();
    EXPECT_NE(status, 0);
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(readFile(service.dir().file("nel_init.log")), "earlier\n");
}

TEST(ServiceLimits, ZeroConnectionSocketsServesOneConnectionAtATime)
{
    // A setting of 0 still leaves room for one connection.
    ServiceProcess service(std::map<std::string, std::string>{{"NEL_CFG_MAX_CLIENT_SOCKETS", "0"}});
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    {
        // The inner block closes both clients at its end, which frees the place for the later one.
        Client first(service.ports().command);
        ASSERT_TRUE(first.readWelcome());
        Client second(service.ports().command);
        Frame frame;
        ASSERT_TRUE(second.recv(&frame));
        // The same refusal as at the default limit: code 254 with the single byte 2.
        EXPECT_EQ(frame.code, 254);
        EXPECT_EQ(frame.payload, std::vector<uint8_t>{2});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client later(service.ports().command);
    EXPECT_TRUE(later.readWelcome()) << "served once the first has gone";
    int elapsed = 0, status = -1;
    ASSERT_TRUE(service.terminate(&elapsed, &status));
    EXPECT_EQ(status, 0) << service.output();
}
