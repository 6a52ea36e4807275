#pragma once

#include <QString>

namespace zembra {

// What tells the two programs on the one engine and app library apart.
struct ZembraProgram {
    // The app library's entry the window runs; empty: the receiver's.
    QString appEntry{};
    QString iconResource = QStringLiteral(":/zembra/AppIcon.png");
    // The program's desktop entry, without ".desktop": its application id; empty: none named.
    QString desktopFileName{};
    // The receiver's login item follows the program when an installation moved; only the receiver
    // has one.
    bool followsLoginItem = false;
};

// The program's whole life: the application, its delegate and its one main window; the exit code.
int runZembraProgram(int argc, char** argv, const ZembraProgram& program);

}  // namespace zembra
