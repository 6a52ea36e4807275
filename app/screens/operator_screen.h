#pragma once

#include "app/screens/operator_screen_options.h"
#include "app/screens/operator_workspace_screen.h"

namespace zembra {

class OperatorScreen : public OperatorWorkspaceTabScreen {
    Q_OBJECT

public:
    explicit OperatorScreen(OperatorScreenOptions options, QWidget* parent = nullptr);
    // Members are destroyed in reverse order of declaration, and only afterwards does the QWidget
    // base delete its remaining child widgets. A child's late callback could therefore find this
    // class's fields already gone.
    ~OperatorScreen() override;

    bool isConnecting() const override;
    QCoro::Task<void> endSession() override;

private:
    OperatorScreenOptions _options;
};

}  // namespace zembra
