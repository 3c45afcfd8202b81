// The rules that settle a piece, on looks made up here: no process, no
// pipe. Each row is a wait, look by look, and what the last look decides;
// every verdict the rules can give is some row's.
#include "platform/posix/pipe_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using win32_layer::DecideWriteEnd;
using win32_layer::Decision;
using win32_layer::Look;
using win32_layer::ThreadSeen;
using win32_layer::Waited;
using win32_layer::WaitMemory;

const std::uint64_t Ms = 1000000;  // ns of processor time

ThreadSeen Thread(pid_t tid, char state, std::uint64_t writes, std::uint64_t cpuNs = 0)
{
    ThreadSeen thread;
    thread.tid = tid;
    thread.state = state;
    thread.writes = writes;
    thread.cpuNs = cpuNs;
    return thread;
}

ThreadSeen InsideAWrite(pid_t tid, char state)
{
    ThreadSeen thread = Thread(tid, state, 1);
    thread.insideWrite = true;
    return thread;
}

ThreadSeen OnALock(pid_t tid, std::uint64_t cpuNs)
{
    ThreadSeen thread = Thread(tid, 'S', 1, cpuNs);
    thread.onALock = true;
    return thread;
}

ThreadSeen Ran(ThreadSeen thread)
{
    thread.ran = true;
    return thread;
}

// One look of a wait, and the time waited before it (in all, and on the
// bound's clock).
struct Step {
    Look look;
    long totalUs = 0;
    long boundUs = 0;
};

Look Threads(std::vector<ThreadSeen> threads)
{
    Look look;
    look.threads = std::move(threads);
    return look;
}

Look BytesWaiting(std::vector<ThreadSeen> threads)
{
    Look look = Threads(std::move(threads));
    look.bytesWaiting = true;
    return look;
}

Look EndedWriter(std::vector<ThreadSeen> threads)
{
    Look look = Threads(std::move(threads));
    look.anEndedThreadWrote = true;
    return look;
}

Look OnASocket(std::vector<ThreadSeen> threads)
{
    Look look = Threads(std::move(threads));
    look.sendsLeaveNoCount = true;
    return look;
}

struct RuleCase {
    const char* name;
    bool pieceLeftRoom;
    std::vector<Step> steps;
    WriteEnd end;  // what the last look decides
    bool more = false;
    bool writerAwaitsProcessor = false;
    bool noWriterSeen = false;
};

void PrintTo(const RuleCase& rule, std::ostream* out)
{
    *out << rule.name;
}

class Rules : public testing::TestWithParam<RuleCase> {};

TEST_P(Rules, DecideAsTheyAreStated)
{
    const RuleCase& rule = GetParam();
    WaitMemory memory;
    Decision decision;
    for (std::size_t step = 0; step < rule.steps.size(); ++step) {
        const Waited waited{rule.steps[step].totalUs, rule.steps[step].boundUs};
        decision = DecideWriteEnd(rule.steps[step].look, rule.pieceLeftRoom, waited, memory);
        if (step + 1 < rule.steps.size()) {
            EXPECT_EQ(decision.end, WriteEnd::MayGoOn) << "look " << step << " settled it already";
            EXPECT_FALSE(decision.more) << "look " << step;
        }
    }
    EXPECT_EQ(WriteEndText(decision.end), std::string(WriteEndText(rule.end)));
    EXPECT_EQ(decision.more, rule.more);
    EXPECT_EQ(decision.writerAwaitsProcessor, rule.writerAwaitsProcessor);
    EXPECT_EQ(decision.noWriterSeen, rule.noWriterSeen);
}

const long Bound = 500000;      // us
const long Longest = 10000000;  // us

INSTANTIATE_TEST_SUITE_P(
    WriteEnds, Rules,
    testing::Values(
        // Bytes in the pipe come first, whatever the writers do.
        RuleCase{"bytes_in_the_pipe", false, {{BytesWaiting({Thread(1, 'S', 1)})}}, WriteEnd::MayGoOn, true},
        // A thread inside a write call holds the write open, stopped or in
        // a disk wait, past the bound and the longest wait alike.
        RuleCase{"inside_a_write_stopped",
                 true,
                 {{Threads({InsideAWrite(1, 't'), Thread(2, 'S', 3)}), Longest, Bound}},
                 WriteEnd::MayGoOn},
        RuleCase{"inside_a_write_waiting_for_the_disk",
                 false,
                 {{Threads({InsideAWrite(1, 'D')}), Longest, Bound}},
                 WriteEnd::MayGoOn},
        // Every writer asleep on something else: ended at once. A busy
        // thread that made no write call (a render thread) is no writer.
        RuleCase{"writers_asleep",
                 false,
                 {{Threads({Thread(1, 'S', 2), Thread(2, 'R', 0, 9 * Ms)}), 0},
                  {Threads({Thread(1, 'S', 2), Thread(2, 'R', 0, 10 * Ms)}), 1000}},
                 WriteEnd::WritersAsleep},
        RuleCase{"a_writer_that_has_ended", false, {{EndedWriter({Thread(1, 'S', 0)})}}, WriteEnd::WritersAsleep},
        RuleCase{"a_writer_ended_and_one_asleep",
                 false,
                 {{EndedWriter({Thread(1, 'Z', 0), Thread(2, 'S', 1)})}},
                 WriteEnd::WritersAsleep},
        // Asleep on a lock: only once it has stayed so, unmoved, 4 ms.
        RuleCase{"on_a_lock_not_yet_4_ms",
                 false,
                 {{Threads({OnALock(1, 5 * Ms)}), 0}, {Threads({OnALock(1, 5 * Ms)}), 3999}},
                 WriteEnd::MayGoOn},
        RuleCase{"on_a_lock_for_4_ms",
                 false,
                 {{Threads({OnALock(1, 5 * Ms)}), 0}, {Threads({OnALock(1, 5 * Ms)}), 4000}},
                 WriteEnd::WritersAsleep},
        RuleCase{"on_a_lock_ran_between_looks",
                 false,
                 {{Threads({OnALock(1, 5 * Ms)}), 0},
                  {Threads({OnALock(1, 6 * Ms)}), 3000},
                  {Threads({OnALock(1, 6 * Ms)}), 6000}},
                 WriteEnd::MayGoOn},
        // An awake writer after a piece that left room: on to other work
        // once it has spent 5 ms of processor time since the wait began.
        RuleCase{"awake_writer_4_ms_of_work",
                 true,
                 {{Threads({Thread(1, 'R', 1, 10 * Ms)}), 0}, {Threads({Thread(1, 'R', 1, 14 * Ms)}), 1000}},
                 WriteEnd::MayGoOn},
        RuleCase{"awake_writer_on_to_other_work",
                 true,
                 {{Threads({Thread(1, 'R', 1, 10 * Ms)}), 0}, {Threads({Thread(1, 'R', 1, 15 * Ms)}), 1000}},
                 WriteEnd::WriterOnToOtherWork},
        RuleCase{"awake_writer_after_a_full_piece",
                 false,
                 {{Threads({Thread(1, 'R', 1, 10 * Ms)}), 0}, {Threads({Thread(1, 'R', 1, 90 * Ms)}), 1000}},
                 WriteEnd::MayGoOn},
        // No writer in sight: a piece that left room ended a write call.
        RuleCase{"unseen_after_room_left", true, {{Threads({})}}, WriteEnd::UnseenLeftRoom},
        RuleCase{"unseen_after_a_full_piece",
                 false,
                 {{Threads({Thread(1, 'S', 0)})}},
                 WriteEnd::MayGoOn,
                 false,
                 false,
                 true},
        // A thread ready to run that has not run since first seen so may be
        // a woken writer: nothing is settled, the bound's clock stands.
        RuleCase{"ready_to_run_not_yet_run",
                 false,
                 {{Threads({Thread(1, 'S', 1), Thread(2, 'R', 0, 7 * Ms)}), 0},
                  {Threads({Thread(1, 'S', 1), Thread(2, 'R', 0, 7 * Ms)}), 200}},
                 WriteEnd::MayGoOn,
                 false,
                 true},
        RuleCase{"ready_to_run_and_has_run",
                 false,
                 {{Threads({Thread(1, 'S', 1), Thread(2, 'R', 0, 7 * Ms)}), 0},
                  {Threads({Thread(1, 'S', 1), Thread(2, 'R', 0, 8 * Ms)}), 200}},
                 WriteEnd::WritersAsleep},
        // On a socket where no write call counted, the threads that ran.
        RuleCase{"socket_a_thread_that_ran_sleeps",
                 false,
                 {{OnASocket({Ran(Thread(1, 'S', 0)), Thread(2, 'S', 0)})}},
                 WriteEnd::WritersAsleep},
        RuleCase{
            "socket_a_thread_that_ran_runs",
            false,
            {{OnASocket({Ran(Thread(1, 'R', 0, 3 * Ms))}), 0}, {OnASocket({Ran(Thread(1, 'R', 0, 4 * Ms))}), 1000}},
            WriteEnd::MayGoOn},
        // The bound, with a writer awake or none in sight; the longest
        // wait, while a thread waits for the processor.
        RuleCase{"bound_a_writer_awake",
                 false,
                 {{Threads({Thread(1, 'R', 1, 3 * Ms)}), 0}, {Threads({Thread(1, 'R', 1, 4 * Ms)}), Bound, Bound}},
                 WriteEnd::BoundWritersBusy},
        RuleCase{"bound_no_writer_seen",
                 false,
                 {{Threads({}), Bound, Bound}},
                 WriteEnd::BoundWritersUnseen,
                 false,
                 false,
                 true},
        RuleCase{"longest_wait_a_thread_waiting_for_the_processor",
                 false,
                 {{Threads({Thread(1, 'S', 1), Thread(2, 'R', 0, 7 * Ms)}), 0},
                  {Threads({Thread(1, 'S', 1), Thread(2, 'R', 0, 7 * Ms)}), Longest, 1000}},
                 WriteEnd::LongestWait,
                 false,
                 true}),
    [](const testing::TestParamInfo<RuleCase>& param) { return std::string(param.param.name); });

}  // namespace
