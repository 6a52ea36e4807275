#pragma once

#include <QString>
#include <sys/types.h>

namespace zembra::test {

// An Xvfb of the test's own on the first free display number (the server picks it, so tests
// running in parallel never collide). Stopped when the object goes.
class Xvfb {
public:
    Xvfb(int width, int height);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool started() const { return !_name.isEmpty(); }
    // ":N"
    QString name() const { return _name; }

private:
    pid_t _pid = -1;
    QString _name;
};

}  // namespace zembra::test
