/*
 * Enforces a relay-only ICE policy that can be switched while connections are live. A controller
 * wraps the stack's BasicIceController and withholds non-relay connections from it while a shared
 * atomic flag is set, so the inner controller neither pings nor selects them. Most decision calls
 * first run sync(), which compares the flag with the mode applied last and moves connections in or
 * out of hiding. Two small factories carry the flag from the peer connection to each controller
 * the stack creates.
 */
#include "platform/webrtc/rtc_relay_ice_controller.h"

#include <p2p/base/basic_ice_controller.h>
#include <p2p/base/default_ice_transport_factory.h>
#include <p2p/base/ice_controller_factory_interface.h>
#include <p2p/base/p2p_transport_channel.h>
#include <api/make_ref_counted.h>

#include <algorithm>
#include <vector>

namespace zembra {

namespace {

// Judged by the local end only: a local host candidate paired with a remote relay candidate does
// not count as relay.
bool isRelay(const cricket::Connection* connection)
{
    return connection->local_candidate().type() == cricket::RELAY_PORT_TYPE;
}

// The stack's own controller, shown only the connections the policy allows. Runs on the network thread.
class RelayAwareIceController : public cricket::IceControllerInterface {
public:
    RelayAwareIceController(const cricket::IceControllerFactoryArgs& args, std::shared_ptr<std::atomic<bool>> relayOnly)
        : _inner(std::make_unique<cricket::BasicIceController>(args)), _relayOnly(std::move(relayOnly))
    {
    }

    void SetIceConfig(const cricket::IceConfig& config) override { _inner->SetIceConfig(config); }

    // Remembers the transport's real choice but shows the inner controller null if that connection
    // is hidden, as it must not hold one it wasn't given.
    void SetSelectedConnection(const cricket::Connection* connection) override
    {
        sync();
        _selected = connection;
        _inner->SetSelectedConnection(hidden(connection) ? nullptr : connection);
    }

    void AddConnection(const cricket::Connection* connection) override
    {
        // Runs before the connection is listed, so the new one is sorted by the current policy.
        sync();
        _all.push_back(connection);
        if (_relayMode && !isRelay(connection)) {
            _hidden.push_back(connection);
        } else {
            _inner->AddConnection(connection);
        }
    }

    // Removes the pointer from each list that may hold it, since the object is going away. The
    // inner controller is told only of connections it knows; a hidden one was already taken from
    // it.
    void OnConnectionDestroyed(const cricket::Connection* connection) override
    {
        std::erase(_all, connection);
        if (hidden(connection)) {
            std::erase(_hidden, connection);
        } else {
            _inner->OnConnectionDestroyed(connection);
        }
        if (_selected == connection) {
            _selected = nullptr;
        }
    }

    // Includes hidden connections, so the transport still sees all it has. The view points into
    // _all and is invalid once a connection is added or destroyed.
    rtc::ArrayView<const cricket::Connection*> connections() const override
    {
        return rtc::ArrayView<const cricket::Connection*>(const_cast<const cricket::Connection**>(_all.data()), _all.size());
    }

    // Being const, it can't call sync() and answers for the mode applied last.
    bool HasPingableConnection() const override { return _inner->HasPingableConnection(); }

    PingResult SelectConnectionToPing(int64_t lastPingSentMs) override
    {
        sync();
        return _inner->SelectConnectionToPing(lastPingSentMs);
    }

    bool GetUseCandidateAttr(const cricket::Connection* connection, cricket::NominationMode mode,
                             cricket::IceMode remoteMode) const override
    {
        return _inner->GetUseCandidateAttr(connection, mode, remoteMode);
    }

    const cricket::Connection* FindNextPingableConnection() override
    {
        sync();
        return _inner->FindNextPingableConnection();
    }

    void MarkConnectionPinged(const cricket::Connection* connection) override
    {
        if (!hidden(connection)) {
            _inner->MarkConnectionPinged(connection);
        }
    }

    SwitchResult ShouldSwitchConnection(cricket::IceSwitchReason reason, const cricket::Connection* connection) override
    {
        sync();
        if (hidden(connection)) {
            // An empty result means no switch, so a hidden connection can't take over. A null
            // connection isn't hidden and is passed on.
            return {};
        }
        return _inner->ShouldSwitchConnection(reason, connection);
    }

    SwitchResult SortAndSwitchConnection(cricket::IceSwitchReason reason) override
    {
        sync();
        return _inner->SortAndSwitchConnection(reason);
    }

    std::vector<const cricket::Connection*> PruneConnections() override
    {
        sync();
        return _inner->PruneConnections();
    }

private:
    bool hidden(const cricket::Connection* connection) const
    {
        return connection && std::find(_hidden.begin(), _hidden.end(), connection) != _hidden.end();
    }

    // Applies a policy change made since the last call.
    void sync()
    {
        // Loaded once, so the whole call works with one value even if the main thread changes the
        // flag meanwhile.
        const bool relayMode = _relayOnly->load();
        if (relayMode == _relayMode) {
            return;
        }
        _relayMode = relayMode;
        if (_relayMode) {
            const auto known = _inner->connections();
            // Copied because OnConnectionDestroyed() changes the inner list during the loop.
            const std::vector<const cricket::Connection*> current(known.begin(), known.end());
            for (const auto* connection : current) {
                if (!isRelay(connection)) {
                    // Only makes the inner controller forget the connection; the object lives on
                    // and stays in _all. With host A and relay B, A moves to _hidden and B
                    // remains.
                    _inner->OnConnectionDestroyed(connection);
                    _hidden.push_back(connection);
                }
            }
            // If the selected connection was just hidden, the inner controller must start from no
            // selection, which leaves it free to pick a relay.
            if (hidden(_selected)) {
                _inner->SetSelectedConnection(nullptr);
            }
        } else {
            for (const auto* connection : std::exchange(_hidden, {})) {
                _inner->AddConnection(connection);
            }
            // Comes after the connections are handed back, so the restored selection is one the
            // inner controller knows again.
            _inner->SetSelectedConnection(_selected);
        }
    }

    std::unique_ptr<cricket::IceControllerInterface> _inner;
    std::shared_ptr<std::atomic<bool>> _relayOnly;
    // Starts as false whatever the flag says; if relay is required from the start, the first
    // sync() applies it.
    bool _relayMode = false;
    // Pointers are not owned. The inner controller's list is _all without _hidden, and the methods
    // above must keep it so.
    std::vector<const cricket::Connection*> _all;
    std::vector<const cricket::Connection*> _hidden;
    const cricket::Connection* _selected = nullptr;
};

// Gives each controller the same flag, so one store switches all transports of a peer connection.
class RelayAwareIceControllerFactory : public cricket::IceControllerFactoryInterface {
public:
    explicit RelayAwareIceControllerFactory(std::shared_ptr<std::atomic<bool>> relayOnly) : _relayOnly(std::move(relayOnly)) {}

    std::unique_ptr<cricket::IceControllerInterface> Create(const cricket::IceControllerFactoryArgs& args) override
    {
        return std::make_unique<RelayAwareIceController>(args, _relayOnly);
    }

private:
    std::shared_ptr<std::atomic<bool>> _relayOnly;
};

class RelayAwareIceTransportFactory : public webrtc::IceTransportFactory {
public:
    explicit RelayAwareIceTransportFactory(std::shared_ptr<std::atomic<bool>> relayOnly) : _controllers(std::move(relayOnly)) {}

    rtc::scoped_refptr<webrtc::IceTransportInterface> CreateIceTransport(const std::string& transportName, int component,
                                                                         webrtc::IceTransportInit init) override
    {
        // Passes a plain pointer; this factory keeps ownership of _controllers.
        init.set_ice_controller_factory(&_controllers);
        return rtc::make_ref_counted<webrtc::DefaultIceTransport>(
            cricket::P2PTransportChannel::Create(transportName, component, std::move(init)));
    }

private:
    RelayAwareIceControllerFactory _controllers;
};

}  // namespace

// The caller keeps its own copy of the shared pointer and changes the policy later by storing to
// it.
std::unique_ptr<webrtc::IceTransportFactory> rtcRelayAwareIceTransportFactory(std::shared_ptr<std::atomic<bool>> relayOnly)
{
    return std::make_unique<RelayAwareIceTransportFactory>(std::move(relayOnly));
}

}  // namespace zembra
