#include "backend/sign_in_throttle.h"

#include <algorithm>

namespace zembra::backend {

namespace {

// A person mistypes a few times; a guesser needs thousands of attempts.
constexpr int accountFreeFailures = 5;
constexpr int accountLockFailures = 10;
// Many people may sign in from one address (a shared office address), so a peer gets more.
constexpr int peerFreeFailures = 20;
constexpr int peerLockFailures = 100;

constexpr std::int64_t firstWaitMs = 1000;
// The lock-out, and how long failures are remembered.
constexpr std::int64_t lockMs = 15 * 60 * 1000;

// Each table stays bounded whatever names are tried: expired entries go first, then the oldest,
// so failures are counted even while the table is full.
constexpr std::size_t maxEntries = 10'000;

}  // namespace

bool SignInThrottle::allows(Table& table, const QString& key, std::int64_t nowMs)
{
    auto it = table.find(key);
    if (it == table.end()) {
        return true;
    }
    if (nowMs - it->second.lastMs >= lockMs) {
        table.erase(it);
        return true;
    }
    return nowMs >= it->second.blockedUntilMs;
}

void SignInThrottle::failed(Table& table, const QString& key, const Policy& policy, std::int64_t nowMs)
{
    if (table.size() >= maxEntries && !table.contains(key)) {
        std::erase_if(table, [nowMs](const auto& entry) { return nowMs - entry.second.lastMs >= lockMs; });
        if (table.size() >= maxEntries) {
            table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                return a.second.lastMs < b.second.lastMs;
            }));
        }
    }
    Failures& failures = table[key];
    ++failures.count;
    failures.lastMs = nowMs;
    if (failures.count >= policy.lockFailures) {
        failures.blockedUntilMs = nowMs + lockMs;
    } else if (failures.count > policy.freeFailures) {
        const int doublings = std::min(failures.count - policy.freeFailures - 1, 20);
        failures.blockedUntilMs = nowMs + std::min(lockMs, firstWaitMs << doublings);
    }
}

bool SignInThrottle::allows(const QString& account, const QString& peer, std::int64_t nowMs)
{
    const bool accountAllowed = allows(_accounts, account, nowMs);
    const bool peerAllowed = allows(_peers, peer, nowMs);
    return accountAllowed && peerAllowed;
}

void SignInThrottle::failed(const QString& account, const QString& peer, std::int64_t nowMs)
{
    failed(_accounts, account, {.freeFailures = accountFreeFailures, .lockFailures = accountLockFailures}, nowMs);
    failed(_peers, peer, {.freeFailures = peerFreeFailures, .lockFailures = peerLockFailures}, nowMs);
}

void SignInThrottle::succeeded(const QString& account)
{
    _accounts.erase(account);
}

}  // namespace zembra::backend
