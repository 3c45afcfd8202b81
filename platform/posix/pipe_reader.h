// What the layer keeps to read a pipe or socket a piece at a time and tell
// where its writers' writes end (ReadPieceOfWrite, TakePieceOfWrite), and
// to move its pieces on without a copy (TakePiece, PassPieceOn). It belongs
// to the reader of that pipe: a handle gets it on its first such read.
//
// The rooms:
//   write_ends.cpp       the entry points and the wait that settles a piece
//   write_end_rules.cpp  the rules: what a look at the writers settles
//   look_at_writers.cpp  the writers, as /proc shows them: facts alone
//   splice_moves.cpp     the pieces' moves, by splice or by copying
#pragma once

#include "platform/pipe_pieces.h"
#include "platform/posix/layer.h"

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace win32_layer {

class CancellableCall;

// ------------------------------------------------------------ the writers

// A process seen holding the other end of a pipe or socket, known by its
// PID and start time: a PID that another process has taken is not it.
struct Holder {
    pid_t pid = 0;
    std::uint64_t started = 0;
    long fd = -1;  // the descriptor it holds the end by
};

struct ThreadCounts {
    std::uint64_t writeCalls = 0;
    std::uint64_t cpuNs = 0;  // processor time, where it was read
};

// Who holds the other end, and their write calls when the last write
// ended and at the latest look (look_at_writers.cpp).
struct WriterWatch {
    bool searched = false;  // the holders are as last found
    std::string link;       // what their descriptor links to, "pipe:[inode]" or "socket:[inode]"
    std::vector<Holder> holders;
    std::unordered_map<pid_t, Holder> others;  // looked into, and found without it
    bool siblingsWatched = false;              // the parent's other children are looked into too
    // By thread: one whose write calls have grown wrote the write in
    // progress.
    std::unordered_map<pid_t, ThreadCounts> countsBefore;
    std::unordered_map<pid_t, ThreadCounts> countsNow;
    // By holder process, whose count holds its ended threads' too.
    std::unordered_map<pid_t, std::uint64_t> processWritesBefore;
    std::unordered_map<pid_t, std::uint64_t> processWritesNow;
};

// What one look saw of a thread of a holder.
struct ThreadSeen {
    pid_t tid = 0;
    // As /proc gives it: R running or ready to run, S or I asleep, D
    // waiting for the disk, T or t stopped, Z or X ended.
    char state = 'S';
    bool insideWrite = false;  // in a write call on the pipe (looked for when neither running nor asleep)
    bool onALock = false;      // asleep on a lock, a futex (looked for in a writer asleep)
    std::uint64_t writes = 0;  // write calls made since the last write ended
    bool ran = false;          // had the processor since then (looked for where sends leave no count)
    std::uint64_t cpuNs = 0;   // processor time so far; 0 where not read
    std::uint64_t started = 0;
};

// What one look saw, and the pipe's fill just after it.
struct Look {
    std::vector<ThreadSeen> threads;
    bool anEndedThreadWrote = false;  // a holder's thread that has ended made write calls since then
    bool sendsLeaveNoCount = false;   // a socket: send() and its kin count no write call
    bool bytesWaiting = false;
};

// Finds the holders, unless they are known (`afresh`: looks into every
// candidate again).
void FindWriters(WriterWatch& watch, int fd, bool afresh = false);
// Looks at the holders' threads, finding the holders first where they are
// not known.
Look LookAtWriters(WriterWatch& watch, int fd);
// A write has ended: the write calls counted at the latest look are the
// ones before the next write, and the holders are looked for afresh.
void NoteWritersDone(WriterWatch& watch);

// ------------------------------------------------------------ the rules

// What the rules remember from look to look of one wait.
struct LockSighting {
    std::uint64_t cpuNs = 0;
    long waitedUs = 0;
};
struct WaitMemory {
    std::unordered_map<pid_t, std::uint64_t> cpuAtStart;   // processor time at a writer's first sight awake
    std::unordered_map<pid_t, LockSighting> onALockSince;  // since when a writer has slept on a lock unmoved
    std::unordered_map<pid_t, std::uint64_t> readySince;   // processor time when first seen ready to run
};

// How long the reader has waited for the piece's verdict: in all, and on
// the bound's clock (not while a writer waits for the processor).
struct Waited {
    long totalUs = 0;
    long boundUs = 0;
};

struct Decision {
    WriteEnd end = WriteEnd::MayGoOn;    // what ends the write, or MayGoOn
    bool more = false;                   // bytes wait in the pipe: take them
    bool writerAwaitsProcessor = false;  // the bound's clock stands still
    bool noWriterSeen = false;           // the end may have been handed on: look for its holders again
};

// Settles a piece that may have stopped inside a write, from a look and
// what came before (write_end_rules.cpp). Makes no system call.
Decision DecideWriteEnd(const Look& look, bool pieceLeftRoom, const Waited& waited, WaitMemory& memory);

// ------------------------------------------------------------ the reader

// A pipe of the layer's own that holds a piece taken by splice until it is
// passed on (splice_moves.cpp): the piece leaves its source whole, as a
// read would take it, however slowly its target takes it. Its ends belong
// to it and are closed with it.
struct HoldingPipe {
    HoldingPipe() = default;
    ~HoldingPipe();
    HoldingPipe(const HoldingPipe&) = delete;
    HoldingPipe& operator=(const HoldingPipe&) = delete;

    int readEnd = -1;
    int writeEnd = -1;
    std::size_t size = 0;  // its capacity, bytes
};

struct PipeReader {
    std::mutex turn;                   // calls on one handle take turns; the rest is guarded by it
    bool lastPieceMayGoOn = false;     // the last piece may have stopped inside a write
    bool lastPieceEndedACall = false;  // ... but it left room: a write call ended
    bool anyEnded = false;             // some write has ended
    // In the write in progress, a piece that may have filled the pipe was
    // followed by more: the writer refills the pipe as it empties.
    bool refilling = false;
    // The pipe's size before it was grown for large writes; 0 if it never
    // was (write_ends.cpp).
    std::size_t sizeBeforeGrowing = 0;
    WriterWatch writers;
    HoldingPipe holding;
};

// The file's reader, made on first use.
PipeReader& ReaderOf(FileObject& file);

// ------------------------------------------------------------ the moves

// Moves by splice, without a copy (splice_moves.cpp). Refused: the system
// can't splice these descriptors, and nothing has moved.
enum class Spliced { Moved, Failed, Refused };

// How a take begins (write_ends.cpp): the last piece let go (`leftOver`:
// it was never passed on whole), and the source's file where it is a pipe
// or socket to take from a piece at a time; null where a plain read serves
// (a disk file, a terminal, no room in the piece).
std::shared_ptr<FileObject> BeginTake(HANDLE source, PieceOfWrite& piece, bool& leftOver);
// Takes one piece as it comes, up to the piece's capacity: into the
// reader's holding pipe by splice where the system takes it, through the
// piece's buffer otherwise, and from a refusal on. `leftOver`: the last
// piece was never passed on whole, and is dropped. `gather`: a copy takes
// what more is already there too. Fills `read`.
BOOL TakeOnePiece(FileObject& file, PipeReader& reader, PieceOfWrite& piece, bool leftOver, bool gather, PeerRead& read,
                  CancellableCall& call);

}  // namespace win32_layer
