/*
 * Starts an Xvfb server as a child process and learns its display number through a pipe. The
 * constructor returns once the number has arrived or the attempt has failed, and assigns _name
 * only in the first case; the destructor ends the child.
 */
#include "tests/runner/xvfb.h"

#include <QByteArray>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zembra::test {

Xvfb::Xvfb(int width, int height)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    std::string displayFd = std::to_string(fds[1]);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", displayFd, "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        // These pointers refer into args, which must stay unchanged until the spawn.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawnp(&_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a server that exits early makes read() return 0 instead
    // of leaving poll() to time out.
    close(fds[1]);
    if (spawned != 0) {
        _pid = -1;
        close(fds[0]);
        return;
    }
    // The server writes its display number and a newline once it accepts connections.
    QByteArray number;
    pollfd waiting{fds[0], POLLIN, 0};
    while (!number.endsWith('\n') && poll(&waiting, 1, 20000) > 0) {
        char buffer[16];
        ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        number.append(buffer, got);
    }
    close(fds[0]);
    if (number.endsWith('\n')) {
        // "99\n" becomes ":99".
        _name = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    }
}

Xvfb::~Xvfb()
{
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        // Reaps the child so that no zombie stays behind.
        waitpid(_pid, nullptr, 0);
    }
}

}  // namespace zembra::test
