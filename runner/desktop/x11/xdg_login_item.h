#pragma once

#include "runner/desktop/login_item.h"

#include <QString>

namespace zembra {

// The login item as an XDG autostart entry, "autostart/zembra.desktop" under the user's
// configuration folder ($XDG_CONFIG_HOME, by default ~/.config).
class XdgLoginItem : public LoginItem {
public:
    // `program` empty: this process's executable.
    explicit XdgLoginItem(QString program = {});

    LoginItemStatus status() override;
    void registerItem() override;

    static QString entryPath();

private:
    QString _program;
};

}  // namespace zembra
