// What the tab pages of the main window share: the title tab button at the
// top left, the title band painted with the title-strip skin bitmap, and
// Enter and Escape swallowed. Also the small dialogs' skinned buttons.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QWidget>

class QKeyEvent;
class QLabel;

namespace zukagui {

class CZemSkinButton;

// The bitmap sets of the buttons (normal, pressed, hover, disabled, focus, mask).
struct ButtonBitmaps {
    int ids[6];
};
inline constexpr ButtonBitmaps kTabButtonBitmaps{{156, 153, 151, 154, 156, 155}};
inline constexpr ButtonBitmaps kPushButtonBitmaps{{182, 179, 180, 181, 182, 199}};
inline constexpr ButtonBitmaps kSaveButtonBitmaps{{204, 200, 201, 202, 204, 203}};
inline constexpr ButtonBitmaps kMinimizeButtonBitmaps{{220, 217, 218, 224, 220, 219}};
inline constexpr ButtonBitmaps kCloseButtonBitmaps{{212, 209, 210, 222, 212, 211}};

// A skinned button named by its control number, with the key's text as its
// tooltip and (caption) as its text.
CZemSkinButton* MakeSkinButton(QWidget* parent, int id, const char* key, const ButtonBitmaps& bitmaps,
                               const QRect& geometry, bool caption = true);

// A static text named by its control number.
QLabel* MakeStatic(QWidget* parent, int id, const QString& text, const QRect& geometry);

// Whether a key press is Enter or Escape, which the pages and dialogs swallow.
bool IsEnterOrEscapeKey(const QKeyEvent* event);

class CZemTabPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPageWidth = 760, kPageHeight = 430;

protected:
    // The page with its title tab (control tabId, text tabKey) and the title
    // static (control titleId, text titleKey) below it.
    CZemTabPage(QWidget* parent, int tabId, const char* tabKey, int titleId, const char* titleKey);

    CZemSkinButton* TitleTab() const { return m_tab; }
    QLabel* TitleStatic() const { return m_title; }
    // Where the page's panes go: below the title static, to the page's edges
    // moved by the given amounts.
    QRect ChildArea(int leftInset, int rightInset, int bottomInset) const;
    QRect TitleBand() const { return m_titleBand; }

    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    CZemSkinButton* m_tab;
    QLabel* m_title;
    QPixmap m_subTitle;
    QRect m_titleBand;
};

} // namespace zukagui
