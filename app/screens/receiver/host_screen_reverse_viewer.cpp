#include "app/screens/receiver/host_screen_reverse_viewer.h"

#include "app/widgets/chat_badge.h"
#include "app/widgets/chat_icons.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace zembra {

namespace {

const QColor darkBar(0x10, 0x18, 0x20);

int pointerId(QPointerEvent* event)
{
    return event->pointCount() > 0 ? event->point(0).id() : 0;
}

// The style's icon drawn in white, for the dark bar.
QIcon whiteIcon(const QIcon& icon)
{
    QPixmap pixmap = icon.pixmap(22, 22);
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), Qt::white);
    painter.end();
    return QIcon(pixmap);
}

QToolButton* barButton(const QIcon& icon, const QString& tooltip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setIcon(icon);
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(QStringLiteral("QToolButton { color: white; border: none; padding: 4px; }"));
    return button;
}

}  // namespace

ReversePictureArea::ReversePictureArea(HostScreenState& state, QWidget* focusTarget, QWidget* parent)
    : QWidget(parent), _state(state), _focusTarget(focusTarget)
{
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void ReversePictureArea::setFrame(const std::optional<RemoteFrame>& frame)
{
    if (frame == _frame) {
        return;
    }
    _frame = frame;
    if (frame) {
        const QImage decoded = QImage::fromData(frame->bytes, "JPEG");
        if (!decoded.isNull()) {
            _picture = decoded;
        }
    } else {
        _picture = QImage();
    }
    update();
}

double ReversePictureArea::aspectRatio() const
{
    const QSize renderer = _state._reverseRendererSize;
    if (renderer.width() > 0 && renderer.height() > 0) {
        return double(renderer.width()) / renderer.height();
    }
    if (_frame && _frame->width > 0 && _frame->height > 0) {
        return double(_frame->width) / _frame->height;
    }
    return 16.0 / 9.0;
}

QRectF ReversePictureArea::pictureBox() const
{
    const double ratio = aspectRatio();
    double width = this->width();
    double height = width / ratio;
    if (height > this->height()) {
        height = this->height();
        width = height * ratio;
    }
    return {(this->width() - width) / 2.0, (this->height() - height) / 2.0, width, height};
}

void ReversePictureArea::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!_picture.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(pictureBox(), _picture);
    }
}

void ReversePictureArea::sendPointer(const QString& type, QMouseEvent* event, std::optional<int> button)
{
    const QRectF box = pictureBox();
    _state._sendReversePointer(type, event->position() - box.topLeft(), box.size(), button);
}

void ReversePictureArea::mousePressEvent(QMouseEvent* event)
{
    if (_focusTarget) {
        _focusTarget->setFocus(Qt::MouseFocusReason);
    }
    // Qt's left, right and middle buttons are the bitmask's 1, 2 and 4.
    const int buttons = int(event->buttons() & (Qt::LeftButton | Qt::RightButton | Qt::MiddleButton));
    _state._rememberReverseButton(pointerId(event), buttons);
    sendPointer(QStringLiteral("MouseDown"), event, buttons);
}

void ReversePictureArea::mouseMoveEvent(QMouseEvent* event)
{
    sendPointer(QStringLiteral("MouseMove"), event);
}

void ReversePictureArea::mouseReleaseEvent(QMouseEvent* event)
{
    const int buttons = _state._forgetReverseButton(pointerId(event));
    sendPointer(QStringLiteral("MouseUp"), event, buttons);
}

void ReversePictureArea::wheelEvent(QWheelEvent* event)
{
    if (!_state._reverseInputAllowed) {
        return;
    }
    // Positive when scrolling down, in pixels where the device reports them.
    const int delta = event->pixelDelta().isNull() ? -event->angleDelta().y() : -event->pixelDelta().y();
    Json message = Json::object();
    message["type"] = "MouseWheel";
    message["delta_y"] = delta;
    _state._sendReverseInputEvent(message);
}

HostScreenReverseViewer::HostScreenReverseViewer(Options options, QWidget* parent)
    : QWidget(parent), _state(*options.state), _buildTenantCloud(std::move(options.buildTenantCloud))
{
    setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QFrame(this);
    bar->setFixedHeight(54);
    bar->setAutoFillBackground(true);
    bar->setStyleSheet(QStringLiteral("QFrame { background: %1; }").arg(darkBar.name()));
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(16, 0, 8, 0);
    auto* title = new QLabel(QStringLiteral("Schermo del Master"), bar);
    title->setStyleSheet(QStringLiteral("color: white; font-weight: 600; font-size: 16px; background: transparent;"));
    barLayout->addWidget(title, 1);
    _chat = barButton(chat_icons::chatBubble(Qt::white), HostScreenState::chatTitle, bar);
    _badge = new ChatBadge(_chat);
    _files = barButton(whiteIcon(style()->standardIcon(QStyle::SP_DirIcon)), QStringLiteral("Files"), bar);
    _fullScreen = barButton(whiteIcon(style()->standardIcon(QStyle::SP_TitleBarMaxButton)), QStringLiteral("Schermo intero"), bar);
    _stop = barButton(whiteIcon(style()->standardIcon(QStyle::SP_MediaStop)), QStringLiteral("Interrompi visualizzazione"), bar);
    for (QToolButton* button : {_chat, _files, _fullScreen, _stop}) {
        barLayout->addWidget(button);
    }
    column->addWidget(bar);

    auto* area = new QWidget(this);
    auto* areaLayout = new QVBoxLayout(area);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    _picture = new ReversePictureArea(_state, this, area);
    areaLayout->addWidget(_picture);
    _waiting = new QLabel(waitingText, _picture);
    _waiting->setAlignment(Qt::AlignCenter);
    _waiting->setStyleSheet(QStringLiteral("color: #BDBDBD; background: transparent;"));
    _waiting->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* pictureLayout = new QVBoxLayout(_picture);
    pictureLayout->addWidget(_waiting);
    column->addWidget(area, 1);

    auto* bottom = new QFrame(this);
    bottom->setFixedHeight(32);
    bottom->setStyleSheet(QStringLiteral("QFrame { background: %1; }").arg(darkBar.name()));
    auto* bottomLayout = new QHBoxLayout(bottom);
    bottomLayout->setContentsMargins(8, 0, 8, 0);
    _strip = new QLabel(bottom);
    _strip->setAlignment(Qt::AlignCenter);
    _strip->setStyleSheet(QStringLiteral("color: #E0E0E0; font-size: 12px; background: transparent;"));
    bottomLayout->addWidget(_strip);
    column->addWidget(bottom);

    connect(_chat, &QToolButton::clicked, this, &HostScreenReverseViewer::openChat);
    connect(_files, &QToolButton::clicked, this, &HostScreenReverseViewer::openFiles);
    connect(_fullScreen, &QToolButton::clicked, this, [this] { _state._toggleReverseViewerFullScreen(); });
    connect(_stop, &QToolButton::clicked, this, [this] { _state._stopReverseViewer(); });
    rebuild();
}

void HostScreenReverseViewer::rebuild()
{
    _picture->setFrame(_state._reverseFrame);
    _waiting->setVisible(!_state._reverseFrame);
    _strip->setText(_state._reverseInputAllowed ? QStringLiteral("Controllo tastiera e mouse consentito dal Master")
                                                : QStringLiteral("Sola visualizzazione"));
    _fullScreen->setToolTip(_state._reverseViewerFullScreen ? QStringLiteral("Esci da schermo intero")
                                                            : QStringLiteral("Schermo intero"));
    DeviceChatChannel* chat = _state.deviceChat();
    _chat->setVisible(chat || _state.signaling());
    if (chat != _badgeChannel) {
        if (_badgeChannel) {
            disconnect(_badgeChannel, nullptr, this, nullptr);
        }
        _badgeChannel = chat;
        if (chat) {
            connect(chat, &DeviceChatChannel::changed, this, &HostScreenReverseViewer::rebuild);
        }
    }
    _badge->setCount(chat && !chat->isChatOpen() ? chat->unreadCount() : 0);
    _files->setVisible(_state._canShowTenantCloud() && _buildTenantCloud);
}

void HostScreenReverseViewer::openChat()
{
    if (DeviceChatChannel* chat = _state.deviceChat()) {
        if (_state._options.view.showDeviceChatDialog) {
            _state._options.view.showDeviceChatDialog(*chat, HostScreenState::chatTitle);
        }
    } else if (CloudSignalingChannel* signaling = _state.signaling()) {
        if (_state._options.view.showSessionChatDialog) {
            _state._options.view.showSessionChatDialog(*signaling, HostScreenState::chatTitle);
        }
    }
}

void HostScreenReverseViewer::openFiles()
{
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->resize(850, 560);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_buildTenantCloud());
    dialog->open();
}

void HostScreenReverseViewer::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    setFocus(Qt::OtherFocusReason);
}

void HostScreenReverseViewer::keyPressEvent(QKeyEvent* event)
{
    _state._sendReverseKey(*event, hasFocus());
    // Not handled: the key also reaches other handlers.
    event->ignore();
}

void HostScreenReverseViewer::keyReleaseEvent(QKeyEvent* event)
{
    _state._sendReverseKey(*event, hasFocus());
    event->ignore();
}

}  // namespace zembra
