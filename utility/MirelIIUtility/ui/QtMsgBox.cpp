/*
 * Turns a Windows-style box request into a QMessageBox and its result back into an ID code. Show
 * checks that the process has a QApplication, converts the strings, and picks the thread: it calls
 * ShowOnUiThread directly on the application's thread or queues it there and blocks.
 * ShowOnUiThread decodes the type bits and runs the modal box. Install makes the shared instance
 * the sink through which requests arrive.
 */
#include "QtMsgBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QWidget>

#include <vector>

namespace zukagui {

namespace {

int ShowOnUiThread(QWidget* owner, const QString& text, const QString& caption, unsigned type)
{
    QMessageBox box(owner);
    // Shown as written: names in a text (arrays, disks, hosts) come from
    // the service and are never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setWindowTitle(caption.isEmpty() ? QString::fromLatin1(QtMsgBox::DefaultCaption()) : caption);
    // The type packs several choices into one number: 0x34 gives 0x30 here, the warning icon, and
    // 0x4 in the button switch below, Yes and No.
    switch (type & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
    }
    if (type & MB_SYSTEMMODAL) {
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    }

    // Buttons and the answer each gives; the escape answer is what closing
    // the box gives, as with the Windows box.
    struct Choice {
        QMessageBox::StandardButton button;
        int answer;
    };
    std::vector<Choice> choices;
    int escapeAnswer = IDCANCEL;
    switch (type & 0xF) {
    case MB_OKCANCEL: choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case MB_YESNOCANCEL:
        choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_YESNO:
        choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
        escapeAnswer = IDNO;
        break;
    default:
        choices = {{QMessageBox::Ok, IDOK}};
        escapeAnswer = IDOK;
        break;
    }
    QMessageBox::StandardButtons buttons;
    for (const Choice& c : choices)
        buttons |= c.button;
    box.setStandardButtons(buttons);
    box.setDefaultButton(choices.front().button);
    box.exec();
    // Answers are matched by button object, since exec's own result is a Qt code. With no clicked
    // button the escape answer stands.
    const QAbstractButton* clicked = box.clickedButton();
    for (const Choice& c : choices)
        if (clicked && clicked == box.button(c.button))
            return c.answer;
    return escapeAnswer;
}

} // namespace

int QtMsgBox::Show(void* owner, const std::string& text, const std::string& caption, unsigned type)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!qobject_cast<QApplication*>(app))
        return 0; // no windows in this process
    // The void pointer must have started as a QWidget pointer or null; the cast can't check it.
    QWidget* parent = static_cast<QWidget*>(owner);
    const QString qtext = QString::fromStdString(text);
    const QString qcaption = QString::fromStdString(caption);
    if (QThread::currentThread() == app->thread())
        return ShowOnUiThread(parent, qtext, qcaption, type);
    int answer = 0;
    // The lambda may capture locals by reference because this call returns only after it has run.
    // On the application's own thread a blocking queued call would deadlock, hence the direct call
    // above. That thread must be processing events, or the caller waits on.
    QMetaObject::invokeMethod(
        app, [&] { answer = ShowOnUiThread(parent, qtext, qcaption, type); }, Qt::BlockingQueuedConnection);
    return answer;
}

QtMsgBox& QtMsgBox::Instance()
{
    static QtMsgBox* box = new QtMsgBox; // never destroyed: workers may still ask
    return *box;
}

void QtMsgBox::Install()
{
    SetMsgBoxSink(&Instance());
}

} // namespace zukagui
