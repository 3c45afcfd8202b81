// The layer's inner parts, shared by its sources: the handle table and the
// objects behind handles, per-thread records, set-up, errors and text.
#pragma once

#include "platform/posix/win32_subset.h"

#include <pthread.h>
#include <sys/types.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
// Linux since 5.6 needs the first and the last nowhere, and the second
// only on a terminal. The suite's own build of the layer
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

// What reading a pipe or socket a piece at a time keeps (pipe_reader.h).
struct PipeReader;
void DeleteReader(PipeReader* reader);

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
    // Made on its first read a piece at a time: the one pipe or socket the
    // relay reads so has one (write_ends.cpp).
    std::atomic<PipeReader*> reader{nullptr};
};

// Grows standard input's pipe for large writes, up to `limit` bytes, as
// the layer starts (write_ends.cpp).
void GrowForLargeWrites(FileObject& input, int limit);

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
    // Cancelling (see cancellable_call.h), guarded by lock.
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
