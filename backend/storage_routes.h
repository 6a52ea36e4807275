#pragma once

#include "backend/auth_tokens.h"
#include "backend/backend_state.h"
#include "backend/http_request.h"
#include "backend/object_store.h"
#include "backend/request_log.h"

#include <QTemporaryDir>
#include <memory>
#include <optional>

namespace zembra::backend {

// The object-storage REST calls of tenant cloud files: list, metadata, content, media upload and
// delete under "/v0/b/<bucket>/o". Every call needs "Authorization: Firebase <ID token>" of a
// user whose tenant has cloud access, and touches only names under "tenant-cloud/<that tenant>/".
class StorageRoutes {
public:
    // Uploads are whole files, so their route takes far more than a function call's JSON body.
    static constexpr qsizetype maxUploadBytes = qsizetype(256) * 1024 * 1024;

    // Objects live beside the state file, or in a temporary folder without one.
    StorageRoutes(BackendState& state, const AuthTokens& tokens, RequestLog& log);

    static bool isStoragePath(const QString& path);

    // Answers a request on a storage path.
    HttpResponse respond(const HttpRequest& request);

private:
    struct Reply;

    Reply dispatch(const HttpRequest& request);
    QString authorisedRoot(const HttpRequest& request) const;
    Reply list(const HttpRequest& request, const QString& root);
    Reply upload(const HttpRequest& request, const QString& root);
    // Throws 507 when writing `size` bytes as `name` would take the tenant past its quota.
    void checkQuota(const QString& root, const QString& name, qint64 size) const;
    Json metadata(const StoredObject& object) const;

    BackendState& _state;
    const AuthTokens& _tokens;
    RequestLog& _log;
    std::optional<QTemporaryDir> _temporaryFolder;
    std::unique_ptr<ObjectStore> _store;
};

}  // namespace zembra::backend
