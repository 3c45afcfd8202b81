// Wide text and the command line: UTF-8 with escaped bytes, the platform's
// splitting rules, and the program's own command line.
#include "platform/posix/layer.h"

#include <cstring>
#include <cwchar>

namespace win32_layer {

namespace {

const char32_t EscapeBase = 0xDC00;  // byte B (0x80..0xFF) <-> U+DC00 + B
const char32_t Replacement = 0xFFFD;

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at `bytes`, 0 if there is none.
std::size_t DecodeOne(const unsigned char* bytes, std::size_t available, char32_t& codePoint)
{
    const unsigned char lead = bytes[0];
    std::size_t length = 0;
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        smallest = 0x80;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        smallest = 0x800;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        smallest = 0x10000;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (available < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!IsContinuation(bytes[i])) {
            return 0;
        }
        codePoint = (codePoint << 6) | (bytes[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void AppendUtf8(std::string& out, char32_t codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        // Lone surrogates other than the escapes keep their three-byte form.
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

bool IsSeparator(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// The quoting that the splitter below undoes, as Windows programs quote
// the arguments of a command line they build.
void AppendQuoted(std::wstring& line, const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (std::size_t position = 0;; ++position) {
        std::size_t backslashes = 0;
        while (position < argument.size() && argument[position] == L'\\') {
            ++position;
            ++backslashes;
        }
        if (position == argument.size()) {
            line.append(2 * backslashes, L'\\');
            break;
        }
        if (argument[position] == L'"') {
            line.append(2 * backslashes + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += argument[position];
    }
    line += L'"';
}

// The program name is read without backslash processing, so it can only be
// quoted as a whole. Windows names hold no quotes; a quote here is dropped,
// as the name could not be given back with it.
void AppendProgramName(std::wstring& line, std::wstring name)
{
    std::erase(name, L'"');
    if (name.empty() || name.find_first_of(L" \t") != std::wstring::npos) {
        line += L'"';
        line += name;
        line += L'"';
    } else {
        line += name;
    }
}

std::wstring BuildCommandLine(const std::vector<std::string>& arguments)
{
    std::wstring line;
    AppendProgramName(line, arguments.empty() ? std::wstring() : WideFromBytes(arguments[0]));
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        line += L' ';
        AppendQuoted(line, WideFromBytes(arguments[i]));
    }
    return line;
}

}  // namespace

std::wstring WideFromBytes(const std::string& bytes)
{
    std::wstring text;
    text.reserve(bytes.size());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t position = 0;
    while (position < bytes.size()) {
        char32_t codePoint = 0;
        const std::size_t length = DecodeOne(data + position, bytes.size() - position, codePoint);
        if (data[position] < 0x80) {
            text += static_cast<wchar_t>(data[position]);
            ++position;
        } else if (length == 0) {
            text += static_cast<wchar_t>(EscapeBase + data[position]);
            ++position;
        } else {
            text += static_cast<wchar_t>(codePoint);
            position += length;
        }
    }
    return text;
}

std::string BytesFromWide(const std::wstring& text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (const wchar_t c : text) {
        const auto codePoint = static_cast<char32_t>(c);
        if (codePoint >= EscapeBase + 0x80 && codePoint <= EscapeBase + 0xFF) {
            bytes += static_cast<char>(codePoint - EscapeBase);
        } else if (codePoint > 0x10FFFF) {
            AppendUtf8(bytes, Replacement);
        } else {
            AppendUtf8(bytes, codePoint);
        }
    }
    return bytes;
}

// The rules, as the platform documents them:
//   - the program name runs to the next space or tab, or, when it starts
//     with a quote, to the next quote; backslashes are literal in it;
//   - further arguments are separated by unquoted spaces and tabs;
//   - 2n backslashes and a quote give n backslashes, and the quote opens or
//     closes a quoted stretch; 2n+1 backslashes and a quote give n
//     backslashes and a literal quote; other backslashes are literal;
//   - inside a quoted stretch, "" gives one literal quote and ends the
//     stretch.
std::vector<std::wstring> SplitCommandLine(const wchar_t* line)
{
    std::vector<std::wstring> arguments;
    const wchar_t* p = line;

    std::wstring program;
    if (*p == L'"') {
        ++p;
        while (*p != 0 && *p != L'"') {
            program += *p++;
        }
        if (*p == L'"') {
            ++p;
        }
    } else {
        while (*p != 0 && !IsSeparator(*p)) {
            program += *p++;
        }
    }
    arguments.push_back(std::move(program));

    for (;;) {
        while (IsSeparator(*p)) {
            ++p;
        }
        if (*p == 0) {
            return arguments;
        }
        std::wstring argument;
        bool quoted = false;
        for (;;) {
            std::size_t backslashes = 0;
            while (*p == L'\\') {
                ++backslashes;
                ++p;
            }
            if (*p == L'"') {
                argument.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    argument += L'"';
                } else if (quoted && p[1] == L'"') {
                    argument += L'"';
                    quoted = false;
                    ++p;
                } else {
                    quoted = !quoted;
                }
                ++p;
                continue;
            }
            argument.append(backslashes, L'\\');
            if (*p == 0 || (!quoted && IsSeparator(*p))) {
                break;
            }
            argument += *p++;
        }
        arguments.push_back(std::move(argument));
    }
}

}  // namespace win32_layer

using namespace win32_layer;

LPWSTR WINAPI GetCommandLineW(void)
{
    EnsureStarted();
    static std::wstring* line = new std::wstring(BuildCommandLine(ProgramArgumentBytes()));
    return line->data();
}

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs)
{
    EnsureStarted();
    if (pNumArgs == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::wstring> arguments;
    if (lpCmdLine == nullptr || *lpCmdLine == 0) {
        // An empty line stands for the running program alone.
        arguments.push_back(WideFromBytes(OwnPath()));
    } else {
        arguments = SplitCommandLine(lpCmdLine);
    }

    // One block: the pointers, a null after them, then the strings.
    std::size_t characters = 0;
    for (const std::wstring& argument : arguments) {
        characters += argument.size() + 1;
    }
    const std::size_t pointerBytes = (arguments.size() + 1) * sizeof(LPWSTR);
    auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, pointerBytes + characters * sizeof(wchar_t)));
    if (block == nullptr) {
        return nullptr;
    }
    auto* text = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(block) + pointerBytes);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        block[i] = text;
        std::wmemcpy(text, arguments[i].c_str(), arguments[i].size() + 1);
        text += arguments[i].size() + 1;
    }
    block[arguments.size()] = nullptr;
    *pNumArgs = static_cast<int>(arguments.size());
    return block;
}

int WINAPI lstrlenW(LPCWSTR lpString)
{
    return lpString == nullptr ? 0 : static_cast<int>(std::wcslen(lpString));
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar)
{
    EnsureStarted();
    if (CodePage != CP_UTF8 || dwFlags != 0 || lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 ||
        cbMultiByte < 0 || lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1: the text and its terminator, which then ends the result too.
    const std::size_t characters =
        cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<std::size_t>(cchWideChar);
    const std::string bytes = BytesFromWide(std::wstring(lpWideCharStr, characters));
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (cbMultiByte == 0) {
        return static_cast<int>(bytes.size());
    }
    if (lpMultiByteStr == nullptr || bytes.size() > static_cast<std::size_t>(cbMultiByte)) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}
