// The processes that write into a pipe or socket, and what their threads
// are doing (LookAtWriters).
//
// Neither a pipe nor a stream socket keeps a mark where one write ends and
// the next begins, but the writer shows it. A thread inside a write that
// the pipe can't take whole sleeps only while the pipe is full (a socket:
// while its buffer is); a reader that empties it wakes the thread, which
// stays runnable until it has put more in. A writer that waits for room in
// its own event loop (a non-blocking descriptor) is woken the same way. So
// while the pipe is empty and every thread of every process that holds its
// other end sleeps on something else (a reply it awaits, its next input,
// a timer), no write into it is going on. A thread that runs on
// without putting bytes in has left the write as well, once it has spent
// more processor time than a refill takes. A stopped thread (a debugger,
// a stop signal) or one waiting for the disk may still be inside a write,
// and counts as busy.
//
// Everything comes from /proc. A process of another user, or out of this
// process's sight, can't be found: its writes are Unseen.
#include "platform/posix/layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace win32_layer {

namespace {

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

// A directory's entries that are numbers (processes, threads, descriptors).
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
        if (end != entry->d_name && *end == '\0' && number > 0 && !visit(entry->d_name, static_cast<pid_t>(number))) {
            break;
        }
    }
    ::closedir(entries);
}

int OpenDirectory(int at, const char* path)
{
    return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Whether the process's descriptors include `link` ("pipe:[inode]"), open
// for writing where `writing` says so.
bool HoldsEnd(int process, const std::string& link, bool writing)
{
    const int descriptors = OpenDirectory(process, "fd");
    if (descriptors < 0) {
        return false;  // another user's
    }
    bool holds = false;
    ForEachNumber(::dup(descriptors), [&](const char* name, pid_t) {
        char target[64];
        const ssize_t length = ::readlinkat(descriptors, name, target, sizeof target);
        if (length != static_cast<ssize_t>(link.size()) || link.compare(0, link.size(), target, length) != 0) {
            return true;
        }
        if (!writing) {
            holds = true;
            return false;
        }
        const int info = OpenDirectory(process, "fdinfo");
        const std::string text = info < 0 ? std::string() : ReadProcFile(info, name);
        if (info >= 0) {
            ::close(info);
        }
        const std::size_t flags = text.find("flags:");
        holds = flags != std::string::npos &&
                (std::strtol(text.c_str() + flags + 6, nullptr, 8) & O_ACCMODE) != O_RDONLY;
        return !holds;
    });
    ::close(descriptors);
    return holds;
}

// Every other process that holds `link`.
std::vector<pid_t> ProcessesHolding(const std::string& link, bool writing)
{
    std::vector<pid_t> holders;
    const pid_t self = ::getpid();
    const int proc = OpenDirectory(AT_FDCWD, "/proc");
    if (proc < 0) {
        return holders;
    }
    ForEachNumber(::dup(proc), [&](const char* name, pid_t pid) {
        const int process = pid == self ? -1 : OpenDirectory(proc, name);
        if (process >= 0) {
            if (HoldsEnd(process, link, writing)) {
                holders.push_back(pid);
            }
            ::close(process);
        }
        return true;
    });
    ::close(proc);
    return holders;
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

// The process that made a socket's connection, or 0.
pid_t PeerProcess(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid == ::getpid()) {
        return 0;
    }
    return peer.pid;
}

std::vector<pid_t> FindWriters(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return {};
    }
    if (S_ISFIFO(status.st_mode)) {
        return ProcessesHolding("pipe:[" + std::to_string(status.st_ino) + "]", true);
    }
    if (!S_ISSOCK(status.st_mode)) {
        return {};
    }
    const ino_t peer = PeerSocket(status.st_ino);
    std::vector<pid_t> holders;
    if (peer != 0) {
        holders = ProcessesHolding("socket:[" + std::to_string(peer) + "]", false);
    }
    // A peer of another user can't be looked into, but the one that made
    // the connection is known to the socket.
    if (holders.empty() && PeerProcess(fd) != 0) {
        holders.push_back(PeerProcess(fd));
    }
    return holders;
}

bool AnyAlive(const std::vector<pid_t>& processes)
{
    for (const pid_t pid : processes) {
        if (::kill(pid, 0) == 0 || errno == EPERM) {
            return true;
        }
    }
    return false;
}

// The state letter of a thread's stat line ("tid (name) S ..."), or 0.
char ThreadState(const std::string& stat)
{
    const std::size_t nameEnd = stat.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < stat.size() ? stat[nameEnd + 2] : '\0';
}

// Running or runnable, waiting for the disk, or stopped: it may yet go on
// with a write.
bool MayBeWriting(char state)
{
    return state == 'R' || state == 'D' || state == 't' || state == 'T' || state == 'W';
}

// The processor time a thread has had, in ns: from its scheduler counts,
// or in clock ticks from its stat line where those are missing.
std::uint64_t ThreadCpuNs(int thread, const std::string& stat)
{
    const std::string counts = ReadProcFile(thread, "schedstat");
    if (!counts.empty()) {
        return std::strtoull(counts.c_str(), nullptr, 10);
    }
    // Fields 14 and 15 (user and system time) follow the state, field 3.
    const char* field = stat.c_str() + stat.rfind(')') + 2;
    std::uint64_t ticks = 0;
    for (int number = 3; number <= 15 && field != nullptr; ++number) {
        if (number >= 14) {
            ticks += std::strtoull(field, nullptr, 10);
        }
        field = std::strchr(field, ' ');
        field = field != nullptr ? field + 1 : nullptr;
    }
    static const long perSecond = ::sysconf(_SC_CLK_TCK);
    return ticks * (1000000000ull / static_cast<std::uint64_t>(perSecond > 0 ? perSecond : 100));
}

}  // namespace

void StartLookingAtWriters(WriterWatch& watch, int fd)
{
    // Looked for again only when every process found has gone: one that
    // was never found would be looked for at every piece.
    if (!watch.searched || (!watch.processes.empty() && !AnyAlive(watch.processes))) {
        watch.processes = FindWriters(fd);
        watch.searched = true;
    }
    watch.cpuAtStart.clear();
}

WriterActivity LookAtWriters(WriterWatch& watch, std::uint64_t otherWorkNs)
{
    bool seen = false;
    bool busy = false;
    for (const pid_t pid : watch.processes) {
        const int threads = OpenDirectory(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/task").c_str());
        if (threads < 0) {
            continue;
        }
        seen = true;
        ForEachNumber(::dup(threads), [&](const char* name, pid_t tid) {
            const int thread = OpenDirectory(threads, name);
            if (thread < 0) {
                return true;
            }
            const std::string stat = ReadProcFile(thread, "stat");
            if (MayBeWriting(ThreadState(stat))) {
                const std::uint64_t cpu = ThreadCpuNs(thread, stat);
                const std::uint64_t start = watch.cpuAtStart.try_emplace(tid, cpu).first->second;
                busy = busy || cpu - start < otherWorkNs;
            }
            ::close(thread);
            return true;
        });
        ::close(threads);
    }
    if (!seen) {
        return WriterActivity::Unseen;
    }
    return busy ? WriterActivity::Busy : WriterActivity::Idle;
}

}  // namespace win32_layer
