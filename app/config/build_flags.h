#pragma once

#include <QString>

namespace zembra {

// Settings fixed when the app library is built; nothing changes them at run time.
class ZembraBuildFlags {
public:
    // Title of the main window at start-up.
    static const QString windowTitle;
    // ZEMBRA_API_BASE_URL: origin of the backend's functions, possibly ending in "/"; empty means not configured.
    static const QString apiBaseUrl;
    // Origins of the sign-in and object-storage REST services.
    static const QString authBaseUrl;
    static const QString storageBaseUrl;
    // The deployment package used for enrolment; the token is a secret and never logged or shown.
    static const QString deploymentPackageId;
    static const QString deploymentPackageToken;
    // This edition is the macOS receiver: platform tests resolve for macOS, Windows-only services do nothing.
    static constexpr bool isMacOS = true;
    static constexpr bool isWindows = false;
};

}  // namespace zembra
