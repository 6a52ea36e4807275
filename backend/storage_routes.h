#pragma once

#include "backend/auth_tokens.h"
#include "backend/backend_state.h"
#include "backend/http_request.h"
#include "backend/http_server.h"
#include "backend/object_store.h"
#include "backend/request_log.h"

#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>

namespace zembra::backend {

class StorageError;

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

    // Checks a request on a storage path once its head is read: the bucket, the token and, for
    // an upload, the name, before a byte of the body is taken; an upload's body goes to the store.
    HttpAdmission admit(const HttpRequest& head);
    // Answers a request on a storage path that is not an upload.
    HttpResponse respond(const HttpRequest& request);

private:
    struct Reply;
    class Upload;
    // The path split at "/" (bucket, "o" and the encoded name) and the tenant's root of names.
    struct Target {
        QStringList parts;
        QString root;
    };

    static Reply refusalOf(const StorageError& error);
    Reply attempt(const char* method, const std::function<Reply()>& work);
    HttpResponse answer(const char* method, const Reply& reply);
    Target targetOf(const HttpRequest& request) const;
    Reply dispatch(const HttpRequest& request);
    QString authorisedRoot(const HttpRequest& request) const;
    Reply list(const HttpRequest& request, const QString& root);
    std::unique_ptr<HttpBodyReceiver> upload(const HttpRequest& head, const QString& root);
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
