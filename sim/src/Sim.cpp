/*
 * Holds the packet log and the queue of event records. Log entries get rising numbers as they
 * arrive and become JSON only in since(). Events are built as fixed-size binary records, or
 * injected as raw bytes, and wait until take() empties the queue; a caller that noted size()
 * beforehand can undo a refused change with truncate().
 */
#include "Sim.h"

#include "ZemDriverProto.h"
#include "zem/platform/SimWire.h"

namespace zem::sim {
namespace wire = zem::plat::wire;

// ---------------------------------------------------------------------------
// Packet log
// ---------------------------------------------------------------------------

json LogEntry::toJson() const
{
    // Fields still at their unset value (-1 or empty) are left out; a query entry carries its name
    // instead of a code and size.
    json j = {{"seq", seq}, {"where", where}, {"result", result}};
    if (controller >= 0) j["controller"] = controller;
    if (!volume.empty()) j["volume"] = volume;
    if (!query.empty()) j["query"] = query;
    if (query.empty()) {
        j["code"] = code;
        j["size"] = size;
    }
    if (opcode >= 0) j["opcode"] = opcode;
    if (!reason.empty()) j["reason"] = reason;
    if (batch) {
        j["entries"] = json::array();
        for (auto& e : entries) {
            json x = {{"size", e.size}, {"seq", e.seq}, {"last", e.last}, {"seqAgain", e.seqAgain},
                      {"controller", e.controller}};
            if (e.opcode >= 0) x["opcode"] = e.opcode;
            j["entries"].push_back(x);
        }
    }
    return j;
}

// Overwrites the caller's seq. Past 20000 entries the oldest go, so the first seq kept may be
// above 0.
void PacketLog::add(LogEntry entry)
{
    entry.seq = next_++;
    entries_.push_back(std::move(entry));
    while (entries_.size() > 20000) entries_.pop_front();
}

json PacketLog::since(uint64_t seq) const
{
    json out = json::array();
    for (auto& e : entries_)
        if (e.seq >= seq) out.push_back(e.toJson());
    return out;
}

// next_ keeps counting, so a seq remembered before the clear still works with since().
void PacketLog::clear() { entries_.clear(); }

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

bool EventQueue::raises(const State& s, int controller)
{
    return controller >= 0 && size_t(controller) < s.controllers.size() &&
           (s.controllers[size_t(controller)].capabilities & zem::proto::kCapRaisesEvents) != 0;
}

void EventQueue::raise(const State& s, int controller, uint8_t kind, const std::optional<Location>& where,
                       uint16_t driverId)
{
    if (!raises(s, controller)) return;
    std::vector<uint8_t> r(wire::kEventRecordSize, 0);
    wire::put32(&r[wire::kEvLength], wire::kEventRecordSize);
    wire::put32(&r[wire::kEvMagic], wire::kEventMagic);
    r[wire::kEvKind] = kind;
    r[wire::kEvController] = uint8_t(controller);
    // Start as none; a position of kHotPositions or more stays none too.
    r[wire::kEvChannel] = r[wire::kEvPort] = r[wire::kEvHubPort] = r[wire::kEvPosition] = wire::kEvNone;
    if (where) {
        r[wire::kEvChannel] = uint8_t(where->channel);
        r[wire::kEvPort] = uint8_t(where->port);
        if (where->hubPort >= 0) r[wire::kEvHubPort] = uint8_t(where->hubPort);
        if (where->position() < int(zem::proto::kHotPositions)) r[wire::kEvPosition] = uint8_t(where->position());
    }
    wire::put16(&r[wire::kEvDriverId], driverId);
    wire::put32(&r[wire::kEvGeneration], s.controllers[size_t(controller)].hotplugGeneration);
    wire::put32(&r[wire::kEvNumber], ++number_);
    pending_.push_back({controller, std::move(r)});
}

void EventQueue::inject(const State& s, int controller, std::vector<uint8_t> bytes)
{
    if (!raises(s, controller)) return;
    // Counted although the bytes are not changed, so truncate() can take back one number per
    // record.
    ++number_;
    pending_.push_back({controller, std::move(bytes)});
}

std::vector<OutgoingEvent> EventQueue::take()
{
    std::vector<OutgoingEvent> out;
    out.swap(pending_);
    return out;
}

void EventQueue::truncate(size_t n)
{
    if (n >= pending_.size()) return;
    // With 5 waiting and n = 3, number_ drops by 2, so the next record raised reuses the numbers
    // taken back.
    number_ -= uint32_t(pending_.size() - n);
    pending_.resize(n);
}

}  // namespace zem::sim
