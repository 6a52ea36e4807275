#pragma once

#include <QString>
#include <cstdint>
#include <map>

namespace zembra::backend {

// Failed password sign-ins, per account and per peer. After a few free failures each further
// one makes the next attempt wait twice as long (from one second on); past the lock-out count
// every attempt is refused until the failures are a quarter of an hour old. Attempts refused
// here are not checked and do not count, so the owner of a locked account gets in again after
// the wait even while someone keeps guessing.
class SignInThrottle {
public:
    // False while `account` or `peer` must wait.
    bool allows(const QString& account, const QString& peer, std::int64_t nowMs);
    void failed(const QString& account, const QString& peer, std::int64_t nowMs);
    // A correct password clears the account's failures (the peer's stay: one valid account
    // must not wash out guesses at others).
    void succeeded(const QString& account);

private:
    struct Failures {
        int count = 0;
        std::int64_t lastMs = 0;
        std::int64_t blockedUntilMs = 0;
    };
    struct Policy {
        int freeFailures;
        int lockFailures;
    };
    using Table = std::map<QString, Failures>;

    static bool allows(Table& table, const QString& key, std::int64_t nowMs);
    static void failed(Table& table, const QString& key, const Policy& policy, std::int64_t nowMs);

    Table _accounts;
    Table _peers;
};

}  // namespace zembra::backend
