// The suite's build of the layer takes the fallback that
// FFRELAY_TEST_LAYER_FALLBACK names where the system would take the usual
// path, and no other; with the variable unset, none. Each run of this
// program in a forced mode checks here that its other cases really ran on
// that fallback.
#include "platform/posix/layer.h"
#include "tests/platform/child_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>

namespace {

using win32_layer::Fallback;
using win32_layer::FallbackTakenCount;

struct NamedFallback {
    const char* name;
    Fallback fallback;
};
const NamedFallback Fallbacks[] = {{"wait-by-polling", Fallback::WaitByPolling},
                                   {"move-what-is-ready", Fallback::MoveWhatIsReady},
                                   {"cancel-by-polling", Fallback::CancelByPolling}};

std::string ForcedName()
{
    const char* name = std::getenv("FFRELAY_TEST_LAYER_FALLBACK");
    return name != nullptr ? name : "";
}

bool Forced(Fallback fallback)
{
    for (const NamedFallback& entry : Fallbacks) {
        if (entry.fallback == fallback) {
            return ForcedName() == entry.name;
        }
    }
    return false;
}

// True once the fallback's count has grown past `before`, within a bound
// far beyond any wait here: it grows at the call's first wait.
bool GrowsWithin(Fallback fallback, std::uint64_t before, std::chrono::seconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (FallbackTakenCount(fallback) == before) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

struct WaitingRead {
    HANDLE source = nullptr;
    DWORD error = 0;  // GetLastError after the read; 0 if it succeeded
};

DWORD WINAPI ReadUntilCancelled(LPVOID parameter)
{
    auto* read = static_cast<WaitingRead*>(parameter);
    char byte = 0;
    DWORD got = 0;
    if (ReadFile(read->source, &byte, 1, &got, nullptr) == FALSE) {
        read->error = GetLastError();
    }
    return 0;
}

TEST(Fallbacks, TheForcedOneIsTakenAndNoOther)
{
    const std::string forced = ForcedName();
    SCOPED_TRACE("forced: " + (forced.empty() ? std::string("none") : forced));
    // Counted from here: this kernel takes MoveWhatIsReady on a terminal
    // by itself, and the other cases may have used one.
    std::uint64_t before[std::size(Fallbacks)];
    for (std::size_t index = 0; index < std::size(Fallbacks); ++index) {
        before[index] = FallbackTakenCount(Fallbacks[index].fallback);
    }

    // A child that waits for its input: a wait for it with a limit must
    // time out, and so looks at least once.
    HANDLE childInput = nullptr;
    HANDLE input = nullptr;
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    ASSERT_TRUE(CreatePipe(&childInput, &input, &inheritable, 0));
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
    std::wstring commandLine = TestChildCommand({L"echo"});
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    CloseHandle(childInput);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    // Bytes through a pipe, both ways of the layer's I/O.
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(input, "bytes", 5, &written, nullptr));
    CloseHandle(input);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    // A read that waits on an empty pipe until it is cancelled. Forced,
    // the wait looks for the cancel by itself; the count shows it waits.
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    const std::uint64_t pollsBefore = FallbackTakenCount(Fallback::CancelByPolling);
    WaitingRead read;
    read.source = readEnd;
    HANDLE reader = CreateThread(nullptr, 0, ReadUntilCancelled, &read, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    if (Forced(Fallback::CancelByPolling)) {
        EXPECT_TRUE(GrowsWithin(Fallback::CancelByPolling, pollsBefore, std::chrono::seconds(10)))
            << "the read never waited without a cancel descriptor";
    }
    while (WaitForSingleObject(reader, 1) == WAIT_TIMEOUT) {
        CancelSynchronousIo(reader);
    }
    EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(reader);
    CloseHandle(readEnd);
    CloseHandle(writeEnd);

    // Only pipes and a child here: no fallback but the forced one.
    for (std::size_t index = 0; index < std::size(Fallbacks); ++index) {
        SCOPED_TRACE(Fallbacks[index].name);
        const std::uint64_t taken = FallbackTakenCount(Fallbacks[index].fallback) - before[index];
        if (Forced(Fallbacks[index].fallback)) {
            EXPECT_GT(taken, 0u);
        } else {
            EXPECT_EQ(taken, 0u);
        }
    }
}

}  // namespace
