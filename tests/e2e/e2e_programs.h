#pragma once

#include "tests/support/backend_process.h"

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QStringList>
#include <chrono>
#include <memory>

namespace zembra::test {

// Moves this process (and everything it starts from now on) into a network namespace of its own
// with only a loopback interface: the build's fixed backend address is then this test's alone,
// and every packet stays on it. Needs root (CI runs as root); empty on success, else why not.
QString enterOwnNetworkNamespace();

// Drops or lets through every packet inside this process's namespace with nftables but those of
// TCP `port`: the peers' paths (UDP and TCP candidates) fail while signalling through the backend
// there goes on. Empty on success.
QString dropPeerTraffic(bool drop, quint16 port);

// The backend at the address the programs were built for, with the build's deployment package.
std::unique_ptr<BackendProcess> startBuildBackend(BackendConfig config = BackendConfig::standard());

// The environment of a person's desktop session: its own HOME (with the XDG folders inside),
// session bus and display.
QProcessEnvironment desktopEnvironment(const QString& home, const QString& busAddress, const QString& display);

// gnome-keyring on the session's bus, unlocked with a throwaway password: the receiver's keychain.
// Empty on success, else what went wrong.
QString unlockKeyring(const QProcessEnvironment& environment);

// A program of the system as its user runs it. Everything it writes on either stream is kept,
// so that a test can wait for a line and search the whole log afterwards.
class E2eProgram {
public:
    E2eProgram();
    // Ends a program still running: SIGTERM, then SIGKILL.
    ~E2eProgram();
    E2eProgram(const E2eProgram&) = delete;
    E2eProgram& operator=(const E2eProgram&) = delete;

    bool start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment);
    // Both streams, in the order read.
    QString output();
    bool waitForOutput(const QString& text, std::chrono::milliseconds limit);
    bool waitForExit(std::chrono::milliseconds limit);
    bool running() const { return _process.state() != QProcess::NotRunning; }
    QProcess& process() { return _process; }

private:
    QProcess _process;
    QByteArray _output;
};

// The root window of a display as it looks now; null when the display cannot be opened.
QImage grabScreen(const QString& display);

// The bounds of the pixels near `color`, empty when fewer than `minimumPixels` are.
QRect areaOfColor(const QImage& image, QColor color, int minimumPixels = 50);

// Whether two colours are within what video coding changes.
bool nearColor(QColor a, QColor b);

// Applies nftables rules (the text `nft -f` reads) in this process's namespace. Empty on success.
QString runNft(const QString& rules);

// Services the session's bus starts (the accessibility bus, the keyring) run in the session's own
// environment, as a desktop session's start-up arranges: its runtime folder, not the test's, so
// parallel sessions never share a socket.
void setActivationEnvironment(const QString& busAddress, const QProcessEnvironment& environment);

}  // namespace zembra::test
