#include "app/widgets/chat_dialog_frame.h"

#include "app/widgets/busy_spinner.h"

#include "app/widgets/chat_icons.h"
#include "app/widgets/chat_input_field.h"
#include "platform/async/completer.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace zembra {

namespace {

constexpr QSize contentSize(420, 360);
constexpr int spinnerSize = 18;
constexpr int scrollAnimationMs = 180;

}  // namespace

ChatDialogFrame::ChatDialogFrame(const QString& title, Order order, QWidget* parent) : QDialog(parent), _order(order)
{
    setWindowTitle(title);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* titleRow = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(chat_icons::forum(palette().color(QPalette::Highlight)).pixmap(24, 24));
    auto* titleLabel = new QLabel(title, this);
    titleLabel->setTextFormat(Qt::PlainText);
    QFont titleFont = titleLabel->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleLabel->setFont(titleFont);
    titleRow->addWidget(icon);
    titleRow->addWidget(titleLabel, 1);
    layout->addLayout(titleRow);

    auto* content = new QWidget(this);
    content->setFixedSize(contentSize);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);

    _listOrEmpty = new QStackedWidget(content);
    auto* empty = new QLabel(QStringLiteral("Nessun messaggio. Inizia la conversazione."), _listOrEmpty);
    empty->setAlignment(Qt::AlignCenter);
    empty->setWordWrap(true);
    _scroll = new QScrollArea(_listOrEmpty);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _listBody = new QWidget(_scroll);
    _listLayout = new QVBoxLayout(_listBody);
    _listLayout->setContentsMargins(0, 0, 0, 0);
    _listLayout->setSpacing(0);
    // Anchored at the bottom, the room above the messages stretches; otherwise the room below.
    _listLayout->addStretch(1);
    _scroll->setWidget(_listBody);
    _listOrEmpty->addWidget(empty);
    _listOrEmpty->addWidget(_scroll);
    contentLayout->addWidget(_listOrEmpty, 1);

    _error = new QLabel(content);
    _error->setTextFormat(Qt::PlainText);
    _error->setWordWrap(true);
    _error->setAlignment(Qt::AlignLeft);
    _error->setStyleSheet(QStringLiteral("color: #d32f2f; margin-top: 8px;"));
    _error->hide();
    contentLayout->addWidget(_error);
    contentLayout->addSpacing(10);

    auto* inputRow = new QHBoxLayout;
    _input = new ChatInputField(content);
    _send = new QToolButton(content);
    _send->setToolTip(QStringLiteral("Invia messaggio"));
    _send->setIcon(chat_icons::send(palette().color(QPalette::HighlightedText)));
    _send->setIconSize(QSize(20, 20));
    _send->setFixedSize(40, 40);
    _send->setStyleSheet(QStringLiteral("QToolButton { border-radius: 20px; background: palette(highlight); }"
                                        "QToolButton:disabled { background: palette(mid); }"));
    _spinner = new BusySpinner(spinnerSize, _send);
    _spinner->move((40 - spinnerSize) / 2, (40 - spinnerSize) / 2);
    _spinner->hide();
    inputRow->addWidget(_input, 1);
    inputRow->addWidget(_send, 0, Qt::AlignBottom);
    contentLayout->addLayout(inputRow);
    layout->addWidget(content);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* close = buttons->addButton(QStringLiteral("Chiudi"), QDialogButtonBox::RejectRole);
    close->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    connect(_input, &ChatInputField::submitted, this, &ChatDialogFrame::sendRequested);
    connect(_send, &QToolButton::clicked, this, &ChatDialogFrame::sendRequested);
    showList(false);
    _input->setFocus();
}

void ChatDialogFrame::showList(bool hasMessages)
{
    _listOrEmpty->setCurrentIndex(hasMessages ? 1 : 0);
}

void ChatDialogFrame::appendMessage(const ChatMessageBubble::Options& message)
{
    _listLayout->insertWidget(_listLayout->count() - 1, new ChatMessageBubble(message, _listBody));
    _shown.push_back(message);
    showList(true);
    // After the next frame, once the list knows its new height.
    QTimer::singleShot(0, this, [this] { scrollToEnd(true); });
}

void ChatDialogFrame::setMessages(const std::vector<ChatMessageBubble::Options>& messages)
{
    std::size_t kept = 0;
    while (kept < _shown.size() && kept < messages.size() && _shown[kept] == messages[kept]) {
        ++kept;
    }
    if (kept == _shown.size() && kept == messages.size()) {
        return;
    }
    const QScrollBar* bar = _scroll->verticalScrollBar();
    const bool follow = _shown.empty() || bar->maximum() - bar->value() <= bottomSlack;
    // The layout's first item is the stretch above the bubbles.
    while (_listLayout->count() > 1 + int(kept)) {
        QLayoutItem* item = _listLayout->takeAt(1 + int(kept));
        delete item->widget();
        delete item;
    }
    for (std::size_t i = kept; i < messages.size(); ++i) {
        _listLayout->addWidget(new ChatMessageBubble(messages[i], _listBody));
    }
    _shown = messages;
    showList(!messages.empty());
    if (follow) {
        QTimer::singleShot(0, this, [this] { scrollToEnd(false); });
    }
}

void ChatDialogFrame::scrollToEnd(bool animated)
{
    QScrollBar* bar = _scroll->verticalScrollBar();
    if (!animated) {
        bar->setValue(bar->maximum());
        return;
    }
    auto* animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(scrollAnimationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setEndValue(bar->maximum());
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

QList<ChatMessageBubble*> ChatDialogFrame::bubbles() const
{
    return _listBody->findChildren<ChatMessageBubble*>(Qt::FindDirectChildrenOnly);
}

bool ChatDialogFrame::showsEmptyNote() const
{
    return _listOrEmpty->currentIndex() == 0;
}

void ChatDialogFrame::setErrorText(const std::optional<QString>& text)
{
    _error->setText(text.value_or(QString()));
    _error->setVisible(text.has_value());
}

void ChatDialogFrame::setSending(bool sending)
{
    _send->setEnabled(!sending);
    _send->setIcon(sending ? QIcon() : chat_icons::send(palette().color(QPalette::HighlightedText)));
    _spinner->setVisible(sending);
}

QString ChatDialogFrame::inputText() const
{
    return _input->toPlainText();
}

void ChatDialogFrame::clearInput()
{
    _input->clear();
}

QCoro::Task<void> showUntilClosed(QPointer<QDialog> dialog)
{
    if (!dialog) {
        co_return;
    }
    Completer<void> closed;
    QObject::connect(dialog, &QDialog::finished, dialog, [closed]() mutable { closed.complete(); });
    QObject::connect(dialog, &QObject::destroyed, [closed]() mutable { closed.complete(); });
    dialog->open();
    co_await closed;
}

}  // namespace zembra
