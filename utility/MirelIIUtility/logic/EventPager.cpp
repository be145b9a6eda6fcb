/*
 * Turns a button press into a position in the event log, reads up to 15 items ending there and
 * splits the reply into list items. Press picks the position, ReadPage asks the service and works
 * out which buttons stay enabled, and ParseEventData builds the items. Only the latest button asks
 * for the total; the others page within the total it stored, so it has to be pressed first.
 */
#include "EventPager.h"

#include <algorithm>

#include "Common.h"
#include "QxApi.h"

namespace zukagui {

namespace {

std::string_view TrimBlanks(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

void SetLevel(EventItem& item, std::string_view level)
{
    level = TrimBlanks(level);
    if (level == "INFO") {
        item.image = kEventImgInfo;
        item.typeText = ReadIniStringKey("IDS_E_INFORMATION");
    } else if (level == "WARNING") {
        item.image = kEventImgWarning;
        item.typeText = ReadIniStringKey("IDS_E_WARNING");
    } else if (level == "ERROR") {
        item.image = kEventImgError;
        item.typeText = ReadIniStringKey("IDS_E_ERROR");
    } else {
        // An unknown or missing level keeps the information image, so the line still shows, but
        // with no level text.
        item.image = kEventImgInfo;
        item.typeText.clear();
    }
}

} // namespace

void FillInLogItem(std::string_view line, std::string& time, std::string& level, std::string& message)
{
    time.clear();
    level.clear();
    message.clear();
    const std::size_t first = line.find('~');
    if (first == std::string_view::npos)
        return;
    time = line.substr(0, first);
    const std::size_t second = line.find('~', first + 1);
    if (second == std::string_view::npos)
        return;
    level = line.substr(first + 1, second - first - 1);
    message = line.substr(second + 1);
}

std::vector<EventItem> ParseEventData(std::string_view data, std::uint32_t count)
{
    // The data end at the first zero byte.
    data = data.substr(0, data.find('\0'));
    std::vector<EventItem> items;
    for (std::uint32_t i = 0; i < count && !data.empty(); ++i) {
        const std::size_t nl = data.find('\n');
        std::string_view line = data.substr(0, nl);
        // A last line without a newline takes all that is left, which ends the loop.
        data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
        line = line.substr(0, kEventLineSize - 1);
        std::string level;
        EventItem item;
        FillInLogItem(line, item.time, level, item.message);
        SetLevel(item, level);
        items.push_back(std::move(item));
    }
    return items;
}

bool EventPager::ReadPage(std::uint32_t position, std::uint32_t count)
{
    std::string buffer(kEventsPerPage * kEventLineSize, '\0');
    std::uint32_t n = std::min(count, kEventsPerPage);
    std::uint32_t length = 0;
    const int rc = Qx().NelReadEventLog(1, position, &n, reinterpret_cast<std::uint8_t*>(buffer.data()),
                                        static_cast<std::uint32_t>(buffer.size()), &length);
    // Position and buttons change before the result is looked at, so after a failed read they
    // describe the new position while m_items still holds the old page. With a total of 40,
    // position 40 turns off up and home, and position 10 turns off down and end.
    m_buttons = {true, true, true, true, true};
    m_pos = position;
    if (position == m_total)
        m_buttons.up = m_buttons.home = false;
    if (position <= kEventsPerPage)
        m_buttons.down = m_buttons.end = false;
    if (rc != 0)
        return false;
    m_items = ParseEventData(std::string_view(buffer).substr(0, std::min<std::size_t>(length, buffer.size())), n);
    return true;
}

bool EventPager::Press(int button)
{
    switch (button) {
    case kLatest: {
        std::uint32_t oversize = 0, count = 0;
        if (Qx().NelGetEventLogInfo(&oversize, nullptr, &count) != 0)
            return false;
        m_total = m_pos = count;
        return ReadPage(m_total, PageCount(m_total));
    }
    case kHome: return ReadPage(m_total, PageCount(m_total));
    case kUp: {
        const std::uint32_t p = std::min(m_pos + kEventsPerPage, m_total);
        return ReadPage(p, PageCount(p));
    }
    case kDown: {
        const std::uint32_t p = m_pos > kEventsPerPage ? m_pos - kEventsPerPage : m_pos;
        return ReadPage(p, PageCount(p));
    }
    case kEnd: {
        // Below 15 the oldest page is already showing; the test also keeps m_pos - 1 from wrapping
        // round at 0.
        if (m_pos < kEventsPerPage)
            return false;
        // The oldest page takes what is left over, so that the pages above it are full: from 40
        // this gives 39 % 15 + 1 = 10, from 45 it gives 15, not 0.
        const std::uint32_t p = ((m_pos - 1) % kEventsPerPage) + 1;
        return ReadPage(p, p);
    }
    default: return false;
    }
}

void EventPager::ResetView()
{
    m_items.clear();
    m_buttons = {};
}

} // namespace zukagui
