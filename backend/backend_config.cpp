#include "backend/backend_config.h"

#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <QFile>
#include <QSet>
#include <stdexcept>

namespace zembra::backend {

namespace {

// Being marked as never returning, it lets the helpers use a value straight after their check
// without an else branch.
[[noreturn]] void invalid(const QString& what)
{
    throw std::runtime_error(("invalid configuration: " + what).toStdString());
}

// The message names the key and the kind of entry but not the value, since this helper also reads
// passwords and tokens.
QString requiredText(const Json& object, const char* key, const QString& where)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        invalid(where + QStringLiteral(": \"%1\" must be a non-empty text").arg(QLatin1String(key)));
    }
    return QString::fromStdString(it->get<std::string>());
}

const Json& list(const Json& document, const char* key)
{
    // The result is a reference, so the empty list must outlive the call, which is why it is
    // static. Otherwise the reference points into the document, which has to stay alive while the
    // list is walked.
    static const Json empty = Json::array();
    auto it = document.find(key);
    // A missing key and an explicit null both mean an empty list; another type, such as a single
    // object without brackets, is an error.
    if (it == document.end() || it->is_null()) {
        return empty;
    }
    if (!it->is_array()) {
        invalid(QStringLiteral("\"%1\" must be a list").arg(QLatin1String(key)));
    }
    return *it;
}

int positiveInteger(const Json& object, const char* key, int fallback, const QString& where)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    // The upper bound is 30 days, or 2592000 seconds: that value passes, while 2592001 and 0 are
    // refused. Checking in 64 bits before the conversion below means a huge number is rejected and
    // not cut down to a plausible int.
    if (!it->is_number_integer() || it->get<std::int64_t>() <= 0 || it->get<std::int64_t>() > 30 * 24 * 3600) {
        invalid(where + QStringLiteral(": \"%1\" must be a positive number of seconds").arg(QLatin1String(key)));
    }
    return int(it->get<std::int64_t>());
}

// Accounts written before permissions existed keep the right to take sessions.
QStringList permissions(const Json& object, const QString& where)
{
    auto it = object.find("permissions");
    if (it == object.end() || it->is_null()) {
        return {QStringLiteral("control")};
    }
    if (!it->is_array()) {
        invalid(where + QStringLiteral(": \"permissions\" must be a list of texts"));
    }
    QStringList names;
    for (const Json& name : *it) {
        if (!name.is_string() || name.get_ref<const std::string&>().empty()) {
            invalid(where + QStringLiteral(": \"permissions\" must be a list of texts"));
        }
        names << QString::fromStdString(name.get<std::string>());
    }
    return names;
}

}  // namespace

BackendConfig BackendConfig::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(("cannot read configuration " + path + ": " + file.errorString()).toStdString());
    }
    // The file nests four levels; a large deployment lists a few thousand accounts, in arrays.
    constexpr json::ParseLimits configLimits{.maxDepth = 16, .maxKeys = 100};
    Json document;
    try {
        // The parser's own message would quote the text, and with it perhaps a password.
        document = json::parseWithoutQuoting(file.readAll(), QStringLiteral("not valid JSON"), configLimits);
    } catch (const FormatError& error) {
        // The parser's error is turned into the same std::runtime_error as the other failures
        // here, so callers of load need not know FormatError.
        invalid(error.message());
    }
    return fromJson(document);
}

BackendConfig BackendConfig::fromJson(const Json& document)
{
    if (!document.is_object()) {
        invalid(QStringLiteral("the file must hold a JSON object"));
    }
    BackendConfig config;
    QSet<QString> tenantIds;
    for (const Json& entry : list(document, "tenants")) {
        if (!entry.is_object()) {
            invalid(QStringLiteral("every tenant must be an object"));
        }
        TenantConfig tenant{.id = requiredText(entry, "id", QStringLiteral("tenant")),
                            .name = requiredText(entry, "name", QStringLiteral("tenant")),
                            .cloudAccess = entry.value("cloudAccess", Json(false)) == Json(true)};
        if (auto quota = entry.find("cloudQuotaBytes"); quota != entry.end() && !quota->is_null()) {
            if (!quota->is_number_integer() || quota->get<std::int64_t>() < 0) {
                invalid(QStringLiteral("tenant \"%1\": \"cloudQuotaBytes\" must be a number of bytes").arg(tenant.id));
            }
            tenant.cloudQuotaBytes = quota->get<std::int64_t>();
        }
        if (tenantIds.contains(tenant.id)) {
            invalid(QStringLiteral("tenant \"%1\" is listed twice").arg(tenant.id));
        }
        tenantIds.insert(tenant.id);
        config.tenants.push_back(tenant);
    }
    QSet<QString> packageIds;
    for (const Json& entry : list(document, "deploymentPackages")) {
        if (!entry.is_object()) {
            invalid(QStringLiteral("every deployment package must be an object"));
        }
        DeploymentPackageConfig package{.id = requiredText(entry, "id", QStringLiteral("deployment package")),
                                        .token = requiredText(entry, "token", QStringLiteral("deployment package")),
                                        .tenantId = requiredText(entry, "tenantId", QStringLiteral("deployment package"))};
        if (packageIds.contains(package.id)) {
            invalid(QStringLiteral("deployment package \"%1\" is listed twice").arg(package.id));
        }
        if (!tenantIds.contains(package.tenantId)) {
            invalid(QStringLiteral("deployment package \"%1\" names an unknown tenant").arg(package.id));
        }
        packageIds.insert(package.id);
        config.deploymentPackages.push_back(package);
    }
    QSet<QString> emails;
    for (const Json& entry : list(document, "operators")) {
        if (!entry.is_object()) {
            invalid(QStringLiteral("every operator must be an object"));
        }
        OperatorConfig account{.email = requiredText(entry, "email", QStringLiteral("operator")).toLower(),
                               .password = requiredText(entry, "password", QStringLiteral("operator")),
                               .tenantId = requiredText(entry, "tenantId", QStringLiteral("operator")),
                               .role = requiredText(entry, "role", QStringLiteral("operator")),
                               .permissions = permissions(entry, QStringLiteral("operator"))};
        if (emails.contains(account.email)) {
            invalid(QStringLiteral("operator \"%1\" is listed twice").arg(account.email));
        }
        if (!tenantIds.contains(account.tenantId)) {
            invalid(QStringLiteral("operator \"%1\" names an unknown tenant").arg(account.email));
        }
        emails.insert(account.email);
        config.operators.push_back(account);
    }
    auto turn = document.find("turn");
    if (turn != document.end() && !turn->is_null()) {
        if (!turn->is_object()) {
            invalid(QStringLiteral("\"turn\" must be an object"));
        }
        for (const Json& url : list(*turn, "urls")) {
            if (!url.is_string() || url.get_ref<const std::string&>().empty()) {
                invalid(QStringLiteral("turn: every URL must be a non-empty text"));
            }
            config.turn.urls.append(QString::fromStdString(url.get<std::string>()));
        }
        if (!config.turn.urls.isEmpty()) {
            config.turn.secret = requiredText(*turn, "secret", QStringLiteral("turn"));
        }
        config.turn.ttlSeconds = positiveInteger(*turn, "ttlSeconds", config.turn.ttlSeconds, QStringLiteral("turn"));
    }
    if (document.contains("projectId")) {
        config.projectId = requiredText(document, "projectId", QStringLiteral("configuration"));
    }
    if (document.contains("storageBucket")) {
        config.storageBucket = requiredText(document, "storageBucket", QStringLiteral("configuration"));
    }
    config.idTokenTtlSeconds =
        positiveInteger(document, "idTokenTtlSeconds", config.idTokenTtlSeconds, QStringLiteral("configuration"));
    config.refreshTokenTtlSeconds = positiveInteger(document, "refreshTokenTtlSeconds", config.refreshTokenTtlSeconds,
                                                    QStringLiteral("configuration"));
    return config;
}

// Returns nullptr for an unknown id. The pointer refers to an element of the vector, so it holds
// only as long as this configuration lives and its list is not changed.
const TenantConfig* BackendConfig::tenant(const QString& id) const
{
    for (const TenantConfig& entry : tenants) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

const DeploymentPackageConfig* BackendConfig::deploymentPackage(const QString& id) const
{
    // A plain search in file order is enough, and the duplicate check in fromJson makes the first
    // match the only one. The pointer has the same limits as the one from tenant.
    for (const DeploymentPackageConfig& entry : deploymentPackages) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

QString BackendConfig::documentation()
{
    return QStringLiteral(R"(Configuration file (--config), one JSON object:
  "tenants":            [{"id", "name", "cloudAccess": true|false, "cloudQuotaBytes"}]
                        "cloudQuotaBytes": what the tenant's cloud files may hold in all
                        (optional, default 10 GiB); an upload past it is answered 507
  "deploymentPackages": [{"id", "token", "tenantId"}]   receivers enrol with a package of their tenant
  "operators":          [{"email", "password", "tenantId", "role", "permissions"}]
                        sign-in accounts; roles "owner" and "admin" may rename and remove devices;
                        "permissions" (optional, default ["control"]) lists what the member may
                        do: "control" claims devices for a session
  "turn":               {"urls": ["turn:host:port?transport=udp", ...], "secret", "ttlSeconds"}
                        coturn with use-auth-secret; without it sessions get {"iceServers": []}
  "projectId":          cloud project id of the ID tokens (optional, default "zembra-local")
  "idTokenTtlSeconds":  lifetime of ID tokens (optional, default 3600)
  "storageBucket":      object-storage bucket served (optional, default "zembra-local.appspot.com")
  "refreshTokenTtlSeconds": lifetime of refresh tokens (optional, default and at most 30 days);
                        changing an operator's password or removing the account ends them too
Tokens and passwords are never logged. A device stays active while its deployment package
is configured for its tenant. --state FILE keeps devices, chats and sign-ins across restarts
in an SQLite database (secrets only as SHA-256 digests): FILE itself, or for a name ending in
".json" the file ending in ".db" instead, beside it. A JSON state file of earlier versions at
FILE is moved into the database once at start and kept as "FILE.migrated". Sessions and
signals live in memory only. Every change that must survive is committed in one transaction
before the request is answered; when that fails (a full disk) it is undone in memory too and
answered 503 "state_unavailable". Presence is written in batches, at most every 10 s.

Tenant cloud files: the object-storage REST paths of the bucket, authorised with
"Authorization: Firebase <ID token>" of a user whose tenant has "cloudAccess"; every object
name lies under "tenant-cloud/<the token's tenant>/" and holds no "." or ".." segment.
  GET    /v0/b/<bucket>/o?prefix=&delimiter=/&maxResults=&pageToken=   list (at most 1000)
  GET    /v0/b/<bucket>/o/<name>             metadata      ?alt=media   the content
  POST   /v0/b/<bucket>/o?uploadType=media&name=<name>    upload the body (at most 256 MiB)
  DELETE /v0/b/<bucket>/o/<name>
Objects are kept in files in a folder beside the state file ("<state>-storage"), or in a
temporary folder removed at exit without --state; an upload goes to a temporary file as it
arrives, is synced and renamed over the previous content only once whole, so neither a crash
nor a full disk leaves half an object or loses the previous one (answered 500).

Limits:
  request bodies        1 MiB, uploads 256 MiB, none where a route takes none (a larger
                        declared length is refused before the body is read, a chunked body
                        cut off once past it); an upload's token, bucket and name are checked
                        first, and only then is a client that asks told "100 Continue"
  request heads         16 KiB; JSON nested at most 64 levels, at most 1000 keys per object
  framing               one Content-Length or one Transfer-Encoding "chunked", never both;
                        chunk sizes in plain hex; no control characters in header values
  content type          application/json (the token refresh also takes its form encoding;
                        uploads any)
  connections           see --max-connections, --max-peer-connections, --idle-timeout and
                        --request-timeout
  signals               64 KiB per payload, 10000 and 8 MiB per session, 256 MiB in all,
                        shared out equally among the tenants; dropped when the session ends
  device chats          2000 characters per message, 5000 messages per conversation,
                        256 MiB of text per tenant; "list" answers the newest 200 messages
                        (older ones with "beforeSequence") and the "total"
  enrolments            60 in a row per deployment package, then one per second; from one
                        address 20 in a row, then one per 5 s; at most 5000 devices per package
  master receivers      at most 20 per account (one per installation)
  password sign-in      per account: from the 6th failure each attempt waits twice as long,
                        from the 10th refused for 15 minutes (per address: 20 and 100)
  display names         1 to 64 characters, no control or format characters; the same check
                        for labels (appVersion, platform, deviceKind), signal kinds and chat
                        texts (these may hold line feeds)
  log                   at most 20 lines of each kind (refused requests, events, store
                        errors) per 10 s, the rest counted)");
}

}  // namespace zembra::backend
