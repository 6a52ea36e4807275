#pragma once

#include <QString>
#include <optional>

namespace zembra {

// The cloud project's options.
struct FirebaseOptions {
    QString apiKey;
    QString appId;
    QString messagingSenderId;
    QString projectId;
    QString storageBucket;
    QString iosBundleId;
};

class DefaultFirebaseOptions {
public:
    static const FirebaseOptions currentPlatform;
};

// The process's cloud app: initialised once with the project options, read by the cloud clients.
class FirebaseApp {
public:
    static bool isInitialized();
    // Idempotent: the first options win.
    static void initializeApp(const FirebaseOptions& options);
    // nullopt until initialised.
    static std::optional<FirebaseOptions> options();
};

}  // namespace zembra
