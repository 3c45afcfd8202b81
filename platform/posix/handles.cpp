// The handle table and the calls that work on any handle.
#include "platform/posix/layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace win32_layer {

namespace {

// Handle values are multiples of 4, as on Windows, and are never reused, so
// a handle that was closed can be told from one that never existed.
const std::uintptr_t FirstHandle = 0x1000;
const std::uintptr_t HandleStep = 4;

struct HandleTable {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects;
    std::uintptr_t next = FirstHandle;
};

// Never destroyed: threads may still use handles while the process exits.
HandleTable& Table()
{
    static HandleTable* table = new HandleTable;
    return *table;
}

std::uintptr_t ValueOf(HANDLE handle)
{
    return reinterpret_cast<std::uintptr_t>(handle);
}

// Takes the object out of the table; null if the handle is not open, and
// then `wasIssued` tells whether it ever was.
std::shared_ptr<Object> Remove(HANDLE handle, bool& wasIssued)
{
    const std::uintptr_t value = ValueOf(handle);
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.objects.find(value);
    if (found == table.objects.end()) {
        wasIssued = value >= FirstHandle && value < table.next && (value - FirstHandle) % HandleStep == 0;
        return nullptr;
    }
    std::shared_ptr<Object> object = std::move(found->second);
    table.objects.erase(found);
    return object;
}

}  // namespace

DWORD Object::Wait(DWORD)
{
    SetError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

FileKind KindOfDescriptor(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return FileKind::Unknown;
    }
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
        return FileKind::Pipe;
    }
    if (S_ISCHR(status.st_mode)) {
        return FileKind::Char;
    }
    if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode) || S_ISBLK(status.st_mode)) {
        return FileKind::Disk;
    }
    return FileKind::Unknown;
}

FileObject::FileObject(int descriptor, FileKind fileKind) : fd(descriptor), kind(fileKind) {}

FileObject::~FileObject()
{
    DeleteReader(reader.load());
    if (fd > STDERR_FILENO) {
        ::close(fd);
        return;
    }
    // A standard descriptor's number stays taken, so that no later pipe
    // becomes a standard descriptor of ours or of a child's. Without
    // /dev/null it stays as it is rather than leave a hole.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup3(null, fd, O_CLOEXEC);
        ::close(null);
    }
}

HANDLE Insert(std::shared_ptr<Object> object)
{
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const std::uintptr_t value = table.next;
    table.next += HandleStep;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> Lookup(HANDLE handle)
{
    EnsureStarted();
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.objects.find(ValueOf(handle));
    if (found == table.objects.end()) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return found->second;
}

HANDLE AdoptDescriptor(int fd, bool inheritable)
{
    EnsureStarted();
    auto file = std::make_shared<FileObject>(fd, KindOfDescriptor(fd));
    file->inheritable = inheritable;
    return Insert(std::move(file));
}

}  // namespace win32_layer

using namespace win32_layer;

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    EnsureStarted();
    bool wasIssued = false;
    std::shared_ptr<Object> object = Remove(hObject, wasIssued);
    if (object == nullptr) {
#ifndef NDEBUG
        if (wasIssued) {
            std::fprintf(stderr, "CloseHandle: handle %p was already closed\n", hObject);
            std::abort();
        }
#endif
        return Fail(ERROR_INVALID_HANDLE);
    }
    // The object goes when its last user lets go: now, or when an I/O call
    // still in flight on it returns.
    object.reset();
    return TRUE;
}

BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags)
{
    EnsureStarted();
    if ((dwMask & ~static_cast<DWORD>(HANDLE_FLAG_INHERIT)) != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::shared_ptr<Object> object = Lookup(hObject);
    if (object == nullptr) {
        return FALSE;
    }
    if ((dwMask & HANDLE_FLAG_INHERIT) != 0) {
        object->inheritable = (dwFlags & HANDLE_FLAG_INHERIT) != 0;
    }
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    std::shared_ptr<Object> object = Lookup(hHandle);
    if (object == nullptr) {
        return WAIT_FAILED;
    }
    return object->Wait(dwMilliseconds);
}
