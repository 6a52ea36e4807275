#pragma once

#include "app/screens/receiver/host_screen_state.h"

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>

class QLabel;
class QToolButton;

namespace zembra {

class ChatBadge;

// The black picture area: the technician's screen in a centred box of the screen's aspect ratio,
// the pointer carried back to the host session over it.
class ReversePictureArea : public QWidget {
    Q_OBJECT

public:
    ReversePictureArea(HostScreenState& state, QWidget* focusTarget, QWidget* parent = nullptr);

    // Decodes a new frame; the previous picture stays until one decodes.
    void setFrame(const std::optional<RemoteFrame>& frame);
    // The centred box, in this widget's coordinates.
    QRectF pictureBox() const;
    double aspectRatio() const;
    bool hasPicture() const { return !_picture.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void sendPointer(const QString& type, QMouseEvent* event, std::optional<int> button = {});

    HostScreenState& _state;
    QPointer<QWidget> _focusTarget;
    std::optional<RemoteFrame> _frame;
    QImage _picture;
};

// The reverse viewer: a dark top bar with the title and its buttons, the picture area and a strip
// that says whether the technician allows keyboard and mouse. Keys reach the host session while it
// has keyboard focus.
class HostScreenReverseViewer : public QWidget {
    Q_OBJECT

public:
    struct Options {
        HostScreenState* state = nullptr;  // borrowed
        // The tenant cloud view, for the "Files" dialog.
        std::function<QWidget*()> buildTenantCloud{};
    };

    static inline const QString waitingText = QStringLiteral("In attesa dello schermo del Master…");

    explicit HostScreenReverseViewer(Options options, QWidget* parent = nullptr);

    // Takes the state's frame, permission and full-screen flag.
    void rebuild();

    ReversePictureArea* pictureArea() const { return _picture; }
    QLabel* strip() const { return _strip; }
    QLabel* waitingLabel() const { return _waiting; }
    QToolButton* fullScreenButton() const { return _fullScreen; }
    QToolButton* stopButton() const { return _stop; }
    QToolButton* chatButton() const { return _chat; }
    QToolButton* filesButton() const { return _files; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void openChat();
    void openFiles();

    HostScreenState& _state;
    std::function<QWidget*()> _buildTenantCloud;
    ReversePictureArea* _picture = nullptr;
    QLabel* _waiting = nullptr;
    QLabel* _strip = nullptr;
    QToolButton* _chat = nullptr;
    ChatBadge* _badge = nullptr;
    QToolButton* _files = nullptr;
    QToolButton* _fullScreen = nullptr;
    QToolButton* _stop = nullptr;
    QPointer<DeviceChatChannel> _badgeChannel;
};

}  // namespace zembra
