/*
 * Collects an address and an account, runs the login on them and can fill the address from a
 * network search. The search reports from a worker, and its results are queued to the dialog's
 * thread before they touch a control. Each queued result carries the number of its search, and
 * starting, stopping or closing raises that number, so late results are dropped. While a search
 * runs, login and cancel are locked; the scan button or the timer ends it. Each way of closing
 * passes through done, which stops the worker first.
 */
#include "CRemoteAccessDlg.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include "AppState.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "ClientSession.h"
#include "Common.h"
#include "MsgBox.h"
#include "ResultText.h"
#include "Trace.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {

constexpr int kTextMax = 20;

QLabel* Label(QWidget* parent, const char* key, int y)
{
    auto* label = new QLabel(IniText(key), parent);
    label->setGeometry(15, y, 95, 22);
    return label;
}

QLineEdit* Edit(QWidget* parent, int y)
{
    auto* edit = new QLineEdit(parent);
    edit->setGeometry(110, y, 150, 22);
    edit->setMaxLength(kTextMax);
    return edit;
}

CZemSkinButton* Button(QWidget* parent, const char* key, int x)
{
    auto* button = new CZemSkinButton(parent);
    button->SetBitmaps(182, 179, 180, 181, 180, 199, CZemSkinButton::kBlit);
    button->setText(IniText(key));
    button->SetTooltipText(IniText(key));
    button->move(x, 180);
    // keyPressEvent looks for the button that has the focus, so the buttons must be able to take
    // it.
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

} // namespace

CRemoteAccessDlg::CRemoteAccessDlg(QWidget* parent, const QString& address) : QDialog(parent)
{
    setWindowTitle(IniText("IDS_LOGIN_CAPT"));
    setFixedSize(kWidth, kHeight);
    setModal(true);

    Label(this, "IDS_IP_ADDR", 20);
    Label(this, "IDS_PORT", 50);
    Label(this, "IDS_USER_NAME", 80);
    Label(this, "IDS_PASSWORD", 110);
    m_address = Edit(this, 20);
    m_address->setMaxLength(15);
    m_address->setText(address);
    // The port is always 8018; the box beside its label stays empty.
    m_port = Edit(this, 50);
    m_port->setEnabled(false);
    m_user = Edit(this, 80);
    m_user->setText(IniText("IDS_USER_ADMIN"));
    m_password = Edit(this, 110);
    m_password->setEchoMode(QLineEdit::Password); // what is typed stays hidden

    m_list = new CZemSkinListCtrl(this);
    m_list->setGeometry(280, 20, 190, 145);
    m_list->SetImages({LoadResBitmapMasked(269, Qt::white)}, QSize(24, 24));
    m_list->InsertColumn(0, IniText("IDS_HEADER"), m_list->width() - 20);
    m_list->DeleteAllItems();
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] {
        const int row = m_list->GetSelectedRow();
        // Only a selection made while the list has the focus counts, so a change made by the
        // program does not overwrite a typed address. Row -1, no selection, is left out too.
        if (m_list->hasFocus() && row >= 0)
            m_address->setText(QString::fromStdString(DottedIp(m_list->GetItemData(row).toUInt())));
    });

    m_login = Button(this, "IDS_LOGIN", 60);
    m_cancel = Button(this, "IDS_CANCEL", 160);
    m_scan = Button(this, "IDS_SCAN_SERVER", 330);
    connect(m_login, &QAbstractButton::clicked, this, &CRemoteAccessDlg::OnBtnLogin);
    connect(m_cancel, &QAbstractButton::clicked, this, &CRemoteAccessDlg::OnCancel);
    connect(m_scan, &QAbstractButton::clicked, this, &CRemoteAccessDlg::OnBrowse);

    m_searchTimer.setSingleShot(true);
    m_searchTimer.setInterval(kSearchMs);
    connect(&m_searchTimer, &QTimer::timeout, this, &CRemoteAccessDlg::OnSearchTimer);
    m_user->setFocus();
}

CRemoteAccessDlg::~CRemoteAccessDlg()
{
    // The worker ends before anything it could be queued to goes.
    m_search.Stop();
}

void CRemoteAccessDlg::SubmitWhenShown(const QString& password)
{
    m_password->setText(password);
    // A zero timer fires once the event loop runs, so the click comes after the dialog has been
    // started. With the button as context, the call is dropped if the dialog goes first.
    QTimer::singleShot(0, m_login, [this] {
        if (m_login->isEnabled())
            m_login->click();
    });
}

// Needs a dotted address; a text that does not parse shows an error and leaves the dialog open for
// another try.
void CRemoteAccessDlg::OnBtnLogin()
{
    if (m_searching) {
        Trace("OnBtnLogin scaning...\n");
        return;
    }
    Trace("Begin login...\n");
    // Each attempt starts afresh; RunLogin gets the flag's address, and OnCancel reads it to
    // decide whether there is a connection to close.
    m_connected = false;
    std::uint32_t ip = 0;
    if (!ParseDottedIp(StdStr(m_address->text()), &ip)) {
        ShowNetLibError(kClientInvalidArg, this);
        return;
    }
    std::string password = StdStr(m_password->text());
    const LoginOutcome outcome =
        RunLogin(Session(), DottedIp(ip), StdStr(m_user->text()), password, this, &m_connected);
    Trace("End login...\n");
    // kFailed alone keeps the dialog open. Every other outcome closes it with IDOK.
    if (outcome != LoginOutcome::kFailed)
        done(IDOK);
}

void CRemoteAccessDlg::SetButtonsForSearch(bool searching)
{
    // The scan button stays enabled, since during a search it is the one that stops it.
    m_cancel->setEnabled(!searching);
    m_login->setEnabled(!searching);
    const QString text = IniText(searching ? "IDS_STOP" : "IDS_SCAN_SERVER");
    m_scan->setText(text);
    m_scan->SetTooltipText(text);
}

void CRemoteAccessDlg::StartSearch()
{
    Trace("OnBrowse: begin searching and receiving...\n");
    m_searchTimer.start();
    m_found.clear();
    m_list->DeleteAllItems();
    // The callbacks keep this number by value. The first search gets 1, stopping it makes the
    // member 2 and the next start 3, so a result still marked 1 no longer matches.
    const unsigned generation = ++m_generation;
    const bool started = m_search.Start(
        Session(),
        [this, generation](const ServerNode& node) {
            // Controls may be used on the dialog's own thread only. Queued with the dialog as
            // receiver, the call runs there, and is discarded if the dialog is destroyed before.
            QMetaObject::invokeMethod(this, [this, generation, node] { AddFound(generation, node); },
                                      Qt::QueuedConnection);
        },
        [this, generation](int code) {
            QMetaObject::invokeMethod(
                this,
                [this, generation, code] {
                    if (generation == m_generation && m_searching)
                        ShowNetLibError(code, this);
                },
                Qt::QueuedConnection);
        });
    if (!started)
        Trace("!!! CRemoteAccessDlg::CreateBroadcastThread: _beginthread() failed.\n");
    // Setting this after Start is early enough: queued results cannot run until control is back in
    // the event loop.
    m_searching = true;
    SetButtonsForSearch(true);
}

void CRemoteAccessDlg::StopSearch()
{
    m_searching = false;
    m_searchTimer.stop();
    // Raised so that results already waiting in the event queue are ignored, which stopping the
    // worker alone would not do.
    ++m_generation;
    m_search.Stop();
    SetButtonsForSearch(false);
}

void CRemoteAccessDlg::OnBrowse()
{
    if (!m_searching) {
        StartSearch();
    } else {
        Trace("OnBrowse: pause searching and receiving...\n");
        StopSearch();
    }
    m_scan->setDown(false);
    m_address->setFocus();
}

void CRemoteAccessDlg::OnSearchTimer()
{
    Trace("on searching server timer\n");
    // The timer is single-shot and ends a search after kSearchMs, 10 seconds.
    if (!m_searching)
        return;
    Trace("OnTimer: pause searching and receiving...\n");
    StopSearch();
    m_scan->setEnabled(true);
}

void CRemoteAccessDlg::AddFound(unsigned generation, const ServerNode& node)
{
    if (generation != m_generation || !m_searching)
        return; // from a search that is over
    // A service may answer more than once; its address decides whether it is already listed, not
    // its name.
    for (int row = 0; row < m_list->GetItemCount(); ++row)
        if (m_list->GetItemData(row).toUInt() == node.address)
            return;
    // The two orders differ: after A and then B, m_found holds B, A while B is added to the list
    // after A. A row is therefore no index into m_found; the address goes with the row as its
    // data.
    m_found.insert(m_found.begin(), node);
    const int row = m_list->InsertItem(m_list->GetItemCount(), QStr(node.name), 0);
    m_list->SetItemData(row, QVariant::fromValue<uint>(node.address));
}

void CRemoteAccessDlg::OnCancel()
{
    // Escape and closing the window arrive here as well through reject, so they too do nothing
    // during a search.
    if (m_searching)
        return;
    if (m_connected)
        Session().Disconnect();
    done(IDCANCEL);
}

// Goes to done directly, because OnCancel would refuse while a search runs and the program has to
// end.
void CRemoteAccessDlg::OnAppExit() { done(0); }

void CRemoteAccessDlg::done(int result)
{
    if (m_searching) {
        m_searching = false;
        m_searchTimer.stop();
    }
    ++m_generation;
    // Reached without a running search too, so Stop must accept that. It comes before the base
    // call, so the worker has been told to stop when exec returns.
    m_search.Stop();
    QDialog::done(result);
}

void CRemoteAccessDlg::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // Enter runs the focused one of the three buttons, and nothing else.
        QWidget* focus = focusWidget();
        for (CZemSkinButton* b : {m_login, m_cancel, m_scan})
            if (focus == b && b->isEnabled())
                b->click();
        event->accept();
        return;
    }
    case Qt::Key_Escape:
        event->accept();
        OnCancel();
        return;
    default: QDialog::keyPressEvent(event);
    }
}

} // namespace zukagui
