// Debug trace of the utility: lines go to standard error when the
// environment variable ZUKAGUI_TRACE is set, and nowhere otherwise.
#pragma once

#include <string_view>

namespace zukagui {

bool TraceEnabled();
void Trace(std::string_view text);

} // namespace zukagui
