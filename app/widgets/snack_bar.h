#pragma once

#include <QLabel>
#include <QTimer>
#include <chrono>

namespace zembra {

// A short notice at the bottom of its parent; a new one replaces the one shown.
class SnackBar : public QLabel {
    Q_OBJECT

public:
    explicit SnackBar(QWidget* parent);

    void showMessage(const QString& text, std::chrono::milliseconds duration = std::chrono::seconds(4));
    void hideMessage();
    // The notice shown now; empty when none.
    QString currentText() const { return isVisible() ? text() : QString(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QTimer _timer;
};

}  // namespace zembra
