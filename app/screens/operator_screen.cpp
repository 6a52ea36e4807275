#include "app/screens/operator_screen.h"

namespace zembra {

OperatorScreen::OperatorScreen(OperatorScreenOptions options, QWidget* parent)
    : OperatorWorkspaceTabScreen(parent), _options(std::move(options))
{
}

OperatorScreen::~OperatorScreen() = default;

bool OperatorScreen::isConnecting() const
{
    return false;
}

QCoro::Task<void> OperatorScreen::endSession()
{
    co_return;
}

}  // namespace zembra
