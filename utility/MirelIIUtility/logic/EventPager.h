// The event page's paging through the service's event log: 15 items a
// page, newest page first, with the five buttons latest, home, up, down and
// end. Positions count items from the oldest (1) to the newest (total); a
// page at position p holds the items up to p.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zukagui {

constexpr std::uint32_t kEventsPerPage = 15;
// One item as the service sends it: at most 127 characters and "\n".
constexpr std::size_t kEventLineSize = 128;

// Images of the event list's image list.
enum EventImage : int { kEventImgInfo = 0, kEventImgWarning = 1, kEventImgError = 2 };

struct EventItem {
    std::string typeText; // the level as the user reads it ("" for an unknown level)
    std::string time;
    std::string message;
    int image = kEventImgInfo;
};

// Splits "time~level~message" at its first two '~' (the message keeps any
// further '~'); without a second '~' level and message stay empty, without
// any '~' all three do.
void FillInLogItem(std::string_view line, std::string& time, std::string& level, std::string& message);
// Items of a reply: up to count lines of the data, each cut to 127 characters.
std::vector<EventItem> ParseEventData(std::string_view data, std::uint32_t count);

struct EventButtons {
    bool latest = false, home = false, up = false, down = false, end = false;
    bool operator==(const EventButtons&) const = default;
};

class EventPager {
public:
    enum Button : int { kLatest = 1091, kHome = 1092, kUp = 1093, kDown = 1094, kEnd = 1095 };

    // What a press did: whether the items were read anew.
    bool Press(int button);
    // The first page: the same as latest.
    bool LoadFirstPage() { return Press(kLatest); }
    // The empty, disabled state of a logged-off window; the counters stay.
    void ResetView();

    const std::vector<EventItem>& Items() const { return m_items; }
    EventButtons Buttons() const { return m_buttons; }
    std::uint32_t Total() const { return m_total; }
    std::uint32_t Pos() const { return m_pos; }

private:
    bool ReadPage(std::uint32_t position, std::uint32_t count);
    static std::uint32_t PageCount(std::uint32_t position) { return position < kEventsPerPage ? position : kEventsPerPage; }

    std::uint32_t m_total = 0;
    std::uint32_t m_pos = 0;
    EventButtons m_buttons;
    std::vector<EventItem> m_items;
};

} // namespace zukagui
