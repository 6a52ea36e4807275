#pragma once

#include "app/services/cloud/master_device.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace zembra {

class BusySpinner;

// The master console's own page: who is signed in and for which tenant, the receivers waiting in
// the queue, "Apri controllo remoto" (or why the member may not open it) and "Esci".
class MasterConsolePage : public QWidget {
    Q_OBJECT

public:
    struct Options {
        std::function<void()> onOpenWorkspace{};
        std::function<void()> onRetry{};
        // None: the page offers no sign-out.
        std::function<void()> onSignOut{};
    };

    struct Shown {
        QString email{};
        QString tenantName{};
        QString role{};
        bool mayControl = false;
    };

    explicit MasterConsolePage(Options options, QWidget* parent = nullptr);

    // While the member's profile is on its way.
    void showLoading();
    void showMember(const Shown& member);
    // The profile could not be loaded; "Riprova" asks again.
    void showLoadError(const QString& text);
    void showQueue(const QList<MasterDevice>& waiting);
    // A line under the card's content (a session that is not kept); empty hides it.
    void setNotice(const QString& text);

private:
    Options _options;
    QLabel* _member = nullptr;
    QLabel* _tenant = nullptr;
    BusySpinner* _spinner = nullptr;
    QLabel* _loading = nullptr;
    QLabel* _error = nullptr;
    QPushButton* _retry = nullptr;
    QLabel* _queue = nullptr;
    QPushButton* _open = nullptr;
    QLabel* _controlMissing = nullptr;
    QLabel* _notice = nullptr;
};

}  // namespace zembra
