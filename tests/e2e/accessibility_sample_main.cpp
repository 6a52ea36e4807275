// A small window for the accessibility reader's own test: a label, a hidden label, a button that
// changes the label and opens a dialog, and a named field that echoes what it holds.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Finestra di prova"));
    auto* layout = new QVBoxLayout(&window);
    auto* status = new QLabel(QStringLiteral("In attesa"), &window);
    auto* hidden = new QLabel(QStringLiteral("Nascosto"), &window);
    // Hidden explicitly, so it stays hidden when the parent window is shown.
    hidden->hide();
    // The ampersand marks the mnemonic; the shown text is "Apri".
    auto* open = new QPushButton(QStringLiteral("&Apri"), &window);
    layout->addWidget(status);
    layout->addWidget(hidden);
    layout->addWidget(open);
    auto* fieldLabel = new QLabel(QStringLiteral("&Nome:"), &window);
    auto* field = new QLineEdit(&window);
    // The buddy label lends the field its accessible name, which is how a reader finds it.
    fieldLabel->setBuddy(field);
    auto* echo = new QLabel(&window);
    layout->addWidget(fieldLabel);
    layout->addWidget(field);
    layout->addWidget(echo);
    QObject::connect(field, &QLineEdit::textChanged, echo, [echo](const QString& text) { echo->setText(QStringLiteral("Scritto: ") + text); });

    // Declared after its parent window, so it is destroyed first and the parent does not delete it
    // again.
    QDialog dialog(&window);
    dialog.setWindowTitle(QStringLiteral("Domanda"));
    auto* dialogLayout = new QVBoxLayout(&dialog);
    dialogLayout->addWidget(new QLabel(QStringLiteral("Vuoi chiudere?"), &dialog));
    auto* close = new QPushButton(QStringLiteral("Chiudi"), &dialog);
    dialogLayout->addWidget(close);
    QObject::connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    // Only accepting gets here: a dialog closed with Escape is rejected and leaves "Aperto".
    QObject::connect(&dialog, &QDialog::accepted, status, [status] { status->setText(QStringLiteral("Chiuso")); });
    QObject::connect(open, &QPushButton::clicked, &dialog, [status, &dialog] {
        status->setText(QStringLiteral("Aperto"));
        // Returns at once, unlike exec(), so the button's handler ends and the main event loop
        // goes on serving the window.
        dialog.open();
    });

    window.show();
    return application.exec();
}
