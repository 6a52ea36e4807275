/*
 * Serves a tenant's stored objects over HTTP: listing, metadata, download, upload and deletion.
 * admit() sees a request's head first and gives an upload its body receiver; the other requests go
 * through respond() to dispatch(). targetOf() splits the path and authenticates, yielding the
 * tenant's root, and checkName() keeps names below that root. Handlers return a Reply or throw
 * StorageError; attempt() turns exceptions into replies, and answer() logs refusals and builds the
 * HTTP response.
 */
#include "backend/storage_routes.h"

#include "backend/function_error.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUrlQuery>

namespace zembra::backend {

// A refusal in the service's error shape: {"error": {"code", "message"}}.
class StorageError : public std::runtime_error {
public:
    StorageError(int status, const QString& message) : std::runtime_error(message.toStdString()), status(status) {}
    int status;
};

namespace {

const QString pathStart = QStringLiteral("/v0/b/");

// The service's own page limit.
constexpr int maxPageSize = 1000;
// The service's limit on object names, in UTF-8 bytes.
constexpr qsizetype maxNameBytes = 1024;

std::string text(const QString& value)
{
    return value.toStdString();
}

QString timeText(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// The percent-decoded name, refused unless its bytes are UTF-8: a decoder that replaces them
// would make "%FF" and "%FE" one name.
QString decodedName(const QString& encoded)
{
    const QByteArray bytes = QByteArray::fromPercentEncoding(encoded.toUtf8());
    // Stateless makes a sequence cut off at the end an error too. Decoding happens on conversion
    // to QString, so hasError() means something only after `name` exists.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString name = decoder(bytes);
    if (decoder.hasError()) {
        throw StorageError(400, QStringLiteral("Invalid object name."));
    }
    return name;
}

// A name the tenant may use: below its root, no "." or ".." segment, no control characters.
void checkName(const QString& name, const QString& root, bool allowRootItself)
{
    // Counted in bytes: 600 times "è" is 1200 bytes and too long, though only 600 characters.
    if (name.toUtf8().size() > maxNameBytes) {
        throw StorageError(400, QStringLiteral("Invalid object name."));
    }
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            throw StorageError(400, QStringLiteral("Invalid object name."));
        }
    }
    // Without this, "tenant-cloud/t1/../t2/x" would pass the prefix check below while reading as a
    // path into t2.
    for (const QString& segment : name.split(QLatin1Char('/'))) {
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) {
            throw StorageError(400, QStringLiteral("Invalid object name."));
        }
    }
    // The root ends in "/", so that of t1 does not match names of t10. A listing may name the bare
    // root; an object may not.
    if (!name.startsWith(root) || (!allowRootItself && name.size() == root.size())) {
        throw StorageError(403, QStringLiteral("Permission denied."));
    }
}

const char* methodName(const HttpRequest& request)
{
    for (const char* known : {"GET", "POST", "DELETE"}) {
        if (request.method == known) {
            return known;
        }
    }
    return "other";
}

// The URL alphabet without padding goes into a query unescaped; "a/" becomes "YS8". list() decodes
// the token and goes on after that key.
QByteArray pageToken(const QByteArray& lastKey)
{
    return lastKey.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

}  // namespace

// A handler's result before answer() makes it an HTTP response. `content` is not owned, so the
// reply must be answered before the store changes.
struct StorageRoutes::Reply {
    int status = 200;
    Json body = Json::object();
    // The object whose content is the body instead of `body`.
    const StoredObject* content = nullptr;
};

StorageRoutes::StorageRoutes(BackendState& state, const AuthTokens& tokens, RequestLog& log)
    : _state(state), _tokens(tokens), _log(log)
{
    QString folder;
    // Without a state file the objects go to a temporary folder. Otherwise they sit beside it:
    // "/x/state.db" gives "/x/state-storage", and "/x/state.json" gives the same folder.
    if (state.statePath().isEmpty()) {
        _temporaryFolder.emplace();
        if (!_temporaryFolder->isValid()) {
            throw std::runtime_error("cannot create a temporary folder for the stored objects");
        }
        folder = _temporaryFolder->filePath(QStringLiteral("storage"));
    } else {
        const QFileInfo stateFile(state.statePath());
        folder = stateFile.absolutePath() + QLatin1Char('/') + stateFile.completeBaseName() + QStringLiteral("-storage");
    }
    _store = std::make_unique<ObjectStore>(folder);
}

bool StorageRoutes::isStoragePath(const QString& path)
{
    return path.startsWith(pathStart);
}

// Writes an upload's body through to its temporary object as it arrives, and stores it once it has
// all come; an upload that goes away unfinished removes its file.
class StorageRoutes::Upload : public HttpBodyReceiver {
public:
    Upload(StorageRoutes& routes, QString root, std::unique_ptr<ObjectUpload> written)
        : _routes(routes), _root(std::move(root)), _written(std::move(written))
    {
    }

    void take(QByteArrayView piece) override
    {
        // A failed write is answered when the body has ended; the rest is not written.
        if (_failure) {
            return;
        }
        try {
            _written->append(piece.data(), piece.size());
        } catch (...) {
            // Kept for finish(), which rethrows it inside attempt(): a StorageError then keeps its
            // status, other standard exceptions become a 500.
            _failure = std::current_exception();
        }
    }

    HttpResponse finish() override
    {
        return _routes.answer("POST", _routes.attempt("POST", [this] {
            if (_failure) {
                std::rethrow_exception(_failure);
            }
            // Uses the size that really arrived and comes before commit(), so an upload over the
            // quota does not replace the stored object.
            _routes.checkQuota(_root, _written->name(), _written->size());
            return Reply{200, _routes.metadata(_routes._store->commit(*_written))};
        }));
    }

private:
    StorageRoutes& _routes;
    QString _root;
    std::unique_ptr<ObjectUpload> _written;
    std::exception_ptr _failure;
};

HttpAdmission StorageRoutes::admit(const HttpRequest& head)
{
    try {
        const Target target = targetOf(head);
        // Two parts are the bucket's object collection, where a POST is an upload. targetOf() has
        // run for the other requests as well, so a bad path or token is refused at admission
        // whatever the method.
        if (target.parts.size() == 2 && head.method == "POST") {
            return {.refusal = std::nullopt, .maxBodyBytes = maxUploadBytes, .receiver = upload(head, target.root)};
        }
        return {};
    } catch (const StorageError& error) {
        return {.refusal = answer(methodName(head), refusalOf(error))};
    }
}

HttpResponse StorageRoutes::respond(const HttpRequest& request)
{
    return answer(methodName(request), attempt(methodName(request), [&] { return dispatch(request); }));
}

StorageRoutes::Reply StorageRoutes::refusalOf(const StorageError& error)
{
    return {error.status, {{"error", {{"code", error.status}, {"message", error.what()}}}}};
}

// StorageError is caught first because it is a std::exception as well. Other exceptions are logged
// with their text, while the client sees only a general message.
StorageRoutes::Reply StorageRoutes::attempt(const char* method, const std::function<Reply()>& work)
{
    try {
        return work();
    } catch (const StorageError& error) {
        return refusalOf(error);
    } catch (const std::exception& error) {
        _state.logEvent(QStringLiteral("storage %1 failed: %2").arg(QLatin1String(method), QString::fromUtf8(error.what())));
        return {500, {{"error", {{"code", 500}, {"message", "Internal error."}}}}};
    }
}

HttpResponse StorageRoutes::answer(const char* method, const Reply& reply)
{
    // A reply of 300 or more must carry the error body of refusalOf(): the lookup below does not
    // check for missing keys.
    if (reply.status >= 300) {
        // Neither the object name (the tenant's business) nor the headers (a token).
        _log.refused(QStringLiteral("storage ") + QLatin1String(method), reply.status,
                     reply.body["error"]["message"].get<std::string>());
    }
    if (reply.content) {
        // Opened before the response is built, so that a missing file can still be answered with
        // 500. The content is handed over as a stream, not loaded into memory.
        auto file = std::make_unique<QFile>(_store->contentPath(*reply.content));
        if (!file->open(QIODevice::ReadOnly)) {
            return {.status = 500, .body = QByteArrayLiteral(R"({"error":{"code":500,"message":"Internal error."}})")};
        }
        // Read before `file` is moved into the response.
        const qint64 size = file->size();
        return {.status = reply.status,
                .contentType = reply.content->contentType.toUtf8(),
                .body = {},
                .stream = std::move(file),
                .streamSize = size};
    }
    // A 204 has no body, and an empty object would be sent as "{}".
    const std::string body = reply.status == 204 ? std::string() : reply.body.dump();
    return {.status = reply.status, .body = QByteArray(body.data(), qsizetype(body.size()))};
}

StorageRoutes::Target StorageRoutes::targetOf(const HttpRequest& request) const
{
    // Split the encoded path, so that an escaped "/" stays inside the object name.
    const QString path = request.url.path(QUrl::FullyEncoded);
    // Assumes isStoragePath() held: the prefix is cut off unchecked. "/v0/b/B/o" gives [B, o];
    // "/v0/b/B/o/tenant-cloud%2Ft1%2Fa" adds the encoded name as a third part. A plain "/" in the
    // name makes more parts and ends in 404.
    QStringList parts = path.mid(pathStart.size()).split(QLatin1Char('/'));
    const QString bucket = parts.isEmpty() ? QString() : QUrl::fromPercentEncoding(parts[0].toUtf8());
    if (parts.size() < 2 || parts.size() > 3 || parts[1] != QLatin1String("o") || bucket != _state.config().storageBucket) {
        throw StorageError(404, QStringLiteral("Not found."));
    }
    return {std::move(parts), authorisedRoot(request)};
}

StorageRoutes::Reply StorageRoutes::dispatch(const HttpRequest& request)
{
    const auto [parts, root] = targetOf(request);
    const QByteArray& method = request.method;
    if (parts.size() == 2) {
        // Uploads were taken at admission.
        if (method == "GET") {
            return list(request, root);
        }
        throw StorageError(405, QStringLiteral("Method not allowed."));
    }
    const QString name = decodedName(parts[2]);
    // Checked before the store's answer is used, so a name under another root gets 403 whether or
    // not it exists.
    checkName(name, root, false);
    const StoredObject* object = _store->find(name);
    if (method == "GET") {
        if (!object) {
            throw StorageError(404, QStringLiteral("Not found."));
        }
        if (request.query().queryItemValue(QStringLiteral("alt")) == QLatin1String("media")) {
            return {.status = 200, .content = object};
        }
        return {200, metadata(*object)};
    }
    if (method == "DELETE") {
        if (!object) {
            throw StorageError(404, QStringLiteral("Not found."));
        }
        _store->remove(name);
        return {204, Json::object()};
    }
    throw StorageError(405, QStringLiteral("Method not allowed."));
}

QString StorageRoutes::authorisedRoot(const HttpRequest& request) const
{
    const QByteArray authorization = request.header("authorization").trimmed();
    QByteArray token;
    // Either scheme is accepted, spelled exactly so; other headers leave `token` empty and end in
    // 401.
    if (authorization.startsWith("Firebase ") || authorization.startsWith("Bearer ")) {
        token = authorization.mid(authorization.indexOf(' ') + 1).trimmed();
    }
    if (token.isEmpty()) {
        throw StorageError(401, QStringLiteral("Unauthenticated."));
    }
    Principal principal;
    Json claims;
    try {
        std::tie(principal, claims) = _tokens.idTokenPrincipal(QString::fromLatin1(token));
    } catch (const FunctionError&) {
        throw StorageError(401, QStringLiteral("Invalid or expired token."));
    }
    // Both what the token says and what holds now: a token minted before its tenant lost cloud
    // access, or for another tenant than the principal's, is refused.
    const auto tenantClaim = claims.find("zembraTenantId");
    const bool claimedTenant = tenantClaim != claims.end() && tenantClaim->is_string()
                               && QString::fromStdString(tenantClaim->get<std::string>()) == principal.tenantId;
    // A missing access claim counts as false, and only the JSON value true grants access.
    if (principal.tenantId.isEmpty() || !claimedTenant || claims.value("zembraCloudAccess", Json(false)) != Json(true)
        || !principal.cloudAccess) {
        throw StorageError(403, QStringLiteral("Permission denied."));
    }
    // The closing "/" is needed by checkName() and by checkQuota(), which cuts the tenant id out
    // of this text.
    return QStringLiteral("tenant-cloud/") + principal.tenantId + QLatin1Char('/');
}

StorageRoutes::Reply StorageRoutes::list(const HttpRequest& request, const QString& root)
{
    const QUrlQuery query = request.query();
    // Taken still encoded, so that decodedName() judges the raw bytes. A missing prefix is empty
    // and fails checkName(); a missing delimiter gives a flat listing.
    const QString prefix = decodedName(query.queryItemValue(QStringLiteral("prefix"), QUrl::FullyEncoded));
    const QString delimiter = decodedName(query.queryItemValue(QStringLiteral("delimiter"), QUrl::FullyEncoded));
    checkName(prefix, root, true);
    int pageSize = maxPageSize;
    if (query.hasQueryItem(QStringLiteral("maxResults"))) {
        bool valid = false;
        // 5000 becomes 1000; 0, negative numbers and values that are no integer are refused.
        pageSize = query.queryItemValue(QStringLiteral("maxResults")).toInt(&valid);
        if (!valid || pageSize < 1) {
            throw StorageError(400, QStringLiteral("Invalid maxResults."));
        }
        pageSize = std::min(pageSize, maxPageSize);
    }
    QByteArray after;
    const QString token = query.queryItemValue(QStringLiteral("pageToken"));
    if (!token.isEmpty()) {
        const auto decoded = QByteArray::fromBase64Encoding(
            token.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            throw StorageError(400, QStringLiteral("Invalid pageToken."));
        }
        after = *decoded;
    }

    const QByteArray prefixKey = prefix.toUtf8();
    const QByteArray delimiterKey = delimiter.toUtf8();
    Json items = Json::array();
    Json prefixes = Json::array();
    int count = 0;
    QByteArray lastKey = after;
    bool more = false;
    const auto& objects = _store->objects();
    // The names are sorted, so those with the prefix stand together and the walk can stop at the
    // first other one. max() keeps a token made for another prefix from starting the walk before
    // this one.
    for (auto it = objects.lower_bound(std::max(prefixKey, after)); it != objects.end(); ++it) {
        const QByteArray& name = it->first;
        if (!name.startsWith(prefixKey)) {
            break;
        }
        // Names at or before the last key, or inside the last folder prefix, were on earlier pages.
        if (!lastKey.isEmpty()
            && (name <= lastKey || (!delimiterKey.isEmpty() && lastKey.endsWith(delimiterKey) && name.startsWith(lastKey)))) {
            continue;
        }
        // Searched behind the prefix, so a delimiter inside the prefix does not count. With R for
        // the prefix "tenant-cloud/t1/" and "/" as delimiter, the name Rb/1 is cut to the folder
        // Rb/, listed once: Rb/2 then falls under the skip above.
        const qsizetype cut = delimiterKey.isEmpty() ? -1 : name.indexOf(delimiterKey, prefixKey.size());
        // Tested when a further entry turns up, so a page that exactly holds the rest gets no
        // token. With a page size of 2 and Ra, Rb/1, Rb/2, Rc, the page is Ra and Rb/; Rc sets
        // `more`, and the token for Rb/ makes the next page start with Rc.
        if (count == pageSize) {
            more = true;
            break;
        }
        if (cut >= 0) {
            const QByteArray folder = name.left(cut + delimiterKey.size());
            prefixes.push_back(folder.toStdString());
            lastKey = folder;
        } else {
            items.push_back(metadata(it->second));
            lastKey = name;
        }
        ++count;
    }
    Json body = {{"prefixes", prefixes}, {"items", items}};
    if (more) {
        body["nextPageToken"] = pageToken(lastKey).toStdString();
    }
    return {200, body};
}

std::unique_ptr<HttpBodyReceiver> StorageRoutes::upload(const HttpRequest& head, const QString& root)
{
    const QUrlQuery query = head.query();
    if (query.queryItemValue(QStringLiteral("uploadType")) != QLatin1String("media")) {
        throw StorageError(400, QStringLiteral("Only uploadType=media is supported."));
    }
    const QString name = decodedName(query.queryItemValue(QStringLiteral("name"), QUrl::FullyEncoded));
    checkName(name, root, false);
    // The quota is checked once the body has come: a refusal sent while a client still sends would
    // reach it as a reset, not as the text it shows.
    QString contentType = QString::fromUtf8(head.header("content-type")).trimmed();
    if (contentType.isEmpty()) {
        contentType = QStringLiteral("application/octet-stream");
    }
    return std::make_unique<Upload>(*this, root, _store->open(name, contentType));
}

void StorageRoutes::checkQuota(const QString& root, const QString& name, qint64 size) const
{
    // The root is "tenant-cloud/<tenant id>/".
    const TenantConfig* tenant = _state.config().tenant(root.mid(root.indexOf(QLatin1Char('/')) + 1).chopped(1));
    const StoredObject* replaced = _store->find(name);
    // An object of the same name gives its space back: with a quota of 100, 90 used and 30 of that
    // being replaced, `used` is 60, so 40 fits and 41 does not. Comparing with the difference
    // avoids a sum of two sizes that could overflow. A tenant absent from the configuration is
    // refused the same way.
    const qint64 used = _store->bytesUnder(root) - (replaced ? replaced->size : 0);
    if (!tenant || size > tenant->cloudQuotaBytes - used) {
        throw StorageError(507, QStringLiteral("Spazio Cloud esaurito: i file del tenant superano la quota."));
    }
}

Json StorageRoutes::metadata(const StoredObject& object) const
{
    // `generation` and `size` go out as text, so 64-bit values survive clients that read JSON
    // numbers as doubles. `metageneration` stays 1 because no route here changes metadata alone.
    return {{"name", text(object.name)},
            {"bucket", text(_state.config().storageBucket)},
            {"generation", std::to_string(object.generation)},
            {"metageneration", "1"},
            {"contentType", text(object.contentType)},
            {"timeCreated", text(timeText(object.created))},
            {"updated", text(timeText(object.updated))},
            {"storageClass", "STANDARD"},
            {"size", std::to_string(object.size)}};
}

}  // namespace zembra::backend
