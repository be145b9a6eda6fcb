// The session and transport against the fake service: the three-send rule,
// time-outs and the drain of a late reply, greeting and refusal, login and
// its statuses, attach, logout, the local requests, the notice connection
// and its notices, and discovery on the loopback broadcast address.
#include "ClientFixture.h"

#include "NelAes.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zemtest {
namespace {

using Clock = std::chrono::steady_clock;

// duration_cast cuts fractions off, so a wait can read up to one millisecond short; tests that
// need a lower bound leave slack for it. The steady clock does not jump when the system time is
// changed.
long MsSince(Clock::time_point start)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A login reply record: the session id text in 20 bytes, then the privilege.
Bytes LoginRecord(const std::string& id, uint8_t level)
{
    // The vector starts zeroed, so "12" becomes '1', '2' and 18 zero bytes before the level at
    // index 20. The id must be at most 20 bytes: 19 leave one closing zero, 20 leave none, and a
    // test below relies on that difference.
    Bytes r(21);
    std::memcpy(r.data(), id.data(), id.size());
    r[20] = level;
    return r;
}

// A loopback port nobody listens on (bound once, then let go).
uint16_t ClosedPort()
{
    // The zeroed address leaves the port at 0, which lets the system choose a free one;
    // getsockname then reads back which. The socket never listens, so a connection to that number
    // is refused at once instead of running into a time-out.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

using ClientTransportTest = ClientTest;

TEST_F(ClientTransportTest, MismatchedRepliesGive1002AfterExactlyThreeSends)
{
    // The lambdas capture nothing, so they convert to plain function pointers and fit in the
    // table. Each answer breaks one thing the client compares: the command, the first payload
    // byte, or the presence of a payload.
    const struct {
        const char* what;
        Response (*answer)(const Request&);
    } mismatches[] = {
        {"another command", [](const Request&) { return Response({MakeFrame(8, Rec(37))}); }},
        {"another first byte",
         [](const Request& r) { return Response({MakeFrame(r.command, Rec(97).At(0, {9}))}); }},
        {"an empty payload", [](const Request& r) { return Response({MakeFrame(r.command, {})}); }},
    };
    for (const auto& m : mismatches) {
        SCOPED_TRACE(m.what);
        // The service keeps its request list across the rounds, so every round counts its three
        // sends from here.
        const size_t before = service.RequestCount();
        service.SetHandler(m.answer);
        int count = -1;
        EXPECT_EQ(qx_get_controller_num(&count), 1002);
        const auto sent = service.Requests();
        // This must be an ASSERT: with fewer requests than expected, the checks below would not
        // cover all three sends.
        ASSERT_EQ(sent.size(), before + 3);
        for (size_t i = before; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].payload, Bytes(Rec(92).At(0, {1})));
        // The caller's variable still holds its starting -1, so a failed call does not write the
        // output.
        EXPECT_EQ(count, -1);
    }
}

TEST_F(ClientTransportTest, OneMismatchIsFollowedByASecondSend)
{
    int calls = 0;
    // Only the first call answers with the wrong command 9. The second send gets a proper reply,
    // so the result is 0 and the service has seen two requests, not three: sending stops at the
    // first match.
    service.SetHandler([&calls](const Request& r) {
        if (calls++ == 0)
            return Response({MakeFrame(9, Rec(57))});
        return StatusReply(r, 0, Rec(92).At(0, {1, 1}));
    });
    int count = 0;
    EXPECT_EQ(qx_get_controller_num(&count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(service.RequestCount(), 2u);
}

TEST_F(ClientTransportTest, SilenceTimesOutAndTheLateReplyIsDrained)
{
    // No handler is set, so the request stays unanswered and the call ends with 2002 after the
    // reply time-out.
    const auto start = Clock::now();
    NelControllerInfo info{};
    EXPECT_EQ(qx_get_controller_info(0, &info), 2002);
    const long waited = MsSince(start);
    // The lower bound allows 20 ms for timer and rounding error; the upper one allows for a slow
    // machine. The request count below, not the time, proves that there was one send.
    EXPECT_GE(waited, TestTimeouts().replyMs - 20);
    EXPECT_LT(waited, TestTimeouts().replyMs + 1500);
    EXPECT_EQ(service.RequestCount(), 1u);  // a time-out is not sent again
    // After a time-out the answer may still be on its way, so the flag tells the next request to
    // discard waiting bytes before it trusts what it reads.
    EXPECT_TRUE(NelDrainFlagForTesting());

    // The answer to the first request arrives late; it matches the next
    // request in every byte the client compares, and must still not be taken.
    const Request first = service.Requests().front();
    // The late reply carries 0xAA at offset 4 and the later handler 0x55, the byte that ends up in
    // dwCtrlNumber. The value in info therefore shows which of the two replies was taken.
    ASSERT_TRUE(service.SendOnLast(ReplyFrame(first, 777, Rec(92).At(0, {2}).At(4, {0xAA}))));
    // The late bytes need time to reach the client's socket. Without the pause the next call could
    // drain before they arrive, and the test would depend on timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service.SetHandler([](const Request& r) { return StatusReply(r, 0, Rec(92).At(0, {2}).At(4, {0x55})); });
    EXPECT_EQ(qx_get_controller_info(0, &info), 0);
    EXPECT_EQ(info.dwCtrlNumber, 0x55u);
    // A completed exchange clears the flag again, so the connection is back to normal without a
    // reconnect.
    EXPECT_FALSE(NelDrainFlagForTesting());
}

// A 40-byte record cannot fit the 16-byte payload, so the call gives 2003. The drain flag is set
// here too, since what is left of that reply must not be read as the start of the next one. A send
// length of 20, above the same 16 bytes, and a null command are refused as bad arguments with
// 2000.
TEST_F(ClientTransportTest, ReplyLargerThanTheCallersBufferIsAnInvalidPacket)
{
    AnswerAll(0, Rec(40));
    uint8_t command = 7;
    uint8_t payload[16] = {2};
    uint16_t length = 4;
    EXPECT_EQ(NelTransact(Main()->hCommandSocket, &command, payload, &length, sizeof payload, 1, true), 2003);
    EXPECT_TRUE(NelDrainFlagForTesting());
    uint16_t tooLong = 20;
    EXPECT_EQ(NelTransact(Main()->hCommandSocket, &command, payload, &tooLong, sizeof payload, 1, true), 2000);
    EXPECT_EQ(NelTransact(Main()->hCommandSocket, nullptr, payload, &length, sizeof payload, 1, true), 2000);
}

TEST(ClientConnectTest, GreetingRefusalAndFailures)
{
    // These tests do not use the ClientTest fixture, so the short time-outs have to be set by hand
    // before the first connection.
    NelSetClientTimeoutsForTesting(TestTimeouts());
    const struct {
        FakeService::Greeting greeting;
        int expected;
    } cases[] = {
        {FakeService::Greeting::Welcome, 0},
        {FakeService::Greeting::Refuse, 2010},
        {FakeService::Greeting::Other, 2003},
        {FakeService::Greeting::None, 2002},
    };
    for (const auto& c : cases) {
        FakeService service(c.greeting);
        NelClientSession session;
        EXPECT_EQ(NelConnectServer(&session, "127.0.0.1", service.Port()), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(session.dwState, NEL_SESSION_GREETED);
            EXPECT_GE(session.hCommandSocket, 0);
        } else {
            // Each failure after the connection is made puts the session back to its new state,
            // with no socket and no pCommand left for the caller to release.
            EXPECT_EQ(session.hCommandSocket, -1);
            EXPECT_EQ(session.pCommand, nullptr);
            EXPECT_EQ(session.dwState, NEL_SESSION_NEW);
        }
        // Disconnecting is valid after a failed connect as well as after a good one, so callers
        // need not tell the two apart.
        EXPECT_EQ(NelDisconnect(&session), 0);
        EXPECT_EQ(session.pCommand, nullptr);
    }
    NelClientSession session;
    // With nothing listening the result is 2010, the same as for a service that refuses in its
    // greeting.
    EXPECT_EQ(NelConnectServer(&session, "127.0.0.1", ClosedPort()), 2010);
    EXPECT_EQ(session.pCommand, nullptr);
    EXPECT_EQ(NelConnectServer(nullptr, "127.0.0.1", 1), 2000);
    EXPECT_EQ(NelConnectServer(&session, nullptr, 1), 2000);
    EXPECT_EQ(NelDisconnect(nullptr), 2000);
}

TEST(ClientLoginStateTest, LoginBeforeTheGreetingIsTheWrongState)
{
    NelClientSession session;
    EXPECT_EQ(NelLogin(&session, "admin", "secret"), 2012);
    EXPECT_EQ(NelLogin(nullptr, "admin", "secret"), 2000);
    // The session is not greeted either, yet the result is 2000 and not 2012: the arguments are
    // checked before the state.
    EXPECT_EQ(NelLogin(&session, nullptr, "secret"), 2000);
}

using ClientLoginTest = ClientTest;

TEST_F(ClientLoginTest, TextsTooLongAreRefusedWithoutSending)
{
    // The service would accept a login, so the 2000 below can only come from the client itself, as
    // the request count of 0 confirms.
    AnswerAll(0, LoginRecord("12", 21));
    // With a zero after each text this makes 50 + 1 + 45 + 1 = 97 bytes. The pair further down
    // makes 47 + 1 + 47 + 1 = 96, which is exactly six AES blocks, and is sent.
    EXPECT_EQ(NelLogin(Main(), std::string(50, 'u').c_str(), std::string(45, 'p').c_str()), 2000);
    EXPECT_EQ(service.RequestCount(), 0u);
    EXPECT_EQ(Main()->dwState, NEL_SESSION_GREETED);

    const std::string user(47, 'u'), password(47, 'p');
    EXPECT_EQ(NelLogin(Main(), user.c_str(), password.c_str()), 0);
    ASSERT_EQ(service.RequestCount(), 1u);
    const Request sent = service.Requests()[0];
    EXPECT_EQ(sent.command, 250);
    ASSERT_EQ(sent.payload.size(), 96u);
    // The payload is the name, a zero, the password, a zero, under the key.
    uint8_t plain[96];
    ASSERT_EQ(NelAesDecrypt(sent.payload.data(), plain, 96), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain)), user);
    // The password starts at 48, after the 47 name bytes and their zero. Both strings are read up
    // to their first zero, so the two checks below confirm that these zeros were really in the
    // payload.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain) + 48), password);
    EXPECT_EQ(plain[47], 0);
    EXPECT_EQ(plain[95], 0);
}

// "admin" and "pw" with their zeros take 6 + 3 = 9 bytes; zeros fill the other 7 up to the 16-byte
// block that the cipher needs.
TEST_F(ClientLoginTest, ShortTextsArePaddedToOneBlock)
{
    AnswerAll(0, LoginRecord("3", 21));
    ASSERT_EQ(NelLogin(Main(), "admin", "pw"), 0);
    const Request sent = service.Requests()[0];
    ASSERT_EQ(sent.payload.size(), 16u);
    uint8_t plain[16];
    ASSERT_EQ(NelAesDecrypt(sent.payload.data(), plain, 16), 0);
    const uint8_t expected[16] = {'a', 'd', 'm', 'i', 'n', 0, 'p', 'w', 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(plain, expected, 16), 0);
}

TEST_F(ClientLoginTest, StatusesBecomeClientResults)
{
    // Statuses 0 and 1051 both count as a login. 1050 becomes 2013, 1052 and 1053 both become
    // 2014, and 1002 and 1003 reach the caller unchanged. A refused login leaves the session
    // greeted, so it can be tried again.
    const struct {
        uint32_t status;
        int expected;
        uint32_t state;
    } cases[] = {
        {0, 0, NEL_SESSION_LOGGED_IN},    {1051, 0, NEL_SESSION_LOGGED_IN},
        {1050, 2013, NEL_SESSION_GREETED}, {1052, 2014, NEL_SESSION_GREETED},
        {1053, 2014, NEL_SESSION_GREETED}, {1003, 1003, NEL_SESSION_GREETED},
        {1002, 1002, NEL_SESSION_GREETED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Connecting anew puts the session back to greeted. Without it, a refusal that follows a
        // successful round would start from the logged-in state.
        ASSERT_EQ(NelConnectServer(Main(), "127.0.0.1", service.Port()), 0);
        AnswerAll(c.status, LoginRecord("12", 21));
        EXPECT_EQ(NelLogin(Main(), "admin", "pw"), c.expected);
        EXPECT_EQ(Main()->dwState, c.state);
        if (c.expected == 0) {
            EXPECT_STREQ(Main()->szSessionId, "12");
            EXPECT_EQ(Main()->byLevel, 21);
        }
    }
}

// All three logins use one connection: a malformed reply leaves the session greeted, and the last
// attempt succeeds without a reconnect.
TEST_F(ClientLoginTest, MalformedLoginRepliesAreNotTrusted)
{
    // 25 bytes: the privilege byte is missing.
    Bytes withoutPrivilege = LoginRecord("12", 21);
    withoutPrivilege.pop_back();
    AnswerAll(0, withoutPrivilege);
    EXPECT_EQ(NelLogin(Main(), "admin", "pw"), 2003);
    EXPECT_EQ(Main()->dwState, NEL_SESSION_GREETED);

    // A session id that fills its 20 bytes without a zero byte.
    AnswerAll(0, LoginRecord(std::string(20, '9'), 21));
    EXPECT_EQ(NelLogin(Main(), "admin", "pw"), 2003);
    EXPECT_EQ(Main()->dwState, NEL_SESSION_GREETED);
    // The id is checked before it is stored, so not even a part of the unterminated text reaches
    // the session.
    EXPECT_EQ(Main()->szSessionId[0], 0);

    // A 19-digit id is still a text.
    AnswerAll(0, LoginRecord(std::string(19, '9'), 21));
    EXPECT_EQ(NelLogin(Main(), "admin", "pw"), 0);
    EXPECT_EQ(std::strlen(Main()->szSessionId), 19u);
}

TEST_F(ClientTransportTest, AttachSendsTheIdAndTakesThePrivilege)
{
    // The record is the single privilege byte, which the attach stores in byLevel. Unlike a login,
    // the request carries the id as plain text with its closing zero.
    AnswerAll(0, {21});
    EXPECT_EQ(NelAttachSession(Main(), "12"), 0);
    const Request sent = service.Requests().back();
    EXPECT_EQ(sent.command, 251);
    EXPECT_EQ(sent.payload, (Bytes{'1', '2', 0}));
    EXPECT_EQ(Main()->byLevel, 21);

    AnswerAll(1054, {});
    // The service's own status is passed on as it is, not mapped to a client result.
    EXPECT_EQ(NelAttachSession(Main(), "99"), 1054);
    AnswerAll(0, {});  // a success without the privilege byte
    EXPECT_EQ(NelAttachSession(Main(), "12"), 2003);
    EXPECT_EQ(NelAttachSession(Main(), std::string(256, '1').c_str()), 2000);
}

TEST_F(ClientTransportTest, LogoutThatTheServiceCarriesOutReturnsAtOnce)
{
    // No login ran in this test, so the id is put in place by hand. NelLogout gets a null argument
    // and takes the id from the session, as the payload below shows.
    std::strcpy(Main()->szSessionId, "12");
    service.SetHandler([](const Request&) {
        Response r;
        // The service answers a logout by closing the connection, without a reply frame. The
        // client reports that as 2001, and the time check proves it noticed the close instead of
        // waiting for the reply time-out.
        r.close = true;
        return r;
    });
    const auto start = Clock::now();
    EXPECT_EQ(NelLogout(Main(), nullptr), 2001);
    EXPECT_LT(MsSince(start), TestTimeouts().replyMs);
    const Request sent = service.Requests().back();
    EXPECT_EQ(sent.command, 255);
    EXPECT_EQ(sent.payload, (Bytes{0, '1', '2', 0}));
}

TEST_F(ClientTransportTest, LocalRequestsAndTheirReplies)
{
    // Event-log totals: oversize flag, size in two big-endian halves, count.
    AnswerAll(0, Rec(16).At(0, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0x23, 0x45, 0, 0, 0, 17}));
    uint32_t oversize = 0, items = 0;
    uint64_t size = 0;
    EXPECT_EQ(NelGetEventLogInfo(Main(), &oversize, &size, &items), 0);
    EXPECT_EQ(service.Requests().back().payload, (Bytes{1}));
    EXPECT_EQ(oversize, 1u);
    EXPECT_EQ(size, 0x100002345ull);
    EXPECT_EQ(items, 17u);
    EXPECT_EQ(NelGetEventLogInfo(Main(), nullptr, &size, &items), 2000);

    // Reading items: direction, first item and count, big-endian.
    const std::string texts = "a~INFO~x\nb~INFO~y\n";
    // The reply gives the number of items, 2, then the length of the texts, 2 * 9 = 18 bytes, then
    // the texts. The length fits in the last byte because it is below 256.
    Bytes readReply = Rec(8).At(0, {0, 0, 0, 2, 0, 0, 0, uint8_t(texts.size())});
    readReply.insert(readReply.end(), texts.begin(), texts.end());
    AnswerAll(0, readReply);
    uint32_t count = 5, length = 0;
    char buffer[64] = {};
    EXPECT_EQ(NelReadEventLog(Main(), 1, 0x0102, &count, reinterpret_cast<uint8_t*>(buffer),
                              sizeof buffer, &length), 0);
    // After the leading 3 come direction 1, first item 0x0102 as 0, 0, 1, 2 and the wanted count 5
    // as 0, 0, 0, 5.
    EXPECT_EQ(service.Requests().back().payload, (Bytes{3, 1, 0, 0, 1, 2, 0, 0, 0, 5}));
    // The count goes both ways: 5 items were asked for, and the call puts back the 2 that came.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(length, texts.size());
    EXPECT_EQ(std::string(buffer, length), texts);

    char small[4] = {'-', '-', '-', '-'};
    // The 18 bytes of text do not fit in 4, so the call fails as a whole with 2015. A null buffer
    // of size 0 gives the same result, and the count reads 0 afterwards.
    EXPECT_EQ(NelReadEventLog(Main(), 1, 0, &count, reinterpret_cast<uint8_t*>(small), sizeof small,
                              &length), 2015);
    EXPECT_EQ(small[0], '-');  // nothing cut into the caller's buffer
    EXPECT_EQ(NelReadEventLog(Main(), 1, 0, &count, nullptr, 0, nullptr), 2015);
    EXPECT_EQ(count, 0u);

    // A password change travels as three texts.
    AnswerAll(0, {});
    EXPECT_EQ(NelChangePassword(Main(), "admin", "old", "new"), 0);
    EXPECT_EQ(service.Requests().back().payload,
              (Bytes{6, 'a', 'd', 'm', 'i', 'n', 0, 'o', 'l', 'd', 0, 'n', 'e', 'w', 0}));
    const size_t sentBefore = service.RequestCount();
    const std::string big(1000, 'x');
    // With the leading byte and the zeros this request would take 1 + 1001 + 1001 + 54 = 2057
    // bytes. It is refused with 2015 before anything is sent.
    EXPECT_EQ(NelChangePassword(Main(), big.c_str(), big.c_str(), "12345678901234567890123456789012345678901234567890123"),
              2015);
    EXPECT_EQ(service.RequestCount(), sentBefore);

    // The check interval in minutes.
    AnswerAll(0, {0, 0, 0, 30});
    uint32_t minutes = 0;
    EXPECT_EQ(NelGetCheckFreq(Main(), &minutes), 0);
    EXPECT_EQ(service.Requests().back().payload, (Bytes{7}));
    EXPECT_EQ(minutes, 30u);
    AnswerAll(0, {});
    // Four different bytes are used so that a wrong byte order would show in the payload.
    EXPECT_EQ(NelSetCheckFreq(Main(), 0x01020304), 0);
    EXPECT_EQ(service.Requests().back().payload, (Bytes{8, 1, 2, 3, 4}));
}

// Adds a second fake service for the notice connection and registers session "12" with it, so each
// test starts with the connection open and the registration as request 0.
class ClientNoticeTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // The handler must be in place before the registration, which waits for this
        // acknowledgement. Anything else, such as the echo of a keep-alive, gets no answer.
        notices.SetHandler([](const Request& r) {
            if (r.payload.size() == 21 && r.payload[0] == 1)
                return Response({MakeFrame(252, {1})});
            return Response();
        });
        ASSERT_EQ(InitEventListenSocket(Main(), "12", "127.0.0.1", notices.Port()), 0);
    }
    // The notice connection has no greeting: the client registers straight after connecting.
    FakeService notices{FakeService::Greeting::None};
};

// The payload is the byte 1 and the id in 20 bytes filled up with zeros, 21 in all.
TEST_F(ClientNoticeTest, RegistrationCarriesThePaddedSessionId)
{
    const Request sent = notices.Requests().at(0);
    EXPECT_EQ(sent.command, 252);
    EXPECT_EQ(sent.payload, Bytes(Rec(21).At(0, {1, '1', '2'})));
    EXPECT_GE(Main()->hNoticeSocket, 0);
}

TEST_F(ClientNoticeTest, EachNoticeKind)
{
    NelAsyncTaskData progress{};
    progress.uTaskCode = 1;
    progress.uPercent = 55;
    Bytes progressFrame = {5};
    const auto* p = reinterpret_cast<const uint8_t*>(&progress);
    // A progress notice is the kind byte 5 followed by the 16 bytes of the record, sent as they
    // lie in memory.
    progressFrame.insert(progressFrame.end(), p, p + 16);
    // The length counts the data after the kind byte, cut to the caller's 3 bytes: the five data
    // bytes of kind 4 give 3, and so do the 16 of kind 5. In the two failing rows the kind is set
    // to 0 while the length keeps the 3 passed in.
    const struct {
        Bytes payload;
        int rc;
        uint32_t kind;
        uint16_t length;
    } cases[] = {
        {{3}, 0, 3, 0},
        {{4, 2, 1, 3, 5, 2}, 0, 4, 3},  // cut to the three bytes the caller has room for
        {progressFrame, 0, 5, 3},
        {{6}, 0, 6, 0},
        {{7}, 0, 7, 0},
        {{9}, 2003, 0, 3},
        {{5, 1, 2}, 2003, 0, 3},  // a progress notice without its record
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.payload[0]));
        ASSERT_TRUE(notices.SendOnLast(MakeFrame(252, c.payload)));
        // The starting value 99 is no kind in the table, so the check below shows that the call
        // writes the kind even when it fails.
        uint32_t kind = 99;
        uint8_t data[3] = {};
        uint16_t length = sizeof data;
        EXPECT_EQ(NelRecvNotice(Main(), &kind, data, &length), c.rc);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(length, c.length);
        if (c.kind == 4) {
            EXPECT_EQ(Bytes(data, data + 3), (Bytes{2, 1, 3}));
        }
    }
    ASSERT_TRUE(notices.SendOnLast(MakeFrame(252, progressFrame)));
    uint32_t kind = 0;
    NelAsyncTaskData got{};
    // Without a length pointer the call cannot know how much room there is, so the buffer must
    // hold the whole record.
    EXPECT_EQ(NelRecvNotice(Main(), &kind, reinterpret_cast<uint8_t*>(&got), nullptr), 0);
    EXPECT_EQ(kind, 5u);
    EXPECT_EQ(got.uPercent, 55);

    // A frame with a command other than 252 gives 2003. The next call times out with 2002, so the
    // bad frame was read completely and left nothing behind.
    ASSERT_TRUE(notices.SendOnLast(MakeFrame(7, {1})));
    EXPECT_EQ(NelRecvNotice(Main(), &kind, nullptr, nullptr), 2003);
    EXPECT_EQ(NelRecvNotice(Main(), &kind, nullptr, nullptr), 2002);
    EXPECT_EQ(NelRecvNotice(nullptr, &kind, nullptr, nullptr), 2000);
}

// A keep-alive is not a notice for the caller: the call returns 0 with kind 0 after sending the
// same frame back.
TEST_F(ClientNoticeTest, KeepAliveIsEchoed)
{
    ASSERT_TRUE(notices.SendOnLast(MakeFrame(252, {2})));
    uint32_t kind = 99;
    EXPECT_EQ(NelRecvNotice(Main(), &kind, nullptr, nullptr), 0);
    EXPECT_EQ(kind, 0u);
    // The echo reaches the service on its own time, so the test waits for it. Request 0 is the
    // registration, which makes the echo request 1.
    ASSERT_TRUE(notices.WaitForRequests(2, 2000));
    EXPECT_EQ(notices.Requests()[1].raw, MakeFrame(252, {2}));
}

TEST_F(ClientTransportTest, RegistrationWithoutAcknowledgementLeavesNoSocket)
{
    FakeService silent(FakeService::Greeting::None);
    // The connection itself succeeds here and only the acknowledgement is missing, so the client
    // has to close a socket it already opened. With no listener the result is 2010 instead of
    // 2002.
    EXPECT_EQ(InitEventListenSocket(Main(), "12", "127.0.0.1", silent.Port()), 2002);
    EXPECT_EQ(Main()->hNoticeSocket, -1);
    EXPECT_EQ(Main()->pNotice, nullptr);
    EXPECT_EQ(InitEventListenSocket(Main(), "12", "127.0.0.1", ClosedPort()), 2010);
    EXPECT_EQ(Main()->pNotice, nullptr);
}

class ClientDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NelSetClientTimeoutsForTesting(TestTimeouts());
        // The loopback broadcast address keeps the probes on this machine, so real services on the
        // network cannot add to the list.
        NelSetBroadcastAddressForTesting("127.255.255.255");
    }
    // The override outlives a single test, so it is removed here for whatever runs next.
    void TearDown() override { NelSetBroadcastAddressForTesting(nullptr); }
};

TEST_F(ClientDiscoveryTest, AServiceThatAnswersTwiceIsListedOnce)
{
    FakeResponder responder(2);
    char buffer[256];
    // The buffer is filled with 'x' so that a missing closing zero would show up as extra text in
    // the list.
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(ExecuteBroadCast(responder.Port(), buffer, sizeof buffer, 1), 0);
    EXPECT_EQ(responder.LastProbe(), (Bytes{'Z', 'E', 'M', 0}));
    EXPECT_EQ(responder.Probes(), 1);
    const std::string listed(buffer);
    ASSERT_EQ(listed.rfind("127.0.0.1\n", 0), 0u) << listed;
    const size_t nameEnd = listed.find('\n', 10);
    ASSERT_NE(nameEnd, std::string::npos);
    EXPECT_EQ(nameEnd + 1, listed.size());  // one pair, nothing after it
}

TEST_F(ClientDiscoveryTest, ServicesComeInTextOrderOfTheirAddresses)
{
    // The two orders differ for these addresses: as text '1' sorts before '9', so .12 comes before
    // .9, while by number it would follow.
    FakeResponder responder(1, {"127.0.0.9", "127.0.0.12"});
    char buffer[256];
    ASSERT_EQ(ExecuteBroadCast(responder.Port(), buffer, sizeof buffer, 1), 0);
    const std::string listed(buffer);
    const size_t twelve = listed.find("127.0.0.12\n"), nine = listed.find("127.0.0.9\n");
    ASSERT_NE(twelve, std::string::npos) << listed;
    ASSERT_NE(nine, std::string::npos) << listed;
    EXPECT_LT(twelve, nine);
}

TEST_F(ClientDiscoveryTest, BufferTooSmallAndNoBuffer)
{
    FakeResponder responder(1);
    char buffer[8];
    EXPECT_EQ(ExecuteBroadCast(responder.Port(), buffer, sizeof buffer, 1), 2015);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(ExecuteBroadCast(responder.Port(), nullptr, 0, 1), 2000);
}

TEST_F(ClientDiscoveryTest, TheAddressIsASetting)
{
    // The override from SetUp has to go first, so that the address comes from the environment
    // variable.
    NelSetBroadcastAddressForTesting(nullptr);
    setenv("ZEM_BROADCAST_ADDRESS", "127.255.255.255", 1);
    FakeResponder responder(1);
    char buffer[256];
    EXPECT_EQ(ExecuteBroadCast(responder.Port(), buffer, sizeof buffer, 1), 0);
    EXPECT_EQ(std::string(buffer).rfind("127.0.0.1\n", 0), 0u);
    setenv("ZEM_BROADCAST_ADDRESS", "not an address", 1);
    // A text that is no address is refused with 2000; the client does not fall back to some other
    // address.
    EXPECT_EQ(ExecuteBroadCast(responder.Port(), buffer, sizeof buffer, 1), 2000);
    // The environment belongs to the whole process, so the bad value would reach later tests. The
    // checks above are EXPECTs, which let the test run on to this line when they fail.
    unsetenv("ZEM_BROADCAST_ADDRESS");
}

}  // namespace
}  // namespace zemtest
