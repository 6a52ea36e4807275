#pragma once

#include <QString>
#include <QWidget>

class QFrame;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace zembra {

// The frame both pages of the console share, in the receiver's look: the light accent theme, an
// app bar with the page's title and its actions, and a centred card that holds the page.
class MasterPageFrame : public QWidget {
public:
    explicit MasterPageFrame(const QString& title, QWidget* parent = nullptr);

    // The app bar's right side, for the page's actions.
    QHBoxLayout* actions() const { return _actions; }
    // The card's column.
    QVBoxLayout* column() const { return _column; }

    // Text from outside (e-mail, tenant and device names, backend errors) is never read as markup.
    static QLabel* plainLabel(const QString& text = {});
    static QLabel* errorLabel();
    static QLabel* greyLabel(const QString& text = {});

private:
    QHBoxLayout* _actions = nullptr;
    QVBoxLayout* _column = nullptr;
};

}  // namespace zembra
