// The device client's keychain items: what counts as a stored identity, the mobile pairing
// association, clearing, and keychain failures.

#include "app/services/cloud/zembra_device_api.h"
#include "platform/errors/errors.h"
#include "platform/keychain/memory_keychain_store.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using zembra::DeviceIdentity;
using zembra::MemoryKeychainStore;
using zembra::ZembraDeviceApi;
using zembra::test::runTask;

namespace {

// Borrowed pointer: the store itself is moved into the API object, so `keychain` may be used only
// while `api` is alive. Tests look through it to see what the API left in the keychain.
struct Client {
    MemoryKeychainStore* keychain;
    std::unique_ptr<ZembraDeviceApi> api;
};

// Writes the items straight into the store before the API object exists, so each test starts from
// a keychain that already holds them. The empty default profile reads keys without a profile part,
// such as `zembra.deviceId`, while `chiosco` reads `zembra.chiosco.deviceId`.
Client clientWith(QMap<QString, QString> items, QString profile = {})
{
    auto keychain = std::make_unique<MemoryKeychainStore>();
    for (auto it = items.cbegin(); it != items.cend(); ++it) {
        runTask(keychain->write(it.key(), it.value()));
    }
    // Has to be taken before the move below, which leaves the unique_ptr null.
    MemoryKeychainStore* raw = keychain.get();
    // No test here starts a server at this address, so the calls under test have to get their
    // results from the keychain alone.
    return {raw, std::make_unique<ZembraDeviceApi>(ZembraDeviceApi::Options{
                     .store = zembra::SecureDeviceCredentialStore(std::move(keychain)),
                     .profile = std::move(profile),
                     .packageId = QStringLiteral("pkg"),
                     .packageToken = QStringLiteral("tok"),
                     .baseUrl = QStringLiteral("http://127.0.0.1:9"),
                 })};
}

// The member order and the absence of spaces matter, because one test compares the written JSON
// with this text exactly.
const QString association = QStringLiteral(
    R"({"deviceId":"m-1","deviceToken":"m-token","tenantId":"t-1","tenantName":"Studio","displayName":"iPad"})");

}  // namespace

// Half an identity counts as none: a missing or empty item gives nullopt and no exception, so the
// caller sees the same result as for a device that was never enrolled.
TEST(DeviceCredentials, ReadsAnIdentityOnlyWhenBothItemsHoldText)
{
    struct Case {
        QMap<QString, QString> items;
        std::optional<DeviceIdentity> expected;
    };
    // The lone-item cases cover a missing partner and the `QString()` cases cover a partner that
    // was written without text. Id `d` with an empty token must therefore read like id `d` with no
    // token at all.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{QStringLiteral("zembra.deviceId"), QStringLiteral("d")}}, std::nullopt},
        {{{QStringLiteral("zembra.deviceToken"), QStringLiteral("t")}}, std::nullopt},
        {{{QStringLiteral("zembra.deviceId"), QStringLiteral("d")}, {QStringLiteral("zembra.deviceToken"), QString()}},
         std::nullopt},
        {{{QStringLiteral("zembra.deviceId"), QString()}, {QStringLiteral("zembra.deviceToken"), QStringLiteral("t")}},
         std::nullopt},
        {{{QStringLiteral("zembra.deviceId"), QStringLiteral("d")}, {QStringLiteral("zembra.deviceToken"), QStringLiteral("t")}},
         DeviceIdentity{QStringLiteral("d"), QStringLiteral("t")}},
        // Another profile's items are not this profile's identity.
        {{{QStringLiteral("zembra.altro.deviceId"), QStringLiteral("d")},
          {QStringLiteral("zembra.altro.deviceToken"), QStringLiteral("t")}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        // A new keychain for each case keeps the items of one case from completing the half
        // identity of the next.
        Client client = clientWith(c.items);
        EXPECT_EQ(runTask(client.api->readIdentity()), c.expected) << c.items.keys().join(',').toStdString();
    }
}

// The desktop identity is stored next to the association, so a read that fell back to the
// unprefixed items would return `desktop` and fail the comparison.
TEST(DeviceCredentials, MobileProfileReadsItsIdentityFromTheAssociation)
{
    Client client = clientWith({{QStringLiteral("zembra.mobile-qs.association"), association},
                                {QStringLiteral("zembra.deviceId"), QStringLiteral("desktop")},
                                {QStringLiteral("zembra.deviceToken"), QStringLiteral("desktop-token")}},
                               QStringLiteral("mobile-qs"));
    const auto paired = runTask(client.api->readMobileAssociation());
    // An assertion, because the lines below dereference the optional.
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->identity, (DeviceIdentity{QStringLiteral("m-1"), QStringLiteral("m-token")}));
    EXPECT_EQ(paired->tenantId, QStringLiteral("t-1"));
    EXPECT_EQ(paired->tenantName, QStringLiteral("Studio"));
    EXPECT_EQ(paired->displayName, QStringLiteral("iPad"));
    // Writing the association back gives the stored text character for character: the same five
    // members in the same order, with nothing added.
    EXPECT_EQ(zembra::json::toText(paired->toJson()), association);
    // For this profile the identity is the association's own device pair, `m-1` and `m-token`, so
    // both reads have to agree.
    EXPECT_EQ(runTask(client.api->readIdentity()), paired->identity);

    // Without an association the mobile profile has no identity, which is not an error. The
    // temporary client lives to the end of the full expression and so outlasts the read.
    EXPECT_EQ(runTask(clientWith({}, QStringLiteral("mobile-qs")).api->readIdentity()), std::nullopt);
}

// A damaged association differs from a missing one: it throws FormatError where a missing one
// reads as nullopt. The error text must not give away the stored token.
TEST(DeviceCredentials, AnInvalidAssociationFailsTheReadWithoutQuotingIt)
{
    // In order: a token without quotes, which is not JSON; an array in place of an object; a
    // record without `displayName`; a numeric `tenantId`; and a complete record that is nested
    // 100000 levels deep. The last one must end in an ordinary error and not exhaust the stack.
    const QString invalid[] = {
        QStringLiteral(R"({"deviceId":"m-1","deviceToken":m-token-segreto})"),
        QStringLiteral(R"(["m-1"])"),
        QStringLiteral(R"({"deviceId":"m-1","deviceToken":"m-token-segreto","tenantId":"t","tenantName":"n"})"),
        QStringLiteral(
            R"({"deviceId":"m-1","deviceToken":"m-token-segreto","tenantId":7,"tenantName":"n","displayName":"d"})"),
        // Complete, but with a member nested far past any record.
        QStringLiteral(R"({"deviceId":"m-1","deviceToken":"m-token-segreto","tenantId":"t","tenantName":"n",)"
                       R"("displayName":"d","x":)") +
            QString(100000, u'[') + QString(100000, u']') + QStringLiteral("}"),
    };
    for (const QString& stored : invalid) {
        Client client = clientWith({{QStringLiteral("zembra.mobile-qs.association"), stored}}, QStringLiteral("mobile-qs"));
        // Only FormatError is caught, so an exception of another type leaves the loop and fails
        // the test.
        try {
            runTask(client.api->readIdentity());
            // Cut to 60 characters because the deeply nested case is over 200000 characters long.
            ADD_FAILURE() << stored.left(60).toStdString();
        } catch (const zembra::FormatError& error) {
            // Parse errors tend to quote the input near the fault, which here could be the token.
            // `segreto` is part of each token above, so finding it means that stored text leaked
            // into the message.
            EXPECT_FALSE(error.text().contains(QStringLiteral("segreto"))) << error.text().toStdString();
        }
    }
}

// Each profile clears the same full keychain, which shows both what goes and what must stay.
TEST(DeviceCredentials, ClearingDeletesOnlyTheProfilesItems)
{
    const QMap<QString, QString> everything{
        {QStringLiteral("zembra.deviceId"), QStringLiteral("d")},
        {QStringLiteral("zembra.deviceToken"), QStringLiteral("t")},
        {QStringLiteral("zembra.chiosco.deviceId"), QStringLiteral("d2")},
        {QStringLiteral("zembra.chiosco.deviceToken"), QStringLiteral("t2")},
        {QStringLiteral("zembra.mobile-qs.association"), association},
        {QStringLiteral("zembra.mobile-qs.pending"), QStringLiteral("{}")},
    };
    // The empty profile is the delicate one: all the other keys also begin with `zembra.`, so
    // deleting by that prefix would wipe every profile. The mobile profile has to drop its pending
    // item along with the association.
    const std::pair<QString, QStringList> cases[] = {
        {QString(), {QStringLiteral("zembra.deviceId"), QStringLiteral("zembra.deviceToken")}},
        {QStringLiteral("chiosco"), {QStringLiteral("zembra.chiosco.deviceId"), QStringLiteral("zembra.chiosco.deviceToken")}},
        {QStringLiteral("mobile-qs"),
         {QStringLiteral("zembra.mobile-qs.association"), QStringLiteral("zembra.mobile-qs.pending")}},
    };
    for (const auto& [profile, removed] : cases) {
        Client client = clientWith(everything, profile);
        runTask(client.api->clearIdentity());
        // The keys of a QMap are unique and sorted, so removing one entry for each deleted key
        // leaves a list that is still in order for the comparison.
        QStringList expected = everything.keys();
        for (const QString& key : removed) {
            expected.removeOne(key);
        }
        // Comparing the whole key list catches an item left behind as well as one deleted from
        // another profile.
        EXPECT_EQ(client.keychain->items().keys(), expected) << profile.toStdString();
        EXPECT_EQ(runTask(client.api->readIdentity()), std::nullopt);
    }
}

// A keychain that refuses access must not look like an empty one, or an enrolled device would be
// taken for a new one. Code and message have to arrive just as the store raised them.
TEST(DeviceCredentials, KeychainFailuresReachTheCallerUnchanged)
{
    ZembraDeviceApi api({
        .store = zembra::SecureDeviceCredentialStore(
            std::make_unique<zembra::FailingKeychainStore>(QStringLiteral("AccessDenied"), QStringLiteral("bloccato"))),
        .packageId = QStringLiteral("pkg"),
        .packageToken = QStringLiteral("tok"),
        .baseUrl = QStringLiteral("http://127.0.0.1:9"),
    });
    // Generic because the three operations return tasks of different types. A QCoro task keeps its
    // exception until it is awaited, so the error surfaces inside the try block although the task
    // was created by the caller.
    const auto expectKeychainError = [](auto task) {
        try {
            runTask(std::move(task));
            ADD_FAILURE() << "no error";
        } catch (const zembra::PlatformError& error) {
            EXPECT_EQ(error.code(), QStringLiteral("AccessDenied"));
            EXPECT_EQ(error.message(), QStringLiteral("bloccato"));
        }
    };
    expectKeychainError(api.readIdentity());
    expectKeychainError(api.readMobileAssociation());
    expectKeychainError(api.clearIdentity());
}
