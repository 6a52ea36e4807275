// The local backend under a fleet: 20,000 receivers enrol one after another while every one
// enrolled so far beats at the receivers' pace (every 15 s); then chat sends with 100,000
// messages stored. Prints `name: value unit` lines; the references are measured in the same run
// (the enrolment rate at the start, heartbeats with no enrolment running). Last, every receiver
// (as many as this process's descriptors allow) waits with a held heartbeat while an operator
// claims some of them: the backend's memory and how soon a claimed receiver is told.
//
//     build/bin/bench_backend_load [--receivers N]

#include "tests/support/backend_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <queue>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A receiver beats every 15 s while it waits in the queue.
constexpr auto heartbeatInterval = std::chrono::seconds(15);
// The backend's enrolment allowance: 20 in a row per address, 60 per package.
constexpr int enrolmentsPerAddress = 20;
constexpr int enrolmentsPerPackage = 50;
constexpr int chatConversations = 25;
constexpr int messagesPerConversation = 4000;
constexpr int chatSends = 1000;
// The share of the run counted as "early" and "late".
constexpr double edgeShare = 0.1;

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

// One kept-alive HTTP/1.1 connection from a loopback address, one request at a time.
class Connection {
public:
    Connection(const std::string& from, quint16 port) : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        const int on = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
            || ::connect(_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            throw std::runtime_error("cannot connect from " + from);
        }
    }
    ~Connection() { ::close(_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The reply's status and body.
    std::pair<int, Json> post(const std::string& path, const Json& body, const std::string& headers = {})
    {
        send(path, body, headers);
        return reply();
    }

    // Sends a request without waiting for its answer; `headers` are whole lines.
    void send(const std::string& path, const Json& body, const std::string& headers = {})
    {
        const std::string text = body.dump();
        const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    + headers + "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t written = ::write(_fd, request.data() + sent, request.size() - sent);
            if (written <= 0) {
                throw std::runtime_error("connection closed while sending");
            }
            sent += std::size_t(written);
        }
    }

    // Waits for the answer to the request sent last.
    std::pair<int, Json> reply()
    {
        std::size_t headEnd;
        while ((headEnd = _buffer.find("\r\n\r\n")) == std::string::npos) {
            fill();
        }
        const std::size_t lengthAt = _buffer.find("Content-Length: ");
        const std::size_t length = lengthAt < headEnd ? std::stoul(_buffer.substr(lengthAt + 16)) : 0;
        while (_buffer.size() < headEnd + 4 + length) {
            fill();
        }
        const int status = std::stoi(_buffer.substr(9, 3));
        Json reply = Json::parse(_buffer.substr(headEnd + 4, length), nullptr, false);
        _buffer.erase(0, headEnd + 4 + length);
        return {status, std::move(reply)};
    }

private:
    void fill()
    {
        char chunk[65536];
        const ssize_t got = ::read(_fd, chunk, sizeof chunk);
        if (got <= 0) {
            throw std::runtime_error("connection closed while reading");
        }
        _buffer.append(chunk, std::size_t(got));
    }

    int _fd;
    std::string _buffer;
};

struct Receiver {
    std::string id;
    std::string token;
};

Json heartbeatBody(const Receiver& receiver)
{
    return {{"deviceId", receiver.id}, {"deviceToken", receiver.token}, {"displayName", "PC"},
            {"appVersion", "1.0.96"}, {"platform", "windows"}, {"chatHeartbeat", true}};
}

// Beats for every receiver handed to it, each every 15 s from its enrolment, on a connection of
// its own; records each beat's round trip.
class Heartbeats {
public:
    explicit Heartbeats(quint16 port) : _port(port) {}

    void add(Receiver receiver)
    {
        std::lock_guard lock(_mutex);
        _added.push_back(std::move(receiver));
    }

    void run()
    {
        Connection connection("127.0.0.1", _port);
        using Due = std::pair<Clock::time_point, std::size_t>;
        std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
        std::vector<Receiver> receivers;
        while (!_stop) {
            {
                std::lock_guard lock(_mutex);
                for (Receiver& receiver : _added) {
                    receivers.push_back(std::move(receiver));
                    due.emplace(Clock::now(), receivers.size() - 1);
                }
                _added.clear();
            }
            if (due.empty() || due.top().first > Clock::now()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::size_t index = due.top().second;
            due.pop();
            const auto start = Clock::now();
            if (connection.post("/zembra_device_heartbeat", heartbeatBody(receivers[index])).first != 200) {
                ++failures;
            }
            latencies.push_back(milliseconds(Clock::now() - start));
            due.emplace(start + heartbeatInterval, index);
        }
    }

    void stop() { _stop = true; }

    std::vector<double> latencies;
    int failures = 0;

private:
    quint16 _port;
    std::mutex _mutex;
    std::vector<Receiver> _added;
    std::atomic<bool> _stop{false};
};

std::string peerAddress(int index)
{
    return "127.0." + std::to_string(1 + index / 250) + '.' + std::to_string(1 + index % 250);
}

zembra::test::BackendConfig configFor(int receivers, const QString& statePath)
{
    zembra::test::BackendConfig config = zembra::test::BackendConfig::standard();
    config.packages.clear();
    for (int i = 0; i < (receivers + enrolmentsPerPackage - 1) / enrolmentsPerPackage; ++i) {
        config.packages.push_back({.id = QStringLiteral("package-%1").arg(i),
                                   .token = QStringLiteral("token-%1").arg(i),
                                   .tenantId = config.tenants[0].id});
    }
    config.statePath = statePath;
    // One connection beats for every receiver in turn: each heartbeat is answered at once, as
    // when nothing was held. The held phase holds them.
    config.arguments = {QStringLiteral("--heartbeat-hold"), QStringLiteral("0")};
    return config;
}

// Gives the first receivers an open conversation of many messages, written straight into the
// stopped backend's database.
void storeConversations(const QString& databasePath, const std::vector<Receiver>& receivers)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(QFile::encodeName(databasePath).constData(), &db) != SQLITE_OK) {
        throw std::runtime_error("cannot open the backend's database");
    }
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* open = nullptr;
    sqlite3_prepare_v2(db, "UPDATE devices SET chat_generation = ?1, chat_open = 1 WHERE id = ?2", -1, &open, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO chat_messages(device_id, sequence, sender_role, text, created_at_ms) "
                       "VALUES(?1, ?2, ?3, ?4, ?5)",
                       -1, &insert, nullptr);
    for (int c = 0; c < chatConversations; ++c) {
        const std::string generation = "bench" + std::to_string(c);
        sqlite3_bind_text(open, 1, generation.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(open, 2, receivers[std::size_t(c)].id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(open);
        sqlite3_reset(open);
        for (int m = 1; m <= messagesPerConversation; ++m) {
            const std::string text = "Messaggio numero " + std::to_string(m) + " della conversazione di prova.";
            sqlite3_bind_text(insert, 1, receivers[std::size_t(c)].id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 2, m);
            sqlite3_bind_text(insert, 3, m % 2 ? "device" : "operator", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 5, 1'700'000'000'000 + m);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
    }
    sqlite3_finalize(open);
    sqlite3_finalize(insert);
    const int committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (committed != SQLITE_OK) {
        throw std::runtime_error("cannot store the conversations");
    }
}

// The reference for every figure that waits on a commit: one page written and synced in the
// folder of the database, as a commit's write-ahead log append is.
std::vector<double> syncTimes(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/sync-probe"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<double> times;
    const std::string page(4096, 'x');
    for (int i = 0; fd >= 0 && i < 1000; ++i) {
        const auto start = Clock::now();
        if (::pwrite(fd, page.data(), page.size(), off_t(i) * off_t(page.size())) != ssize_t(page.size())
            || ::fdatasync(fd) != 0) {
            break;
        }
        times.push_back(milliseconds(Clock::now() - start));
    }
    if (fd >= 0) {
        ::close(fd);
    }
    ::unlink(path.constData());
    return times;
}

// The held phase: every receiver it can open a connection for beats once (answered: the backend
// restarted and has told it nothing yet), then again at a receiver's pace, held; then claims,
// each timed from its sending until the claimed receiver's held heartbeat is answered.
struct HeldFigures {
    std::size_t held = 0;
    double memoryMb = 0;
    std::vector<double> told;
    int claimFailures = 0;
};

constexpr int heldPerAddress = 50;
constexpr int heldClaims = 200;
// A heartbeat this soon after the last answer is not held: the receivers' own pace is 15 s.
constexpr auto heldPace = std::chrono::milliseconds(2500);

std::string operatorHeaders(const std::string& idToken)
{
    return "Authorization: Bearer " + idToken + "\r\nX-Zembra-Device-Id: bench-console\r\n";
}

double residentMegabytes(qint64 pid);

HeldFigures holdHeartbeats(zembra::test::BackendProcess& backend, const std::vector<Receiver>& receivers, std::size_t count)
{
    HeldFigures figures;
    std::vector<std::unique_ptr<Connection>> connections;
    for (std::size_t i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<Connection>(peerAddress(2000 + int(i) / heldPerAddress), backend.port()));
        if (connections.back()->post("/zembra_device_heartbeat", heartbeatBody(receivers[i])).first != 200) {
            throw std::runtime_error("a receiver's heartbeat was refused");
        }
    }
    std::this_thread::sleep_for(heldPace);
    for (std::size_t i = 0; i < count; ++i) {
        connections[i]->send("/zembra_device_heartbeat", heartbeatBody(receivers[i]));
    }
    figures.held = connections.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    figures.memoryMb = residentMegabytes(backend.processId());

    Connection console("127.0.0.1", backend.port());
    const auto [signedIn, session] = console.post(
        "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=bench",
        {{"email", backend.operatorEmail().toStdString()}, {"password", backend.operatorPassword().toStdString()},
         {"returnSecureToken", true}});
    const std::string headers = operatorHeaders(session.value("idToken", ""));
    const std::string tenant = backend.tenantId().toStdString();
    // Spread over the held receivers, the last held ones included.
    for (int n = 0; n < heldClaims && count > 0; ++n) {
        const std::size_t index = std::size_t(n) * count / heldClaims;
        const auto start = Clock::now();
        const auto [status, claimed] = console.post(
            "/zembra_master_claim_device", {{"tenantId", tenant}, {"deviceId", receivers[index].id}}, headers);
        const auto [beatStatus, beat] = connections[index]->reply();
        if (status != 200 || !claimed.value("success", false) || !beat.contains("assignedSessionId")) {
            if (figures.claimFailures++ == 0) {
                std::fprintf(stderr, "claim %d: %s, heartbeat %d: %s\n", status, claimed.dump().c_str(), beatStatus,
                             beat.dump().c_str());
            }
            continue;
        }
        figures.told.push_back(milliseconds(Clock::now() - start));
    }
    return figures;
}

double residentMegabytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    int receiverCount = 20'000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--receivers") {
            receiverCount = std::max(chatConversations, std::atoi(argv[i + 1]));
        }
    }
    QTemporaryDir dir;
    const QString statePath = dir.filePath(QStringLiteral("backend-state.json"));
    const zembra::test::BackendConfig config = configFor(receiverCount, statePath);
    auto backend = zembra::test::BackendProcess::start(config);

    Heartbeats heartbeats(backend->port());
    std::thread beating([&] { heartbeats.run(); });
    std::vector<Receiver> receivers;
    std::vector<Clock::time_point> enrolledAt;
    int refused = 0;
    for (int address = 0; int(receivers.size()) < receiverCount; ++address) {
        Connection connection(peerAddress(address), backend->port());
        for (int n = 0; n < enrolmentsPerAddress && int(receivers.size()) < receiverCount; ++n) {
            const int package = int(receivers.size()) / enrolmentsPerPackage;
            const auto [status, reply] = connection.post(
                "/zembra_device_enroll_with_package",
                {{"packageId", "package-" + std::to_string(package)}, {"packageToken", "token-" + std::to_string(package)},
                 {"displayName", "PC " + std::to_string(receivers.size())}, {"appVersion", "1.0.96"},
                 {"deviceKind", "quick_support"}, {"platform", "windows"}});
            if (status != 200) {
                ++refused;
                continue;
            }
            receivers.push_back({reply["deviceId"], reply["deviceToken"]});
            enrolledAt.push_back(Clock::now());
            heartbeats.add(receivers.back());
        }
    }
    heartbeats.stop();
    beating.join();
    const double memoryAfterEnrolment = residentMegabytes(backend->processId());

    const std::size_t edge = std::max<std::size_t>(2, std::size_t(edgeShare * double(receivers.size())));
    auto rate = [&](std::size_t first, std::size_t last) {
        return double(last - first) / std::chrono::duration<double>(enrolledAt[last] - enrolledAt[first]).count();
    };
    const double early = rate(0, edge - 1);
    const double late = rate(receivers.size() - edge, receivers.size() - 1);

    // The reference: beats with nothing else running.
    std::vector<double> idle;
    {
        Connection connection("127.0.0.1", backend->port());
        for (int i = 0; i < 2000; ++i) {
            const auto start = Clock::now();
            connection.post("/zembra_device_heartbeat", heartbeatBody(receivers[std::size_t(i) % receivers.size()]));
            idle.push_back(milliseconds(Clock::now() - start));
        }
    }

    backend->stop();
    storeConversations(QString(statePath).chopped(5) + QStringLiteral(".db"), receivers);
    backend = zembra::test::BackendProcess::start(config);
    std::vector<double> sends;
    int sendFailures = 0;
    {
        Connection connection("127.0.0.1", backend->port());
        for (int i = 0; i < chatSends; ++i) {
            const Receiver& receiver = receivers[std::size_t(i % chatConversations)];
            const auto start = Clock::now();
            const auto [status, reply] = connection.post(
                "/zembra_device_chat", {{"deviceId", receiver.id}, {"deviceToken", receiver.token}, {"action", "send"},
                                        {"generation", "bench" + std::to_string(i % chatConversations)},
                                        {"text", "Una risposta del ricevitore."}});
            sends.push_back(milliseconds(Clock::now() - start));
            sendFailures += status == 200 ? 0 : 1;
        }
    }
    const double memory = residentMegabytes(backend->processId());
    const std::vector<double> syncs = syncTimes(dir.path());

    // Held heartbeats: one connection each, on both ends of loopback, within this process's
    // descriptors (and the backend's, which has as many).
    backend->stop();
    rlimit descriptors{};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    const std::size_t heldCount = std::min<std::size_t>(receivers.size(), std::size_t(descriptors.rlim_cur) - 200);
    zembra::test::BackendConfig holding = config;
    holding.arguments = {QStringLiteral("--heartbeat-hold"), QStringLiteral("20"), QStringLiteral("--max-connections"),
                         QString::number(heldCount + 100)};
    backend = zembra::test::BackendProcess::start(holding);
    const HeldFigures held = holdHeartbeats(*backend, receivers, heldCount);

    std::printf("receivers: %zu count\n", receivers.size());
    std::printf("enrolments_refused: %d count\n", refused);
    std::printf("enrolments_early: %.0f 1/s\n", early);
    std::printf("enrolments_late: %.0f 1/s\n", late);
    std::printf("enrolments_late_to_early: %.2f ratio (target >= 0.5)\n", late / early);
    std::printf("heartbeats_during_enrolment: %zu count\n", heartbeats.latencies.size());
    std::printf("heartbeats_failed: %d count\n", heartbeats.failures);
    std::printf("disk_sync_p50: %.2f ms\n", percentile(syncs, 0.5));
    std::printf("disk_sync_p99: %.2f ms\n", percentile(syncs, 0.99));
    std::printf("heartbeat_p50_idle: %.2f ms\n", percentile(idle, 0.5));
    std::printf("heartbeat_p99_idle: %.2f ms\n", percentile(idle, 0.99));
    std::printf("heartbeat_p50_during_enrolment: %.2f ms\n", percentile(heartbeats.latencies, 0.5));
    std::printf("heartbeat_p99_during_enrolment: %.2f ms (target <= 20)\n", percentile(heartbeats.latencies, 0.99));
    std::printf("chat_messages_stored: %d count\n", chatConversations * messagesPerConversation);
    std::printf("chat_sends_failed: %d count\n", sendFailures);
    std::printf("chat_send_p50: %.2f ms\n", percentile(sends, 0.5));
    std::printf("chat_send_p99: %.2f ms (target <= 10)\n", percentile(sends, 0.99));
    std::printf("backend_resident_memory_after_enrolment: %.1f MB (target <= 200)\n", memoryAfterEnrolment);
    std::printf("backend_resident_memory_after_chat: %.1f MB (target <= 200)\n", memory);
    std::printf("held_heartbeats: %zu count (of %zu receivers; this process's descriptor limit is %llu)\n", held.held,
                receivers.size(), static_cast<unsigned long long>(descriptors.rlim_cur));
    std::printf("backend_resident_memory_with_held_heartbeats: %.1f MB (target <= 200)\n", held.memoryMb);
    std::printf("claims_failed: %d count\n", held.claimFailures);
    std::printf("claim_receiver_told_p50: %.2f ms\n", percentile(held.told, 0.5));
    std::printf("claim_receiver_told_p99: %.2f ms (target <= 50)\n", percentile(held.told, 0.99));
    return 0;
}
