// The Windows runtime's counted wide formatter, for the formats the relay
// uses ("%s failed with error %d: %s"): %s is wide text, as the Windows
// runtime reads it in a wide format (glibc would read it as narrow text),
// %d a signed 32-bit number, %% a percent sign. Anything else is refused.
#include "platform/posix/layer.h"

#include <cerrno>
#include <climits>
#include <cwchar>

namespace {

// Where the characters go: at most `count` of them; the rest only counted.
class Sink {
public:
    Sink(wchar_t* buffer, std::size_t count) : buffer_(buffer), count_(buffer == nullptr ? 0 : count) {}

    void Put(const wchar_t* text, std::size_t length)
    {
        for (std::size_t i = 0; i < length; ++i, ++total_) {
            if (total_ < count_) {
                buffer_[total_] = text[i];
            }
        }
    }

    // The length, terminated where there is room; -1 past `count`, as the
    // Windows runtime does (a buffer of none only measures).
    int Finish() const
    {
        if (total_ < count_) {
            buffer_[total_] = L'\0';
        }
        const bool measuring = buffer_ == nullptr && count_ == 0;
        return (total_ > count_ && !measuring) || total_ > INT_MAX ? -1 : static_cast<int>(total_);
    }

private:
    wchar_t* buffer_;
    std::size_t count_;
    std::size_t total_ = 0;
};

// One conversion, the character after its '%'; false for one it refuses.
bool Convert(Sink& sink, wchar_t conversion, va_list& args)
{
    switch (conversion) {
    case L's': {
        const wchar_t* text = va_arg(args, const wchar_t*);
        text = text != nullptr ? text : L"(null)";
        sink.Put(text, std::wcslen(text));
        return true;
    }
    case L'd': {
        wchar_t digits[16];
        const int length = std::swprintf(digits, sizeof digits / sizeof *digits, L"%d", va_arg(args, int));
        sink.Put(digits, static_cast<std::size_t>(length));
        return true;
    }
    case L'%':
        sink.Put(L"%", 1);
        return true;
    default:
        return false;
    }
}

}  // namespace

int _vsnwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list argptr)
{
    if (format == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Sink sink(buffer, count);
    va_list args;
    va_copy(args, argptr);
    bool known = true;
    for (const wchar_t* p = format; known && *p != L'\0'; ++p) {
        if (*p != L'%') {
            sink.Put(p, 1);
        } else {
            known = Convert(sink, *++p, args);
        }
    }
    va_end(args);
    if (!known) {
        // Refused plainly: nothing of it is left in the buffer.
        if (buffer != nullptr && count > 0) {
            buffer[0] = L'\0';
        }
        errno = EINVAL;
        return -1;
    }
    return sink.Finish();
}

int _snwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = _vsnwprintf(buffer, count, format, args);
    va_end(args);
    return result;
}
