// Who writes into a pipe or socket, and what their threads are doing now
// (LookAtWriters), as far as /proc shows it: facts alone. What they settle
// is the rules' (write_end_rules.cpp).
//
// The holders of the other end are looked for where a writer mostly is:
// our parent, the parent's other children (the producer of `producer |
// reader`), our own children; again for each write, since the end may be
// handed on, but looking only into the processes that are new. Nowhere else: reading every process's descriptors costs
// in proportion to the machine. A holder is known by its PID and start time, so that a PID another process has taken is
// not mistaken for it. A process of another user, or one out of sight (another PID namespace, a /proc that is not
// ours), can't be looked into: its writes are Unseen.
//
// What a look can tell, thread by thread:
//   - a thread inside a write call on this pipe (whether running, asleep or
//     stopped: /proc/TID/syscall names the call and its descriptor) is in
//     the middle of a write;
//   - which threads have made write calls since the last write ended (the
//     per-thread count of write calls): those wrote the write in progress,
//     and a busy thread that made none (a render thread) is no writer;
//   - whether those are running, or asleep on something else.
#include "platform/posix/pipe_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace win32_layer {

namespace {

// How far above our parent the writer is looked for: a shell, a wrapper
// (timeout, time) or both may stand between the writer and us.
const int AncestorLevels = 8;

// A small /proc file, whole; empty when it can't be read.
std::string ReadProcFile(int directory, const char* name)
{
    const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char text[1024];
    const ssize_t got = RetryInterrupted([&] { return ::read(fd, text, sizeof text - 1); });
    ::close(fd);
    return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

int OpenDirectory(int at, const char* path)
{
    return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A directory's entries that are numbers (threads, descriptors). Takes
// `directory` over and closes it.
template <class Visit>
void ForEachNumber(int directory, Visit visit)
{
    DIR* entries = ::fdopendir(directory);
    if (entries == nullptr) {
        ::close(directory);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && number >= 0 && !visit(entry->d_name, number)) {
            break;
        }
    }
    ::closedir(entries);
}

// Field `number` (from 3, the state) of a stat line "pid (name) S ...";
// the name may hold spaces and parentheses, so fields count from its end.
const char* StatField(const std::string& stat, int number)
{
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size()) {
        return nullptr;
    }
    const char* field = stat.c_str() + nameEnd + 2;
    for (int at = 3; at < number && field != nullptr; ++at) {
        field = std::strchr(field, ' ');
        field = field != nullptr ? field + 1 : nullptr;
    }
    return field;
}

std::uint64_t StartTime(const std::string& stat)
{
    const char* field = StatField(stat, 22);
    return field != nullptr ? std::strtoull(field, nullptr, 10) : 0;
}

// "pipe:[inode]" or "socket:[inode]": what a holder's descriptor links to.
bool LinksTo(int descriptors, const char* name, const std::string& link)
{
    char target[64];
    const ssize_t length = ::readlinkat(descriptors, name, target, sizeof target);
    return length == static_cast<ssize_t>(link.size()) && link.compare(0, link.size(), target, length) == 0;
}

// The descriptor by which the process holds `link`, open for writing (a
// pipe) or at all (a socket, which both ends write); -1 if it has none.
long DescriptorHolding(int process, const std::string& link)
{
    const int descriptors = OpenDirectory(process, "fd");
    if (descriptors < 0) {
        return -1;  // another user's
    }
    const bool pipe = link.compare(0, 5, "pipe:") == 0;
    long holding = -1;
    ForEachNumber(::dup(descriptors), [&](const char* name, long number) {
        if (!LinksTo(descriptors, name, link)) {
            return true;
        }
        const int info = OpenDirectory(process, "fdinfo");
        const std::string text = info < 0 ? std::string() : ReadProcFile(info, name);
        if (info >= 0) {
            ::close(info);
        }
        const std::size_t flags = text.find("flags:");
        if (!pipe || (flags != std::string::npos &&
                      (std::strtol(text.c_str() + flags + 6, nullptr, 8) & O_ACCMODE) != O_RDONLY)) {
            holding = number;
        }
        return holding < 0;
    });
    ::close(descriptors);
    return holding;
}

// The children of every thread of a process.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    const int threads = OpenDirectory(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/task").c_str());
    if (threads < 0) {
        return children;
    }
    ForEachNumber(::dup(threads), [&](const char* name, long) {
        std::istringstream list(ReadProcFile(threads, (std::string(name) + "/children").c_str()));
        for (pid_t child = 0; list >> child;) {
            children.push_back(child);
        }
        return true;
    });
    ::close(threads);
    return children;
}

// The parent of a process, from its stat line; 0 when it can't be read.
pid_t ParentOf(pid_t pid)
{
    const int process = OpenDirectory(AT_FDCWD, ("/proc/" + std::to_string(pid)).c_str());
    if (process < 0) {
        return 0;
    }
    const std::string stat = ReadProcFile(process, "stat");
    ::close(process);
    const char* field = StatField(stat, 4);
    return field != nullptr ? static_cast<pid_t>(std::strtol(field, nullptr, 10)) : 0;
}

// A /proc of our own PID namespace names us by our PID; one mounted for
// another names other processes by our PIDs, and is of no use.
bool ProcIsOurs()
{
    static const bool ours = [] {
        char self[32] = {};
        return ::readlink("/proc/self", self, sizeof self - 1) > 0 && std::atoi(self) == ::getpid();
    }();
    return ours;
}

// The inode of a Unix socket's peer, from the kernel's socket diagnostics;
// 0 when it can't be had.
ino_t PeerSocket(ino_t own)
{
    const int diagnostics = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diagnostics < 0) {
        return 0;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0u;
    query.request.udiag_ino = static_cast<__u32>(own);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char answer[4096];
    ssize_t got = -1;
    if (::sendto(diagnostics, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
        got = RetryInterrupted([&] { return ::recv(diagnostics, answer, sizeof answer, 0); });
    }
    ::close(diagnostics);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(unix_diag_msg))) || !NLMSG_OK(header, got) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
        return 0;
    }
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == UNIX_DIAG_PEER) {
            return *static_cast<const __u32*>(RTA_DATA(attribute));
        }
    }
    return 0;
}

// What the writers' descriptor links to; empty for what has no writers to
// look at (a disk file, a terminal, a socket whose peer can't be had).
std::string WriterLink(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return {};
    }
    if (S_ISFIFO(status.st_mode)) {
        return "pipe:[" + std::to_string(status.st_ino) + "]";
    }
    const ino_t peer = S_ISSOCK(status.st_mode) ? PeerSocket(status.st_ino) : 0;
    return peer != 0 ? "socket:[" + std::to_string(peer) + "]" : std::string();
}

bool Listed(const std::vector<Holder>& processes, pid_t pid)
{
    for (const Holder& known : processes) {
        if (known.pid == pid) {
            return true;
        }
    }
    return false;
}

// Whether descriptor `fd` of the process whose descriptors are listed at
// `descriptorsPath` (relative to `at`) links to `link`.
bool DescriptorLinksTo(int at, const std::string& descriptorsPath, unsigned long long fd, const std::string& link)
{
    const int descriptors = OpenDirectory(at, descriptorsPath.c_str());
    const bool linked = descriptors >= 0 && LinksTo(descriptors, std::to_string(fd).c_str(), link);
    if (descriptors >= 0) {
        ::close(descriptors);
    }
    return linked;
}

// Whether a holder still has the end by the descriptor it was found with.
bool StillHolds(const Holder& holder, const std::string& link)
{
    return DescriptorLinksTo(AT_FDCWD, "/proc/" + std::to_string(holder.pid) + "/fd",
                             static_cast<unsigned long long>(holder.fd), link);
}

using SortedProcesses = std::unordered_map<pid_t, Holder>;

// Sorts a process that may hold the end into `holders` or `others`, unless
// it is sorted already.
void SortCandidate(WriterWatch& watch, pid_t pid, const SortedProcesses& sortedBefore)
{
    if (pid <= 0 || pid == ::getpid() || Listed(watch.holders, pid) || watch.others.contains(pid)) {
        return;
    }
    if (const auto known = sortedBefore.find(pid); known != sortedBefore.end()) {
        watch.others.emplace(pid, known->second);
        return;
    }
    const int process = OpenDirectory(AT_FDCWD, ("/proc/" + std::to_string(pid)).c_str());
    if (process < 0) {
        return;
    }
    Holder candidate{pid, StartTime(ReadProcFile(process, "stat")), DescriptorHolding(process, watch.link)};
    if (candidate.fd >= 0) {
        watch.holders.push_back(candidate);
    } else {
        watch.others.emplace(pid, candidate);
    }
    ::close(process);
}

// Our own children (a reader that starts its writer) and the ancestors
// above our parent (a program that started us through a shell or a
// wrapper, which stays our parent).
void SortRelatives(WriterWatch& watch, pid_t parent, const SortedProcesses& sortedBefore)
{
    for (const pid_t child : ChildrenOf(::getpid())) {
        SortCandidate(watch, child, sortedBefore);
    }
    pid_t ancestor = parent;
    for (int level = 0; level < AncestorLevels && ancestor > 1; ++level) {
        ancestor = ParentOf(ancestor);
        if (ancestor > 1) {
            SortCandidate(watch, ancestor, sortedBefore);
        }
    }
}

// Keeps the holders that still hold the end and looks into the candidates
// not looked into before: a process rarely comes by a descriptor it did not
// have, while a holder may well have closed it. `afresh` looks into all.
//
// Our parent is looked at each time. Our children and the ancestors hardly
// change: they are looked into on a fresh look (the first one among them).
// The parent's other children (the producer of `producer | reader`) may be
// a crowd, each a look at every descriptor it holds: they are looked into
// only once nobody closer holds the end, or once bytes came that no holder
// wrote (a fresh look after the first), and then at each search, for the
// new ones among them.
void FindHolders(WriterWatch& watch, int fd, bool afresh)
{
    SortedProcesses sortedBefore;
    if (afresh) {
        watch.holders.clear();
    } else {
        sortedBefore = std::move(watch.others);
        std::erase_if(watch.holders, [&](const Holder& holder) { return !StillHolds(holder, watch.link); });
    }
    watch.others.clear();
    const bool first = watch.link.empty();
    if (first) {
        watch.link = WriterLink(fd);
    }
    if (watch.link.empty() || !ProcIsOurs()) {
        return;
    }
    const pid_t parent = ::getppid();
    SortCandidate(watch, parent, sortedBefore);
    if (afresh) {
        SortRelatives(watch, parent, sortedBefore);
    }
    watch.siblingsWatched = watch.siblingsWatched || watch.holders.empty() || (afresh && !first);
    if (watch.siblingsWatched) {
        for (const pid_t sibling : ChildrenOf(parent)) {
            SortCandidate(watch, sibling, sortedBefore);
        }
    }
}

// The descriptor argument of the write calls, by position; -1 for any other
// call.
int WrittenDescriptorArgument(long call)
{
    switch (call) {
    case SYS_write:
    case SYS_writev:
    case SYS_pwrite64:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_sendfile:
    case SYS_vmsplice:
    case SYS_sendto:
    case SYS_sendmsg:
    case SYS_sendmmsg:
        return 0;
    case SYS_tee:
        return 1;
    case SYS_splice:
    case SYS_copy_file_range:
        return 2;
    default:
        return -1;
    }
}

// Whether a thread that is not running is inside a write call on `link`:
// its syscall file reads "number arg0 arg1 ..." while it is in a call (or,
// stopped, on its way out of one).
bool InsideWriteOn(int process, int thread, const std::string& link)
{
    std::istringstream call(ReadProcFile(thread, "syscall"));
    long number = -1;
    call >> number;
    const int argument = WrittenDescriptorArgument(number);
    unsigned long long value = 0;
    for (int at = 0; at <= argument; ++at) {
        call >> std::hex >> value;
    }
    if (argument < 0 || !call) {
        return false;
    }
    return DescriptorLinksTo(process, "fd", value, link);
}

// The write calls a thread (or a whole process, its ended threads' among
// them) has made, from its I/O counts.
std::uint64_t WriteCalls(int thread)
{
    const std::string io = ReadProcFile(thread, "io");
    const std::size_t at = io.find("syscw:");
    return at != std::string::npos ? std::strtoull(io.c_str() + at + 6, nullptr, 10) : 0;
}

// The processor time a thread has had, in ns.
std::uint64_t CpuNs(int thread)
{
    return std::strtoull(ReadProcFile(thread, "schedstat").c_str(), nullptr, 10);
}

// A socket's writes with send() and its kin leave no count of write calls:
// where no thread counted one, those that ran may have made them.
bool CountsRunsAsWrites(const WriterWatch& watch)
{
    return watch.link.compare(0, 7, "socket:") == 0;
}

// Whether a sleeping thread waits on a lock or a condition (a futex).
// Where the kernel keeps another process's calls from us (its ptrace
// restriction), the kernel function it sleeps in still says so.
bool SleepsOnALock(int thread)
{
    const std::string call = ReadProcFile(thread, "syscall");
    if (call.empty()) {
        return ReadProcFile(thread, "wchan").starts_with("futex");
    }
    const long number = std::strtol(call.c_str(), nullptr, 10);
    return number == SYS_futex
#ifdef SYS_futex_waitv
           || number == SYS_futex_waitv
#endif
        ;
}

// What the rules need of a thread, and only that: its call where it may be
// inside a write (neither running nor asleep: asleep, it can't be inside a
// write on an emptied pipe, whose emptying woke its writers), its lock
// where a writer sleeps, its processor time where it runs or writes.
ThreadSeen LookAtThread(WriterWatch& watch, int process, int thread, pid_t tid)
{
    ThreadSeen seen;
    seen.tid = tid;
    const std::string stat = ReadProcFile(thread, "stat");
    const char* state = StatField(stat, 3);
    seen.started = StartTime(stat);
    seen.state = state != nullptr ? *state : 'X';
    if (seen.state == 'Z' || seen.state == 'X') {
        return seen;
    }
    const bool asleep = seen.state == 'S' || seen.state == 'I';
    seen.insideWrite = seen.state != 'R' && !asleep && InsideWriteOn(process, thread, watch.link);
    const ThreadCounts before = watch.countsBefore[tid];
    ThreadCounts& now = watch.countsNow[tid];
    now.writeCalls = WriteCalls(thread);
    seen.writes = now.writeCalls > before.writeCalls ? now.writeCalls - before.writeCalls : 0;
    seen.onALock = seen.writes > 0 && asleep && SleepsOnALock(thread);
    const bool countsTime = CountsRunsAsWrites(watch) || (seen.writes > 0 && !asleep) || seen.onALock;
    if (countsTime || seen.state == 'R') {
        seen.cpuNs = CpuNs(thread);
    }
    if (countsTime) {
        now.cpuNs = seen.cpuNs;
        seen.ran = now.cpuNs > before.cpuNs;
    }
    return seen;
}

// Whether a thread of a holder that has ended made write calls since the
// last write ended (a thread started for one picture, say): the process's
// own count holds those of its ended threads too, so it then grew by more
// than its live threads' counts. `processWrites` is read before the
// threads': a live thread that writes meanwhile shows in its own count.
// A process first seen in this write has no count to go by.
bool EndedThreadWrote(WriterWatch& watch, pid_t pid, std::uint64_t processWrites, const std::vector<ThreadSeen>& its)
{
    watch.processWritesNow[pid] = processWrites;
    const auto before = watch.processWritesBefore.find(pid);
    if (before == watch.processWritesBefore.end() || processWrites < before->second) {
        return false;
    }
    std::uint64_t live = 0;
    for (const ThreadSeen& thread : its) {
        live += thread.writes;
    }
    return processWrites - before->second > live;
}

}  // namespace

void FindWriters(WriterWatch& watch, int fd, bool afresh)
{
    if (!watch.searched || afresh) {
        FindHolders(watch, fd, afresh || watch.link.empty());
        watch.searched = true;
    }
}

Look LookAtWriters(WriterWatch& watch, int fd)
{
    FindWriters(watch, fd);
    Look look;
    look.sendsLeaveNoCount = CountsRunsAsWrites(watch);
    watch.countsNow.clear();
    watch.processWritesNow.clear();
    for (const Holder& holder : watch.holders) {
        const int process = OpenDirectory(AT_FDCWD, ("/proc/" + std::to_string(holder.pid)).c_str());
        const std::uint64_t processWrites = process >= 0 ? WriteCalls(process) : 0;
        const int tasks = process >= 0 ? OpenDirectory(process, "task") : -1;
        bool same = false;  // the leader's start time is the process's
        std::vector<ThreadSeen> its;
        ForEachNumber(tasks, [&](const char* name, long tid) {
            const int thread = OpenDirectory(tasks, name);
            if (thread >= 0) {
                its.push_back(LookAtThread(watch, process, thread, static_cast<pid_t>(tid)));
                same = same || (tid == holder.pid && its.back().started == holder.started);
                ::close(thread);
            }
            return true;
        });
        if (same) {
            look.threads.insert(look.threads.end(), its.begin(), its.end());
            look.anEndedThreadWrote =
                EndedThreadWrote(watch, holder.pid, processWrites, its) || look.anEndedThreadWrote;
        } else {
            watch.searched = false;  // gone, or its PID taken: look again next time
        }
        if (process >= 0) {
            ::close(process);
        }
    }
    return look;
}

void NoteWritersDone(WriterWatch& watch)
{
    watch.countsBefore.swap(watch.countsNow);
    watch.countsNow.clear();
    watch.processWritesBefore.swap(watch.processWritesNow);
    watch.processWritesNow.clear();
    watch.searched = false;
}

}  // namespace win32_layer
