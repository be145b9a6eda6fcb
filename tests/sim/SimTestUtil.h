// Helpers of the simulator tests: packets built the way the library builds them.
#pragma once

#include "SimProcess.h"
#include "ZemDriverProto.h"
#include "zem/platform/DeviceIo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace simtest_util {

namespace proto = zem::proto;

inline std::vector<uint8_t> packet(uint8_t opcode, uint32_t payloadLength)
{
    std::vector<uint8_t> p(proto::packetSize(payloadLength));
    proto::putPacketHeader(p.data(), opcode, payloadLength);
    return p;
}

inline uint8_t* payload(std::vector<uint8_t>& p) { return p.data() + proto::kOffPayload; }

// Sends a packet in place; true when the device accepted it and answered
// with the whole packet.
inline bool send(zem::plat::DeviceHandle& h, std::vector<uint8_t>& p, uint32_t code = proto::kIoctlScsiMiniport)
{
    uint32_t got = 0;
    return h.control(code, p.data(), uint32_t(p.size()), p.data(), uint32_t(p.size()), &got) && got == p.size();
}

// A batch as the library builds it: entries of whole packets.
struct BatchEntry {
    std::vector<uint8_t> packet;
    uint8_t seq, last, seqAgain, controller;
};

inline std::vector<uint8_t> batch(const std::vector<BatchEntry>& entries, int countOverride = -1, int totalDelta = 0)
{
    std::vector<uint8_t> body;
    for (auto& e : entries) {
        size_t at = body.size();
        body.resize(at + proto::kEntryOverhead + e.packet.size());
        proto::putU32(&body[at + proto::kEntrySize], uint32_t(e.packet.size() + proto::kEntryOverhead));
        body[at + proto::kEntrySeq] = e.seq;
        body[at + proto::kEntryLast] = e.last;
        body[at + proto::kEntrySeqAgain] = e.seqAgain;
        body[at + proto::kEntryController] = e.controller;
        std::copy(e.packet.begin(), e.packet.end(), body.begin() + std::ptrdiff_t(at + proto::kEntryPacketAt));
    }
    uint32_t total = uint32_t(body.size());
    auto p = packet(proto::kOpBatch, proto::lenBatch(total));
    uint8_t* pl = payload(p);
    pl[proto::kBatchOne] = 1;
    pl[proto::kBatchOneAgain] = 1;
    pl[proto::kBatchCount] = uint8_t(countOverride >= 0 ? countOverride : int(entries.size()));
    proto::putU32(pl + proto::kBatchTotal, uint32_t(int(total) + totalDelta));
    std::copy(body.begin(), body.end(), pl + proto::kBatchEntriesAt);
    return p;
}

inline std::vector<uint8_t> configChanged() { return packet(proto::kOpConfigChanged, proto::kLenConfigChanged); }

inline std::vector<BatchEntry> notices(int n)
{
    std::vector<BatchEntry> v;
    for (int i = 0; i < n; ++i) v.push_back({configChanged(), uint8_t(i), uint8_t(i == n - 1), uint8_t(i), 0});
    return v;
}

// Metadata read (0x0C) of a disk; the image at +6 of the payload after send.
inline std::vector<uint8_t> readMetadata(uint16_t disk, uint8_t packetId = 3)
{
    auto p = packet(proto::kOpReadMetadata, proto::kLenReadMetadata);
    payload(p)[proto::kMetaReadPacketId] = packetId;
    proto::putU16(payload(p) + proto::kMetaReadDiskId, disk);
    payload(p)[proto::kMetaReadSectors] = 6;
    return p;
}
inline std::vector<uint8_t> imageOf(std::vector<uint8_t>& readPacket)
{
    uint8_t* at = payload(readPacket) + proto::kMetaReadImageAt;
    return std::vector<uint8_t>(at, at + proto::kMetadataImageSize);
}

// Metadata write (0x11) of one record per (driver id, image).
inline std::vector<uint8_t> writeMetadata(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& records,
                                          uint8_t packetId = 3)
{
    auto p = packet(proto::kOpWriteMetadata, proto::lenWriteMetadata(uint32_t(records.size())));
    uint8_t* pl = payload(p);
    pl[proto::kMetaWriteCount] = uint8_t(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        uint8_t* r = pl + proto::kMetaWriteRecordsAt + i * proto::kMetadataRecordSize;
        proto::putU32(r + proto::kRecSize, proto::kMetadataRecordSize);
        r[proto::kRecPacketId] = packetId;
        proto::putU16(r + proto::kRecDiskId, records[i].first);
        r[proto::kRecSectors] = 6;
        std::copy(records[i].second.begin(), records[i].second.end(), r + proto::kRecImageAt);
    }
    return p;
}

// An image of recognisable bytes (not a valid configuration).
inline std::vector<uint8_t> patternImage(uint8_t seed)
{
    std::vector<uint8_t> v(proto::kMetadataImageSize);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(seed + i * 13);
    return v;
}

// A fresh simulator on the default hardware and a handle on its controller.
class SimFixture : public ::testing::Test {
protected:
    using json = zem::simtest::json;

    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(sim.start(&err)) << err;
        dev = zem::plat::openDevice(sim.controllerSocket());
        ASSERT_NE(dev, nullptr);
    }

    // A control command that must succeed.
    void cmd(const json& j)
    {
        json r = sim.control(j);
        ASSERT_TRUE(r.value("ok", false)) << j.dump() << ": " << r.dump();
    }

    json lastLog()
    {
        json l = sim.log();
        return l.empty() ? json() : l.back();
    }

    zem::simtest::SimProcess sim;
    std::unique_ptr<zem::plat::DeviceHandle> dev;
};

}  // namespace simtest_util
