#pragma once

#include "tests/e2e/e2e_programs.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <vector>

namespace zembra::bench {

// A network as people have it between a technician and a receiver: delay (with its spread),
// bandwidth and loss, the same each way.
struct LinkProfile {
    QString name;
    int delayMs = 0;
    int jitterMs = 0;
    qint64 bytesPerSecond = 0;
    double lossPercent = 0;
    // What a session holds over it: the busy scene's frame rate, the still scene's p50 above the
    // one-way delay and the longest freeze.
    double busyFps = 0;
    double stillOverDelayMs = 0;
    double longestFreezeMs = 0;
};

// Home broadband and a mobile connection.
const std::vector<LinkProfile>& linkProfiles();

// Why this machine cannot emulate a link (no root, a program missing); empty when it can.
QString linkUnavailable();

// The receiver and the console each in a network namespace of its own, with an emulated link
// between them. The receiver's veth ends on a bridge with a tap that a VDE hub holds; a wire
// filter (delay, bandwidth, loss) joins that hub to a tap on a second bridge, which is the
// gateway of the receiver's side. The console's veth ends in this process's namespace, which
// routes between the two and holds the backend: the console is next to it, the receiver reaches
// it across the link, so the signalling crosses the link once as over the internet.
class SessionLink {
public:
    static constexpr const char* receiverAddress = "10.77.0.2";
    static constexpr const char* consoleAddress = "10.77.1.2";

    SessionLink() = default;
    // Stops the wire filter and the hub; the namespaces go with their last process.
    ~SessionLink();
    SessionLink(const SessionLink&) = delete;
    SessionLink& operator=(const SessionLink&) = delete;

    // Needs root, vde_switch and wirefilter; run in this process's own namespace. Both sides'
    // 127.0.0.1:`backendPort` reach the backend here. Empty on success, else why not.
    QString create(const LinkProfile& profile, quint16 backendPort);
    const test::NetworkNamespace& receiverSide() const { return _receiver; }
    const test::NetworkNamespace& consoleSide() const { return _console; }
    // A TURN server (user and password "zembra") on the console's side, for peers on the
    // receiver's side that must cross the link: their packets cross it twice, so while they run
    // the filter takes half the profile's delay, spread and loss (`relayed`). Empty on success.
    QString startRelay();
    QString relayUrl() const;
    // Sets the filter to the profile again, or to its relayed half.
    QString setRelayed(bool relayed);
    // Half the median round trip of `count` pings from the receiver to the console, in ms; none
    // (-1) when no reply came.
    double oneWayDelayMs(int count) const;

private:
    // Starts the filter and checks that it delays both ways.
    QString startFilter(bool relayed);
    QString runFilter(bool relayed);
    void stopFilter();
    // What the filter says it does ("showinfo" on its management socket).
    QString filterSettings() const;

    test::NetworkNamespace _receiver;
    test::NetworkNamespace _console;
    QTemporaryDir _folder;
    QProcess _hub;
    QProcess _feed;
    QProcess _filter;
    QProcess _relay;
    LinkProfile _profile;
};

}  // namespace zembra::bench
