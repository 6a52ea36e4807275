#include "app/screens/operator/operator_screen.h"

#include "app/screens/operator/plain_tool_tip.h"
#include "app/services/cloud/zembra_master_api.h"
#include "app/services/signaling/cloud_signaling_channel.h"
#include "app/services/signaling/device_chat_channel.h"
#include "app/theme/zembra_theme.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/chat_badge.h"
#include "app/widgets/chat_dialog_frame.h"
#include "app/widgets/device_chat_button.h"
#include "app/widgets/dialog_result.h"
#include "app/widgets/session_chat_button.h"
#include "app/widgets/zembra_icons.h"
#include "platform/errors/errors.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace zembra {

namespace {

// Narrower cards put the buttons under the name.
constexpr int narrowCardWidth = 560;
constexpr int cardGap = 10;
const QColor statusColor(0xEF, 0x6C, 0x00);

QLabel* plainLabel(const QString& text, QWidget* parent = nullptr)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A label that cuts its text with an ellipsis to the width it is given.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString& text, int maxLines) : _full(text), _maxLines(maxLines)
    {
        setTextFormat(Qt::PlainText);
        setToolTip(plainToolTip(text));
        setMinimumWidth(40);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setWordWrap(maxLines > 1);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        const QFontMetrics metrics(font());
        setText(metrics.elidedText(_full, Qt::ElideRight, event->size().width() * _maxLines - 8));
    }

private:
    QString _full;
    int _maxLines;
};

// A host card: name block beside the buttons when wide, above them when narrow.
class HostCard : public QFrame {
public:
    HostCard(QWidget* nameBlock, QWidget* buttons) : _buttons(buttons)
    {
        setProperty("card", true);
        setFrameShape(QFrame::StyledPanel);
        _layout = new QBoxLayout(QBoxLayout::LeftToRight, this);
        _layout->setContentsMargins(14, 10, 14, 10);
        _layout->addWidget(nameBlock, 1);
        _layout->addWidget(buttons);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        _layout->setDirection(event->size().width() < narrowCardWidth ? QBoxLayout::TopToBottom
                                                                       : QBoxLayout::LeftToRight);
        QFrame::resizeEvent(event);
    }

private:
    QBoxLayout* _layout = nullptr;
    QWidget* _buttons = nullptr;
};

// Empties the layout and deletes its widgets, but `keep` only leaves it.
void clearLayout(QLayout* layout, const QWidget* keep)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget(); widget && widget != keep) {
            // Later: the widget may be the sender of the click that got us here.
            widget->hide();
            widget->deleteLater();
        } else if (QLayout* child = item->layout()) {
            clearLayout(child, keep);
        }
        delete item;
    }
}

}  // namespace

void OperatorScreen::_buildOnlineList()
{
    _listPage = new QWidget;
    auto* outer = new QVBoxLayout(_listPage);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    _listLayout = new QVBoxLayout(body);
    _listLayout->setContentsMargins(20, 16, 20, 16);
    scroll->setWidget(body);
    outer->addWidget(scroll);
    _pages->addWidget(new ZembraThemeScope({.child = _listPage}));
}

QString OperatorScreen::_sessionChatTarget() const
{
    if (_sessionHost) {
        return QStringLiteral("device:") + _chatKey(_sessionHost->deviceId, _sessionHost->chatGeneration);
    }
    return _signaling ? QStringLiteral("session:") + _signaling->sessionId() : QString();
}

void OperatorScreen::_syncWaitingChatButton()
{
    const QString target = _sessionId ? _sessionChatTarget() : QString();
    if (target == _waitingChatTarget && (_waitingChat || target.isEmpty())) {
        return;
    }
    _waitingChatTarget = target;
    if (_waitingChat) {
        _waitingChat->hide();
        _waitingChat->deleteLater();
    }
    _waitingChat = target.isEmpty() ? nullptr : _buildSessionChatButton(false);
}

QWidget* OperatorScreen::_buildSessionChatButton(bool compact)
{
    const QString title = QStringLiteral("Chat con ") + _sessionHostName.value_or(QStringLiteral("dispositivo remoto"));
    if (_sessionHost) {
        return new DeviceChatButton({.channel = _chatFor(*_sessionHost), .title = title, .compact = compact});
    }
    if (_signaling) {
        return new SessionChatButton(
            {.channel = _signaling.get(), .label = QStringLiteral("Chat"), .dialogTitle = title, .compact = compact});
    }
    return nullptr;
}

QWidget* OperatorScreen::_buildHostCard(const OnlineHost& host)
{
    auto* nameBlock = new QWidget;
    auto* nameRow = new QHBoxLayout(nameBlock);
    nameRow->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel;
    const bool phone = host.platform == QStringLiteral("android") || host.platform == QStringLiteral("ios");
    icon->setPixmap(ZembraIcons::icon(phone ? ZembraIcons::Symbol::phone : ZembraIcons::Symbol::computer).pixmap(28, 28));
    nameRow->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    auto* name = new ElidedLabel(host.displayName, 1);
    QFont bold = name->font();
    bold.setWeight(QFont::DemiBold);
    name->setFont(bold);
    texts->addWidget(name);
    auto* details = new ElidedLabel(host.platformLabel() + QStringLiteral(" · Host ID: ") + host.deviceId, 2);
    details->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(details);
    nameRow->addLayout(texts, 1);

    auto* buttons = new QWidget;
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->addStretch(1);
    if (!host.chatGeneration.isEmpty()) {
        const QString key = _chatKey(host.deviceId, host.chatGeneration);
        auto* chat = new QToolButton;
        chat->setIcon(ZembraIcons::icon(ZembraIcons::Symbol::chat));
        chat->setToolTip(plainToolTip(QStringLiteral("Chat con ") + host.displayName));
        chat->setAccessibleName(QStringLiteral("Chat con ") + host.displayName);
        chat->setAutoRaise(true);
        const auto read = _chatReadSeq.find(key);
        const bool unread = (read == _chatReadSeq.end() ? 0 : read->second) < host.chatLastDeviceSeq;
        chat->setProperty("unread", unread);
        if (unread) {
            (new ChatBadge(chat))->setCount(1);
        }
        connect(chat, &QToolButton::clicked, this, [this, host] { _openQueueChat(host); });
        buttonRow->addWidget(chat);
    }
    if (_options.canManageDevices) {
        auto* manage = new QToolButton;
        manage->setIcon(ZembraIcons::icon(ZembraIcons::Symbol::more));
        manage->setToolTip(QStringLiteral("Gestisci utente"));
        manage->setAccessibleName(QStringLiteral("Gestisci utente"));
        manage->setAutoRaise(true);
        manage->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(manage);
        QAction* rename = menu->addAction(QStringLiteral("Rinomina"));
        rename->setData(QStringLiteral("rename"));
        QAction* remove = menu->addAction(_options.kind == QStringLiteral("quick_support")
                                              ? QStringLiteral("Chiudi QS e rimuovi dalla coda")
                                              : QStringLiteral("Rimuovi dalla coda"));
        remove->setData(QStringLiteral("remove"));
        connect(rename, &QAction::triggered, this, [this, host] { _renameOnlineDevice(host); });
        connect(remove, &QAction::triggered, this, [this, host] { _removeOnlineDevice(host); });
        manage->setMenu(menu);
        buttonRow->addWidget(manage);
    }
    auto* connectButton = new QPushButton(QStringLiteral("Connetti"));
    connectButton->setProperty("filled", true);
    connectButton->setEnabled(!_connecting && host.online && !host.busy);
    connect(connectButton, &QPushButton::clicked, this, [this, host] { _connectToHost(host); });
    buttonRow->addWidget(connectButton);

    auto* card = new HostCard(nameBlock, buttons);
    card->setObjectName(QStringLiteral("host:") + host.deviceId);
    return card;
}

QMenu* OperatorScreen::_openHostMenu() const
{
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    for (const QWidget* level = menu; level; level = level->parentWidget()) {
        if (level == _listPage) {
            return menu;
        }
    }
    return nullptr;
}

void OperatorScreen::_render()
{
    if (!_pages) {
        return;
    }
    const bool connected = _sessionState == RemoteSessionState::connected;
    _pages->setCurrentIndex(connected ? 1 : 0);
    // Rebuilding the cards would take a host's open menu away under the technician's pointer:
    // the list is rebuilt once the menu has closed.
    if (QMenu* open = _openHostMenu()) {
        if (!_renderAfterMenu) {
            _renderAfterMenu = true;
            connect(open, &QMenu::aboutToHide, this, [this] {
                QTimer::singleShot(0, this, [this] {
                    _renderAfterMenu = false;
                    _render();
                });
            }, Qt::SingleShotConnection);
        }
        return;
    }
    // The waiting line's chat button parents the chat dialog it opened: it outlives the rebuild.
    clearLayout(_listLayout, _waitingChat);
    _syncWaitingChatButton();

    auto* header = new QHBoxLayout;
    auto* title = plainLabel(QStringLiteral("Utenti Online"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title);
    header->addStretch(1);
    auto* refresh = new QToolButton;
    refresh->setIcon(ZembraIcons::icon(ZembraIcons::Symbol::refresh));
    refresh->setToolTip(QStringLiteral("Aggiorna"));
    refresh->setAccessibleName(QStringLiteral("Aggiorna"));
    refresh->setAutoRaise(true);
    refresh->setEnabled(!_loadingHosts);
    connect(refresh, &QToolButton::clicked, this, [this] { _refreshHosts(); });
    header->addWidget(refresh);
    _listLayout->addLayout(header);

    if (_status) {
        auto* status = plainLabel(*_status);
        status->setObjectName(QStringLiteral("status"));
        status->setWordWrap(true);
        QPalette palette = status->palette();
        palette.setColor(QPalette::WindowText, statusColor);
        status->setPalette(palette);
        _listLayout->addWidget(status);
    }

    const bool claimed = _sessionId.has_value();
    if (claimed && !connected) {
        auto* waiting = new QHBoxLayout;
        waiting->addWidget(new BusySpinner(16));
        auto* text = plainLabel(QStringLiteral("Richiesta inviata a ") + _sessionHostName.value_or(QStringLiteral("PC remoto")) +
                                QStringLiteral("; attendo la risposta."));
        text->setWordWrap(true);
        waiting->addWidget(text, 1);
        _listLayout->addLayout(waiting);
        auto* actions = new QHBoxLayout;
        if (_waitingChat) {
            actions->addWidget(_waitingChat);
            _waitingChat->show();
        }
        auto* cancel = new QPushButton(QStringLiteral("Annulla tentativo"));
        cancel->setEnabled(!_endingSession);
        connect(cancel, &QPushButton::clicked, this, [this] { _endSession(); });
        actions->addWidget(cancel);
        actions->addStretch(1);
        _listLayout->addLayout(actions);
    } else if (_waitingChat) {
        _waitingChat->hide();
    }

    auto* progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("connectProgress"));
    progress->setTextVisible(false);
    progress->setFixedHeight(3);
    progress->setRange(0, 0);
    // The line keeps its height when idle, so the list does not jump.
    progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QSizePolicy keep = progress->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    progress->setSizePolicy(keep);
    progress->setVisible(_connecting);
    _listLayout->addWidget(progress);

    if (_loadingHosts) {
        auto* spinnerRow = new QHBoxLayout;
        spinnerRow->addStretch(1);
        spinnerRow->addWidget(new BusySpinner(32));
        spinnerRow->addStretch(1);
        _listLayout->addLayout(spinnerRow);
    } else if (_hosts.empty()) {
        auto* empty = plainLabel(claimed ? QStringLiteral("Connessione in attesa del PC remoto…")
                                         : QStringLiteral("Nessun utente online al momento."));
        empty->setObjectName(QStringLiteral("emptyList"));
        empty->setForegroundRole(QPalette::PlaceholderText);
        empty->setAlignment(Qt::AlignCenter);
        _listLayout->addSpacing(24);
        _listLayout->addWidget(empty);
    } else {
        for (const OnlineHost& host : _hosts) {
            _listLayout->addWidget(_buildHostCard(host));
            _listLayout->addSpacing(cardGap);
        }
    }
    _listLayout->addStretch(1);
    _updateRemoteView();
}

QCoro::Task<void> OperatorScreen::_openQueueChat(OnlineHost host)
{
    const std::shared_ptr<bool> alive = _alive;
    const QString key = _chatKey(host.deviceId, host.chatGeneration);
    DeviceChatChannel* channel = _chatFor(host);
    _chatReadSeq[key] = host.chatLastDeviceSeq;
    _render();
    co_await showDeviceChatDialog(this, *channel, QStringLiteral("Chat con ") + host.displayName);
    if (!*alive) {
        co_return;
    }
    std::int64_t last = 0;
    if (!channel->messages().empty()) {
        const Json& message = channel->messages().back();
        if (const Json* sequence = json::member(message, "sequence"); sequence && sequence->is_number_integer()) {
            last = sequence->get<std::int64_t>();
        }
    }
    _chatReadSeq[key] = std::max(host.chatLastDeviceSeq, last);
    _render();
}

QCoro::Task<void> OperatorScreen::_openSessionChat()
{
    if (!_signaling) {
        co_return;
    }
    const std::shared_ptr<CloudSignalingChannel> signaling = _signaling;
    co_await showSessionChatDialog(this, *signaling,
                                   QStringLiteral("Chat con ") + _sessionHostName.value_or(QStringLiteral("dispositivo remoto")));
}

QCoro::Task<void> OperatorScreen::_removeOnlineDevice(OnlineHost host)
{
    const std::shared_ptr<bool> alive = _alive;
    const bool quickSupport = _options.kind == QStringLiteral("quick_support");
    const QString quoted = QStringLiteral("\"") + host.displayName + QStringLiteral("\"");
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    ZembraThemeScope::follow(dialog);
    dialog->setObjectName(QStringLiteral("removeDeviceDialog"));
    dialog->setWindowTitle(quickSupport ? QStringLiteral("Chiudi QS e rimuovi dalla coda") : QStringLiteral("Rimuovi dalla coda"));
    auto* layout = new QVBoxLayout(dialog);
    auto* title = plainLabel(dialog->windowTitle());
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);
    layout->addWidget(title);
    auto* text = plainLabel(quickSupport ? QStringLiteral("Zembra QS verrà chiuso sul dispositivo ") + quoted +
                                               QStringLiteral(" e rimosso dalla coda. Se l’interlocutore lo riapre, tornerà visibile.")
                                         : QStringLiteral("Rimuovere ") + quoted +
                                               QStringLiteral(" dagli utenti disponibili? La registrazione resta attiva e potrà "
                                                              "ricomparire dopo una nuova connessione del dispositivo."));
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole);
    QPushButton* yes = buttons->addButton(quickSupport ? QStringLiteral("Chiudi e rimuovi") : QStringLiteral("Rimuovi"),
                                          QDialogButtonBox::AcceptRole);
    yes->setProperty("filled", true);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    const int answer = co_await dialogResult(dialog);
    if (answer != QDialog::Accepted || !*alive) {
        co_return;
    }
    try {
        const bool shutdownRequested = co_await _options.masterApi->removeDeviceFromQueue(host.deviceId, _options.tenantId);
        if (!*alive) {
            co_return;
        }
        co_await _refreshHosts();
        if (!*alive) {
            co_return;
        }
        _showQueueMessage(shutdownRequested
                              ? QStringLiteral("Richiesta di chiusura inviata a ") + host.displayName + QStringLiteral(".")
                              : QStringLiteral("Utente rimosso dalla coda; il QS non risulta online per ricevere la chiusura."));
    } catch (const std::exception& error) {
        if (*alive) {
            _showQueueMessage(QStringLiteral("Rimozione non riuscita: ") + errorText(error));
        }
    }
}

QCoro::Task<void> OperatorScreen::_renameOnlineDevice(OnlineHost host)
{
    const std::shared_ptr<bool> alive = _alive;
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    ZembraThemeScope::follow(dialog);
    dialog->setObjectName(QStringLiteral("renameDeviceDialog"));
    dialog->setWindowTitle(QStringLiteral("Rinomina utente"));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(plainLabel(QStringLiteral("Rinomina utente")));
    layout->addWidget(plainLabel(QStringLiteral("Nome visualizzato")));
    auto* field = new QLineEdit(host.displayName);
    field->setObjectName(QStringLiteral("displayName"));
    field->setPlaceholderText(QStringLiteral("Nome visualizzato"));
    field->setMaxLength(64);
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole);
    QPushButton* save = buttons->addButton(QStringLiteral("Salva"), QDialogButtonBox::AcceptRole);
    save->setProperty("filled", true);
    save->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    connect(field, &QLineEdit::returnPressed, dialog, &QDialog::accept);
    layout->addWidget(buttons);
    QString text;
    connect(dialog, &QDialog::accepted, dialog, [&text, field] { text = field->text(); });
    QTimer::singleShot(0, field, [field] { field->setFocus(); });
    const int answer = co_await dialogResult(dialog);
    if (answer != QDialog::Accepted || !*alive) {
        co_return;
    }
    if (text.trimmed().isEmpty()) {
        _showQueueMessage(QStringLiteral("Inserisci un nome per l’utente."));
        co_return;
    }
    try {
        co_await _options.masterApi->renameDevice(host.deviceId, text, _options.tenantId);
        if (!*alive) {
            co_return;
        }
        co_await _refreshHosts();
    } catch (const std::exception& error) {
        if (*alive) {
            _showQueueMessage(QStringLiteral("Rinomina non riuscita: ") + errorText(error));
        }
    }
}

}  // namespace zembra
