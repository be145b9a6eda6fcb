/*
 * Turns result codes into message text and shows them in error boxes. A code is looked up in a
 * sorted table for its text keys, the keys are read from the language file and joined by line
 * breaks, and a code that yields no visible text falls back to a message with its number.
 * ShowRaidLibError, ShowNetLibError and GetResultText all go through ResultText; they differ in
 * whether code 810 has its own text and in whether a repeated 2001 is held back.
 */
#include "ResultText.h"

#include <algorithm>
#include <initializer_list>

#include "Common.h"
#include "MsgBox.h"
#include "TextFormat.h"
#include "Trace.h"

namespace zukagui {

// While this is 1, ShowRaidLibError drops further 2001 reports. The code here sets it but never
// puts it back to 0.
std::atomic<int> g_bConnectErrorShown{0};

namespace {

// One row of the table that Find searches by halving. A row placed out of order can make its own
// code or others unfindable, with no error to show it. The key pointers refer to string literals,
// so they stay valid for the whole run.
struct Entry {
    int code;
    const char* first;   // nullptr: listed without text
    const char* second;  // nullptr: one key only
};

// Ascending by code.
constexpr Entry kTable[] = {
    // service command results
    {1, "IDS_UNDEFINIED_CMD", nullptr},
    {2, "IDS_NET_ARRAY_INFO_CHANGED", nullptr},
    {3, "IDS_CMD_PERMISSION_DENY", nullptr},
    {4, "IDS_CMD_DISPATCH_FAILED", nullptr},
    // library state
    {100, "IDS_LIB_HAS_NOT_INITIALIZED_AND_BEFORE_USING", "IDS_PLEASE_INITIALIZE_RAID_FIRST"},
    {101, "IDS_ERR_INIT_FAILED", nullptr},
    {102, "IDS_LIB_HAS_INITIALIZED", nullptr},
    {103, "IDS_LIB_CANNOT_INITIALIZE_RAID_DRIVER", "IDS_CHECK_IF_MIREL_RAID_INSTALLED"},
    {104, "IDS_LIB_CANNOT_INITIALIZE_RAID_DRIVER", "IDS_CHECK_IF_MIREL_RAID_INSTALLED"},
    {105, "IDS_LIB_CANNOT_INITIALIZE_RAID_DRIVER", "IDS_CHECK_IF_MIREL_RAID_INSTALLED"},
    {106, "IDS_RAIDLIB_BUSY", nullptr},
    {107, "IDS_ERR_LOCKCTL_FAILED", nullptr},
    // arguments and devices
    {200, "IDS_INVALID_INDEX_OF_DEVICE_OR_ARRAY", nullptr},
    {201, "IDS_INVALID_PARAMETERS_TO_CALL_LIB", nullptr},
    {202, "IDS_FUNCTION_NOT_SUPPORT_THIS_RAID", nullptr},
    {203, "IDS_ARRAY_BROKEN_CANNOT_USED_IN_FUNCTION", nullptr},
    {204, "IDS_SPECIFIED_DEVICE_NOT_EXIST", nullptr},
    {205, "IDS_SPECIFIED_DEVICE_HAS_ERROR", nullptr},
    {206, "IDS_DEVICES_NOT_ENOUGH", nullptr},
    {207, "IDS_ERR_TOO_MANY_VD", nullptr},
    {208, "IDS_DEVICE_SIZE_NOT_ENOUTGH", nullptr},
    {209, "IDS_INVALID_PARAMETERS_TO_CALL_LIB", nullptr},
    {210, "IDS_INVALID_PARAMETERS_TO_CALL_LIB", nullptr},
    {211, "IDS_ERR_CREATE_ARRAYSIZE_INVALID", nullptr},
    {212, "IDS_ERR_CREATE_DISK_NUM_INVALID", nullptr},
    {213, "IDS_ERR_CREATE_DISK_NUM_OVERTOP", nullptr},
    {214, "IDS_ERR_CREATE_DISK_NUM_OVERBOTTOM", nullptr},
    {215, "IDS_ERR_DISK_IS_IN_USE", nullptr},
    {216, "IDS_ERR_MAGIC_NUM_NOT_MATCH", nullptr},
    {217, "IDS_ERR_REMOVE_ARRAYS_FAILED", nullptr},
    {218, "IDS_ERR_DISK_WITH_CURRENT_OS", nullptr},
    {219, "IDS_ERR_ARRAY_WITH_CURRENT_OS", nullptr},
    // synchronisation and repair
    {300, "IDS_FAILED_SYNCHRONIZE_MIRROR", nullptr},
    {302, "IDS_ERR_HOTSPARE_FAILED", nullptr},
    {303, "IDS_FAILED_SYNCHRONIZE_MIRROR", nullptr},
    {304, "IDS_SYNC_FINISH", nullptr},
    {400, "IDS_CANNOT_REPAIR_BROKEN_ARRAY", nullptr},
    {401, "IDS_SPECIFIED_ARRAY_NONEED_REPAIR", nullptr},
    // migration and replacement
    {500, "IDS_ERR_MIGRATION_NONEED", nullptr},
    {501, "IDS_MIGRATION_DISKARRAY_FAILED", nullptr},
    {502, "IDS_MIGRATION_DISKARRAY_FAILED", nullptr},
    {503, "IDS_MIGRATION_FINISH", nullptr},
    {504, "IDS_ERR_OTHER_REPLACE_EXIST", nullptr},
    {505, "IDS_PD_ABSENT_REPLACE_FAILED", nullptr},
    {506, "IDS_PD_ABSENT_REPLACE_FAILED", nullptr},
    {507, "IDS_PD_REPLACE_FAILED", nullptr},
    {508, "IDS_REPLACE_FINISH", nullptr},
    // system, SMART and driver
    {800, "IDS_SYSTEM_NEED_REBOOT_BEFORE_OPERATION", nullptr},
    {801, "IDS_ERR_UNEXPECTED_ERROR", nullptr},
    {802, "IDS_HARDWARE_INFO_CHANGED", nullptr},
    {803, "IDS_SMART_DISK_DEGRADING", nullptr},
    {804, "IDS_ERR_SMART_ATAPI", nullptr},
    {805, "IDS_ERR_SMART_FAILED", nullptr},
    {806, "IDS_ERR_CHECK_HOTPLUG_FAILED", nullptr},
    {807, "IDS_ERR_GET_PARTINFO_FAILED", nullptr},
    {809, "IDS_ERR_RELOAD_DRIVER_FAILED", nullptr},
    {810, "IDS_ACCOUNT_VERIFY_FAILED", nullptr}, // library-error box only
    {900, "IDS_UNKNOWN_LIB_CONFIG_COMMAND", nullptr},
    // service
    {1001, "IDS_CMD_SERVER_INTERNAL_ERROR", nullptr},
    {1002, "IDS_CMD_INVALID_PACKET", nullptr},
    {1003, "IDS_CLIENT_LOCK_FAILED", nullptr},
    {1004, "IDS_DEAD_CLIENT", nullptr},
    {1005, "IDS_SERVER_NOMEM", nullptr},
    {1020, "IDS_READ_LOG_FAILED", nullptr},
    {1030, "IDS_ACCOUNT_INVALID_PARA", nullptr},
    {1031, nullptr, nullptr},
    {1032, nullptr, nullptr},
    {1033, "IDS_ACCOUNT_VERIFY_FAILED", nullptr},
    {1034, "IDS_ACCOUNT_UNKNOWN_USER", nullptr},
    {1035, nullptr, nullptr},
    {1036, nullptr, nullptr},
    {1037, nullptr, nullptr},
    {1050, "IDS_LOGIN_INVALID_CLIENT_INFO", nullptr},
    {1051, nullptr, nullptr},
    {1052, nullptr, nullptr},
    {1053, nullptr, nullptr},
    {1054, "IDS_LOGIN_SESSION_INVALID_ID", nullptr},
    // background tasks
    {1100, "IDS_NET_ASYNC_TASK_START_FAILED", nullptr},
    {1101, "IDS_NET_ASYNC_TASK_STOP_FAILED", nullptr},
    {1102, "IDS_NET_ASYNC_TASK_CHECKSTATUS_FAILED", nullptr},
    {1103, "IDS_NET_ASYNC_TASK_LOCK_FAILED", nullptr},
    {1110, "IDS_NET_ASYNC_TASK_EXIST", nullptr},
    {1111, "IDS_NET_ASYNC_TASK_NONEXIST", nullptr},
    {1112, "IDS_NET_ASYNC_TASK_COMPLETE", nullptr},
    {1113, "IDS_NET_ASYNC_TASK_BROKEN", nullptr},
    {1114, "IDS_NET_ASYNC_TASK_UNKNOWN", nullptr},
    {1115, "IDS_NET_ASYNC_TASK_DISKBUSY", nullptr},
    {1116, "IDS_NET_ASYNC_TASK_OVERLOAD", nullptr},
    {1117, "IDS_NET_ASYNC_TASK_STOPPED", nullptr},
    // client
    {2000, "IDS_CLIENT_INVALID_PARA", nullptr},
    {2001, "IDS_SERVER_CONNECT_ERROR", nullptr},
    {2002, "IDS_SERVER_CONNECT_TIMEOUT", nullptr},
    {2003, "IDS_SERVER_INVALID_PACKET", nullptr},
    {2004, "IDS_CLIENT_NO_MEM", nullptr},
    {2010, "IDS_SERVER_REFUSE_CONNECT", nullptr},
    {2012, "IDS_CLIENT_STATE_ABNORMAL", nullptr},
    {2013, "IDS_INVALID_NAME_PASSWD", nullptr},
    {2014, "IDS_SERVER_DENY_LOGIN", nullptr},
    {2015, "IDS_BUFFER_NOT_ENOUGH", nullptr},
};

// ShowRaidLibError alone asks for this row. On the other paths 810 is treated as unlisted and
// shown by number, while 1033 gives the same account text everywhere.
constexpr int kAccountVerifyLibCode = 810;

const Entry* Find(int code)
{
    // lower_bound gives the first row whose code is not below the one sought. For 301 that is the
    // row of 302, so the codes differ and the result is nullptr; for 2016 it is the end, which
    // must be tested before the row is read.
    auto it = std::lower_bound(std::begin(kTable), std::end(kTable), code,
                               [](const Entry& e, int c) { return e.code < c; });
    return it != std::end(kTable) && it->code == code ? it : nullptr;
}

// Used when the language file has no unknown-code text either.
constexpr const char* kBuiltInUnknownCode = "Error code: %d";

// Builds the message for a code without usable text, and makes sure the number appears whatever
// the language file holds.
std::string UnknownCodeText(int code)
{
    std::string pattern = ReadIniStringKey("IDS_NET_LIB_ERROR_CODE");
    // A result equal to the pattern means that no placeholder took the number. An empty pattern
    // also comes back unchanged, so the one test below covers both cases. With the pattern
    // "Failure" and code 301, the second fill gives "Failure 301".
    std::string text = FillText(pattern, {code});
    // A translation without a placeholder still shows the number.
    if (text == pattern)
        text = pattern.empty() ? FillText(kBuiltInUnknownCode, {code}) : FillText("%s %d", {pattern, code});
    return text;
}

} // namespace

// Tells three cases apart: an unlisted code such as 301 returns before listed is set, 1031 is
// listed but has no keys, and 100 is listed with two keys in display order. ResultText looks at
// the keys alone, so the first two cases read the same to the user.
ResultKeys LookupResultKeys(int code, bool withAccountVerify)
{
    ResultKeys r;
    if (code == kAccountVerifyLibCode && !withAccountVerify)
        return r;
    const Entry* e = Find(code);
    if (!e)
        return r;
    r.listed = true;
    if (e->first)
        r.keys.push_back(e->first);
    if (e->second)
        r.keys.push_back(e->second);
    return r;
}

// Gives the codes in ascending table order, including 810 and those listed without text, so a code
// found here may still be shown by number.
std::vector<int> ListedResultCodes()
{
    std::vector<int> codes;
    for (const Entry& e : kTable)
        codes.push_back(e.code);
    return codes;
}

std::string ResultText(int code, bool withAccountVerify)
{
    ResultKeys keys = LookupResultKeys(code, withAccountVerify);
    std::string text;
    for (std::size_t i = 0; i < keys.keys.size(); ++i) {
        if (i)
            text += '\n';
        text += ReadIniStringKey(keys.keys[i]);
    }
    // Testing for blanks rather than for an empty string matters for two-key codes: if both texts
    // are missing, the joined text is a lone line break, and the number must still be shown.
    bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    return blank ? UnknownCodeText(code) : text;
}

void ShowRaidLibError(int code)
{
    // Traced before the 2001 check, so reports that get no box still leave a trace.
    Trace(FillText("Error code:%d\n", {code}));
    if (code == 2001) {
        // Only the first report of a lost connection gets a box.
        int expected = 0;
        // The exchange lets one thread through when several report 2001 at once. The strong form
        // is needed because a spurious failure would lose the only box. The flag is set before the
        // box opens, so a 2001 that arrives while it is on screen is dropped too.
        if (!g_bConnectErrorShown.compare_exchange_strong(expected, 1))
            return;
    }
    ShowMsg(1, nullptr, ResultText(code, true), ReadIniStringKey("IDS_RAID_LIB_ERROR"), MB_ICONERROR);
}

// Has no once-only check: each 2001 reported here opens a box, and the connection flag is neither
// read nor set.
void ShowNetLibError(int code, void* owner)
{
    ShowMsg(1, owner, ResultText(code, false), ReadIniStringKey("IDS_NET_LIB_ERROR"), MB_ICONERROR);
}

// Replaces the content of out with the wording ShowNetLibError would use, without opening a box.
void GetResultText(int code, std::string& out) { out = ResultText(code, false); }

} // namespace zukagui
