#pragma once

#include "backend/turn_credentials.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace zembra::backend {

struct TenantConfig {
    QString id;
    QString name;
    bool cloudAccess = false;
    // What the tenant's cloud files may hold in all.
    qint64 cloudQuotaBytes = qint64(10) * 1024 * 1024 * 1024;
};

struct DeploymentPackageConfig {
    QString id;
    QString token;
    QString tenantId;
};

struct OperatorConfig {
    QString email;
    QString password;
    QString tenantId;
    QString role;
    // What the member may do; "control" lets them claim devices for a session.
    QStringList permissions;
};

// The backend's configuration file, checked as a whole before the server starts.
struct BackendConfig {
    std::vector<TenantConfig> tenants;
    std::vector<DeploymentPackageConfig> deploymentPackages;
    std::vector<OperatorConfig> operators;
    TurnSettings turn;
    QString projectId = QStringLiteral("zembra-local");
    int idTokenTtlSeconds = 3600;
    // Refresh tokens end after this, whatever their use; a password change ends them at once.
    int refreshTokenTtlSeconds = 30 * 24 * 3600;
    // The object-storage bucket whose REST paths are served.
    QString storageBucket = QStringLiteral("zembra-local.appspot.com");

    // Reads and checks `path`; throws std::runtime_error with a message that names no secret.
    static BackendConfig load(const QString& path);
    static BackendConfig fromJson(const Json& document);

    const TenantConfig* tenant(const QString& id) const;
    const DeploymentPackageConfig* deploymentPackage(const QString& id) const;

    // The text of --help that documents the file.
    static QString documentation();
};

}  // namespace zembra::backend
