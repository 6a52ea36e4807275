/*
 * Checks the title and cloud options built into the program, and that the background message entry
 * brings up the cloud app from those options.
 */
#include "app/config/build_flags.h"
#include "app/firebase_options.h"
#include "app/main.h"
#include "tests/support/run_task.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace zembra {
namespace {

TEST(ZembraBuildFlags, WindowTitleAndCloudOptions)
{
    EXPECT_EQ(ZembraBuildFlags::windowTitle, QStringLiteral("Zembra - Ricevi assistenza"));
    const FirebaseOptions& options = DefaultFirebaseOptions::currentPlatform;
    // Only the shape is checked: exactly 39 letters, digits, underscores or hyphens.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{39}$")).match(options.apiKey).hasMatch())
        << options.apiKey.toStdString();
    EXPECT_FALSE(options.appId.isEmpty());
    EXPECT_FALSE(options.projectId.isEmpty());
    EXPECT_FALSE(options.storageBucket.isEmpty());
}

TEST(ZembraBuildFlags, BackgroundMessageEntryOnlyInitialisesTheCloudApp)
{
    // The initialised state belongs to the process, so nothing may have set it before this test.
    ASSERT_FALSE(FirebaseApp::isInitialized());
    test::runTask(_firebaseMessagingBackgroundHandler(Json::object({{"data", Json::object()}})));
    ASSERT_TRUE(FirebaseApp::isInitialized());
    EXPECT_EQ(FirebaseApp::options()->projectId, DefaultFirebaseOptions::currentPlatform.projectId);
    // The second call meets an app that is already initialised and must leave its options
    // standing.
    test::runTask(_firebaseMessagingBackgroundHandler(Json::object()));
    EXPECT_EQ(FirebaseApp::options()->apiKey, DefaultFirebaseOptions::currentPlatform.apiKey);
}

}  // namespace
}  // namespace zembra
