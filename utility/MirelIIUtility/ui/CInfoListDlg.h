// The information pane: a two-column list of feature and value for the node
// selected in either tree, with skinned scroll bars.
#pragma once

#include <QWidget>

#include "InfoPanes.h"

namespace zukagui {

class CZemSkinListCtrl;

class CInfoListDlg : public QWidget {
    Q_OBJECT
public:
    explicit CInfoListDlg(QWidget* parent = nullptr);

    // The pane's place in its page; the list is 10 pixels narrower.
    void SetPlaceRect(const QRect& rect);
    // Every row and column goes; the pane's title heads the feature column
    // (a third of the pane), IDS_CONTENT the value column.
    void ShowPane(const InfoPane& pane);
    // Every row and column goes; one column with an empty heading stays.
    void ResetColumns();

    CZemSkinListCtrl* List() const { return m_list; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ClearAll();
    CZemSkinListCtrl* m_list;
};

} // namespace zukagui
