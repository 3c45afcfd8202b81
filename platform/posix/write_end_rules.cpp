// The rules that settle a piece of a pipe or socket that may have stopped
// inside a writer's write: from what a look at the writers saw, and what
// the looks before it in the same wait saw, whether the write goes on or
// has ended, and why. Nothing here makes a system call: the looks are
// look_at_writers.cpp's, the waiting write_ends.cpp's.
#include "platform/posix/pipe_reader.h"

#include <algorithm>

namespace win32_layer {

namespace {

// The thresholds, each where its rule is stated below.
const std::uint64_t OtherWorkNs = 5000000;  // 5 ms of a writer's processor time without a write call
const long LockQuietUs = 4000;              // 4 ms asleep on a lock without running
const long BoundUs = 500000;                // 500 ms of the relay's own time
const long LongestWaitUs = 10000000;        // 10 s, however spent
const std::uint64_t HadTheProcessor = ~std::uint64_t{0};

bool Asleep(char state)
{
    return state == 'S' || state == 'I' || state == 'Z' || state == 'X';
}

// A writer asleep on a lock counts as asleep once it has stayed so, without
// running, for LockQuietUs of the wait: a thread in the middle of its work
// sleeps on one for a moment too (a collector's pause, a contended lock).
bool QuietOnALock(const ThreadSeen& thread, const Waited& waited, WaitMemory& memory)
{
    LockSighting& since =
        memory.onALockSince.try_emplace(thread.tid, LockSighting{thread.cpuNs, waited.totalUs}).first->second;
    if (since.cpuNs != thread.cpuNs) {
        since = LockSighting{thread.cpuNs, waited.totalUs};
    }
    return waited.totalUs - since.waitedUs >= LockQuietUs;
}

// A thread ready to run that has not had the processor since it was first
// seen so in this wait may be a writer woken by the room a read made: it
// shows no call until it runs. Once its processor time has grown, it has.
bool WaitsForTheProcessor(const ThreadSeen& thread, WaitMemory& memory)
{
    if (thread.state != 'R' || thread.cpuNs == 0) {
        return false;
    }
    std::uint64_t& since = memory.readySince.try_emplace(thread.tid, thread.cpuNs).first->second;
    if (since != thread.cpuNs) {
        since = HadTheProcessor;
    }
    return since == thread.cpuNs;
}

}  // namespace

// The rules, in order; the first that applies decides.
Decision DecideWriteEnd(const Look& look, bool pieceLeftRoom, const Waited& waited, WaitMemory& memory)
{
    Decision decision;
    // What each look teaches of a thread is kept, whichever rule decides.
    bool aThreadWaitsForTheProcessor = false;
    for (const ThreadSeen& thread : look.threads) {
        aThreadWaitsForTheProcessor = WaitsForTheProcessor(thread, memory) || aThreadWaitsForTheProcessor;
    }
    // 1. Bytes in the pipe: the write goes on, or the next has begun.
    if (look.bytesWaiting) {
        decision.more = true;
        return decision;
    }
    // 2. A thread inside a write call on the pipe, running, stopped or
    //    waiting for the disk: the write goes on for as long as it stays
    //    there, and no bound ends it.
    if (std::any_of(look.threads.begin(), look.threads.end(), [](const ThreadSeen& t) { return t.insideWrite; })) {
        return decision;
    }
    // 3. The writers are the threads that made write calls since the last
    //    write ended, and those of them that have ended; on a socket where
    //    none counted one, the threads that ran. A writer asleep on
    //    something else is done (a writer waiting for room was woken when
    //    the reader emptied the pipe); asleep on a lock, once quiet. After a
    //    piece that left room (a write call ended there), an awake writer
    //    that has spent OtherWorkNs since the wait began is on to other work.
    const bool byRuns =
        look.sendsLeaveNoCount && !look.anEndedThreadWrote &&
        std::none_of(look.threads.begin(), look.threads.end(), [](const ThreadSeen& t) { return t.writes > 0; });
    bool anyWriter = look.anEndedThreadWrote;
    bool anyAwake = false;
    bool running = false;
    for (const ThreadSeen& thread : look.threads) {
        if (!(byRuns ? thread.ran : thread.writes > 0)) {
            continue;
        }
        anyWriter = true;
        if (Asleep(thread.state) && !(thread.onALock && !QuietOnALock(thread, waited, memory))) {
            continue;
        }
        anyAwake = true;
        const std::uint64_t start = memory.cpuAtStart.try_emplace(thread.tid, thread.cpuNs).first->second;
        running = running || !pieceLeftRoom || thread.cpuNs - start < OtherWorkNs;
    }
    // 4. A thread of the holders waits for the processor (rule above): the
    //    writers seen asleep may have handed the rest to it. Nothing is
    //    settled, and the bound's clock stands still.
    decision.writerAwaitsProcessor = aThreadWaitsForTheProcessor;
    if (!aThreadWaitsForTheProcessor) {
        // 5. Every writer asleep, or on to other work: the write has ended.
        if (anyWriter && !running) {
            decision.end = anyAwake ? WriteEnd::WriterOnToOtherWork : WriteEnd::WritersAsleep;
            return decision;
        }
        // 6. No writer seen: a piece that left room ended a write call, and
        //    with nobody to say otherwise it ended the write; otherwise the
        //    end may have been handed to another process.
        if (!anyWriter && pieceLeftRoom) {
            decision.end = WriteEnd::UnseenLeftRoom;
            return decision;
        }
        decision.noWriterSeen = !anyWriter;
    }
    // 7. The bound: BoundUs of the relay's own time, a stop of the relay
    //    and the time a writer waits for the processor left out.
    if (waited.boundUs >= BoundUs) {
        decision.end =
            anyWriter || aThreadWaitsForTheProcessor ? WriteEnd::BoundWritersBusy : WriteEnd::BoundWritersUnseen;
    } else if (waited.totalUs >= LongestWaitUs) {
        // 8. The longest wait, however it was spent.
        decision.end = WriteEnd::LongestWait;
    }
    return decision;
}

}  // namespace win32_layer
