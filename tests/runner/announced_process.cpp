/*
 * Starts a server as a child process and waits for the one line it writes to a pipe. The
 * constructor puts the pipe's descriptor number into the arguments, spawns the child and reads up
 * to the newline. The destructor terminates and reaps the child.
 */
#include "tests/runner/announced_process.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zembra::test {

AnnouncedProcess::AnnouncedProcess(std::vector<std::string> args)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        if (std::size_t at = arg.find("{fd}"); at != std::string::npos) {
            arg.replace(at, 4, std::to_string(fds[1]));
        }
        // These pointers reach into args, so the strings must not change again before the spawn.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, a child that exits without announcing gives end of file
    // instead of a wait for the timeout.
    close(fds[1]);
    if (spawned != 0) {
        _pid = -1;
        close(fds[0]);
        return;
    }
    QByteArray line;
    pollfd waiting{fds[0], POLLIN, 0};
    // A loaded machine may take a few seconds to bring a server up.
    while (!line.endsWith('\n') && poll(&waiting, 1, 20000) > 0) {
        char buffer[256];
        ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        line.append(buffer, got);
    }
    close(fds[0]);
    // A line cut short by a timeout or exit is dropped.
    if (line.endsWith('\n')) {
        _announcement = line.trimmed();
    }
}

AnnouncedProcess::~AnnouncedProcess()
{
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }
}

}  // namespace zembra::test
