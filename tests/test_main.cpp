#include "platform/webrtc/rtc_factory.h"

#include <gtest/gtest.h>
#ifdef ZEMBRA_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

int main(int argc, char** argv)
{
    // Windows render off screen unless a test brings its own X server.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    TestApplication application(argc, argv);
    // Tests send packets to 127.0.0.1 only.
    zembra::RtcFactory::setLoopbackOnly(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
