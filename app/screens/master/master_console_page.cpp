#include "app/screens/master/master_console_page.h"

#include "app/screens/master/master_page_frame.h"
#include "app/widgets/busy_spinner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace zembra {

namespace {

QString roleText(const QString& role)
{
    if (role == QLatin1String("owner")) {
        return QStringLiteral("proprietario");
    }
    if (role == QLatin1String("admin")) {
        return QStringLiteral("amministratore");
    }
    return role.isEmpty() ? QStringLiteral("operatore") : role;
}

QString deviceName(const MasterDevice& device)
{
    return device.displayName.trimmed().isEmpty() ? QStringLiteral("PC remoto") : device.displayName.trimmed();
}

}  // namespace

MasterConsolePage::MasterConsolePage(Options options, QWidget* parent) : QWidget(parent), _options(std::move(options))
{
    auto* frame = new MasterPageFrame(QStringLiteral("Console Zembra"));
    if (_options.onSignOut) {
        auto* signOut = new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton), QStringLiteral("Esci"));
        signOut->setObjectName(QStringLiteral("signOut"));
        signOut->setFlat(true);
        frame->actions()->addWidget(signOut);
        connect(signOut, &QPushButton::clicked, this, [this] { _options.onSignOut(); });
    }
    QVBoxLayout* column = frame->column();
    _member = MasterPageFrame::plainLabel();
    _member->setObjectName(QStringLiteral("memberLine"));
    QFont font = _member->font();
    font.setWeight(QFont::DemiBold);
    _member->setFont(font);
    column->addWidget(_member);
    _tenant = MasterPageFrame::greyLabel();
    _tenant->setObjectName(QStringLiteral("tenantLine"));
    column->addWidget(_tenant);

    auto* loadingRow = new QHBoxLayout;
    _spinner = new BusySpinner(20);
    loadingRow->addWidget(_spinner);
    _loading = MasterPageFrame::plainLabel(QStringLiteral("Caricamento del profilo…"));
    loadingRow->addWidget(_loading, 1);
    column->addLayout(loadingRow);
    _error = MasterPageFrame::errorLabel();
    _error->setObjectName(QStringLiteral("memberError"));
    column->addWidget(_error);
    _retry = new QPushButton(QStringLiteral("Riprova"));
    _retry->setFlat(true);
    column->addWidget(_retry, 0, Qt::AlignLeft);
    connect(_retry, &QPushButton::clicked, this, [this] {
        if (_options.onRetry) {
            _options.onRetry();
        }
    });

    _queue = MasterPageFrame::plainLabel();
    _queue->setObjectName(QStringLiteral("queueLine"));
    column->addWidget(_queue);
    _open = new QPushButton(style()->standardIcon(QStyle::SP_ComputerIcon), QStringLiteral("Apri controllo remoto"));
    _open->setObjectName(QStringLiteral("openWorkspace"));
    _open->setProperty("filled", true);
    column->addWidget(_open, 0, Qt::AlignLeft);
    connect(_open, &QPushButton::clicked, this, [this] {
        if (_options.onOpenWorkspace) {
            _options.onOpenWorkspace();
        }
    });
    _controlMissing = MasterPageFrame::errorLabel();
    _controlMissing->setObjectName(QStringLiteral("controlMissing"));
    _controlMissing->setText(QStringLiteral("Il tuo account non ha il permesso \"control\": non puoi aprire il controllo "
                                            "remoto. Chiedi a un amministratore del tenant di concederlo."));
    column->addWidget(_controlMissing);
    _notice = MasterPageFrame::greyLabel();
    _notice->setObjectName(QStringLiteral("consoleNotice"));
    _notice->hide();
    column->addWidget(_notice);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    showLoading();
}

void MasterConsolePage::showLoading()
{
    _spinner->show();
    _loading->show();
    _error->hide();
    _retry->hide();
    _queue->hide();
    _open->hide();
    _controlMissing->hide();
}

void MasterConsolePage::showMember(const Shown& member)
{
    _member->setText(QStringLiteral("Accesso come ") + member.email);
    _tenant->setText(QStringLiteral("Tenant: %1 · ruolo: %2").arg(member.tenantName, roleText(member.role)));
    _spinner->hide();
    _loading->hide();
    _error->hide();
    _retry->hide();
    _queue->setVisible(member.mayControl);
    _open->show();
    _open->setEnabled(member.mayControl);
    _controlMissing->setVisible(!member.mayControl);
}

void MasterConsolePage::showLoadError(const QString& text)
{
    _spinner->hide();
    _loading->hide();
    _error->setText(text);
    _error->show();
    _retry->show();
    _queue->hide();
    _open->hide();
    _controlMissing->hide();
}

void MasterConsolePage::showQueue(const QList<MasterDevice>& waiting)
{
    if (waiting.isEmpty()) {
        _queue->setText(QStringLiteral("Nessun dispositivo in attesa."));
        return;
    }
    QStringList names;
    for (const MasterDevice& device : waiting) {
        names << deviceName(device);
    }
    _queue->setText((waiting.size() == 1 ? QStringLiteral("1 dispositivo in attesa: ")
                                         : QStringLiteral("%1 dispositivi in attesa: ").arg(waiting.size()))
                    + names.join(QStringLiteral(", ")));
}

void MasterConsolePage::setNotice(const QString& text)
{
    _notice->setText(text);
    _notice->setVisible(!text.isEmpty());
}

}  // namespace zembra
