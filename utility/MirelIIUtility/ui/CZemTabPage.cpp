/*
 * Builds the common frame of a page: a tab button that stays checked, a title label, a bitmap band
 * painted behind the tab and a rectangle below the title for the content. The helpers create
 * buttons and labels as children of the given parent, which deletes them, and name each by its
 * decimal id. The band and the content area are computed from the two constant rectangles, so they
 * follow when those change.
 */
#include "CZemTabPage.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

#include "CZemSkinButton.h"
#include "ZemDraw.h"
#include "ZemText.h"

namespace zukagui {

namespace {
const QRect kTitleTab(12, 6, 140, 28);
const QRect kTitleStatic(12, 44, 300, 16);
} // namespace

CZemSkinButton* MakeSkinButton(QWidget* parent, int id, const char* key, const ButtonBitmaps& bitmaps,
                               const QRect& geometry, bool caption)
{
    auto* b = new CZemSkinButton(parent);
    b->setObjectName(QString::number(id));
    const int* bmp = bitmaps.ids;
    b->SetBitmaps(bmp[0], bmp[1], bmp[2], bmp[3], bmp[4], bmp[5]);
    b->SetTooltipText(IniText(key));
    if (caption)
        b->setText(IniText(key));
    b->setGeometry(geometry);
    return b;
}

QLabel* MakeStatic(QWidget* parent, int id, const QString& text, const QRect& geometry)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::number(id));
    label->setGeometry(geometry);
    return label;
}

bool IsEnterOrEscapeKey(const QKeyEvent* event)
{
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape;
}

CZemTabPage::CZemTabPage(QWidget* parent, int tabId, const char* tabKey, int titleId, const char* titleKey)
    : QWidget(parent), m_subTitle(LoadSkinBitmap("IDB_SUB_TITLE"))
{
    resize(kPageWidth, kPageHeight);
    m_tab = MakeSkinButton(this, tabId, tabKey, kTabButtonBitmaps, kTitleTab);
    // The mode must come before the check, as SetCheck leaves a push button, the default,
    // unchecked.
    m_tab->SetCheckMode(CZemSkinButton::kCheckMode);
    m_tab->SetCheck(true);
    // The tab only shows which page this is: a press keeps it checked.
    connect(m_tab, &QAbstractButton::clicked, m_tab, [tab = m_tab] { tab->SetCheck(true); });
    m_title = MakeStatic(this, titleId, IniText(titleKey), kTitleStatic);
    // QRect::bottom() is the last row inside, 6 + 28 - 1 = 33, so the band covers rows 0 to 33.
    m_titleBand = QRect(QPoint(0, 0), QPoint(kPageWidth - 1, kTitleTab.bottom()));
}

QRect CZemTabPage::ChildArea(int leftInset, int rightInset, int bottomInset) const
{
    // The title's last row is 44 + 16 - 1 = 59, so the content starts at row 60.
    return QRect(QPoint(kTitleStatic.left() + leftInset, kTitleStatic.bottom() + 1),
                 QPoint(kPageWidth - 1 - rightInset, kPageHeight - 1 - bottomInset));
}

void CZemTabPage::paintEvent(QPaintEvent*)
{
    if (isMinimized())
        return;
    QPainter p(this);
    ShowBmpBltBitNarrow(p, m_subTitle, m_titleBand.left(), m_titleBand.top(), m_titleBand.width());
}

void CZemTabPage::keyPressEvent(QKeyEvent* event)
{
    // Accepting the event keeps it from travelling up to the parent, where a dialog would take
    // Escape as cancel and Enter as its default button.
    if (IsEnterOrEscapeKey(event)) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace zukagui
