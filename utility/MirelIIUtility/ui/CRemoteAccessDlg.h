// The login dialog: the service's address (or one the search found), a
// user name and a password; it connects, logs in, checks that the name is
// one of the two accounts and opens the notice connection. The Scan button
// searches the network for services on a worker thread and lists what
// answers.
#pragma once

#include <QDialog>
#include <QTimer>

#include <vector>

#include "ServerSearch.h"

class QLabel;
class QLineEdit;

namespace zukagui {

class CZemSkinButton;
class CZemSkinListCtrl;

class CRemoteAccessDlg : public QDialog {
    Q_OBJECT
public:
    // 322 x 135 dialog units.
    static constexpr int kWidth = 483, kHeight = 220;
    static constexpr int kSearchMs = 10000;

    explicit CRemoteAccessDlg(QWidget* parent = nullptr, const QString& address = QStringLiteral("127.0.0.1"));
    ~CRemoteAccessDlg() override;

    // The services found, newest first (read once the search has stopped).
    const std::vector<ServerNode>& FoundServers() const { return m_found; }
    bool Searching() const { return m_searching; }
    // Fills the password in and presses Login once the dialog runs, as a
    // user would (a start that logs in by itself). A failed login leaves the
    // dialog open as after a typed one.
    void SubmitWhenShown(const QString& password);

    // The controls, for the window tests.
    QLineEdit* AddressEdit() const { return m_address; }
    QLineEdit* UserEdit() const { return m_user; }
    QLineEdit* PasswordEdit() const { return m_password; }
    CZemSkinListCtrl* List() const { return m_list; }
    CZemSkinButton* LoginButton() const { return m_login; }
    CZemSkinButton* ScanButton() const { return m_scan; }
    CZemSkinButton* CancelButton() const { return m_cancel; }

public slots:
    void OnBtnLogin();
    void OnBrowse();
    void OnCancel();
    // The exit command: ends the dialog with 0.
    void OnAppExit();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override { OnCancel(); }
    void done(int result) override;

private:
    void StartSearch();
    void StopSearch();
    void OnSearchTimer();
    void AddFound(unsigned generation, const ServerNode& node);
    void SetButtonsForSearch(bool searching);

    QLineEdit* m_address;
    QLineEdit* m_port;
    QLineEdit* m_user;
    QLineEdit* m_password;
    CZemSkinListCtrl* m_list;
    CZemSkinButton* m_cancel;
    CZemSkinButton* m_scan;
    CZemSkinButton* m_login;

    std::vector<ServerNode> m_found;
    bool m_searching = false;
    bool m_connected = false;
    unsigned m_generation = 0; // drops what an earlier search still delivers
    QTimer m_searchTimer;
    ServerSearch m_search;
};

} // namespace zukagui
