// The layer's inner parts, shared by its sources: the handle table and the
// objects behind handles, per-thread records, set-up, errors and text.
#pragma once

#include "platform/posix/win32_subset.h"

#include <pthread.h>
#include <sys/types.h>

#include <cerrno>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace win32_layer {

// ------------------------------------------------------------ set-up

// Sets the layer up once, on the first call into it (or from the entry in
// platform_main); what that changes in the process, and why, is listed
// above StartLayer (startup.cpp). Safe to call from any thread, any number
// of times.
void EnsureStarted();

// True when the layer changed SIGPIPE from its default to ignored, so that
// children get the default back.
bool LayerIgnoredSigpipe();

// The running program's path.
const std::string& OwnPath();

// Largest pipe the system allows an unprivileged process, in bytes.
int PipeSizeLimit();

// Arguments recorded by the entry before the layer starts; without them the
// command line comes from /proc/self/cmdline.
void RecordArguments(int argc, char** argv);
const std::vector<std::string>& ProgramArgumentBytes();

// ------------------------------------------------------------ fallbacks

// The paths the layer takes where the system lacks what it prefers:
//   WaitByPolling:   no process descriptors (pidfd_open, before Linux 5.3):
//                    a wait for a child looks again every few milliseconds;
//   MoveWhatIsReady: no RWF_NOWAIT on a descriptor: a step moves only what
//                    poll() promises (file_io.cpp);
//   CancelByPolling: no eventfd for a thread: a wait looks for a cancel
//                    every CancelPollMs (cancellable_call.h).
// This kernel takes the first and the last nowhere, and the second only on
// a terminal. The suite's own build of the layer
// (FFRELAY_LAYER_FORCE_FALLBACKS, fallbacks.cpp) forces the one that its
// variable FFRELAY_TEST_LAYER_FALLBACK names, and counts each time one is
// taken; in the program's build these are constants the compiler drops.
enum class Fallback { WaitByPolling, MoveWhatIsReady, CancelByPolling };
#ifdef FFRELAY_LAYER_FORCE_FALLBACKS
bool FallbackForced(Fallback fallback);
void NoteFallbackTaken(Fallback fallback);
std::uint64_t FallbackTakenCount(Fallback fallback);
#else
inline bool FallbackForced(Fallback)
{
    return false;
}
inline void NoteFallbackTaken(Fallback) {}
#endif

// ------------------------------------------------------------ errors

void SetError(DWORD code);
// The Windows code for an errno value.
DWORD ErrorFromErrno(int error);
// SetError(ErrorFromErrno(error)) and FALSE, for one-line failure returns.
BOOL FailWithErrno(int error);
BOOL Fail(DWORD code);

// ------------------------------------------------------------ objects

class Object {
public:
    virtual ~Object() = default;
    // WaitForSingleObject on this object.
    virtual DWORD Wait(DWORD milliseconds);

    std::atomic<bool> inheritable{false};
};

enum class FileKind { Pipe, Disk, Char, Unknown };

FileKind KindOfDescriptor(int fd);

// A process seen holding the other end of a pipe or socket, known by its
// PID and start time: a PID that another process has taken is not it.
struct Holder {
    pid_t pid = 0;
    std::uint64_t started = 0;
    long fd = -1;  // the descriptor it holds the end by
};

struct LockSighting {
    std::uint64_t cpuNs = 0;
    int waitedMs = 0;
};

struct ThreadCounts {
    std::uint64_t writeCalls = 0;
    std::uint64_t cpuNs = 0;  // processor time, where it was read
};

// What a reader knows of the processes that write into its pipe or socket
// (writers.cpp).
struct WriterWatch {
    bool searched = false;    // the holders are as last found
    std::string link;         // what their descriptor links to, "pipe:[inode]"
    std::vector<Holder> holders;
    std::unordered_map<pid_t, Holder> others;  // looked into, and found without it
    // The parent's other children are looked into as well (writers.cpp).
    bool siblingsWatched = false;
    // Each thread's counts when the last write ended, and at the latest
    // look: a thread whose write calls have grown wrote the write in
    // progress.
    std::unordered_map<pid_t, ThreadCounts> countsBefore;
    std::unordered_map<pid_t, ThreadCounts> countsNow;
    // The same of each holder process as a whole, by PID: its ended
    // threads' write calls count there too.
    std::unordered_map<pid_t, std::uint64_t> processWritesBefore;
    std::unordered_map<pid_t, std::uint64_t> processWritesNow;
    // Writers asleep on a lock: their processor time when first seen so
    // without having run since, and how long the reader had waited then.
    std::unordered_map<pid_t, LockSighting> onALockSince;
    // Each thread's processor time (ns) when the current wait began.
    std::unordered_map<pid_t, std::uint64_t> cpuAtStart;
    // Threads seen ready to run in this wait: their processor time when
    // first seen so, or HadTheProcessor once they have run since.
    std::unordered_map<pid_t, std::uint64_t> readySince;
};

// What the reads of a pipe or socket have seen of the writes that filled
// it (write_ends.cpp).
struct WriteEnds {
    bool lastPieceMayGoOn = false;     // the last read may have stopped inside a write
    bool lastPieceEndedACall = false;  // ... but it left room: a write call ended
    bool anyEnded = false;             // some write has ended
    // In the write in progress, a piece that may have filled the pipe was
    // followed by more: the writer refills the pipe as it empties.
    bool refilling = false;
    // The pipe's size before the layer grew it at its start; 0 if it never
    // did.
    std::size_t sizeBeforeGrowing = 0;
    WriterWatch writers;
};

// A pipe of the layer's own that holds a piece taken from a pipe or socket
// by splice until it is passed on (write_ends.cpp): the piece leaves its
// source whole, as a read would take it, however slowly its target takes
// it. Its ends belong to it and are closed with it.
struct HoldingPipe {
    HoldingPipe() = default;
    ~HoldingPipe();
    HoldingPipe(const HoldingPipe&) = delete;
    HoldingPipe& operator=(const HoldingPipe&) = delete;

    int readEnd = -1;
    int writeEnd = -1;
    std::size_t size = 0;  // its capacity, bytes
};
// Closes both ends (and with them what the pipe held); it is made anew on
// its next use.
void CloseHoldingPipe(HoldingPipe& holding);

// A descriptor. It is closed when the last user lets go, so an I/O call in
// flight keeps it open even after CloseHandle, as on Windows.
class FileObject : public Object {
public:
    FileObject(int descriptor, FileKind fileKind);
    ~FileObject() override;
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    const int fd;
    const FileKind kind;
    // Cleared once the system has refused to move bytes on it without
    // waiting (RWF_NOWAIT).
    std::atomic<bool> moveWithoutWaiting{true};
    // What ReadPieceOfWrite has seen of the writer's writes; its calls on
    // one handle take turns.
    std::mutex endsLock;
    WriteEnds ends;  // guarded by endsLock
    HoldingPipe holding;  // guarded by endsLock
};

// Stores the object and returns its new handle; never reuses a value.
HANDLE Insert(std::shared_ptr<Object> object);
// The object behind a handle, or null with ERROR_INVALID_HANDLE. Every
// entry point that takes a handle begins here, and so starts the layer.
std::shared_ptr<Object> Lookup(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle)
{
    std::shared_ptr<T> object = std::dynamic_pointer_cast<T>(Lookup(handle));
    if (object == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
    }
    return object;
}

// One read from a pipe, socket or terminal: `got` bytes, of which the last
// `lastStep` came in one system read (a pipe read also takes what is
// already there, without waiting for more).
struct PeerRead {
    DWORD got = 0;
    DWORD lastStep = 0;
};
class CancellableCall;
// `gather`: also takes what more is already there, without waiting;
// otherwise one piece, as one system read takes it.
BOOL ReadFromPeer(FileObject& file, char* buffer, DWORD count, PeerRead& read, CancellableCall& call,
                  bool gather = true);

// Moves by splice, without a copy (file_io.cpp). Refused: the system
// can't splice these descriptors, and nothing has moved.
enum class Spliced { Moved, Failed, Refused };
// Up to `count` bytes of what the pipe or socket holds, into the pipe
// `into`, waiting until there are some; as ReadFromPeer without `gather`.
Spliced SpliceFromPeer(FileObject& file, int into, std::size_t count, PeerRead& read, CancellableCall& call);
// All `count` bytes that the pipe `from` holds into the pipe, waiting for
// room as WriteFile does; `done` counts what has moved.
Spliced SpliceToPeer(FileObject& file, int from, std::size_t count, std::size_t& done, CancellableCall& call);

// What the threads of the processes that hold the other end of a pipe or
// socket are doing, once the pipe is empty:
//   Writing: one is inside a write call on it;
//   Waiting: none is, but a thread is ready to run and has not had the
//            processor since the wait began (a busy machine): it may be
//            inside a write, woken by the room a read made;
//   Running: one that made write calls since the last write ended is not
//            asleep, and has not spent `otherWorkNs` of processor time
//            since the wait began;
//   Idle:    every thread that made write calls since then sleeps (on a
//            lock: and has for a while without running);
//   OnToOtherWork: as Idle, but for writers that are awake and have spent
//            `otherWorkNs` since the wait began;
//   Unseen:  none can be looked into (another user's, out of sight), or
//            none of their threads made write calls since then (on a
//            socket, where send() leaves no count: nor had the processor).
enum class WriterActivity { Writing, Waiting, Running, Idle, OnToOtherWork, Unseen };
// Begins a wait: finds the holders unless they are known (`afresh`: looks
// into every candidate again), and takes the threads' processor time from
// here.
void StartLookingAtWriters(WriterWatch& watch, int fd, bool afresh = false);
// `waitedMs`: how long the reader has waited so far.
WriterActivity LookAtWriters(WriterWatch& watch, std::uint64_t otherWorkNs, int waitedMs);
// A write has ended: the write calls counted at the latest look are the
// ones before the next write, and the holders are looked for afresh.
void NoteWritersDone(WriterWatch& watch);

// Wraps a descriptor the caller hands over (it must be close-on-exec unless
// it is 0, 1 or 2).
HANDLE AdoptDescriptor(int fd, bool inheritable);

// ------------------------------------------------------------ threads

// One per thread that has used the layer.
struct ThreadRecord {
    pthread_t self{};
    DWORD id = 0;

    std::mutex lock;
    std::condition_variable ended;
    bool finished = false;  // guarded by lock
    // Cancelling (see file_io.cpp), guarded by lock.
    bool inIo = false;        // inside ReadFile or WriteFile
    bool cancelSent = false;  // CancelSynchronousIo came during this call
    int cancelFd = -1;        // an eventfd, made on the thread's first wait

    ThreadRecord() = default;
    ~ThreadRecord();
    ThreadRecord(const ThreadRecord&) = delete;
    ThreadRecord& operator=(const ThreadRecord&) = delete;
};

ThreadRecord& CurrentThread();

// A thread handle's object.
class ThreadObject : public Object {
public:
    explicit ThreadObject(std::shared_ptr<ThreadRecord> threadRecord);
    DWORD Wait(DWORD milliseconds) override;

    const std::shared_ptr<ThreadRecord> record;
};

// ------------------------------------------------------------ text

// UTF-8 to wide; bytes that are not part of valid UTF-8 become U+DC80+byte.
std::wstring WideFromBytes(const std::string& bytes);
// The inverse: U+DC80..U+DCFF become single bytes again.
std::string BytesFromWide(const std::wstring& text);

// The platform's command-line splitter, as a vector.
std::vector<std::wstring> SplitCommandLine(const wchar_t* commandLine);

// Waits out EINTR on a blocking call that is not meant to be cancelled.
template <class Call>
auto RetryInterrupted(Call call)
{
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

}  // namespace win32_layer
