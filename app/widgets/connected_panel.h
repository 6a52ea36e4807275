#pragma once

#include <QFrame>

class QLabel;

namespace zembra {

// The banner of a running session: what the technician can do, with a shield (control granted) or an
// eye (view only).
class ConnectedPanel : public QFrame {
    Q_OBJECT

public:
    struct Options {
        bool mobile = false;
        bool touchAuthorized = false;
        bool compact = false;
    };

    explicit ConnectedPanel(Options options, QWidget* parent = nullptr);

    QString text() const;

private:
    QLabel* _text;
};

}  // namespace zembra
