// The message-box sink of the program: a QMessageBox with the buttons and
// the icon of the box type, answering with the Windows codes IDOK, IDCANCEL,
// IDYES, IDNO. Boxes asked for on another thread are shown on the
// user-interface thread while the asking thread waits for the answer.
#pragma once

#include "MsgBox.h"

namespace zukagui {

class QtMsgBox : public MsgBoxSink {
public:
    int Show(void* owner, const std::string& text, const std::string& caption, unsigned type) override;

    // The program's one instance, installed with SetMsgBoxSink at start.
    static QtMsgBox& Instance();
    static void Install();

    // The caption a box without one gets.
    static const char* DefaultCaption() { return "Error"; }
};

} // namespace zukagui
