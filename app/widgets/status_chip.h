#pragma once

#include "app/services/session/protocol/remote_control_types.h"

#include <QColor>
#include <QWidget>

namespace zembra {

// A rounded pill with a dot and the session state's label, both in the state's colour on a light
// tint of it.
class StatusChip : public QWidget {
    Q_OBJECT

public:
    explicit StatusChip(RemoteSessionState state = RemoteSessionState::idle, QWidget* parent = nullptr);

    void setState(RemoteSessionState state);
    RemoteSessionState state() const { return _state; }

    static QString label(RemoteSessionState state);
    static QColor colour(RemoteSessionState state);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    RemoteSessionState _state;
};

}  // namespace zembra
