#pragma once

// The support session with the receiver on a network of its own: a namespace joined to the
// test's by a veth pair, so that a test can cut the receiver off as a pulled cable would.

#include "tests/e2e/support_session_fixture.h"

namespace zembra {

class ReceiverOnItsOwnNetworkE2E : public SupportSessionE2E {
protected:
    void SetUp() override
    {
        // The receiver reaches the backend over the veth, not over this namespace's loopback.
        config.arguments << QStringLiteral("--bind") << QStringLiteral("0.0.0.0");
        SupportSessionE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const QString made = network.create(backend->port());
        if (network.namespacesUnavailable()) {
            GTEST_SKIP() << made.toStdString() << ": the receiver needs a network namespace of its own to be cut off";
        }
        ASSERT_TRUE(made.isEmpty()) << made.toStdString();
        // An abstract socket is seen only from the namespace it was made in: the receiver's bus on a file.
        receiverBus = std::make_unique<test::PrivateSessionBus>(receiverHome.path());
        receiverDisplay.reachableFromOtherNetworkNamespaces();
        network.join(receiver);
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "receiver: " << receiverLogs().right(12000).toStdString() << "\n";
            if (console) {
                std::cerr << "console: " << console->output().right(12000).toStdString() << "\n";
            }
        }
        SupportSessionE2E::TearDown();
    }

    // Cuts the receiver off, signalling included unless kept, and waits until the console shows that it is recovering.
    void cutReceiverOff(bool keepSignalling = false)
    {
        ASSERT_TRUE(network.holds(receiver.process().processId())) << "the receiver is not on a network of its own";
        const QString dropped = network.cut(true, keepSignalling);
        ASSERT_TRUE(dropped.isEmpty()) << dropped.toStdString();
        ASSERT_TRUE(consoleShows(QStringLiteral("reconnecting"), true, 30s)) << "the console never showed \"Riconnessione…\"";
    }

    // A cut of `length`, signalling included: it is seen by the console, then the network is back.
    void cutReceiverOffFor(std::chrono::milliseconds length)
    {
        QElapsedTimer cut;
        cut.start();
        cutReceiverOff();
        ASSERT_FALSE(HasFatalFailure());
        spin(std::chrono::milliseconds(std::max<qint64>(0, length.count() - cut.elapsed())));
        const QString restored = network.cut(false);
        ASSERT_TRUE(restored.isEmpty()) << restored.toStdString();
    }

    test::ReceiverNetwork network;
};

}  // namespace zembra
