#pragma once

#include "app/services/link/zembra_link_types.h"
#include "platform/async/async.h"
#include "platform/async/completer.h"
#include "platform/json/json_read.h"

#include <QPointF>
#include <QString>
#include <QStringDecoder>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <utility>
#include <vector>

class QTcpSocket;

namespace zembra {

struct LinkStartCaptureOptions {
    int monitor = 0;
};

struct LinkFrameChunkOptions {
    int maxChunks = 140;
};

struct LinkMouseClickOptions {
    bool isDown = true;
};

// Client of the local link service: one TCP connection to 127.0.0.1, newline-delimited JSON,
// one request at a time. Transport problems never throw: requests yield nothing instead.
class ZembraLinkClient {
public:
    // The longest reply, 400 frame pieces of 20000 characters, is about 8 M characters; a line
    // twice that long is no reply of the service, and the client disconnects rather than hold it.
    static constexpr qsizetype maxLineLength = 16 * 1024 * 1024;

    explicit ZembraLinkClient(int port);
    ~ZembraLinkClient();
    ZembraLinkClient(const ZembraLinkClient&) = delete;
    ZembraLinkClient& operator=(const ZembraLinkClient&) = delete;

    int port() const { return _port; }
    bool isConnected() const;

    QCoro::Task<bool> connect();
    QCoro::Task<void> disconnect();

    // A client for the same port with its own connection, chain and records.
    std::unique_ptr<ZembraLinkClient> createSiblingClient() const;

    QCoro::Task<std::optional<QString>> ping();
    QCoro::Task<std::optional<LinkServiceStatus>> getStatus();
    QCoro::Task<std::vector<ScreenMonitor>> listMonitors();

    QCoro::Task<bool> startCapture(LinkStartCaptureOptions options = {});
    QCoro::Task<bool> stopCapture();

    QCoro::Task<std::optional<CapturedFrameChunks>> getFrameChunks(int chunkSize, int quality, int maxDimension,
                                                                    LinkFrameChunkOptions options = {});

    QCoro::Task<bool> sendInput(const InputEvent& event);

    QCoro::Task<bool> sendMouseClick(int button, double x, double y, LinkMouseClickOptions options = {});
    QCoro::Task<bool> sendMouseWheel(double deltaY);
    QCoro::Task<bool> sendKey(const QString& key, bool isDown);

    // Releases every button and key pressed through this client; true when all were accepted.
    QCoro::Task<bool> releasePressedInputs();

    // The elevated helper does not exist on this build: both answer nothing at once.
    QCoro::Task<std::optional<ElevatedExecutableLaunch>> launchElevatedExecutable(const QStringList& arguments,
                                                                                   const QString& path);
    QCoro::Task<std::optional<PowerShellExecution>> runPowerShell(const QString& command);

    // The text of a refused input event for the diagnostic line: "message", "error" or "code" of an
    // object, else its sorted keys; "unknown" for nothing; at most 240 characters and "...".
    static QString _describeInputError(const Json* value);
    static QString _truncateInputError(const QString& text);

private:
    QCoro::Task<std::optional<Json>> _sendCommand(Json request, std::chrono::milliseconds timeout);
    SerialChain::Job _commandJob(Json request, std::chrono::milliseconds timeout,
                                 std::shared_ptr<std::optional<Json>> result);
    static QCoro::Task<void> _runQueued(std::shared_ptr<bool> alive, ZembraLinkClient* client, Json request,
                                        std::chrono::milliseconds timeout,
                                        std::shared_ptr<std::optional<Json>> result);
    QCoro::Task<void> _runCommand(Json request, std::chrono::milliseconds timeout,
                                  std::shared_ptr<std::optional<Json>> result);
    QCoro::Task<bool> _openConnection();
    void _attach(QTcpSocket* socket);
    void _closeSocket();
    void _onReadyRead();
    void _onData(const QString& text);
    void _onError(const QString& error);
    void _onDone();

    const int _port;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    QTcpSocket* _socket = nullptr;
    QStringDecoder _decoder;
    QString _lineBuffer;
    std::optional<Completer<QString>> _pendingReply;
    std::optional<Completer<bool>> _connecting;
    SerialChain _commandChain;
    bool _connected = false;
    // Changes whenever a socket is closed, so a late callback or reply of an old socket is recognised.
    quint64 _socketEpoch = 0;
    std::optional<std::chrono::steady_clock::time_point> _lastFailedConnect;
    std::vector<QString> _pressedKeys;
    std::vector<std::pair<int, QPointF>> _pressedButtons;
};

}  // namespace zembra
