#pragma once

#include "tests/runner/announced_process.h"

#include <QString>
#include <string>

namespace zembra::test {

// An Xvfb of the test's own on the first free display number (the server picks it, so tests
// running in parallel never collide).
class Xvfb {
public:
    Xvfb(int width, int height)
        : _server({"Xvfb", "-displayfd", "{fd}", "-screen", "0",
                   std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"})
    {
    }

    bool started() const { return !_server.announcement().isEmpty(); }
    // ":N"
    QString name() const { return QStringLiteral(":") + QString::fromLatin1(_server.announcement()); }

private:
    AnnouncedProcess _server;
};

}  // namespace zembra::test
