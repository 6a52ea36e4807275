/*
 * Launches the zembra-backend executable as a child process for a test, configured by a JSON file
 * written to a temporary folder. start() serialises the configuration, passes the file's path on
 * the command line and blocks until the child prints the port it listens on. Afterwards the
 * accessors answer from the configuration kept in the object and from that port, while a log file
 * in the same folder collects the child's stderr. The destructor stops the child, so process and
 * folder last no longer than the object.
 */
#include "tests/support/backend_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <stdexcept>
#include <sys/resource.h>

namespace zembra::test {

namespace {

// The backend binds and prints its port within milliseconds; a loaded machine gets ample slack.
constexpr int startLimitMs = 15000;
// Applies to each of the two waits in stop(), which can therefore block for about 6 s in the worst
// case.
constexpr int stopLimitMs = 3000;

QString randomSecret()
{
    // 24 bytes are a multiple of 3, so Base64 gives exactly 32 characters, and the URL alphabet
    // keeps "+" and "/" out of the secret.
    QByteArray raw(24, Qt::Uninitialized);
    for (char& byte : raw) {
        // The upper bound is exclusive: values run from 0 to 255.
        byte = char(QRandomGenerator::system()->bounded(256));
    }
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::string text(const QString& value)
{
    return value.toStdString();
}

}  // namespace

// The package and the operator refer to the tenant by the same id, so all three must change
// together. Each call draws new secrets. The members not named here, port and fileSizeLimitBytes,
// keep their defaults: 0 and none.
BackendConfig BackendConfig::standard()
{
    const QString tenant = QStringLiteral("tenant-test");
    return BackendConfig{
        .tenants = {{.id = tenant, .name = QStringLiteral("Zembra Test"), .cloudAccess = true}},
        .packages = {{.id = QStringLiteral("package-test"), .token = randomSecret(), .tenantId = tenant}},
        .operators = {{.email = QStringLiteral("operatore@zembra.test"),
                       .password = randomSecret(),
                       .tenantId = tenant,
                       .role = QStringLiteral("owner")}},
        .turn = std::nullopt,
        .idTokenTtlSeconds = std::nullopt,
        .refreshTokenTtlSeconds = std::nullopt,
        .arguments = {},
        .statePath = {},
    };
}

// Optional settings that are unset leave their key out instead of writing null. The port,
// statePath, arguments and fileSizeLimitBytes do not appear here, because start() applies them to
// the command line or the process itself.
nlohmann::ordered_json BackendConfig::toJson() const
{
    nlohmann::ordered_json document = {{"tenants", nlohmann::ordered_json::array()},
                                       {"deploymentPackages", nlohmann::ordered_json::array()},
                                       {"operators", nlohmann::ordered_json::array()}};
    for (const BackendTenant& tenant : tenants) {
        document["tenants"].push_back(
            {{"id", text(tenant.id)}, {"name", text(tenant.name)}, {"cloudAccess", tenant.cloudAccess}});
        if (tenant.cloudQuotaBytes) {
            document["tenants"].back()["cloudQuotaBytes"] = *tenant.cloudQuotaBytes;
        }
    }
    for (const BackendPackage& package : packages) {
        document["deploymentPackages"].push_back(
            {{"id", text(package.id)}, {"token", text(package.token)}, {"tenantId", text(package.tenantId)}});
    }
    for (const BackendOperator& account : operators) {
        nlohmann::ordered_json entry = {{"email", text(account.email)},
                                        {"password", text(account.password)},
                                        {"tenantId", text(account.tenantId)},
                                        {"role", text(account.role)}};
        if (account.permissions) {
            // A list that is set but empty still writes "permissions": [], which differs from the
            // missing key that stands for the backend's default.
            entry["permissions"] = nlohmann::ordered_json::array();
            for (const QString& permission : *account.permissions) {
                entry["permissions"].push_back(text(permission));
            }
        }
        document["operators"].push_back(entry);
    }
    if (turn) {
        nlohmann::ordered_json urls = nlohmann::ordered_json::array();
        for (const QString& url : turn->urls) {
            urls.push_back(text(url));
        }
        document["turn"] = {{"urls", urls}, {"secret", text(turn->secret)}, {"ttlSeconds", turn->ttlSeconds}};
    }
    if (idTokenTtlSeconds) {
        document["idTokenTtlSeconds"] = *idTokenTtlSeconds;
    }
    if (refreshTokenTtlSeconds) {
        document["refreshTokenTtlSeconds"] = *refreshTokenTtlSeconds;
    }
    return document;
}

BackendProcess::BackendProcess(BackendConfig config) : _config(std::move(config)) {}

std::unique_ptr<BackendProcess> BackendProcess::start(BackendConfig config)
{
    // The constructor is private, so std::make_unique cannot call it. From here on the object owns
    // the child, and a throw further down runs the destructor, which stops whatever was started.
    std::unique_ptr<BackendProcess> backend(new BackendProcess(std::move(config)));
    if (!backend->_dir.isValid()) {
        throw std::runtime_error("cannot create a temporary folder for the backend");
    }
    const QString configPath = backend->_dir.filePath(QStringLiteral("backend.json"));
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("cannot write the backend configuration");
    }
    file.write(QByteArray::fromStdString(backend->_config.toJson().dump(2)));
    // Closing flushes the buffered bytes, so the file is written out before the child starts and
    // reads it.
    file.close();

    QStringList arguments{QStringLiteral("--port"), QString::number(backend->_config.port), QStringLiteral("--config"), configPath};
    if (!backend->_config.statePath.isEmpty()) {
        arguments << QStringLiteral("--state") << backend->_config.statePath;
    }
    arguments << backend->_config.arguments;
    QProcess& process = backend->_process;
    process.setProgram(QStringLiteral(ZEMBRA_BIN_DIR "/zembra-backend"));
    process.setArguments(arguments);
    // A file rather than a pipe: nothing has to drain it while a test blocks.
    process.setStandardErrorFile(backend->_dir.filePath(QStringLiteral("backend.log")));
    if (const std::optional<qint64> limit = backend->_config.fileSizeLimitBytes) {
        // The modifier runs in the child between fork and exec, so the limit binds the backend and
        // not the test. It counts per file and covers backend.log too, since stderr is redirected
        // to a file.
        process.setChildProcessModifier([limit] {
            const rlimit size{.rlim_cur = rlim_t(*limit), .rlim_max = rlim_t(*limit)};
            setrlimit(RLIMIT_FSIZE, &size);
        });
    }
    process.start();
    if (!process.waitForStarted(startLimitMs)) {
        throw std::runtime_error("cannot start zembra-backend: " + process.errorString().toStdString());
    }
    static const QRegularExpression listening(QStringLiteral("^listening on [0-9.]+:(\\d+)$"));
    // This deadline starts after waitForStarted() has returned, so the two waits have a limit of
    // 15 s each.
    QDeadlineTimer deadline(startLimitMs);
    while (!process.canReadLine()) {
        if (deadline.hasExpired() || process.state() != QProcess::Running) {
            throw std::runtime_error("zembra-backend did not start: " + backend->errorOutput().toStdString());
        }
        // Waiting in slices of 100 ms lets the loop notice a child that has exited, and report its
        // stderr, well before the deadline.
        process.waitForReadyRead(100);
    }
    const QString line = QString::fromUtf8(process.readLine()).trimmed();
    const auto match = listening.match(line);
    if (!match.hasMatch()) {
        throw std::runtime_error("unexpected first line of zembra-backend: " + line.toStdString());
    }
    backend->_port = quint16(match.captured(1).toUInt());
    return backend;
}

BackendProcess::~BackendProcess()
{
    // Runs before the members are destroyed, so the child is told to stop before _dir removes the
    // folder with its configuration and log.
    stop();
}

QString BackendProcess::baseUrl() const
{
    // Uses the port the child reported, since the configured one may be 0.
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

QString BackendProcess::tenantId() const
{
    // front() on an empty vector is undefined, so a configuration without tenants gives an empty
    // string. The accessors below follow the same rule.
    return _config.tenants.empty() ? QString() : _config.tenants.front().id;
}

QString BackendProcess::tenantName() const
{
    return _config.tenants.empty() ? QString() : _config.tenants.front().name;
}

QString BackendProcess::packageId() const
{
    return _config.packages.empty() ? QString() : _config.packages.front().id;
}

QString BackendProcess::packageToken() const
{
    return _config.packages.empty() ? QString() : _config.packages.front().token;
}

QString BackendProcess::operatorEmail() const
{
    return _config.operators.empty() ? QString() : _config.operators.front().email;
}

QString BackendProcess::operatorPassword() const
{
    return _config.operators.empty() ? QString() : _config.operators.front().password;
}

QString BackendProcess::errorOutput()
{
    // Opened afresh on each call, so the text includes what was written since the last one. A log
    // that cannot be opened gives an empty string.
    QFile log(_dir.filePath(QStringLiteral("backend.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

void BackendProcess::stop()
{
    if (_process.state() == QProcess::NotRunning) {
        return;
    }
    _process.terminate();
    if (!_process.waitForFinished(stopLimitMs)) {
        _process.kill();
        // SIGKILL also takes effect asynchronously; this second wait lets QProcess collect the
        // exit and reach NotRunning.
        _process.waitForFinished(stopLimitMs);
    }
}

}  // namespace zembra::test
