#include "app/screens/master/master_sign_in_page.h"

#include "app/screens/master/master_page_frame.h"
#include "app/widgets/busy_spinner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace zembra {

namespace {

// The longest address the sign-in service takes.
constexpr int maxEmailLength = 254;

QLineEdit* field(QVBoxLayout* column, const QString& label, const QString& name)
{
    QLabel* caption = MasterPageFrame::plainLabel(label);
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    // The label names the field for a screen reader too.
    caption->setBuddy(edit);
    column->addWidget(caption);
    column->addWidget(edit);
    return edit;
}

}  // namespace

MasterSignInPage::MasterSignInPage(Options options, QWidget* parent) : QWidget(parent), _options(std::move(options))
{
    auto* frame = new MasterPageFrame(QStringLiteral("Console Zembra"));
    QVBoxLayout* column = frame->column();
    QLabel* heading = MasterPageFrame::plainLabel(QStringLiteral("Accedi"));
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    column->addWidget(heading);
    column->addWidget(MasterPageFrame::greyLabel(
        QStringLiteral("Accedi con l'account del tuo tenant per vedere i dispositivi in attesa e collegarti.")));
    _email = field(column, QStringLiteral("E-mail"), QStringLiteral("email"));
    _email->setMaxLength(maxEmailLength);
    _email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    _password = field(column, QStringLiteral("Password"), QStringLiteral("password"));
    _password->setEchoMode(QLineEdit::Password);
    _error = MasterPageFrame::errorLabel();
    _error->setObjectName(QStringLiteral("signInError"));
    column->addWidget(_error);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    _spinner = new BusySpinner(20);
    _spinner->hide();
    row->addWidget(_spinner);
    _signIn = new QPushButton(QStringLiteral("Accedi"));
    _signIn->setObjectName(QStringLiteral("signIn"));
    _signIn->setProperty("filled", true);
    _signIn->setDefault(true);
    row->addWidget(_signIn);
    column->addLayout(row);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);

    connect(_signIn, &QPushButton::clicked, this, &MasterSignInPage::_submit);
    connect(_email, &QLineEdit::returnPressed, this, &MasterSignInPage::_submit);
    connect(_password, &QLineEdit::returnPressed, this, &MasterSignInPage::_submit);
    setFocusProxy(_email);
}

void MasterSignInPage::_submit()
{
    if (_busy) {
        return;
    }
    const QString email = _email->text().trimmed();
    const QString password = _password->text();
    if (email.isEmpty() || password.isEmpty()) {
        setError(QStringLiteral("Inserisci e-mail e password."));
        (email.isEmpty() ? _email : _password)->setFocus();
        return;
    }
    setError({});
    if (_options.onSubmit) {
        _options.onSubmit(email, password);
    }
}

void MasterSignInPage::setBusy(bool busy)
{
    _busy = busy;
    _email->setEnabled(!busy);
    _password->setEnabled(!busy);
    _signIn->setEnabled(!busy);
    _signIn->setText(busy ? QStringLiteral("Accesso in corso…") : QStringLiteral("Accedi"));
    _spinner->setVisible(busy);
    if (!busy) {
        // A failed attempt leaves the password to be typed again; an empty address comes first.
        QLineEdit* next = _email->text().trimmed().isEmpty() ? _email : _password;
        next->setFocus();
        next->selectAll();
    }
}

void MasterSignInPage::setError(const QString& text)
{
    _error->setText(text);
    _error->setVisible(!text.isEmpty());
}

QString MasterSignInPage::error() const
{
    return _error->isVisibleTo(this) ? _error->text() : QString();
}

void MasterSignInPage::reset(const QString& email)
{
    setBusy(false);
    _email->setText(email);
    _password->clear();
    (email.isEmpty() ? _email : _password)->setFocus();
}

}  // namespace zembra
