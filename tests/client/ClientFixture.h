// The client against a fake service on loopback: short time-outs, the main
// session connected and greeted, the drain flag clear.
#pragma once

#include "FakeService.h"
#include "NelClientInternal.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace zemtest {

// Time-outs short enough for a quick suite, long enough for a loaded machine.
inline NelClientTimeouts TestTimeouts()
{
    NelClientTimeouts t;
    t.replyMs = 1000;
    t.reloadMs = 1000;
    t.noticeMs = 500;
    t.drainMs = 50;
    t.logoutDrainMs = 300;
    t.discoveryMs = 200;
    return t;
}

// A record of `size` zero bytes with literal bytes placed at offsets.
class Rec {
public:
    explicit Rec(size_t size) : m_bytes(size) {}
    Rec& At(size_t offset, std::initializer_list<uint8_t> bytes)
    {
        size_t i = offset;
        for (uint8_t b : bytes)
            m_bytes.at(i++) = b;
        return *this;
    }
    Rec& Fill(size_t offset, size_t n, uint8_t seed)
    {
        for (size_t i = 0; i < n; ++i)
            m_bytes.at(offset + i) = uint8_t(seed + i * 7);
        return *this;
    }
    operator Bytes() const { return m_bytes; }  // NOLINT: used as a value

private:
    Bytes m_bytes;
};

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NelSetClientTimeoutsForTesting(TestTimeouts());
        NelClearDrainFlagForTesting();
        ASSERT_EQ(NelNetInit(), 0);
        ASSERT_NE(service.Port(), 0);
        ASSERT_EQ(NelConnectServer(Main(), "127.0.0.1", service.Port()), 0);
    }
    void TearDown() override { NelDisconnect(Main()); }

    static NelClientSession* Main() { return NelGetMainSession(); }
    // Every request answered with status 0 and `record`.
    void AnswerAll(uint32_t status, const Bytes& record)
    {
        service.SetHandler([=](const Request& r) { return StatusReply(r, status, record); });
    }

    FakeService service;
};

}  // namespace zemtest
