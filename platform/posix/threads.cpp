// Threads: starting, ending, waiting for them, and cancelling their I/O.
#include "platform/posix/layer.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <unordered_map>

namespace win32_layer {

namespace {

// The threads that have used the layer, by id, for OpenThread.
struct ThreadRegistry {
    std::mutex lock;
    // Entries are weak, so the registry never keeps a record alive; once every handle and the
    // thread's own slot let go, a lookup here yields null.
    std::unordered_map<DWORD, std::weak_ptr<ThreadRecord>> threads;
};

ThreadRegistry& Registry()
{
    // Allocated once and never deleted, so slot destructors that run late, as threads or the
    // process end, still find the registry.
    static ThreadRegistry* registry = new ThreadRegistry;
    return *registry;
}

// The calling thread's record. Its destructor runs when the thread ends,
// and marks the record finished.
struct CurrentSlot {
    std::shared_ptr<ThreadRecord> record;

    CurrentSlot() = default;
    CurrentSlot(const CurrentSlot&) = delete;
    CurrentSlot& operator=(const CurrentSlot&) = delete;

    // Runs at thread exit: marks the record finished, wakes waiters in ThreadObject::Wait, then
    // drops the registry entry.
    ~CurrentSlot()
    {
        if (record == nullptr) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(record->lock);
            record->finished = true;
        }
        record->ended.notify_all();
        ThreadRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        const auto found = registry.threads.find(record->id);
        // Erases only if the entry still names this record, since Bind on a later thread given the
        // same id may already have replaced it.
        if (found != registry.threads.end() && found->second.lock() == record) {
            registry.threads.erase(found);
        }
    }
};

// One slot per thread, so its destructor marks that thread's record finished when the thread ends.
thread_local CurrentSlot Current;

void Bind(std::shared_ptr<ThreadRecord> record)
{
    {
        std::lock_guard<std::mutex> guard(record->lock);
        record->self = ::pthread_self();
        record->id = static_cast<DWORD>(::gettid());
    }
    // The same condition variable serves Wait and CreateThread; each waits with its own predicate,
    // so this extra wake is harmless to Wait.
    record->ended.notify_all();  // CreateThread may wait for the id
    {
        ThreadRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        registry.threads[record->id] = record;
    }
    // From here the slot holds the thread's reference; the Launch copy goes when RunThread
    // returns.
    Current.record = std::move(record);
}

struct Launch {
    std::shared_ptr<ThreadRecord> record;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
};

void* RunThread(void* argument)
{
    // Takes back the Launch that CreateThread released; it is freed when RunThread returns.
    std::unique_ptr<Launch> launch(static_cast<Launch*>(argument));
    Bind(launch->record);
    launch->start(launch->parameter);
    return nullptr;
}

}  // namespace

ThreadRecord::~ThreadRecord()
{
    if (cancelFd >= 0) {
        ::close(cancelFd);
    }
}

ThreadRecord& CurrentThread()
{
    // Threads not started by CreateThread, such as the main thread, get a record on first use,
    // which also makes them visible to OpenThread.
    if (Current.record == nullptr) {
        Bind(std::make_shared<ThreadRecord>());
    }
    return *Current.record;
}

ThreadObject::ThreadObject(std::shared_ptr<ThreadRecord> threadRecord) : record(std::move(threadRecord)) {}

DWORD ThreadObject::Wait(DWORD milliseconds)
{
    std::unique_lock<std::mutex> guard(record->lock);
    if (milliseconds == INFINITE) {
        record->ended.wait(guard, [&] { return record->finished; });
        return WAIT_OBJECT_0;
    }
    // With a predicate, wait_for returns its value at the deadline; a wait of 0 ms checks the flag
    // once without sleeping.
    const bool finished =
        record->ended.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return record->finished; });
    return finished ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace win32_layer

using namespace win32_layer;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId)
{
    EnsureStarted();
    // Any other bit fails the call; CREATE_SUSPENDED (0x4), for one, is refused.
    if (lpStartAddress == nullptr || (dwCreationFlags & ~static_cast<DWORD>(STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto record = std::make_shared<ThreadRecord>();
    auto launch = std::make_unique<Launch>(Launch{record, lpStartAddress, lpParameter});

    pthread_attr_t attributes;
    int failure = ::pthread_attr_init(&attributes);
    if (failure != 0) {
        FailWithErrno(failure);
        return nullptr;
    }
    // Detached, so nothing joins the thread; its end is seen only through record->finished.
    failure = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (failure == 0 && dwStackSize != 0) {
        // Rounded up to whole pages, and to the least the system takes; a
        // size it still refuses fails the call rather than become another.
        const auto page = static_cast<SIZE_T>(::sysconf(_SC_PAGESIZE));
        const auto smallest = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
        // Guards the rounding below: dwStackSize + page - 1 would wrap past the largest SIZE_T.
        if (dwStackSize > std::numeric_limits<SIZE_T>::max() - page) {
            failure = EINVAL;  // no whole number of pages holds it
        } else {
            // With 4096-byte pages, 10000 becomes (10000 + 4095) / 4096 = 3 pages, 12288 bytes,
            // then at least PTHREAD_STACK_MIN.
            const SIZE_T size = std::max((dwStackSize + page - 1) / page * page, smallest);
            failure = ::pthread_attr_setstacksize(&attributes, size);
        }
    }
    pthread_t thread{};
    if (failure == 0) {
        failure = ::pthread_create(&thread, &attributes, RunThread, launch.get());
    }
    ::pthread_attr_destroy(&attributes);
    if (failure != 0) {
        FailWithErrno(failure);
        return nullptr;
    }
    // Released only after pthread_create succeeded; on any earlier failure the unique_ptr still
    // frees the Launch.
    launch.release();  // the thread owns it now

    auto object = std::make_shared<ThreadObject>(record);
    object->inheritable = lpThreadAttributes != nullptr && lpThreadAttributes->bInheritHandle;
    if (lpThreadId != nullptr) {
        std::unique_lock<std::mutex> guard(record->lock);
        // Bind in the new thread sets the id and notifies; the wait happens only when the caller
        // asks for the id.
        record->ended.wait(guard, [&] { return record->id != 0; });
        *lpThreadId = record->id;
    }
    return Insert(std::move(object));
}

HANDLE WINAPI OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId)
{
    (void)dwDesiredAccess;  // every handle may do everything
    EnsureStarted();
    std::shared_ptr<ThreadRecord> record;
    {
        ThreadRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        const auto found = registry.threads.find(dwThreadId);
        if (found != registry.threads.end()) {
            // Null when the thread has ended and its record is gone, which fails below like an
            // unknown id.
            record = found->second.lock();
        }
    }
    if (record == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<ThreadObject>(std::move(record));
    object->inheritable = bInheritHandle != FALSE;
    return Insert(std::move(object));
}

DWORD WINAPI GetCurrentThreadId(void)
{
    return CurrentThread().id;
}

// The I/O side is in cancellable_call.h. The cancel notes the request and wakes
// the call's wait through the thread's cancel descriptor, if it has one
// yet; a call that has not waited yet sees the note before it does.
BOOL WINAPI CancelSynchronousIo(HANDLE hThread)
{
    std::shared_ptr<ThreadObject> thread = LookupAs<ThreadObject>(hThread);
    if (thread == nullptr) {
        return FALSE;
    }
    ThreadRecord& record = *thread->record;
    std::lock_guard<std::mutex> guard(record.lock);
    // Only a thread inside I/O can be cancelled; otherwise nothing is recorded.
    if (record.finished || !record.inIo) {
        return Fail(ERROR_NOT_FOUND);
    }
    record.cancelSent = true;
    // The write adds an 8-byte count of one to the descriptor, waking the call waiting on it.
    if (record.cancelFd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(record.cancelFd, &one, sizeof one);
    }
    return TRUE;
}

void WINAPI Sleep(DWORD dwMilliseconds)
{
    // 0 gives up the processor once and returns.
    if (dwMilliseconds == 0) {
        ::sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        // INFINITE never returns: pause waits for a signal, and the loop goes back to waiting
        // after each handler.
        for (;;) {
            ::pause();
        }
    }
    // 1500 ms becomes {1 s, 500000000 ns}.
    timespec rest{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    // nanosleep leaves the unslept time in rest, so after a signal the loop sleeps only what
    // remains; any other error ends the sleep early.
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}
