#pragma once

#include "platform/http/streamed_http_client.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

namespace zembra {

// One child of a folder.
struct ZembraCloudEntry {
    QString name{};
    // Below the tenant root, without a trailing "/".
    QString path{};
    bool isFolder = false;
    qint64 sizeBytes = 0;
    // With the time zone the service gave; none for folders and unreadable times.
    std::optional<QDateTime> updated{};
};

// One page of a folder listing: folders first, then files, each by name ignoring case.
struct ZembraCloudPage {
    std::vector<ZembraCloudEntry> entries{};
    std::optional<QString> nextPageToken{};
};

// The current cloud ID token; none (or a blank one) when nobody is signed in.
using ZembraCloudIdTokenProvider = std::function<QCoro::Task<std::optional<QString>>()>;

struct ZembraCloudFilesApiOptions {
    QString tenantId{};
    ZembraCloudIdTokenProvider idTokenProvider{};
    // The build settings when empty.
    QString bucket{};
    QString storageBaseUrl{};
};

// The tenant's shared folder tree in object storage: every object is named "tenant-cloud/" +
// tenant id + "/" + its path; a folder is a name prefix, kept while empty by a ".zembra-folder"
// marker. Keeps nothing between calls but its settings; no time limits, no retries.
//
// Failures: StateError with the Italian text for the session, the token and every refused
// status; ArgumentError for a bad path or name, before any request; the HTTP client's errors
// for network failures; FormatError for a listing that is not a JSON object.
class ZembraCloudFilesApi {
public:
    static constexpr const char* folderMarkerName = ".zembra-folder";

    explicit ZembraCloudFilesApi(ZembraCloudFilesApiOptions options);

    const QString& tenantId() const { return _tenantId; }

    // The direct children of a folder ("" is the tenant root), one page of at most 100.
    QCoro::Task<ZembraCloudPage> listChildren(QString folderPath, std::optional<QString> pageToken = std::nullopt);
    // The file's content once the service has answered with success. Dropping the stream before
    // its end aborts the download; it throws when the transfer breaks off or ends short.
    QCoro::Task<ByteStream> downloadStream(QString filePath);
    // Uploads exactly `length` bytes as the file `fileName` of the folder, replacing one of that name.
    QCoro::Task<void> uploadBytes(ByteStream bytes, QString fileName, QString folderPath, qint64 length);
    QCoro::Task<void> createFolder(QString folderName, QString parentPath);
    // One file; folders are not deleted.
    QCoro::Task<void> deleteFile(QString filePath);

    // The path cleaned: "\" as "/", surrounding blanks and empty segments dropped; throws
    // ArgumentError for a "." or ".." segment.
    static QString normalizeFolderPath(const QString& path);
    // The trimmed name; throws ArgumentError for a name that cannot be one file or folder.
    static QString safeLeafName(const QString& name);
    // The failure of a reply outside 200-299 (nothing for a success).
    static void checkResponse(int status, const QByteArray& body);

private:
    QCoro::Task<QByteArray> authorization();
    QString tenantRoot() const;
    QUrl objectsUrl(const std::vector<std::pair<QString, QString>>& query) const;
    QUrl objectUrl(const QString& objectName, const std::vector<std::pair<QString, QString>>& query = {}) const;
    QCoro::Task<StreamedReply> send(StreamedRequest::Method method, QUrl url, std::vector<HttpHeader> headers);
    QCoro::Task<qint64> metadataSize(QString objectName);

    QString _tenantId;
    ZembraCloudIdTokenProvider _idTokenProvider;
    QString _bucket;
    QString _baseUrl;
    std::unique_ptr<StreamedHttpClient> _http;
};

}  // namespace zembra
