#include "app/screens/receiver/host_screen.h"

#include "app/screens/receiver/cloud_screen.h"
#include "app/screens/receiver/host_screen_reverse_viewer.h"
#include "app/screens/receiver/host_screen_texts.h"
#include "app/theme/zembra_theme.h"
#include "app/widgets/chat_icons.h"
#include "app/widgets/connected_panel.h"
#include "app/widgets/device_chat_button.h"
#include "app/widgets/dialog_result.h"
#include "app/widgets/file_transfer_status_row.h"
#include "app/widgets/session_chat_button.h"
#include "app/widgets/status_chip.h"
#include "platform/async/completer.h"
#include "platform/dialogs/qt_file_dialogs.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace zembra {

namespace {

const QString orange = QStringLiteral("#EF6C00");
const QString grey = QStringLiteral("#647386");
const QString green = QStringLiteral("#2E7D32");

QLabel* plainLabel(QWidget* parent, const QString& text = {})
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLabel* smallGreyLabel(QWidget* parent)
{
    QLabel* label = plainLabel(parent);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(grey));
    return label;
}

QFrame* card(QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setProperty("card", true);
    return frame;
}

void setText(QLabel* label, const std::optional<QString>& text)
{
    label->setText(text.value_or(QString()));
    label->setVisible(text.has_value());
}

// A checkbox with its subtitle below it, in one block.
QWidget* checkboxWithSubtitle(QWidget* parent, QCheckBox* box, const QString& subtitle)
{
    auto* block = new QWidget(parent);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(box);
    QLabel* text = smallGreyLabel(block);
    text->setText(subtitle);
    text->setContentsMargins(24, 0, 0, 0);
    layout->addWidget(text);
    return block;
}

}  // namespace

HostScreen::HostScreen(Options options, QWidget* parent) : QWidget(parent), _options(options)
{
    if (!options.platform.fileDialogs) {
        _ownFileDialogs = std::make_unique<QtFileDialogs>(this);
        options.platform.fileDialogs = _ownFileDialogs.get();
    }
    QPointer<HostScreen> self(this);
    HostScreenState::View view{
        .showNewChatMessageNotice = [self] {
            if (!self) {
                return;
            }
            self->showSnackBar(QStringLiteral("Nuovo messaggio dal tecnico"), QStringLiteral("Apri chat"), [self] {
                DeviceChatChannel* chat = self ? self->_state->deviceChat() : nullptr;
                if (chat && !chat->isChatOpen()) {
                    zembra::showDeviceChatDialog(self, *chat, HostScreenState::chatTitle);
                }
            });
        },
        .showDeviceChatDialog = [self](DeviceChatChannel& channel, QString title) -> QCoro::Task<void> {
            if (self) {
                co_await zembra::showDeviceChatDialog(self, channel, title);
            }
        },
        .showSessionChatDialog = [self](CloudSignalingChannel& channel, QString title) -> QCoro::Task<void> {
            if (!self) {
                co_return;
            }
            // Named first: GCC 12 mishandles temporaries made inside a co_await operand.
            std::function<void(QDialog*)> opened = [self](QDialog* dialog) {
                if (self) {
                    self->_sessionChatDialogs.push_back(dialog);
                }
            };
            co_await zembra::showSessionChatDialog(self, channel, title, std::move(opened));
        },
        .ask = [self](HostScreenState::Question question) -> QCoro::Task<std::optional<bool>> {
            if (!self) {
                co_return std::nullopt;
            }
            co_return co_await self->ask(std::move(question));
        },
        .showSnackBar = [self](QString text) {
            if (self) {
                self->showSnackBar(text);
            }
        },
        .askDisplayName = [self](QString current) -> QCoro::Task<std::optional<QString>> {
            if (!self) {
                co_return std::nullopt;
            }
            co_return co_await self->askDisplayName(std::move(current));
        },
    };
    _state = std::make_unique<HostScreenState>(HostScreenState::Options{
        .cloudAccessEnabled = options.tenantCloudAccess,
        .logonMode = options.logonMode,
        .view = std::move(view),
        .platform = std::move(options.platform),
    });

    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);
    buildAppBar(pageLayout);
    _body = new QStackedWidget(page);
    _column = buildColumn();
    _body->addWidget(_column);
    _reverseSlot = new QWidget;
    auto* reverseLayout = new QVBoxLayout(_reverseSlot);
    reverseLayout->setContentsMargins(16, 16, 16, 16);
    _reverseViewer = new HostScreenReverseViewer(
        {.state = _state.get(), .buildTenantCloud = [this] { return _buildTenantCloud(); }}, _reverseSlot);
    reverseLayout->addWidget(_reverseViewer);
    _body->addWidget(_reverseSlot);
    _body->addWidget(new QWidget);
    pageLayout->addWidget(_body, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ZembraThemeScope({.child = page}));

    _snackBarTimer = new QTimer(this);
    _snackBarTimer->setSingleShot(true);
    connect(_snackBarTimer, &QTimer::timeout, this, [this] {
        if (_snackBar) {
            _snackBar->deleteLater();
        }
    });

    connect(_state.get(), &HostScreenState::changed, this, &HostScreen::rebuild);
    // A session chat left open would send through a channel that is gone.
    connect(_state.get(), &HostScreenState::signalingEnding, this, [this] {
        for (const QPointer<QDialog>& dialog : std::exchange(_sessionChatDialogs, {})) {
            if (dialog) {
                dialog->reject();
            }
        }
    });
    rebuild();
    _state->initState();
}

HostScreen::~HostScreen()
{
    // The teardown goes on after the page: the state it works on stays until it has ended.
    HostScreenState* state = _state.release();
    disconnect(state, nullptr, this, nullptr);
    [](HostScreenState* owned, Completer<void> teardown) -> QCoro::Task<void> {
        try {
            co_await teardown;
        } catch (...) {
            // Reported by the state's disposal.
        }
        delete owned;
    }(state, state->dispose());
}

DeviceChatButton* HostScreen::chatButton() const
{
    return qobject_cast<DeviceChatButton*>(_chatControl.data());
}

void HostScreen::buildAppBar(QVBoxLayout* page)
{
    auto* bar = new QFrame;
    bar->setProperty("appBar", true);
    bar->setFixedHeight(56);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(16, 0, 8, 0);
    _title = plainLabel(bar);
    _title->setWordWrap(false);
    QFont font = _title->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setWeight(QFont::DemiBold);
    _title->setFont(font);
    layout->addWidget(_title, 1);
    // Master mode only: who the operators see, and the rename.
    _presence = plainLabel(bar);
    _presence->setWordWrap(false);
    _presence->setMaximumWidth(230);
    _presence->setStyleSheet(QStringLiteral("background: #E0F7FA; color: #00838F; border-radius: 12px; padding: 4px 10px;"));
    layout->addWidget(_presence);
    _editName = new QToolButton(bar);
    _editName->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    _editName->setToolTip(QStringLiteral("Modifica nome visibile"));
    _editName->setAutoRaise(true);
    layout->addWidget(_editName);
    connect(_editName, &QToolButton::clicked, this, [this] { _state->_editDisplayName(); });
    _inputToggle = new QPushButton(bar);
    _inputToggle->setFlat(true);
    layout->addWidget(_inputToggle);
    connect(_inputToggle, &QPushButton::clicked, this, [this] { _state->_toggleMacRemoteInput(); });
    _minimize = new QToolButton(bar);
    _minimize->setIcon(style()->standardIcon(QStyle::SP_TitleBarMinButton));
    _minimize->setToolTip(QStringLiteral("Minimizza"));
    _minimize->setAutoRaise(true);
    layout->addWidget(_minimize);
    // The button does not handle failures of its own.
    // Through the state's window, the one every other move of the receiver's window goes through.
    connect(_minimize, &QToolButton::clicked, this, [this] { _state->_window().minimize(); });
    page->addWidget(bar);
}

QWidget* HostScreen::buildColumn()
{
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);

    // 1. Status and chat.
    auto* status = new QWidget(column);
    auto* statusLayout = new QHBoxLayout(status);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(12);
    _statusChip = new StatusChip(RemoteSessionState::idle, status);
    statusLayout->addWidget(_statusChip);
    _chatSlot = new QWidget(status);
    auto* chatLayout = new QHBoxLayout(_chatSlot);
    chatLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->addWidget(_chatSlot);
    statusLayout->addStretch(1);
    layout->addWidget(status);
    _chatHint = smallGreyLabel(column);
    _chatHint->setText(QStringLiteral("Puoi chattare con il tecnico anche mentre si avvia il collegamento."));
    layout->addWidget(_chatHint);
    // 2. The 20-point gap (with the column's spacing on both sides).
    layout->addSpacing(20 - 2 * layout->spacing() > 0 ? 20 - 2 * layout->spacing() : 0);

    // 3. Idle card.
    _idleCard = card(column);
    auto* idle = new QVBoxLayout(_idleCard);
    idle->setContentsMargins(16, 16, 16, 16);
    idle->addWidget(plainLabel(_idleCard, QStringLiteral("Vai online: gli operatori vedranno subito che sei disponibile "
                                                         "e potranno collegarsi senza scambio codici.")));
    _allowPowerShell = new QCheckBox(QStringLiteral("Consenti PowerShell remoto"), _idleCard);
    idle->addWidget(checkboxWithSubtitle(
        _idleCard, _allowPowerShell,
        QStringLiteral("Permette al tecnico di eseguire comandi amministrativi durante questa sessione.")));
    _allowElevated = new QCheckBox(QStringLiteral("Consenti avvio di applicazioni admin"), _idleCard);
    idle->addWidget(checkboxWithSubtitle(
        _idleCard, _allowElevated,
        QStringLiteral("Il tecnico potrà specificare il percorso di un EXE sul PC remoto e usarlo con il mouse.")));
    _goOnline = new QPushButton(style()->standardIcon(QStyle::SP_MediaPlay), QString(), _idleCard);
    _goOnline->setProperty("filled", true);
    auto* goOnlineRow = new QHBoxLayout;
    goOnlineRow->addWidget(_goOnline);
    goOnlineRow->addStretch(1);
    idle->addLayout(goOnlineRow);
    layout->addWidget(_idleCard);
    connect(_allowPowerShell, &QCheckBox::toggled, this, [this](bool on) { _state->_allowRemotePowerShell = on; });
    connect(_allowElevated, &QCheckBox::toggled, this, [this](bool on) { _state->_allowElevatedLaunch = on; });
    connect(_goOnline, &QPushButton::clicked, this, [this] { _state->goOnline(); });

    // 4. Permission block.
    _permissionBlock = new QWidget(column);
    auto* permission = new QVBoxLayout(_permissionBlock);
    permission->setContentsMargins(0, 0, 0, 0);
    _permissionText = plainLabel(_permissionBlock);
    permission->addWidget(_permissionText);
    _privacyButton = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogDetailedView),
                                     QStringLiteral("Apri impostazioni privacy"), _permissionBlock);
    _privacyButton->setFlat(true);
    auto* privacyRow = new QHBoxLayout;
    privacyRow->addWidget(_privacyButton);
    privacyRow->addStretch(1);
    permission->addLayout(privacyRow);
    layout->addWidget(_permissionBlock);
    connect(_privacyButton, &QPushButton::clicked, this, [this] { _state->_checkMacPermissions(true); });

    // 5. and 6. Error and info lines.
    _error = plainLabel(column);
    _error->setStyleSheet(QStringLiteral("color: %1;").arg(orange));
    layout->addWidget(_error);
    _info = smallGreyLabel(column);
    layout->addWidget(_info);

    // 7. Tenant cloud view, built when shown.
    _cloudSlot = new QWidget(column);
    auto* cloudLayout = new QVBoxLayout(_cloudSlot);
    cloudLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_cloudSlot, 1);

    // 8. Waiting card.
    _waitingCard = new QFrame(column);
    _waitingCard->setStyleSheet(
        QStringLiteral("QFrame#waitingCard { background: #E0F7FA; border: 1px solid #80DEEA; border-radius: 12px; }"));
    _waitingCard->setObjectName(QStringLiteral("waitingCard"));
    auto* waiting = new QVBoxLayout(_waitingCard);
    waiting->setContentsMargins(16, 16, 16, 16);
    waiting->setSpacing(8);
    waiting->addWidget(plainLabel(_waitingCard, QStringLiteral("Sei online. In attesa di un operatore…")));
    _displayNameBlock = new QWidget(_waitingCard);
    auto* nameLayout = new QVBoxLayout(_displayNameBlock);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    nameLayout->setSpacing(4);
    nameLayout->addWidget(smallGreyLabel(_displayNameBlock));
    static_cast<QLabel*>(nameLayout->itemAt(0)->widget())->setText(QStringLiteral("Nome visibile agli operatori"));
    _displayNameField = new QLineEdit(_displayNameBlock);
    _displayNameField->setMaxLength(64);
    nameLayout->addWidget(_displayNameField);
    _displayNameError = plainLabel(_displayNameBlock);
    _displayNameError->setStyleSheet(QStringLiteral("color: #B3261E; font-size: 12px;"));
    nameLayout->addWidget(_displayNameError);
    _displayNameButton = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogInfoView), QString(), _displayNameBlock);
    _displayNameButton->setProperty("filled", true);
    auto* nameButtonRow = new QHBoxLayout;
    nameButtonRow->addWidget(_displayNameButton);
    nameButtonRow->addStretch(1);
    nameLayout->addLayout(nameButtonRow);
    waiting->addWidget(_displayNameBlock);
    _displayNameNotice = plainLabel(_waitingCard);
    _displayNameNotice->setStyleSheet(QStringLiteral("color: %1;").arg(green));
    waiting->addWidget(_displayNameNotice);
    _hostIdLabel = plainLabel(_waitingCard);
    _hostIdLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    waiting->addWidget(_hostIdLabel);
    _onlineSinceLabel = plainLabel(_waitingCard);
    waiting->addWidget(_onlineSinceLabel);
    layout->addWidget(_waitingCard);
    connect(_displayNameField, &QLineEdit::textEdited, this,
            [this](const QString& text) { _state->_displayNameController = text; });
    connect(_displayNameField, &QLineEdit::returnPressed, this, [this] { _state->_saveDisplayName(); });
    connect(_displayNameButton, &QPushButton::clicked, this, [this] { _state->_saveDisplayName(); });

    // 9. Connected block.
    _connectedBlock = new QWidget(column);
    auto* connected = new QVBoxLayout(_connectedBlock);
    connected->setContentsMargins(0, 0, 0, 0);
    connected->setSpacing(8);
    _connectedPanel = new ConnectedPanel({.mobile = false, .touchAuthorized = false, .compact = false}, _connectedBlock);
    connected->addWidget(_connectedPanel);
    _fileRow = new FileTransferStatusRow(_connectedBlock);
    connected->addWidget(_fileRow);
    _session = smallGreyLabel(_connectedBlock);
    _session->setTextInteractionFlags(Qt::TextSelectableByMouse);
    connected->addWidget(_session);
    _stats = plainLabel(_connectedBlock);
    connected->addWidget(_stats);
    _fallback = smallGreyLabel(_connectedBlock);
    connected->addWidget(_fallback);
    layout->addWidget(_connectedBlock);

    // 10. Reset button.
    _reset = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), QString(), column);
    _reset->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 18px; padding: 8px 16px; "
                                         "background: transparent; }")
                              .arg(grey));
    auto* resetRow = new QHBoxLayout;
    resetRow->addWidget(_reset);
    resetRow->addStretch(1);
    layout->addLayout(resetRow);
    connect(_reset, &QPushButton::clicked, this, [this] { _state->resetAndGoOnline(); });

    _bottomStretch = new QWidget(column);
    _bottomStretch->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    layout->addWidget(_bottomStretch, 1);
    return column;
}

QString HostScreen::title() const
{
    return _title->text();
}

QWidget* HostScreen::body() const
{
    return _body->currentWidget();
}

QWidget* HostScreen::tenantCloud() const
{
    return _cloud && _cloudSlot->isVisible() ? _cloud.data() : nullptr;
}

QLabel* HostScreen::snackBarLabel() const
{
    return _snackBar ? _snackBar->findChild<QLabel*>() : nullptr;
}

void HostScreen::rebuild()
{
    HostScreenState& state = *_state;
    const RemoteSessionState session = state.sessionState();
    const bool connected = session == RemoteSessionState::connected;
    const bool reverse = state._reverseViewerShown();

    _title->setText(reverse ? QStringLiteral("Schermo del Master") : QStringLiteral("Ricevi assistenza"));
    const bool presence = state._usesUserWorker() && state.online();
    _presence->setVisible(presence);
    _editName->setVisible(presence);
    _editName->setEnabled(!state._savingDisplayName);
    const QString shownName = state.displayName().trimmed();
    const QString pill = shownName.isEmpty() ? QStringLiteral("Online · in attesa") : QStringLiteral("Online · ") + shownName;
    _presence->setText(_presence->fontMetrics().elidedText(pill, Qt::ElideRight, 230 - 20));
    _inputToggle->setVisible(state._usesMacScreenCapture() && !state._usesAutomaticMacInput() && connected);
    _inputToggle->setText(state.macRemoteInputEnabled() ? QStringLiteral("Revoca controllo")
                                                        : QStringLiteral("Consenti controllo"));
    _inputToggle->setIcon(style()->standardIcon(state.macRemoteInputEnabled() ? QStyle::SP_MediaStop
                                                                              : QStyle::SP_ArrowRight));
    rebuildReverseViewerWindow();
    if (_reverseViewerWindow) {
        _body->setCurrentIndex(2);
    } else if (reverse) {
        _body->setCurrentIndex(1);
    } else {
        _body->setCurrentIndex(0);
    }
    _reverseViewer->rebuild();
    if (_windowViewer) {
        _windowViewer->rebuild();
    }

    _statusChip->setState(session);
    _statusChip->setVisible(!(state._usesUserWorker() && state.online()));
    rebuildChatControl();
    _chatHint->setVisible(!state.deviceChat() && !state._hasDeviceRegistration() && state.sessionId() &&
                          state.signaling() && session == RemoteSessionState::connecting);

    _idleCard->setVisible(session == RemoteSessionState::idle);
    _allowPowerShell->parentWidget()->setVisible(!state._isMobileQs());
    _allowElevated->parentWidget()->setVisible(!state._isMobileQs());
    {
        const QSignalBlocker blockPowerShell(_allowPowerShell);
        const QSignalBlocker blockElevated(_allowElevated);
        _allowPowerShell->setChecked(state._allowRemotePowerShell);
        _allowElevated->setChecked(state._allowElevatedLaunch);
    }
    _goOnline->setEnabled(!state.busy());
    _goOnline->setText(!state.busy()                    ? QStringLiteral("Vai online")
                       : state.startingNativeService() ? QStringLiteral("Avvio servizio nativo…")
                                                       : QStringLiteral("Attendi…"));

    _permissionBlock->setVisible(state._macPermissionMessage.has_value());
    _permissionText->setText(state._macPermissionMessage.value_or(QString()));
    _privacyButton->setEnabled(!state._checkingMacPermissions);
    setText(_error, state.errorText());
    setText(_info, state.infoText());

    const bool cloud = (state.online() || connected) && state._canShowTenantCloud();
    _cloudSlot->setVisible(cloud);
    rebuildTenantCloud();
    _bottomStretch->setVisible(!cloud);

    _waitingCard->setVisible(state.online() && !state._canShowTenantCloud() && !connected);
    _displayNameBlock->setVisible(!state._usesUserWorker());
    if (_displayNameField->text() != state._displayNameController) {
        _displayNameField->setText(state._displayNameController);
    }
    _displayNameField->setEnabled(!state._savingDisplayName);
    setText(_displayNameError, state._displayNameError);
    _displayNameButton->setEnabled(!state._savingDisplayName);
    _displayNameButton->setText(state._savingDisplayName ? QStringLiteral("Aggiornamento…")
                                                         : QStringLiteral("Aggiorna nome"));
    setText(_displayNameNotice, state._displayNameNotice);
    setText(_hostIdLabel, state.hostId() ? std::optional(QStringLiteral("ID dispositivo: ") + *state.hostId())
                                         : std::nullopt);
    setText(_onlineSinceLabel,
            state.onlineSince() ? std::optional(QStringLiteral("Online da: ") +
                                                formatOnlineSince(*state.onlineSince(), state._onlineSinceMicrosecond))
                                : std::nullopt);

    _connectedBlock->setVisible(connected);
    _fileRow->setVisible(state._fileTransferProgress.has_value());
    if (state._fileTransferProgress) {
        _fileRow->setProgress(*state._fileTransferProgress);
    }
    setText(_session, state.sessionId() ? std::optional(QStringLiteral("Sessione: ") + *state.sessionId())
                                        : std::nullopt);
    setText(_stats, state.hostStats() ? std::optional(hostStatsText(*state.hostStats())) : std::nullopt);
    setText(_fallback, state.hostStats() && state.hostStats()->reason
                           ? std::optional(QStringLiteral("Fallback JPEG: ") + *state.hostStats()->reason)
                           : std::nullopt);

    const bool ended = session == RemoteSessionState::failed || session == RemoteSessionState::closed;
    _reset->setVisible(connected || ended);
    _reset->setEnabled(!state.busy());
    // The backend's refusal, never the error line's wording, asks for a new enrolment.
    _reset->setText(connected                ? QStringLiteral("Chiudi e torna online")
                    : state.deviceRefused() ? QStringLiteral("Registra di nuovo il dispositivo")
                                            : QStringLiteral("Rilascia sessione e torna online"));
}

void HostScreen::rebuildChatControl()
{
    HostScreenState& state = *_state;
    ChatKind kind = ChatKind::none;
    const void* channel = nullptr;
    if (state.deviceChat()) {
        kind = ChatKind::device;
        channel = state.deviceChat();
    } else if (state._hasDeviceRegistration()) {
        kind = ChatKind::placeholder;
    } else if (state.sessionId() && state.signaling()) {
        kind = ChatKind::session;
        channel = state.signaling();
    }
    if (kind == _chatKind && channel == _chatChannel) {
        return;
    }
    delete _chatControl;
    _chatKind = kind;
    _chatChannel = channel;
    switch (kind) {
    case ChatKind::device:
        _chatControl = new DeviceChatButton(
            {.channel = state.deviceChat(), .title = HostScreenState::chatTitle, .compact = false}, _chatSlot);
        break;
    case ChatKind::placeholder: {
        auto* button = new QPushButton(chat_icons::chatBubble(palette().color(QPalette::ButtonText)),
                                       QStringLiteral("Chat con il tecnico · preparazione"), _chatSlot);
        button->setProperty("tonal", true);
        button->setEnabled(false);
        _chatControl = button;
        break;
    }
    case ChatKind::session:
        _chatControl = new SessionChatButton({.channel = state.signaling(),
                                              .label = QStringLiteral("Chat"),
                                              .dialogTitle = HostScreenState::chatTitle,
                                              .compact = false},
                                             _chatSlot);
        break;
    case ChatKind::none:
        _chatControl = nullptr;
        break;
    }
    if (_chatControl) {
        _chatSlot->layout()->addWidget(_chatControl);
    }
}

// A new tenant gets a new view: the view's client belongs to one tenant.
void HostScreen::rebuildTenantCloud()
{
    if (!_cloudSlot->isVisible()) {
        delete _cloud;
        _cloudTenant.clear();
        return;
    }
    const QString tenant = _state->_options.tenantId.value_or(_state->tenantId().value_or(QString()));
    if (_cloud && tenant == _cloudTenant) {
        // A renamed tenant keeps its view and the folder shown; only the title follows.
        if (const QString label = _tenantCloudLabel(); label != _cloudLabel) {
            _cloudLabel = label;
            _cloud->setTenant(tenant, label);
        }
        return;
    }
    delete _cloud;
    _cloudTenant = tenant;
    _cloudLabel = _tenantCloudLabel();
    _cloud = static_cast<CloudScreen*>(_buildTenantCloud());
    _cloudSlot->layout()->addWidget(_cloud);
}

// The name after "Files di ": the tenant's name, else its id.
QString HostScreen::_tenantCloudLabel() const
{
    const HostScreenState& state = *_state;
    QString label = state._options.tenantName.value_or(QString()).trimmed();
    if (label.isEmpty()) {
        label = state.tenantName().value_or(QString()).trimmed();
    }
    if (label.isEmpty()) {
        label = state._options.tenantId.value_or(state.tenantId().value_or(QString()));
    }
    return label;
}

// 9. The tenant cloud view.
QWidget* HostScreen::_buildTenantCloud()
{
    HostScreenState& state = *_state;
    const QString tenantId = state._options.tenantId.value_or(state.tenantId().value_or(QString()));
    QPointer<HostScreenState> guard(&state);
    return new CloudScreen({
        .tenantId = tenantId,
        .label = _cloudLabel,
        .idTokenProvider = [guard]() -> QCoro::Task<std::optional<QString>> {
            if (!guard) {
                co_return std::nullopt;
            }
            co_return co_await guard->_cloudIdToken();
        },
        .embedded = true,
        .readOnly = false,
        .allowUpload = false,
        .fileDialogs = state._options.platform.fileDialogs,
        .storageBaseUrl = state._options.platform.storageBaseUrl,
    });
}

// The viewer's own window, while the technician's screen is marked active.
void HostScreen::rebuildReverseViewerWindow()
{
    const bool wanted = _state->_reverseScreenActive && _state->_isMounted;
    if (wanted && !_reverseViewerWindow) {
        auto* dialog = new QDialog(this, Qt::Window | Qt::FramelessWindowHint);
        dialog->setModal(true);
        dialog->setStyleSheet(QStringLiteral("QDialog { background: #101820; }"));
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        _windowViewer = new HostScreenReverseViewer(
            {.state = _state.get(), .buildTenantCloud = [this] { return _buildTenantCloud(); }}, dialog);
        layout->addWidget(_windowViewer);
        _reverseViewerWindow = dialog;
        _state->_reverseViewerWindowOpen = true;
        connect(dialog, &QDialog::finished, this, [this, dialog] {
            if (_reverseViewerWindow == dialog) {
                _reverseViewerWindow = nullptr;
                _windowViewer = nullptr;
                _state->_reverseViewerWindowOpen = false;
                dialog->deleteLater();
                rebuild();
            }
        });
        dialog->showFullScreen();
    } else if (!wanted && _reverseViewerWindow) {
        QDialog* dialog = _reverseViewerWindow;
        _reverseViewerWindow = nullptr;
        _windowViewer = nullptr;
        _state->_reverseViewerWindowOpen = false;
        dialog->deleteLater();
    }
}

QCoro::Task<std::optional<bool>> HostScreen::ask(HostScreenState::Question question)
{
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(question.title);
    dialog->setMinimumWidth(380);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(16);
    QLabel* heading = plainLabel(dialog, question.title);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    heading->setFont(font);
    layout->addWidget(heading);
    // The text carries the peer's file name: plain text, never markup.
    QLabel* text = plainLabel(dialog, question.text);
    text->setObjectName(QStringLiteral("questionText"));
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* refuse = new QPushButton(question.refuse, dialog);
    refuse->setObjectName(QStringLiteral("refuse"));
    refuse->setFlat(true);
    auto* accept = new QPushButton(style()->standardIcon(question.acceptIcon == QLatin1String("upload")
                                                             ? QStyle::SP_ArrowUp
                                                             : QStyle::SP_ArrowDown),
                                   question.accept, dialog);
    accept->setObjectName(QStringLiteral("accept"));
    accept->setProperty("filled", true);
    buttons->addWidget(refuse);
    buttons->addWidget(accept);
    layout->addLayout(buttons);
    constexpr int refused = 2;
    connect(refuse, &QPushButton::clicked, dialog, [dialog] { dialog->done(refused); });
    connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
    const int result = co_await dialogResult(dialog);
    if (result == QDialog::Accepted) {
        co_return true;
    }
    if (result == refused) {
        co_return false;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> HostScreen::askDisplayName(QString current)
{
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Nome del dispositivo"));
    dialog->setMinimumWidth(360);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(plainLabel(dialog, QStringLiteral("Nome del dispositivo")));
    layout->addWidget(smallGreyLabel(dialog));
    static_cast<QLabel*>(layout->itemAt(1)->widget())->setText(QStringLiteral("Nome visibile agli operatori"));
    auto* field = new QLineEdit(current, dialog);
    field->setObjectName(QStringLiteral("displayName"));
    field->setMaxLength(64);
    layout->addWidget(field);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Annulla"), dialog);
    cancel->setFlat(true);
    auto* save = new QPushButton(QStringLiteral("Salva"), dialog);
    save->setProperty("filled", true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    layout->addLayout(buttons);
    auto name = std::make_shared<QString>();
    const auto close = [dialog, field, name] {
        *name = field->text().trimmed();
        dialog->accept();
    };
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(save, &QPushButton::clicked, dialog, close);
    connect(field, &QLineEdit::returnPressed, dialog, close);
    field->setFocus();
    const int result = co_await dialogResult(dialog);
    if (result != QDialog::Accepted) {
        co_return std::nullopt;
    }
    co_return *name;
}

void HostScreen::showSnackBar(const QString& text, const QString& action, std::function<void()> onAction)
{
    delete _snackBar;
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("snackBar"));
    bar->setStyleSheet(QStringLiteral("QFrame#snackBar { background: #323232; border-radius: 4px; } "
                                      "QLabel { color: white; } QPushButton { color: #80DEEA; border: none; }"));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(16, 10, 8, 10);
    layout->addWidget(plainLabel(bar, text), 1);
    if (!action.isEmpty()) {
        auto* button = new QPushButton(action, bar);
        layout->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, onAction] {
            if (_snackBar) {
                _snackBar->deleteLater();
            }
            if (onAction) {
                onAction();
            }
        });
    }
    _snackBar = bar;
    placeSnackBar();
    bar->show();
    bar->raise();
    _snackBarTimer->start(noticeDuration);
}

void HostScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeSnackBar();
}

void HostScreen::placeSnackBar()
{
    if (!_snackBar) {
        return;
    }
    const int margin = 16;
    const int width = std::min(this->width() - 2 * margin, 560);
    const int height = _snackBar->heightForWidth(width) > 0 ? _snackBar->heightForWidth(width)
                                                            : _snackBar->sizeHint().height();
    _snackBar->setGeometry((this->width() - width) / 2, this->height() - height - margin, width, height);
}

}  // namespace zembra
