// The benchmark's sink as a Windows program, the child under Wine: reads
// its standard input to the end in reads of up to 1 MiB, discards it, then
// writes "bytes=N" and a line end on its standard output. With the argument
// "exit" it ends at once, reading nothing.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

int wmain(int argc, wchar_t** argv)
{
    if (argc > 1 && std::wcscmp(argv[1], L"exit") == 0) {
        return 0;
    }
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::vector<char> buffer(1 << 20);
    unsigned long long total = 0;
    DWORD got = 0;
    while (ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
        total += got;
    }
    char line[64];
    const int length = std::snprintf(line, sizeof line, "bytes=%llu\n", total);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
    return 0;
}
