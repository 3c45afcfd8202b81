// The calling thread inside one ReadFile, WriteFile or ReadPieceOfWrite,
// open to CancelSynchronousIo.
//
// The thread is marked as inside the call from its start to its end.
// CancelSynchronousIo on a marked thread notes the request and writes the
// thread's cancel descriptor (an eventfd), which every wait of the call
// watches: one cancel releases the call at its next wait, or at once if it
// is waiting. A call that finishes without waiting again succeeds, and the
// request ends with it.
#pragma once

#include "platform/posix/layer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace win32_layer {

enum class Readiness { Ready, TimedOut, Cancelled };

class CancellableCall {
public:
    CancellableCall() : record_(CurrentThread())
    {
        std::lock_guard<std::mutex> guard(record_.lock);
        record_.inIo = true;
    }

    ~CancellableCall()
    {
        std::lock_guard<std::mutex> guard(record_.lock);
        record_.inIo = false;
        if (record_.cancelSent) {
            record_.cancelSent = false;
            std::uint64_t sent = 0;
            (void)!::read(record_.cancelFd, &sent, sizeof sent);  // not blocking: 0 or the count
        }
    }

    CancellableCall(const CancellableCall&) = delete;
    CancellableCall& operator=(const CancellableCall&) = delete;

    // Waits until the descriptor is ready for `events` (an end or an error
    // counts as ready), for at most `milliseconds` (-1: no limit), or until
    // the call is cancelled.
    Readiness AwaitReady(int fd, short events, int milliseconds = -1)
    {
        // Without a cancel descriptor, a cancel is noticed at the next look.
        const bool bounded = milliseconds >= 0 && (HasCancelDescriptor() || milliseconds < CancelPollMs);
        const long timeoutUs = bounded ? 1000L * milliseconds : HasCancelDescriptor() ? -1 : 1000L * CancelPollMs;
        return AwaitReadyUs(fd, events, timeoutUs);
    }

    // The same, for at most `microseconds` (-1: no limit).
    Readiness AwaitReadyUs(int fd, short events, long microseconds)
    {
        const int cancelFd = CancelDescriptor();
        if (cancelFd == -2) {
            return Readiness::Cancelled;
        }
        timespec timeout{microseconds / 1000000, 1000 * (microseconds % 1000000)};
        if (cancelFd == -1) {
            NoteFallbackTaken(Fallback::CancelByPolling);
        }
        pollfd waits[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int ready = RetryInterrupted(
            [&] { return ::ppoll(waits, cancelFd >= 0 ? 2 : 1, microseconds >= 0 ? &timeout : nullptr, nullptr); });
        if ((waits[1].revents & POLLIN) != 0) {
            return Readiness::Cancelled;
        }
        return ready > 0 ? Readiness::Ready : Readiness::TimedOut;
    }

private:
    // How often a wait looks for a cancel when the thread has no cancel
    // descriptor (the system refused one).
    static const int CancelPollMs = 10;

    bool HasCancelDescriptor() { return CancelDescriptor() != -1; }

    // The thread's cancel descriptor, made on its first wait; -1 if the
    // system refused one, -2 once a cancel has come.
    int CancelDescriptor()
    {
        std::lock_guard<std::mutex> guard(record_.lock);
        if (record_.cancelSent) {
            return -2;
        }
        if (record_.cancelFd < 0 && !FallbackForced(Fallback::CancelByPolling)) {
            record_.cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }
        return record_.cancelFd;
    }

    ThreadRecord& record_;
};

}  // namespace win32_layer
