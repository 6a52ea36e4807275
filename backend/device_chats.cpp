#include "backend/device_chats.h"

#include "backend/function_error.h"
#include "backend/request_fields.h"
#include "backend/secret_tokens.h"

namespace zembra::backend {

namespace {

// The same bound as a session chat message; the chat dialogs send no more.
constexpr qsizetype maxMessageLength = 2000;

// Keeps one conversation, and what a dialog may page through, bounded.
constexpr std::int64_t maxMessagesPerGeneration = 5000;

// A listing answers the newest messages; older ones are asked for with "beforeSequence".
constexpr int messagesPerPage = 200;

constexpr int generationLength = 20;

// Any other sender role is treated as the operator side.
const QString deviceRole = QStringLiteral("device");

}  // namespace

DeviceChats::DeviceChats(BackendState& state) : _state(state) {}

Json DeviceChats::page(DeviceRecord& device, const Json& body)
{
    const std::int64_t before = fields::count(body, "beforeSequence", device.chat.messageCount + 1);
    Json messages = Json::array();
    std::int64_t first = 0;
    for (const ChatMessage& message : _state.chatMessages(device, before, messagesPerPage)) {
        first = first == 0 ? message.sequence : first;
        messages.push_back({{"sequence", message.sequence},
                            {"senderRole", message.senderRole.toStdString()},
                            {"text", message.text.toStdString()},
                            {"createdAtMs", message.createdAtMs}});
    }
    Json reply = {{"generation", device.chat.generation.toStdString()},
                  {"messages", std::move(messages)},
                  {"total", device.chat.messageCount}};
    if (first > 1) {
        reply["nextBeforeSequence"] = first;
    }
    return reply;
}

Json DeviceChats::handle(DeviceRecord& device, const Json& body, const QString& senderRole)
{
    const QString action = fields::required(body, "action");
    const bool receiverSide = senderRole == deviceRole;
    if (action == QLatin1String("start") && receiverSide) {
        return start(device);
    }
    if (action != QLatin1String("list") && action != QLatin1String("send")
        && !(action == QLatin1String("close") && receiverSide)) {
        throw FunctionError(400, QStringLiteral("invalid_action"));
    }
    const QString generation = fields::required(body, "generation");
    requireOpen(device, generation);
    if (action == QLatin1String("list")) {
        return page(device, body);
    }
    if (action == QLatin1String("close")) {
        _state.edit(device).chat.open = false;
        return {{"generation", device.chat.generation.toStdString()}};
    }
    const QString text = fields::required(body, "text");
    if (text.trimmed().isEmpty() || text.size() > maxMessageLength || !fields::isShowableText(text)) {
        fields::refuse("text");
    }
    if (device.chat.messageCount >= maxMessagesPerGeneration) {
        throw FunctionError(429, QStringLiteral("chat_full"));
    }
    const std::int64_t sequence = device.chat.messageCount + 1;
    if (!_state.addChatMessage(device, {.sequence = sequence,
                                        .senderRole = senderRole,
                                        .text = text,
                                        .createdAtMs = BackendState::nowMs()})) {
        throw FunctionError(429, QStringLiteral("chat_full"));
    }
    (receiverSide ? device.chat.lastDeviceSeq : device.chat.lastOperatorSeq) = sequence;
    return {{"generation", device.chat.generation.toStdString()}, {"sequence", sequence}};
}

Json DeviceChats::start(DeviceRecord& device)
{
    // A receiver that lost its generation (restart) resumes the open conversation.
    if (!device.chat.open) {
        _state.restartChat(device, SecretTokens::randomId(generationLength));
    }
    // The receiver notifies only what comes after this: a resumed conversation's messages were seen before.
    return {{"generation", device.chat.generation.toStdString()}, {"lastSequence", device.chat.messageCount}};
}

// With "B" open, a request for "A" gets chat_replaced; once "B" is closed, even "B" gets
// chat_closed.
void DeviceChats::requireOpen(const DeviceRecord& device, const QString& generation) const
{
    if (device.chat.open && device.chat.generation == generation) {
        return;
    }
    throw FunctionError(410, device.chat.open ? QStringLiteral("chat_replaced") : QStringLiteral("chat_closed"));
}

}  // namespace zembra::backend
