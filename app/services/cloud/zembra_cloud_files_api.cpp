#include "app/services/cloud/zembra_cloud_files_api.h"

#include "app/config/build_settings.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <algorithm>

namespace zembra {

namespace {

const QString sessionExpired = QStringLiteral("La sessione Zembra è scaduta. Accedi di nuovo.");

// The service's listing page; the screen pages on with "Carica altri elementi".
constexpr int pageSize = 100;
// An honest page needs at most one size lookup per file it may hold; a listing of more files
// (a faulty or hostile service) costs no more requests than that.
constexpr int maxSizeLookups = pageSize;
// Error bodies are shown cut to this many characters.
constexpr qsizetype detailCharacters = 240;

using Query = std::vector<std::pair<QString, QString>>;

// Leaves only letters, digits and "-", ".", "_", "~" as they are, so "/" becomes "%2F" and a blank
// "%20".
QByteArray encoded(const QString& value)
{
    return QUrl::toPercentEncoding(value);
}

// "size" as the service writes it: an integer, another number (truncated) or a numeric text; a
// negative one is no size.
qint64 parseSizeBytes(const Json& object)
{
    const Json* size = json::member(object, "size");
    if (!size) {
        return 0;
    }
    if (size->is_number_unsigned()) {
        const auto value = size->get<std::uint64_t>();
        return value > std::uint64_t(INT64_MAX) ? 0 : qint64(value);
    }
    if (size->is_number_integer()) {
        return std::max<qint64>(0, size->get<std::int64_t>());
    }
    if (size->is_number_float()) {
        // Not finite fails both comparisons.
        const double value = size->get<double>();
        return value >= 0 && value < 9.0e18 ? qint64(value) : 0;
    }
    if (size->is_string()) {
        bool valid = false;
        const qint64 value = QString::fromStdString(size->get<std::string>()).trimmed().toLongLong(&valid);
        return valid ? std::max<qint64>(0, value) : 0;
    }
    return 0;
}

std::optional<QDateTime> parseUpdated(const Json& object)
{
    const Json* updated = json::member(object, "updated");
    if (!updated || !updated->is_string()) {
        return std::nullopt;
    }
    const QString text = QString::fromStdString(updated->get<std::string>());
    // Tries the form with milliseconds first, then the one without; a text neither can read leaves
    // the entry without a time instead of failing the listing.
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) {
        time = QDateTime::fromString(text, Qt::ISODate);
    }
    return time.isValid() ? std::optional<QDateTime>(time) : std::nullopt;
}

// The name of a direct child of the folder listed under `prefix`; empty for anything else
// (deeper, outside, ".", "..").
QString childName(const QString& fullName, const QString& prefix)
{
    if (!fullName.startsWith(prefix)) {
        return {};
    }
    const QString name = fullName.mid(prefix.size());
    if (name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String("..")) {
        return {};
    }
    return name;
}

QString joined(const QString& folder, const QString& name)
{
    // The root folder is the empty string; adding "/" to it would put an empty segment into the
    // object name.
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

}  // namespace

// An empty bucket or storage address falls back to the build setting, each on its own, so one can
// be overridden without the other.
ZembraCloudFilesApi::ZembraCloudFilesApi(ZembraCloudFilesApiOptions options)
    : _tenantId(std::move(options.tenantId)),
      _idTokenProvider(std::move(options.idTokenProvider)),
      _bucket(options.bucket.isEmpty() ? QString::fromUtf8(build_settings::firebaseStorageBucket) : options.bucket),
      _baseUrl(JsonHttpClient::baseUrlFrom(options.storageBaseUrl.isEmpty()
                                               ? QString::fromUtf8(build_settings::storageBaseUrl)
                                               : options.storageBaseUrl)),
      _http(std::make_unique<StreamedHttpClient>())
{
}

QString ZembraCloudFilesApi::normalizeFolderPath(const QString& path)
{
    QString flat = path;
    // Backslashes are converted before the split, so "docs\..\x" is also seen as having a ".."
    // segment and is refused. " \docs\\2024/ " comes out as "docs/2024". Only the ends of the
    // whole path are trimmed; blanks around an inner segment stay.
    flat.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList segments = flat.trimmed().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) {
            throw ArgumentError(QStringLiteral("path"), QStringLiteral("Percorso cartella non valido."));
        }
    }
    return segments.join(QLatin1Char('/'));
}

QString ZembraCloudFilesApi::safeLeafName(const QString& name)
{
    const QString trimmed = name.trimmed();
    // A separator would turn one name into several path levels. The marker name is reserved
    // because listChildren hides it: a file uploaded under it would not appear in its folder.
    // Callers must use the returned text, since the trimming is part of the result.
    if (trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String("..")
        || trimmed == QLatin1String(folderMarkerName) || trimmed.contains(QLatin1Char('/'))
        || trimmed.contains(QLatin1Char('\\')) || trimmed.contains(QChar(0))) {
        throw ArgumentError(QStringLiteral("name"), QStringLiteral("Nome file o cartella non valido."));
    }
    return trimmed;
}

void ZembraCloudFilesApi::checkResponse(int status, const QByteArray& body)
{
    if (status >= 200 && status <= 299) {
        return;
    }
    QString detail = QString::fromUtf8(body).trimmed();
    if (!detail.isEmpty()) {
        // detail is counted in UTF-16 units. If unit 239 is the first half of a pair, the cut
        // moves from 240 to 239 so that the pair is dropped whole; the ellipsis is added after it.
        if (detail.size() > detailCharacters) {
            // Never half of a surrogate pair.
            const qsizetype cut = detail[detailCharacters - 1].isHighSurrogate() ? detailCharacters - 1 : detailCharacters;
            detail = detail.left(cut) + QStringLiteral("…");
        }
        detail = QStringLiteral(" Dettaglio: ") + detail;
    }
    switch (status) {
    // An expired session shows the same text as a missing token in authorization(), without the
    // service's detail.
    case 401:
        throw StateError(sessionExpired);
    case 403:
        throw StateError(QStringLiteral("Accesso Cloud negato (403).") + detail);
    case 404:
        throw StateError(QStringLiteral("File o cartella non trovati (404).") + detail);
    default:
        throw StateError(QStringLiteral("Operazione Cloud non riuscita (%1).").arg(status) + detail);
    }
}

QCoro::Task<QByteArray> ZembraCloudFilesApi::authorization()
{
    // GCC 12 co_await temporaries: no co_await inside a conditional expression.
    std::optional<QString> token;
    // Without a provider the token stays unset and ends in the same error as a blank one, so no
    // request goes out unauthenticated.
    if (_idTokenProvider) {
        token = co_await _idTokenProvider();
    }
    const QString trimmed = token ? token->trimmed() : QString();
    if (trimmed.isEmpty()) {
        throw StateError(sessionExpired);
    }
    co_return QByteArrayLiteral("Firebase ") + trimmed.toUtf8();
}

QString ZembraCloudFilesApi::tenantRoot() const
{
    // The closing "/" keeps tenants apart in prefix matches: without it, the root of tenant "t1"
    // would also match the names of "t10".
    return QStringLiteral("tenant-cloud/") + _tenantId + QLatin1Char('/');
}

QUrl ZembraCloudFilesApi::objectsUrl(const Query& query) const
{
    return objectUrl({}, query);
}

QUrl ZembraCloudFilesApi::objectUrl(const QString& objectName, const Query& query) const
{
    // Names go in as one path component each, their "/" escaped too; query values encoded whole,
    // so "+", "&" and "#" in a name stay part of it.
    QByteArray path = QByteArrayLiteral("/v0/b/") + encoded(_bucket) + QByteArrayLiteral("/o");
    // An empty name addresses the collection (".../o"), used for listing and creating; otherwise
    // the object is one component, so "docs/a b.txt" ends as "/o/docs%2Fa%20b.txt".
    if (!objectName.isEmpty()) {
        path += '/' + encoded(objectName);
    }
    QByteArray queryText;
    for (const auto& [key, value] : query) {
        queryText += (queryText.isEmpty() ? "" : "&") + encoded(key) + '=' + encoded(value);
    }
    // The text is already percent-encoded, so it must go through fromEncoded; parsing it as plain
    // input could alter the escapes.
    QUrl url = QUrl::fromEncoded(_baseUrl.toUtf8() + path + (queryText.isEmpty() ? QByteArray() : '?' + queryText),
                                 QUrl::StrictMode);
    return url;
}

QCoro::Task<StreamedReply> ZembraCloudFilesApi::send(StreamedRequest::Method method, QUrl url,
                                                     std::vector<HttpHeader> headers)
{
    // The token is fetched before the request is built, so a missing session throws here and
    // nothing is sent.
    const QByteArray auth = co_await authorization();
    StreamedRequest request{.method = method, .url = std::move(url), .headers = std::move(headers)};
    request.headers.push_back({"authorization", auth});
    co_return co_await _http->send(std::move(request));
}

QCoro::Task<ZembraCloudPage> ZembraCloudFilesApi::listChildren(QString folderPath, std::optional<QString> pageToken)
{
    const QString folder = normalizeFolderPath(folderPath);
    const QString root = tenantRoot();
    const QString prefix = folder.isEmpty() ? root : root + folder + QLatin1Char('/');
    Query query{{QStringLiteral("prefix"), prefix},
                {QStringLiteral("delimiter"), QStringLiteral("/")},
                {QStringLiteral("maxResults"), QString::number(pageSize)}};
    if (pageToken && !pageToken->isEmpty()) {
        query.emplace_back(QStringLiteral("pageToken"), *pageToken);
    }
    QUrl url = objectsUrl(query);
    std::vector<HttpHeader> headers;
    StreamedReply reply = co_await send(StreamedRequest::Method::get, std::move(url), std::move(headers));
    const QByteArray body = co_await reply.readAll();
    checkResponse(reply.status(), body);
    const Json listing = json::parseObject(body);

    std::vector<ZembraCloudEntry> folders;
    std::vector<ZembraCloudEntry> files;
    // Both kinds are checked against the listed folder: an entry from elsewhere is not one of its children.
    if (const Json* prefixes = json::member(listing, "prefixes"); prefixes && prefixes->is_array()) {
        for (const Json& element : *prefixes) {
            if (!element.is_string()) {
                continue;
            }
            QString full = QString::fromStdString(element.get<std::string>());
            while (full.endsWith(QLatin1Char('/'))) {
                full.chop(1);
            }
            const QString name = childName(full, prefix);
            if (name.isEmpty()) {
                continue;
            }
            folders.push_back({.name = name, .path = full.mid(root.size()), .isFolder = true});
        }
    }
    int sizeLookups = 0;
    if (const Json* items = json::member(listing, "items"); items && items->is_array()) {
        for (const Json& element : *items) {
            if (!element.is_object()) {
                continue;
            }
            const QString full = json::text(element, "name");
            const QString name = childName(full, prefix);
            if (name.isEmpty() || name == QLatin1String(folderMarkerName)) {
                continue;
            }
            qint64 size = parseSizeBytes(element);
            if (size == 0 && sizeLookups < maxSizeLookups) {
                ++sizeLookups;
                size = co_await metadataSize(full);
            }
            files.push_back({.name = name,
                             .path = full.mid(root.size()),
                             .isFolder = false,
                             .sizeBytes = size,
                             .updated = parseUpdated(element)});
        }
    }
    const auto byName = [](const ZembraCloudEntry& a, const ZembraCloudEntry& b) {
        return a.name.toLower() < b.name.toLower();
    };
    std::stable_sort(folders.begin(), folders.end(), byName);
    std::stable_sort(files.begin(), files.end(), byName);
    ZembraCloudPage page;
    page.entries = std::move(folders);
    page.entries.insert(page.entries.end(), files.begin(), files.end());
    const QString next = json::text(listing, "nextPageToken");
    if (!next.isEmpty()) {
        page.nextPageToken = next;
    }
    co_return page;
}

QCoro::Task<qint64> ZembraCloudFilesApi::metadataSize(QString objectName)
{
    // Only a fallback for a size the listing left out: when it fails too, the size stays 0.
    try {
        // Without "alt=media" the object's URL answers with its JSON description instead of its
        // content.
        QUrl url = objectUrl(objectName);
        std::vector<HttpHeader> headers;
        StreamedReply reply = co_await send(StreamedRequest::Method::get, std::move(url), std::move(headers));
        const QByteArray body = co_await reply.readAll();
        if (!reply.isSuccessStatus()) {
            co_return 0;
        }
        // A failure of any kind, even an expired session or a body that is not JSON, ends as 0, so
        // one file's lookup cannot fail the whole listing.
        co_return parseSizeBytes(json::parseObject(body));
    } catch (const std::exception&) {
        co_return 0;
    }
}

QCoro::Task<ByteStream> ZembraCloudFilesApi::downloadStream(QString filePath)
{
    const QString path = normalizeFolderPath(filePath);
    // "", "/" and blanks all normalise to an empty path, which would address the tenant root
    // instead of a file.
    if (path.isEmpty()) {
        throw ArgumentError(QStringLiteral("path"), QStringLiteral("Percorso file non valido."));
    }
    QUrl url = objectUrl(tenantRoot() + path, {{QStringLiteral("alt"), QStringLiteral("media")}});
    std::vector<HttpHeader> headers;
    StreamedReply reply = co_await send(StreamedRequest::Method::get, std::move(url), std::move(headers));
    // The status is checked before the stream is handed out, so an error body is never delivered
    // as file content. That body is read only up to a limit, as it serves just for the message.
    if (!reply.isSuccessStatus()) {
        const QByteArray body = co_await reply.readUpTo(StreamedReply::defaultBodyLimit);
        checkResponse(reply.status(), body);
    }
    // The reply moves into the stream, which then owns the transfer; a reply left in this frame
    // would be gone once the coroutine ends.
    co_return StreamedReply::body(std::move(reply));
}

QCoro::Task<void> ZembraCloudFilesApi::uploadBytes(ByteStream bytes, QString fileName, QString folderPath, qint64 length)
{
    const QString folder = normalizeFolderPath(folderPath);
    const QString name = safeLeafName(fileName);
    // Upload does not pass through send(), so it must add the authorization header itself. Folder
    // and name are checked first, so a bad one throws before the token is asked for.
    const QByteArray auth = co_await authorization();
    StreamedRequest request{
        .method = StreamedRequest::Method::post,
        .url = objectsUrl({{QStringLiteral("uploadType"), QStringLiteral("media")},
                           {QStringLiteral("name"), tenantRoot() + joined(folder, name)}}),
        .headers = {{"authorization", auth}, {"content-type", "application/octet-stream"}},
    };
    StreamedReply reply = co_await _http->upload(std::move(request), std::move(bytes), length);
    const QByteArray body = co_await reply.readUpTo(StreamedReply::defaultBodyLimit);
    checkResponse(reply.status(), body);
}

QCoro::Task<void> ZembraCloudFilesApi::createFolder(QString folderName, QString parentPath)
{
    const QString parent = normalizeFolderPath(parentPath);
    const QString name = safeLeafName(folderName);
    // For "2024" under "docs" this is the tenant root plus "docs/2024/.zembra-folder". Storing
    // that one object makes the prefix exist; neither the parent nor an existing folder of that
    // name is checked for.
    const QString marker = tenantRoot() + joined(parent, name) + QLatin1Char('/') + QLatin1String(folderMarkerName);
    QUrl url = objectsUrl({{QStringLiteral("uploadType"), QStringLiteral("media")}, {QStringLiteral("name"), marker}});
    std::vector<HttpHeader> headers{{"content-type", "application/x-directory"}};
    StreamedReply reply = co_await send(StreamedRequest::Method::post, std::move(url), std::move(headers));
    const QByteArray body = co_await reply.readUpTo(StreamedReply::defaultBodyLimit);
    checkResponse(reply.status(), body);
}

QCoro::Task<void> ZembraCloudFilesApi::deleteFile(QString filePath)
{
    // Normalising removes a closing "/", so "docs/" addresses an object named exactly "docs" and
    // leaves everything stored below that prefix alone.
    const QString path = normalizeFolderPath(filePath);
    if (path.isEmpty()) {
        throw ArgumentError(QStringLiteral("path"), QStringLiteral("Percorso file non valido."));
    }
    QUrl url = objectUrl(tenantRoot() + path);
    std::vector<HttpHeader> headers;
    StreamedReply reply = co_await send(StreamedRequest::Method::deleteResource, std::move(url), std::move(headers));
    const QByteArray body = co_await reply.readUpTo(StreamedReply::defaultBodyLimit);
    checkResponse(reply.status(), body);
}

}  // namespace zembra
