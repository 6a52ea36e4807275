#pragma once

// The values a build is configured with (app/config/build_settings.cpp.in); one generated object,
// so a build for other addresses recompiles only it.
namespace zembra::build_settings {

extern const char* const apiBaseUrl;
extern const char* const authBaseUrl;
extern const char* const storageBaseUrl;
extern const char* const deploymentPackageId;
extern const char* const deploymentPackageToken;
extern const char* const firebaseApiKey;
extern const char* const firebaseAppId;
extern const char* const firebaseMessagingSenderId;
extern const char* const firebaseProjectId;
extern const char* const firebaseStorageBucket;
// Comma-separated STUN server URLs; empty for none.
extern const char* const stunUrls;
extern const char* const firebaseBundleId;

}  // namespace zembra::build_settings
