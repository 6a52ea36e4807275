#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zembra {

class BusySpinner;

// The technician's sign-in page: e-mail and password, "Accedi" (or Enter in either field), the
// reason of a failed attempt and a busy state while one is on its way.
class MasterSignInPage : public QWidget {
    Q_OBJECT

public:
    struct Options {
        std::function<void(const QString& email, const QString& password)> onSubmit{};
    };

    explicit MasterSignInPage(Options options, QWidget* parent = nullptr);

    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    // An empty text hides the error line.
    void setError(const QString& text);
    QString error() const;
    // After a sign-out or a refused session: the address stays, the password goes.
    void reset(const QString& email);

private:
    void _submit();

    Options _options;
    QLineEdit* _email = nullptr;
    QLineEdit* _password = nullptr;
    QLabel* _error = nullptr;
    BusySpinner* _spinner = nullptr;
    QPushButton* _signIn = nullptr;
    bool _busy = false;
};

}  // namespace zembra
