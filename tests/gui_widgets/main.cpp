// The window tests run on the offscreen platform, with the shipped language
// and skin files and a fixed font, so that screenshots are the same everywhere.
#include <QApplication>
#include <QFont>

#include <gtest/gtest.h>

#include "Common.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(12);
    QApplication::setFont(font);
    zukagui::OpenIniFilesAt(ZUKAGUI_LAN_EN, ZUKAGUI_SKIN_DIR "/ZUKABMP.ini");
    return RUN_ALL_TESTS();
}
