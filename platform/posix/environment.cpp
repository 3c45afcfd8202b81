// The process's environment, read as wide text.
#include "platform/posix/layer.h"

#include <cstdlib>
#include <cwchar>

using namespace win32_layer;

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize)
{
    EnsureStarted();
    if (lpName == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A name holds no "=" past its first character: the system's lookup
    // would take "A=B" for the variable A with a value that begins "B=".
    const std::string name = BytesFromWide(lpName);
    const char* bytes = name.empty() || name.find('=', 1) != std::string::npos ? nullptr : std::getenv(name.c_str());
    if (bytes == nullptr) {
        SetError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const std::wstring value = WideFromBytes(bytes);
    if (lpBuffer == nullptr || nSize <= value.size()) {
        return static_cast<DWORD>(value.size() + 1);
    }
    std::wmemcpy(lpBuffer, value.c_str(), value.size() + 1);
    return static_cast<DWORD>(value.size());
}
