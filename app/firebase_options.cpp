/*
 * Keeps one optional set of project options per process: initializeApp() fills it from the
 * caller's options and leaves it alone on later calls, while isInitialized() and options() only
 * read it.
 */
#include "app/firebase_options.h"

#include "app/config/build_settings.h"

namespace zembra {

namespace {

std::optional<FirebaseOptions>& appOptions()
{
    // A function-local static is built on first use, so the slot also works for calls made during
    // static initialisation.
    static std::optional<FirebaseOptions> options;
    return options;
}

}  // namespace

const FirebaseOptions DefaultFirebaseOptions::currentPlatform{
    .apiKey = QString::fromUtf8(build_settings::firebaseApiKey),
    .appId = QString::fromUtf8(build_settings::firebaseAppId),
    .messagingSenderId = QString::fromUtf8(build_settings::firebaseMessagingSenderId),
    .projectId = QString::fromUtf8(build_settings::firebaseProjectId),
    .storageBucket = QString::fromUtf8(build_settings::firebaseStorageBucket),
    .iosBundleId = QString::fromUtf8(build_settings::firebaseBundleId),
};

bool FirebaseApp::isInitialized()
{
    return appOptions().has_value();
}

void FirebaseApp::initializeApp(const FirebaseOptions& options)
{
    if (!appOptions()) {
        appOptions() = options;
    }
}

std::optional<FirebaseOptions> FirebaseApp::options()
{
    return appOptions();
}

}  // namespace zembra
