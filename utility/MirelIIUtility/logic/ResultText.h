// Texts of result codes: every code that an operation of the utility can
// return (library, service and client codes) shown through one table.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace zukagui {

// Set once the loss of the connection (2001) has been reported; cleared by
// the main window after every run of the login dialog. Read and written by
// the user-interface thread, the event-listening thread and task workers.
extern std::atomic<int> g_bConnectErrorShown;

// The language keys of a code: none for a code outside the table, one key,
// or two keys whose texts are shown on two lines. A listed code may have an
// empty key list (it has no text of its own). withAccountVerify makes 810
// known (only the library-error box knows it).
struct ResultKeys {
    bool listed = false;
    std::vector<const char*> keys;
};
ResultKeys LookupResultKeys(int code, bool withAccountVerify = false);

// Every code of the table, in ascending order (810 included).
std::vector<int> ListedResultCodes();

// The text that the user reads for a code. A code outside the table, and a
// code whose text comes out empty, gets the unknown-code text filled with
// its number, so no box is ever empty.
std::string ResultText(int code, bool withAccountVerify = false);

// Library-error box: the code's text, caption IDS_RAID_LIB_ERROR, no owner,
// error icon. Code 2001 is shown only once until g_bConnectErrorShown is
// cleared again.
void ShowRaidLibError(int code);
// Network-error box with owner, caption IDS_NET_LIB_ERROR; no once-only rule.
void ShowNetLibError(int code, void* owner);
// The text alone.
void GetResultText(int code, std::string& out);

} // namespace zukagui
