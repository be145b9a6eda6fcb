// Helpers shared by the logic tests: a temporary folder, INI files written
// into it, and a message-box recorder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common.h"
#include "MsgBox.h"

namespace zukagui::test {

class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zukagui-test-XXXXXX").string();
        char* made = mkdtemp(tmpl.data());
        path_ = made ? made : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const
    {
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }

private:
    std::string path_;
};

struct Box {
    void* owner;
    std::string text, caption;
    unsigned type;
};

// Records every box and answers with a fixed value.
class BoxRecorder : public MsgBoxSink {
public:
    explicit BoxRecorder(int answer = IDOK) : answer_(answer) { SetMsgBoxSink(this); }
    ~BoxRecorder() override { SetMsgBoxSink(nullptr); }
    int Show(void* owner, const std::string& text, const std::string& caption, unsigned type) override
    {
        boxes.push_back({owner, text, caption, type});
        return answer_;
    }
    std::vector<Box> boxes;

private:
    int answer_;
};

// Loads the shipped English language file for the lifetime of the object.
class EnglishTexts {
public:
    EnglishTexts()
    {
        OpenIniFilesAt(ZUKAGUI_LAN_EN, "/nonexistent/ZUKABMP.ini");
        loaded = LanguageFile()->IsLoaded();
    }
    ~EnglishTexts() { CloseIniFiles(); }
    bool loaded;
};

} // namespace zukagui::test
