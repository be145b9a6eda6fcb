// A message-box sink for tests: records every box and answers from a script.
// Plain C++ (no window), safe to use from any thread. While it lives it is the
// installed sink; the one installed before comes back when it goes.
#pragma once

#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "MsgBox.h"

namespace zukagui {

class ScriptedMsgBox : public MsgBoxSink {
public:
    struct Box {
        void* owner;
        std::string text;
        std::string caption;
        unsigned type;
    };

    ScriptedMsgBox() : m_previous(GetMsgBoxSink()) { SetMsgBoxSink(this); }
    ~ScriptedMsgBox() override { SetMsgBoxSink(m_previous); }
    ScriptedMsgBox(const ScriptedMsgBox&) = delete;
    ScriptedMsgBox& operator=(const ScriptedMsgBox&) = delete;

    // The next boxes are answered with these, in order; once they are used
    // up, each box gets the answer of its default button (IDOK, or IDYES for
    // the yes/no boxes).
    void Answer(std::initializer_list<int> answers)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.insert(m_answers.end(), answers.begin(), answers.end());
    }

    std::vector<Box> Boxes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_boxes;
    }
    std::size_t Count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_boxes.size();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_boxes.clear();
        m_answers.clear();
    }

    int Show(void* owner, const std::string& text, const std::string& caption, unsigned type) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_boxes.push_back({owner, text, caption, type});
        if (!m_answers.empty()) {
            const int a = m_answers.front();
            m_answers.pop_front();
            return a;
        }
        const unsigned buttons = type & 0xF;
        return (buttons == MB_YESNO || buttons == MB_YESNOCANCEL) ? IDYES : IDOK;
    }

private:
    MsgBoxSink* m_previous;
    mutable std::mutex m_mutex;
    std::deque<int> m_answers;
    std::vector<Box> m_boxes;
};

} // namespace zukagui
