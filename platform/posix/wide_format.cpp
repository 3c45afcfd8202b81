// The Windows runtime's counted wide formatters.
//
// glibc's wide formatters read %s as narrow text; the Windows runtime reads
// it as wide text, and the relay's formats count on that. So this is a
// formatter of its own, with the Windows runtime's reading of the format:
//   %s %c       wide (in a wide formatter)     %S %C %hs %hc   narrow
//   %ls %lc %ws %wc  wide
//   l           32 bits, as long is there      ll I64          64 bits
//   I z t       pointer-sized                  I32             32 bits
// plus d i u o x X p, e E f F g G a A, %%, flags "-+ 0#", width and
// precision (numbers or *). A conversion it does not know is copied as is.
#include "platform/posix/layer.h"

#include <climits>
#include <cstdio>
#include <cwchar>

namespace {

class Sink {
public:
    Sink(wchar_t* buffer, std::size_t count) : buffer_(buffer), count_(count) {}

    void Put(wchar_t c)
    {
        if (total_ < count_) {
            buffer_[total_] = c;
        }
        ++total_;
    }

    void Repeat(wchar_t c, std::size_t times)
    {
        for (std::size_t i = 0; i < times; ++i) {
            Put(c);
        }
    }

    int Finish() const
    {
        if (buffer_ == nullptr && count_ == 0) {
            // Asked only for the length.
            return total_ > INT_MAX ? -1 : static_cast<int>(total_);
        }
        if (total_ < count_) {
            buffer_[total_] = L'\0';
        } else if (total_ > count_) {
            return -1;
        }
        return total_ > INT_MAX ? -1 : static_cast<int>(total_);
    }

private:
    wchar_t* buffer_;
    std::size_t count_;
    std::size_t total_ = 0;
};

enum class Size { Default, Char, Short, Long32, Long64, Pointer, Max, LongDouble };

struct FieldFormat {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool zero = false;
    bool alternate = false;
    int width = 0;
    int precision = -1;  // none
    Size size = Size::Default;
    bool wideLength = false;  // l or w on c and s
    bool narrowLength = false;  // h on c and s
};

void PadAround(Sink& sink, const FieldFormat& field, std::size_t length, const auto& body)
{
    const std::size_t width = field.width > 0 ? static_cast<std::size_t>(field.width) : 0;
    const std::size_t padding = width > length ? width - length : 0;
    if (!field.left) {
        sink.Repeat(field.zero ? L'0' : L' ', padding);
    }
    body();
    if (field.left) {
        sink.Repeat(L' ', padding);
    }
}

void PutWideText(Sink& sink, const FieldFormat& field, const wchar_t* text)
{
    if (text == nullptr) {
        text = L"(null)";
    }
    std::size_t length = 0;
    while (text[length] != 0 && (field.precision < 0 || length < static_cast<std::size_t>(field.precision))) {
        ++length;
    }
    PadAround(sink, field, length, [&] {
        for (std::size_t i = 0; i < length; ++i) {
            sink.Put(text[i]);
        }
    });
}

void PutNarrowText(Sink& sink, const FieldFormat& field, const char* text)
{
    const std::wstring wide = win32_layer::WideFromBytes(text != nullptr ? text : "(null)");
    PutWideText(sink, field, wide.c_str());
}

unsigned long long ReadUnsigned(const FieldFormat& field, va_list* args)
{
    switch (field.size) {
    case Size::Char:
        return static_cast<unsigned char>(va_arg(*args, unsigned int));
    case Size::Short:
        return static_cast<unsigned short>(va_arg(*args, unsigned int));
    case Size::Long64:
        return va_arg(*args, unsigned long long);
    case Size::Pointer:
        return va_arg(*args, std::size_t);
    case Size::Max:
        return va_arg(*args, std::uintmax_t);
    default:
        return va_arg(*args, unsigned int);
    }
}

long long ReadSigned(const FieldFormat& field, va_list* args)
{
    switch (field.size) {
    case Size::Char:
        return static_cast<signed char>(va_arg(*args, int));
    case Size::Short:
        return static_cast<short>(va_arg(*args, int));
    case Size::Long64:
        return va_arg(*args, long long);
    case Size::Pointer:
        return va_arg(*args, std::ptrdiff_t);
    case Size::Max:
        return va_arg(*args, std::intmax_t);
    default:
        return va_arg(*args, int);
    }
}

void PutInteger(Sink& sink, FieldFormat field, wchar_t conversion, unsigned long long magnitude, bool negative)
{
    const unsigned base = conversion == L'o' ? 8 : (conversion == L'x' || conversion == L'X' ? 16 : 10);
    const wchar_t* digitSet = conversion == L'X' ? L"0123456789ABCDEF" : L"0123456789abcdef";
    wchar_t digits[64];
    std::size_t count = 0;
    for (unsigned long long rest = magnitude; rest != 0; rest /= base) {
        digits[count++] = digitSet[rest % base];
    }
    const std::size_t minimum = field.precision >= 0 ? static_cast<std::size_t>(field.precision) : 1;
    std::size_t leadingZeros = minimum > count ? minimum - count : 0;
    if (conversion == L'o' && field.alternate && leadingZeros == 0 && (count == 0 || digits[count - 1] != L'0')) {
        leadingZeros = 1;
    }

    std::wstring prefix;
    if (negative) {
        prefix = L"-";
    } else if ((conversion == L'd' || conversion == L'i') && field.plus) {
        prefix = L"+";
    } else if ((conversion == L'd' || conversion == L'i') && field.space) {
        prefix = L" ";
    }
    if (field.alternate && magnitude != 0 && (conversion == L'x' || conversion == L'X')) {
        prefix += conversion == L'x' ? L"0x" : L"0X";
    }

    std::size_t length = prefix.size() + leadingZeros + count;
    if (field.zero && !field.left && field.precision < 0 && field.width > 0 &&
        static_cast<std::size_t>(field.width) > length) {
        // Zero padding goes between the sign or prefix and the digits.
        leadingZeros += static_cast<std::size_t>(field.width) - length;
        length = static_cast<std::size_t>(field.width);
    }
    field.zero = false;
    PadAround(sink, field, length, [&] {
        for (const wchar_t c : prefix) {
            sink.Put(c);
        }
        sink.Repeat(L'0', leadingZeros);
        while (count > 0) {
            sink.Put(digits[--count]);
        }
    });
}

void PutFloating(Sink& sink, const FieldFormat& field, wchar_t conversion, va_list* args)
{
    std::string format = "%";
    format += field.left ? "-" : "";
    format += field.plus ? "+" : "";
    format += field.space ? " " : "";
    format += field.zero ? "0" : "";
    format += field.alternate ? "#" : "";
    format += "*.*";
    std::string text;
    const int precision = field.precision;
    auto render = [&](auto value) {
        const std::string full = format + (sizeof value > sizeof(double) ? "L" : "") + static_cast<char>(conversion);
        const int length = std::snprintf(nullptr, 0, full.c_str(), field.width, precision, value);
        if (length > 0) {
            text.resize(static_cast<std::size_t>(length) + 1);
            std::snprintf(text.data(), text.size(), full.c_str(), field.width, precision, value);
            text.resize(static_cast<std::size_t>(length));
        }
    };
    if (field.size == Size::LongDouble) {
        render(va_arg(*args, long double));
    } else {
        render(va_arg(*args, double));
    }
    for (const char c : text) {
        sink.Put(static_cast<wchar_t>(c));
    }
}

// Reads one conversion after its '%'; returns the position after it.
const wchar_t* Convert(Sink& sink, const wchar_t* p, va_list* args)
{
    const wchar_t* const start = p - 1;
    FieldFormat field;
    for (;; ++p) {
        if (*p == L'-') {
            field.left = true;
        } else if (*p == L'+') {
            field.plus = true;
        } else if (*p == L' ') {
            field.space = true;
        } else if (*p == L'0') {
            field.zero = true;
        } else if (*p == L'#') {
            field.alternate = true;
        } else {
            break;
        }
    }
    if (*p == L'*') {
        field.width = va_arg(*args, int);
        if (field.width < 0) {
            field.left = true;
            field.width = field.width == INT_MIN ? INT_MAX : -field.width;
        }
        ++p;
    } else {
        while (*p >= L'0' && *p <= L'9') {
            field.width = field.width > (INT_MAX - 9) / 10 ? INT_MAX : field.width * 10 + (*p - L'0');
            ++p;
        }
    }
    if (*p == L'.') {
        ++p;
        field.precision = 0;
        if (*p == L'*') {
            field.precision = va_arg(*args, int);
            if (field.precision < 0) {
                field.precision = -1;
            }
            ++p;
        } else {
            while (*p >= L'0' && *p <= L'9') {
                field.precision =
                    field.precision > (INT_MAX - 9) / 10 ? INT_MAX : field.precision * 10 + (*p - L'0');
                ++p;
            }
        }
    }

    if (p[0] == L'h' && p[1] == L'h') {
        field.size = Size::Char;
        p += 2;
    } else if (p[0] == L'h') {
        field.size = Size::Short;
        field.narrowLength = true;
        ++p;
    } else if (p[0] == L'l' && p[1] == L'l') {
        field.size = Size::Long64;
        p += 2;
    } else if (p[0] == L'l' || p[0] == L'w') {
        field.size = Size::Long32;
        field.wideLength = true;
        ++p;
    } else if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
        field.size = Size::Long64;
        p += 3;
    } else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
        field.size = Size::Long32;
        p += 3;
    } else if (p[0] == L'I' || p[0] == L'z' || p[0] == L't') {
        field.size = Size::Pointer;
        ++p;
    } else if (p[0] == L'j') {
        field.size = Size::Max;
        ++p;
    } else if (p[0] == L'L') {
        field.size = Size::LongDouble;
        ++p;
    }

    const wchar_t conversion = *p;
    switch (conversion) {
    case L'd':
    case L'i': {
        const long long value = ReadSigned(field, args);
        const unsigned long long magnitude =
            value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        PutInteger(sink, field, conversion, magnitude, value < 0);
        return p + 1;
    }
    case L'u':
    case L'o':
    case L'x':
    case L'X':
        PutInteger(sink, field, conversion, ReadUnsigned(field, args), false);
        return p + 1;
    case L'p': {
        field.precision = static_cast<int>(2 * sizeof(void*));
        const auto address = reinterpret_cast<std::uintptr_t>(va_arg(*args, void*));
        PutInteger(sink, field, L'X', address, false);
        return p + 1;
    }
    case L'c':
    case L'C': {
        const bool narrow = field.narrowLength || (conversion == L'C' && !field.wideLength);
        wchar_t character = 0;
        if (narrow) {
            const char byte = static_cast<char>(va_arg(*args, int));
            character = win32_layer::WideFromBytes(std::string(1, byte))[0];
        } else {
            character = static_cast<wchar_t>(va_arg(*args, wint_t));
        }
        PadAround(sink, field, 1, [&] { sink.Put(character); });
        return p + 1;
    }
    case L's':
    case L'S': {
        const bool narrow = field.narrowLength || (conversion == L'S' && !field.wideLength);
        if (narrow) {
            PutNarrowText(sink, field, va_arg(*args, const char*));
        } else {
            PutWideText(sink, field, va_arg(*args, const wchar_t*));
        }
        return p + 1;
    }
    case L'e':
    case L'E':
    case L'f':
    case L'F':
    case L'g':
    case L'G':
    case L'a':
    case L'A':
        PutFloating(sink, field, conversion, args);
        return p + 1;
    case L'%':
        sink.Put(L'%');
        return p + 1;
    default:
        // Not a conversion this formatter knows: the text stays as it was.
        for (const wchar_t* q = start; q < p; ++q) {
            sink.Put(*q);
        }
        return p;
    }
}

}  // namespace

int _vsnwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list argptr)
{
    Sink sink(buffer, buffer == nullptr ? 0 : count);
    if (format == nullptr) {
        win32_layer::SetError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    va_list args;
    va_copy(args, argptr);
    for (const wchar_t* p = format; *p != 0;) {
        if (*p != L'%') {
            sink.Put(*p++);
            continue;
        }
        p = Convert(sink, p + 1, &args);
    }
    va_end(args);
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
