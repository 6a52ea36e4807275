#pragma once

#include "tests/support/backend_process.h"

#include <QByteArray>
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

// The receiver's own network namespace, joined to this process's namespace by a veth pair:
// `testSideAddress` here, `receiverSideAddress` there. The receiver's 127.0.0.1:`backendPort` is
// carried over the pair (DNAT) to the backend here, which must listen on every address of this
// namespace ("--bind 0.0.0.0"): the receiver reaches the build's fixed backend address, and all its
// traffic, signalling and peer paths alike, crosses its veth.
class ReceiverNetwork {
public:
    static constexpr const char* testSideAddress = "10.77.0.1";
    static constexpr const char* receiverSideAddress = "10.77.0.2";

    ReceiverNetwork() = default;
    ~ReceiverNetwork();
    ReceiverNetwork(const ReceiverNetwork&) = delete;
    ReceiverNetwork& operator=(const ReceiverNetwork&) = delete;

    // Needs root. Empty on success, else why not; `namespacesUnavailable()` tells a missing right
    // from a broken set-up.
    QString create(quint16 backendPort);
    bool namespacesUnavailable() const { return _unavailable; }
    // Starts `program` inside the receiver's namespace from now on.
    void join(E2eProgram& program) const;
    // Whether the process runs inside the receiver's namespace.
    bool holds(qint64 pid) const;
    // Drops every packet on the receiver's veth, both ways, or lets them through again. With
    // `keepSignalling` the receiver's connections to the backend stay up.
    QString cut(bool drop, bool keepSignalling = false);

private:
    QString run(const QString& program, const QStringList& arguments, const QByteArray& input = {}, bool inside = true) const;

    int _namespace = -1;
    quint16 _backendPort = 0;
    bool _unavailable = false;
};

}  // namespace zembra::test
