#pragma once

#include "runner/desktop/login_item.h"

#include <QString>

namespace zembra {

// The login item as an XDG autostart entry, "autostart/zembra.desktop" under the user's
// configuration folder ($XDG_CONFIG_HOME, by default ~/.config). The entry registers this program
// only while its Exec names it: one written by a copy elsewhere (a build folder, an older place)
// is not this program's registration.
class XdgLoginItem : public LoginItem {
public:
    // `program` empty: this process's executable.
    explicit XdgLoginItem(QString program = {});

    LoginItemStatus status() override;
    void registerItem() override;
    void followProgram() override;

    static QString entryPath();

private:
    struct Entry {
        bool exists = false;
        bool readable = false;
        // The user switched it off in the desktop's start-up settings.
        bool switchedOff = false;
        // The program its Exec names, as a path when it names one on $PATH.
        QString program;
    };
    static Entry readEntry();
    bool namesThisProgram(const Entry& entry) const;

    QString _program;
};

}  // namespace zembra
