// The window tests run on the offscreen platform, with the shipped language
// and skin files and a fixed font, so that screenshots are the same everywhere.
#include <QApplication>
#include <QFont>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdlib.h>

#include "Common.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // What the windows keep in the user's data folder (the SMART log, the
    // pop-up setting) goes to a scratch folder of the run.
    char dataHome[] = "/tmp/zukagui-data-XXXXXX";
    if (!mkdtemp(dataHome))
        return 1;
    setenv("XDG_DATA_HOME", dataHome, 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(12);
    QApplication::setFont(font);
    zukagui::OpenIniFilesAt(ZUKAGUI_LAN_EN, ZUKAGUI_SKIN_DIR "/ZUKABMP.ini");
    const int result = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(dataHome, ec);
    return result;
}
