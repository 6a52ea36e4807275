#pragma once

#include <QWidget>

namespace zembra {

// The receiver screen. For now a placeholder page in the receiver's theme.
class HostScreen : public QWidget {
    Q_OBJECT

public:
    struct Options {
        bool tenantCloudAccess = false;
        bool logonMode = false;
    };

    explicit HostScreen(Options options, QWidget* parent = nullptr);

    const Options& options() const { return _options; }

private:
    Options _options;
};

}  // namespace zembra
