/*
 * Runs each keychain operation as one QtKeychain job and turns its callback style into a
 * coroutine. An operation builds a configured job, awaits its end, and only then looks at the
 * job's error and result. The job is owned by a handle in the coroutine's frame, so it outlives
 * the suspension. Errors become a PlatformError carrying a code name and the job's own message.
 */
#include "platform/keychain/qt_keychain_store.h"

#include "platform/async/completer.h"
#include "platform/errors/errors.h"

#include <qt6keychain/keychain.h>

#include <memory>

namespace zembra {

namespace {

// Leaves the deletion to the event loop: the awaiting coroutine may end while the job is still
// emitting its signal, and a plain delete would destroy the emitter under it.
struct JobDeleter {
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

template <typename JobType>
using JobHandle = std::unique_ptr<JobType, JobDeleter>;

template <typename JobType>
JobHandle<JobType> makeJob(const QString& service, const QString& key)
{
    JobHandle<JobType> job(new JobType(service));
    // A job deletes itself after finishing by default; here the handle owns it, and error() and
    // textData() are read after the finish.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

QString errorCode(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return QStringLiteral("NoError");
    case QKeychain::EntryNotFound:
        return QStringLiteral("EntryNotFound");
    case QKeychain::CouldNotDeleteEntry:
        return QStringLiteral("CouldNotDeleteEntry");
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("AccessDeniedByUser");
    case QKeychain::AccessDenied:
        return QStringLiteral("AccessDenied");
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("NoBackendAvailable");
    case QKeychain::NotImplemented:
        return QStringLiteral("NotImplemented");
    case QKeychain::OtherError:
        break;
    }
    return QStringLiteral("OtherError");
}

// Starts `job` and resumes once it has finished. The job reports through its `finished` signal
// only, so a one-shot connection feeds a completer.
QCoro::Task<void> finished(QKeychain::Job* job)
{
    Completer<void> done;
    // Connected before start(), so that even a job finishing at once finds its listener.
    QObject::connect(
        job, &QKeychain::Job::finished, job, [done](QKeychain::Job*) mutable { done.complete(); },
        Qt::SingleShotConnection);
    job->start();
    co_await done;
}

PlatformError failure(const QKeychain::Job& job)
{
    return PlatformError(errorCode(job.error()), job.errorString());
}

}  // namespace

QtKeychainStore::QtKeychainStore() : QtKeychainStore(Options{}) {}

QtKeychainStore::QtKeychainStore(Options options) : _service(std::move(options.service)) {}

QCoro::Task<std::optional<QString>> QtKeychainStore::read(QString key)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(_service, key);
    co_await finished(job.get());
    // Tested before the general error check, since a key without a value is an ordinary answer
    // here and not a failure.
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        throw failure(*job);
    }
    co_return job->textData();
}

QCoro::Task<void> QtKeychainStore::write(QString key, QString value)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(_service, key);
    job->setTextData(value);
    co_await finished(job.get());
    if (job->error() != QKeychain::NoError) {
        throw failure(*job);
    }
}

QCoro::Task<void> QtKeychainStore::remove(QString key)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(_service, key);
    co_await finished(job.get());
    // EntryNotFound leaves the key absent, as asked, so it passes; CouldNotDeleteEntry still
    // throws.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        throw failure(*job);
    }
}

}  // namespace zembra
