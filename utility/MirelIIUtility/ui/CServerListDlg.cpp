/*
 * Keeps one list in which the session's server is row 0 and search results go in right below it,
 * with each row carrying its numeric address as item data. Refill clears the list before writing
 * row 0, so it has to run before AddFoundServers, which only inserts. A double click turns the
 * row's stored address into dotted text and emits it as a login request.
 */
#include "CServerListDlg.h"

#include "AppState.h"
#include "CSkinScrollWnd.h"
#include "CZemSkinListCtrl.h"
#include "ClientSession.h"
#include "ResultText.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {

QString Trimmed(const std::string& s) { return QString::fromStdString(s).trimmed(); }

} // namespace

CServerListDlg::CServerListDlg(QWidget* parent) : QWidget(parent), m_list(new CZemSkinListCtrl(this))
{
    m_list->SetImages({LoadResBitmapMasked(269, Qt::white)}, QSize(24, 24));
    connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
        const int row = m_list->indexOfTopLevelItem(item);
        const std::uint32_t address = AddressOfRow(row);
        // Address 0 stands for "no row" or "no address stored", and such a row sends no request.
        if (address)
            emit ReLoginRequested(QString::fromStdString(DottedIp(address)));
    });
}

void CServerListDlg::SetPlaceRect(const QRect& rect)
{
    setGeometry(rect);
    m_list->setGeometry(0, 0, qMax(0, rect.width() - 10), rect.height());
}

void CServerListDlg::Refill()
{
    m_list->clear();
    m_list->setColumnCount(0);
    m_list->InsertColumn(0, QStringLiteral("header"), qMax(0, m_list->width() - 20));
    const bool current = g_bLogin && !g_bConnectErrorShown;
    const int row = m_list->InsertItem(0, current ? QStr(Session().HostName()) : QString(), 0);
    // The address is stored even when the name was left blank.
    m_list->SetItemData(row, QVariant::fromValue<uint>(Session().ServerAddress()));
}

void CServerListDlg::AddFoundServers(const std::vector<ServerNode>& found)
{
    const QString current = Trimmed(Session().HostName());
    for (const ServerNode& node : found) {
        if (Trimmed(node.name) == current)
            continue;
        // Inserting at index 1 each time reverses the order: found A, B, C are listed as C, B, A.
        const int row = m_list->InsertItem(1, QStr(node.name), 0);
        m_list->SetItemData(row, QVariant::fromValue<uint>(node.address));
    }
}

std::uint32_t CServerListDlg::AddressOfRow(int row) const
{
    return row < 0 ? 0 : m_list->GetItemData(row).toUInt();
}

} // namespace zukagui
