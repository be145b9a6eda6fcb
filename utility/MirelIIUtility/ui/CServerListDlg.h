// The server list pane of the RAID configuration page: the current server
// first, the other services the last search found below it. A double click
// on a row asks for a login to that row's server.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

#include "ServerSearch.h"

namespace zukagui {

class CZemSkinListCtrl;

class CServerListDlg : public QWidget {
    Q_OBJECT
public:
    explicit CServerListDlg(QWidget* parent = nullptr);

    // Where the pane goes on its page (set before it is shown).
    void SetPlaceRect(const QRect& rect);
    // Row 0: the current server (its name only while logged in and no
    // connection error was reported).
    void Refill();
    // The other servers, below the current one, the last one first; a server
    // with the current server's name is not listed again.
    void AddFoundServers(const std::vector<ServerNode>& found);

    CZemSkinListCtrl* List() const { return m_list; }
    // The IPv4 address of a row (first dotted part in the lowest byte).
    std::uint32_t AddressOfRow(int row) const;

signals:
    // A double click on a row: log in to this address ("a.b.c.d").
    void ReLoginRequested(const QString& address);

private:
    CZemSkinListCtrl* m_list;
};

} // namespace zukagui
