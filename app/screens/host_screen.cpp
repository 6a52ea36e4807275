#include "app/screens/host_screen.h"

#include "app/theme/zembra_theme.h"
#include "app/widgets/device_chat_button.h"
#include "app/widgets/session_chat_button.h"
#include "app/widgets/status_chip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace zembra {

namespace {

QLabel* plainLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

HostScreen::HostScreen(Options options, QWidget* parent) : QWidget(parent), _options(options)
{
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(32, 28, 32, 28);
    pageLayout->setSpacing(12);

    auto* header = new QHBoxLayout;
    _status = new StatusChip(RemoteSessionState::idle, page);
    header->addWidget(_status);
    header->addStretch(1);
    _chatSlot = new QWidget(page);
    auto* chatLayout = new QHBoxLayout(_chatSlot);
    chatLayout->setContentsMargins(0, 0, 0, 0);
    header->addWidget(_chatSlot);
    pageLayout->addLayout(header);

    _name = plainLabel(page);
    _session = plainLabel(page);
    _session->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _error = plainLabel(page);
    _error->setStyleSheet(QStringLiteral("color: #d32f2f;"));
    _info = plainLabel(page);
    _info->setStyleSheet(QStringLiteral("color: #647386;"));
    pageLayout->addWidget(_name);
    pageLayout->addWidget(_session);
    pageLayout->addWidget(_error);
    pageLayout->addWidget(_info);

    auto* buttons = new QHBoxLayout;
    _goOnline = new QPushButton(QStringLiteral("Vai online"), page);
    _goOnline->setProperty("filled", true);
    _reset = new QPushButton(page);
    buttons->addWidget(_goOnline);
    buttons->addWidget(_reset);
    buttons->addStretch(1);
    pageLayout->addLayout(buttons);
    pageLayout->addStretch(1);

    _noticeBar = new QWidget(page);
    auto* noticeLayout = new QHBoxLayout(_noticeBar);
    _notice = plainLabel(_noticeBar);
    _notice->setText(QStringLiteral("Nuovo messaggio dal tecnico"));
    auto* openChat = new QPushButton(QStringLiteral("Apri chat"), _noticeBar);
    noticeLayout->addWidget(_notice, 1);
    noticeLayout->addWidget(openChat);
    _noticeBar->setStyleSheet(QStringLiteral("background: #323232; color: white; border-radius: 4px;"));
    _noticeBar->hide();
    pageLayout->addWidget(_noticeBar);
    _noticeTimer = new QTimer(this);
    _noticeTimer->setSingleShot(true);
    connect(_noticeTimer, &QTimer::timeout, _noticeBar, &QWidget::hide);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ZembraThemeScope({.child = page}));

    QPointer<HostScreen> self(this);
    HostScreenState::View view{
        .showNewChatMessageNotice = [self] {
            if (self) {
                self->showNewMessageNotice();
            }
        },
        .showDeviceChatDialog = [self](DeviceChatChannel& channel, QString title) -> QCoro::Task<void> {
            if (self) {
                co_await zembra::showDeviceChatDialog(self, channel, title);
            }
        },
        .showSessionChatDialog = [self](CloudSignalingChannel& channel, QString title) -> QCoro::Task<void> {
            if (self) {
                co_await zembra::showSessionChatDialog(self, channel, title);
            }
        },
    };
    _state = std::make_unique<HostScreenState>(HostScreenState::Options{
        .cloudAccessEnabled = options.tenantCloudAccess,
        .logonMode = options.logonMode,
        .view = std::move(view),
        .platform = options.platform,
    });
    connect(_state.get(), &HostScreenState::changed, this, &HostScreen::rebuild);
    connect(_goOnline, &QPushButton::clicked, this, [this] { _state->goOnline(); });
    connect(_reset, &QPushButton::clicked, this, [this] { _state->resetAndGoOnline(); });
    connect(openChat, &QPushButton::clicked, this, [this] {
        _noticeBar->hide();
        DeviceChatChannel* chat = _state->deviceChat();
        if (chat && !chat->isChatOpen()) {
            zembra::showDeviceChatDialog(this, *chat, HostScreenState::chatTitle);
        }
    });
    rebuild();
    _state->initState();
}

HostScreen::~HostScreen()
{
    // The teardown goes on after the page: the state it works on stays until it has ended.
    HostScreenState* state = _state.release();
    // This must come before dispose() is called below. A changed signal sent during the teardown
    // would otherwise run rebuild, which dereferences _state, and release() has just left that
    // null.
    disconnect(state, nullptr, this, nullptr);
    // The lambda captures nothing and takes what it needs as parameters, which are copied into the
    // coroutine's frame. Captures would die with the temporary lambda at the first suspension, and
    // this coroutine has to run on after the page.
    [](HostScreenState* owned, Completer<void> teardown) -> QCoro::Task<void> {
        try {
            co_await teardown;
        } catch (...) {
            // Reported by the state's disposal.
        }
        // Reached after success and failure alike, since the catch swallows the exception; this is
        // where the released state is finally freed.
        delete owned;
    }(state, state->dispose());
}

void HostScreen::rebuild()
{
    const HostScreenState& state = *_state;
    const RemoteSessionState session = state.sessionState();
    _status->setState(session);
    _name->setText(state.displayName().isEmpty() ? QString() : QStringLiteral("Nome: ") + state.displayName());
    _name->setVisible(!state.displayName().isEmpty());
    _session->setText(state.sessionId() ? QStringLiteral("Sessione: ") + *state.sessionId() : QString());
    _session->setVisible(state.sessionId().has_value());
    _error->setText(state.errorText().value_or(QString()));
    _error->setVisible(state.errorText().has_value());
    _info->setText(state.infoText().value_or(QString()));
    _info->setVisible(state.infoText().has_value());

    _goOnline->setVisible(session == RemoteSessionState::idle);
    _goOnline->setText(state.startingNativeService() ? QStringLiteral("Avvio servizio nativo…")
                                                     : QStringLiteral("Vai online"));
    _goOnline->setEnabled(!state.busy());
    const bool ended = session == RemoteSessionState::failed || session == RemoteSessionState::closed;
    if (session == RemoteSessionState::connected) {
        _reset->setText(QStringLiteral("Chiudi e torna online"));
    } else if (ended) {
        _reset->setText(state.deviceRefused() ? QStringLiteral("Registra di nuovo il dispositivo")
                                              : QStringLiteral("Rilascia sessione e torna online"));
    }
    _reset->setVisible(session == RemoteSessionState::connected || ended);
    _reset->setEnabled(!state.busy());

    if (state.deviceChat() != _shownChat) {
        delete _chatButton;
        _shownChat = state.deviceChat();
        if (_shownChat) {
            _chatButton = new DeviceChatButton({.channel = _shownChat, .title = HostScreenState::chatTitle}, _chatSlot);
            _chatSlot->layout()->addWidget(_chatButton);
        }
    }
}

void HostScreen::showNewMessageNotice()
{
    _noticeBar->show();
    _noticeTimer->start(noticeDuration);
}

}  // namespace zembra
