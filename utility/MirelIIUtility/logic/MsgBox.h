// Message boxes as the logic sees them: one interface that the windows fill
// in (a Qt box in the program, a recorder in tests), and the wrappers that
// every part of the utility calls.
#pragma once

#include <string>

namespace zukagui {

// Box types and answers, with the values the Windows box uses.
constexpr unsigned MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNOCANCEL = 0x3, MB_YESNO = 0x4;
constexpr unsigned MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20,
                   MB_ICONEXCLAMATION = 0x30, MB_ICONINFORMATION = 0x40;
constexpr unsigned MB_ICONSTOP = MB_ICONERROR;
constexpr unsigned MB_SYSTEMMODAL = 0x1000;
constexpr int IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7;

// Whatever shows the box. The owner is the window (a QWidget*) or nullptr.
class MsgBoxSink {
public:
    virtual ~MsgBoxSink() = default;
    virtual int Show(void* owner, const std::string& text,
                     const std::string& caption, unsigned type) = 0;
};

// nullptr: no box, every answer 0. The sink must outlive its installation.
void SetMsgBoxSink(MsgBoxSink* sink);
MsgBoxSink* GetMsgBoxSink();

// 0 and no box when show is 0; else the sink's answer (0 without a sink).
int ShowMsg(int show, void* owner, const std::string& text,
            const std::string& caption, unsigned type);

// Box with prefix + the system's text of the error number + suffix; no owner,
// system-modal, error icon. No box when all three parts are empty.
void ShowSystemErrorBox(int error, const std::string& prefix, const std::string& suffix);
// The same for the calling thread's errno.
void ShowLastErrorBox(const std::string& prefix, const std::string& suffix);

// The system's text of an error number ("" for 0).
std::string SystemErrorText(int error);

} // namespace zukagui
