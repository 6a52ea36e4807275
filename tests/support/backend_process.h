#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace zembra::test {

struct BackendTenant {
    QString id;
    QString name;
    bool cloudAccess = true;
    std::optional<qint64> cloudQuotaBytes;
};

struct BackendPackage {
    QString id;
    QString token;
    QString tenantId;
};

struct BackendOperator {
    QString email;
    QString password;
    QString tenantId;
    QString role = QStringLiteral("owner");
    // None: the backend's default.
    std::optional<QStringList> permissions{};
};

struct BackendTurn {
    QStringList urls;
    QString secret;
    int ttlSeconds = 3600;
};

// What a test's backend is configured with. `standard()` gives one tenant with cloud access,
// one deployment package and one owner account, all with fresh random secrets.
struct BackendConfig {
    std::vector<BackendTenant> tenants;
    std::vector<BackendPackage> packages;
    std::vector<BackendOperator> operators;
    std::optional<BackendTurn> turn;
    std::optional<int> idTokenTtlSeconds;
    std::optional<int> refreshTokenTtlSeconds;
    // Further command-line options (connection limits and time-outs).
    QStringList arguments;
    // Keeps the backend's state in this file (across restarts of the process); none when empty.
    QString statePath;
    // A free one when 0; a fixed one for a program built to reach the backend there.
    quint16 port = 0;
    // The largest file the process may write (RLIMIT_FSIZE), as on a disk that fills up.
    std::optional<qint64> fileSizeLimitBytes;

    static BackendConfig standard();
    nlohmann::ordered_json toJson() const;
};

// A `zembra-backend` process on a free loopback port, configured from a temporary folder and
// stopped when this object goes away.
//
//     auto backend = BackendProcess::start();
//     ZembraDeviceApi api(..., backend->packageId(), backend->packageToken());   // base URL: backend->baseUrl()
class BackendProcess {
public:
    // Starts the process and waits for its "listening on" line; throws std::runtime_error on failure.
    static std::unique_ptr<BackendProcess> start(BackendConfig config = BackendConfig::standard());
    ~BackendProcess();

    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;

    // "http://127.0.0.1:<port>", without a trailing "/".
    QString baseUrl() const;
    quint16 port() const { return _port; }
    const BackendConfig& config() const { return _config; }

    // The first tenant, package and operator of the configuration.
    QString tenantId() const;
    QString tenantName() const;
    QString packageId() const;
    QString packageToken() const;
    QString operatorEmail() const;
    QString operatorPassword() const;

    // Everything the process wrote to stderr so far (it never writes a secret).
    QString errorOutput();
    // Stops the process (SIGTERM, then SIGKILL after 3 s); idempotent.
    void stop();
    qint64 processId() const { return _process.processId(); }

private:
    explicit BackendProcess(BackendConfig config);

    BackendConfig _config;
    QTemporaryDir _dir;
    QProcess _process;
    quint16 _port = 0;
};

}  // namespace zembra::test
