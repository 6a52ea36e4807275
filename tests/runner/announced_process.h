#pragma once

#include <QByteArray>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zembra::test {

// A server started for one test that announces where it listens by writing one line to a file
// descriptor named on its command line (Xvfb -displayfd, dbus-daemon --print-address). Within
// the arguments, "{fd}" stands for that descriptor. Stopped when the object goes.
class AnnouncedProcess {
public:
    explicit AnnouncedProcess(std::vector<std::string> args);
    ~AnnouncedProcess();
    AnnouncedProcess(const AnnouncedProcess&) = delete;
    AnnouncedProcess& operator=(const AnnouncedProcess&) = delete;

    // Empty when the server did not start or announce itself.
    QByteArray announcement() const { return _announcement; }

private:
    pid_t _pid = -1;
    QByteArray _announcement;
};

}  // namespace zembra::test
