/*
 * Sends calls through one BinaryMessenger to handlers registered on it and checks what the caller
 * gets back. The fixture's handler records each call it receives, picks an answer by method name,
 * and can hold a reply open for a test to answer later. The invoke helper suits answers given
 * before the handler returns; tests of late answers call invokeMethod themselves or run a task.
 * Some tests go below MethodChannel on one side and hand raw bytes to the messenger, so that
 * malformed messages reach the other side.
 */
#include "engine/method_channel.h"
#include "platform/async/async.h"
#include "platform/channel/native_method_channel.h"
#include "platform/errors/errors.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <optional>

namespace zembra {
namespace {

using namespace std::chrono_literals;

const QString channelName = QStringLiteral("zembra/macos_receiver");

// A handler that answers only after a wait of its own.
QCoro::Task<void> answerAfterAWait(MethodCall call, MethodChannel::Reply reply)
{
    // The handler that started this has returned by the time the wait ends. Both parameters are
    // taken by value so that the coroutine's frame owns its copies; references to the handler's
    // arguments would dangle here.
    co_await delay(20ms);
    reply(MethodResult::success(call.arguments));
}

class MethodChannelTest : public ::testing::Test {
protected:
    // The program's side answers from a fixed table of methods.
    void SetUp() override
    {
        // The MethodChannel is a temporary that dies at the end of this statement, yet later calls
        // still reach the handler: the registration stays with the messenger, under the channel
        // name.
        MethodChannel(messenger, channelName).setMethodCallHandler([this](const MethodCall& call, MethodChannel::Reply respond) {
            calls.push_back(call);
            if (call.method == "later") {
                // The returned task is dropped, not awaited. A QCoro task starts at once and goes
                // on after its handle is gone, so the reply still comes.
                answerAfterAWait(call, respond);
            } else if (call.method == "kept") {
                // The stored copy keeps the call open after the handler returns, until a test
                // answers it or drops it.
                kept.push_back(respond);
            } else if (call.method == "mainDisplayId") {
                respond(MethodResult::success(69734272));
            } else if (call.method == "echo") {
                respond(MethodResult::success(call.arguments));
            } else if (call.method == "requestReceiverPermissions") {
                respond(MethodResult::error(QStringLiteral("receiver_permission_settings"),
                                            QStringLiteral("Impossibile aprire le impostazioni."),
                                            ChannelValue::parse(R"({"screen":false,"input":true})")));
            } else if (call.method == "silent") {
                // Never answers: the caller still gets exactly one reply.
            } else {
                respond(MethodResult::notImplemented());
            }
        });
    }

    // Only for methods answered before invokeMethod returns. The callback writes to locals by
    // reference, so "later" and "kept", whose answers come afterwards, must not be called through
    // here.
    MethodResult invoke(const std::string& method, const ChannelValue& arguments = nullptr)
    {
        std::optional<MethodResult> result;
        int replies = 0;
        MethodChannel(messenger, channelName).invokeMethod(method, arguments, [&](const MethodResult& r) {
            ++replies;
            result = r;
        });
        // Fails on no reply as well as on two. An ASSERT can't be used in a function that returns
        // a value, so the line below supplies an error result when nothing came.
        EXPECT_EQ(replies, 1);
        return result.value_or(MethodResult::error(QStringLiteral("no reply")));
    }

    // Declared before kept, hence destroyed after it: a reply still held at the end of a test is
    // dropped while the messenger exists.
    BinaryMessenger messenger;
    // In order of arrival; empty means that no call got as far as the handler.
    std::vector<MethodCall> calls;
    std::vector<MethodChannel::Reply> kept;
};

TEST_F(MethodChannelTest, SuccessCarriesTheValue)
{
    const MethodResult result = invoke("mainDisplayId");
    EXPECT_EQ(result.kind, MethodResult::Kind::success);
    EXPECT_EQ(result.value, 69734272);

    const ChannelValue event = ChannelValue::parse(R"({"type":"MouseWheel","delta_y":-120,"x":0.1,"y":0.9})");
    EXPECT_EQ(invoke("echo", event).value, event);
    // Two calls were made, so index 1 is the echo. The ASSERT protects that access.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].arguments, event);
}

TEST_F(MethodChannelTest, ErrorCarriesCodeMessageAndDetails)
{
    const MethodResult result = invoke("requestReceiverPermissions");
    EXPECT_EQ(result.kind, MethodResult::Kind::error);
    EXPECT_EQ(result.code, QStringLiteral("receiver_permission_settings"));
    EXPECT_EQ(result.message, QStringLiteral("Impossibile aprire le impostazioni."));
    EXPECT_EQ(result.details, ChannelValue::parse(R"({"screen":false,"input":true})"));
}

TEST_F(MethodChannelTest, UnknownMethodsSilenceAndMissingHandlersAreNotImplemented)
{
    EXPECT_EQ(invoke("registerLoginItemX").kind, MethodResult::Kind::notImplemented);
    EXPECT_EQ(invoke("silent").kind, MethodResult::Kind::notImplemented);

    std::optional<MethodResult> result;
    MethodChannel(messenger, QStringLiteral("nobody/listens")).invokeMethod("x", nullptr, [&](const MethodResult& r) {
        result = r;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, MethodResult::Kind::notImplemented);
}

TEST_F(MethodChannelTest, MalformedCallIsAnsweredWithAnError)
{
    std::optional<QByteArray> reply;
    // Tag 7 announces a text of 5 bytes, but only "ab" follows. The literal is split because
    // "\x05ab" would be read as one longer hex escape.
    messenger.send(channelName, QByteArray("\x07\x05" "ab", 4), [&](const QByteArray& bytes) { reply = bytes; });
    ASSERT_TRUE(reply);
    const MethodResult result = StandardMethodCodec::decodeResult(*reply);
    EXPECT_EQ(result.kind, MethodResult::Kind::error);
    EXPECT_EQ(result.code, QStringLiteral("malformed_call"));
    EXPECT_EQ(result.message, QStringLiteral("message truncated"));
    EXPECT_TRUE(calls.empty());
}

TEST_F(MethodChannelTest, MalformedReplyIsAnErrorForTheCaller)
{
    messenger.setMessageHandler(QStringLiteral("broken"), [](const QByteArray&, const BinaryMessenger::Reply& reply) {
        // The length is given because the bytes start with a zero: measured as a C string they
        // would be empty, and an empty reply means not implemented.
        reply(QByteArray("\x00\x63", 2));  // success envelope with an unknown value type
    });
    std::optional<MethodResult> result;
    MethodChannel(messenger, QStringLiteral("broken")).invokeMethod("x", nullptr, [&](const MethodResult& r) { result = r; });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, MethodResult::Kind::error);
    EXPECT_EQ(result->code, QStringLiteral("malformed_reply"));
}

TEST_F(MethodChannelTest, UnencodableArgumentsFailBeforeSending)
{
    // The largest unsigned value doesn't fit the codec's signed 64-bit integer, so the call fails
    // on the caller's side and calls stays empty.
    const MethodResult result = invoke("echo", std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(result.kind, MethodResult::Kind::error);
    EXPECT_EQ(result.code, QStringLiteral("malformed_call"));
    EXPECT_TRUE(calls.empty());
}

TEST_F(MethodChannelTest, AHandlerAnsweringTwiceIsHeardOnce)
{
    messenger.setMessageHandler(QStringLiteral("twice"), [](const QByteArray&, const BinaryMessenger::Reply& reply) {
        // Answers through the messenger's own Reply, so the second answer is dropped without any
        // help from MethodChannel::Reply.
        reply(StandardMethodCodec::encodeResult(MethodResult::success(1)));
        reply(StandardMethodCodec::encodeResult(MethodResult::success(2)));
    });
    std::vector<MethodResult> results;
    MethodChannel(messenger, QStringLiteral("twice")).invokeMethod("x", nullptr, [&](const MethodResult& r) {
        results.push_back(r);
    });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value, 1);
}

TEST_F(MethodChannelTest, AnAnswerAfterAWaitReachesTheCaller)
{
    NativeMethodChannel channel(messenger, channelName);
    EXPECT_EQ(test::runTask(channel.invokeMethod("later", ChannelValue{{"x", 0.25}})), ChannelValue({{"x", 0.25}}));
    // Where the callback form delivers a notImplemented result, the task form throws.
    EXPECT_THROW(test::runTask(channel.invokeMethod("registerLoginItemX")), MissingPluginError);
}

TEST_F(MethodChannelTest, AKeptReplyIsAnsweredOnceWhenTheHandlerAnswers)
{
    std::vector<MethodResult> results;
    MethodChannel(messenger, channelName).invokeMethod("kept", nullptr, [&](const MethodResult& r) { results.push_back(r); });
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(results.empty()) << "a kept reply is not answered when the handler returns";

    kept[0](MethodResult::success(1));
    kept[0](MethodResult::success(2));
    // Dropping an unanswered reply would send notImplemented; this one was answered, so clearing
    // must add nothing to results.
    kept.clear();
    ASSERT_EQ(results.size(), 1u) << "neither a second answer nor dropping an answered reply is heard";
    EXPECT_EQ(results[0].value, 1);
}

TEST_F(MethodChannelTest, AReplyIsNotImplementedOnlyOnceItsLastCopyGoesUnanswered)
{
    std::vector<MethodResult> results;
    MethodChannel(messenger, channelName).invokeMethod("kept", nullptr, [&](const MethodResult& r) { results.push_back(r); });
    ASSERT_EQ(kept.size(), 1u);
    // An optional, so that reset() can end the copy's life at a chosen line. Clearing kept alone
    // leaves the call open.
    std::optional<MethodChannel::Reply> copy = kept[0];
    kept.clear();
    EXPECT_TRUE(results.empty()) << "a copy still holds the call";
    copy.reset();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].kind, MethodResult::Kind::notImplemented);
}

TEST_F(MethodChannelTest, AnUnencodableLateAnswerIsAnErrorForTheCaller)
{
    std::optional<MethodResult> result;
    MethodChannel(messenger, channelName).invokeMethod("kept", nullptr, [&](const MethodResult& r) { result = r; });
    ASSERT_EQ(kept.size(), 1u);
    // The value fails to encode only now, long after the handler returned, and the caller must
    // still hear of it.
    kept[0](MethodResult::success(std::numeric_limits<std::uint64_t>::max()));
    // If the failed answer didn't count as an answer, this would send notImplemented and overwrite
    // the error in result.
    kept.clear();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, MethodResult::Kind::error);
    EXPECT_EQ(result->code, QStringLiteral("malformed_reply"));
}

}  // namespace
}  // namespace zembra
