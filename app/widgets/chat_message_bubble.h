#pragma once

#include <QDateTime>
#include <QString>
#include <QWidget>
#include <optional>

class QLabel;

namespace zembra {

// One chat message: right-aligned in the primary container colour when it is one's own, left in
// the highest surface colour otherwise, with the time of day below when known.
class ChatMessageBubble : public QWidget {
    Q_OBJECT

public:
    struct Options {
        QString text{};
        bool isMine = false;
        std::optional<QDateTime> time{};

        bool operator==(const Options&) const = default;
    };

    static constexpr int maxWidth = 320;

    explicit ChatMessageBubble(Options options, QWidget* parent = nullptr);

    bool isMine() const { return _isMine; }
    QString text() const;
    // The shown time of day ("3:07 PM"); empty without a time.
    QString timeText() const;

    // The toolkit's default English form: 12-hour clock without a leading zero, two-digit minutes, AM/PM.
    static QString timeOfDay(const QDateTime& time);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool _isMine;
    QWidget* _body = nullptr;
    QLabel* _text = nullptr;
    QLabel* _time = nullptr;
};

}  // namespace zembra
