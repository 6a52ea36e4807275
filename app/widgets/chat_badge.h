#pragma once

#include <QLabel>

namespace zembra {

// A count in a small red circle on the top-right corner of the widget it is given.
class ChatBadge : public QLabel {
    Q_OBJECT

public:
    explicit ChatBadge(QWidget* target);

    // Hidden at 0.
    void setCount(int count);
    int count() const { return _count; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QWidget* _target;
    int _count = 0;
};

}  // namespace zembra
