// The relay's launch when the layer's set-up of it fails: the layer's call
// that gives the child SIGPIPE's default back fails on demand (this program
// is linked with --wrap=posix_spawnattr_setsigdefault), and the relay must
// report the failed CreateProcess and end with 1, starting no encoder.
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

// The errno the call fails with; 0: it is the real call.
int SignalDefaultsFailure = 0;

}  // namespace

extern "C" int __real_posix_spawnattr_setsigdefault(posix_spawnattr_t* attributes, const sigset_t* signals);
extern "C" int __wrap_posix_spawnattr_setsigdefault(posix_spawnattr_t* attributes, const sigset_t* signals)
{
    if (SignalDefaultsFailure != 0) {
        return SignalDefaultsFailure;
    }
    return __real_posix_spawnattr_setsigdefault(attributes, signals);
}

namespace {

namespace fs = std::filesystem;

// The encoder the relay finds on the search path: it ends with 7 at once,
// saying nothing.
const int EncoderExitCode = 7;

class EncoderOnPath {
public:
    EncoderOnPath()
    {
        directory_ = fs::temp_directory_path() / ("launch-seams-" + std::to_string(std::random_device()()));
        fs::create_directories(directory_);
        const fs::path encoder = directory_ / "ffmpeg";
        std::ofstream(encoder) << "#!/bin/sh\nexit " << EncoderExitCode << "\n";
        fs::permissions(encoder, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        savedPath_ = path != nullptr ? path : "";
        setenv("PATH", directory_.c_str(), 1);
    }
    ~EncoderOnPath()
    {
        setenv("PATH", savedPath_.c_str(), 1);
        fs::remove_all(directory_);
    }
    EncoderOnPath(const EncoderOnPath&) = delete;
    EncoderOnPath& operator=(const EncoderOnPath&) = delete;

private:
    fs::path directory_;
    std::string savedPath_;
};

struct LaunchCase {
    const char* name;
    int failure;  // what the call fails with; 0: it succeeds
    int exitCode;
    const char* errorOutput;  // all of the relay's standard error, as a regular expression
};

class SignalDefaults : public testing::TestWithParam<LaunchCase> {};

TEST_P(SignalDefaults, AFailedSetUpIsReportedAsAFailedLaunch)
{
    // The relay runs in a process of its own, started afresh: the layer
    // and the relay have threads and state of their own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const EncoderOnPath encoder;
    SignalDefaultsFailure = GetParam().failure;
    EXPECT_EXIT(RunRelay(), testing::ExitedWithCode(GetParam().exitCode), GetParam().errorOutput);
    SignalDefaultsFailure = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Launch, SignalDefaults,
    testing::Values(LaunchCase{"set", 0, EncoderExitCode, "^$"},
                    LaunchCase{"refused", EINVAL, 1,
                               "^CreateProcess failed with error 22: Invalid argument "
                               "\\(ffmpeg, looked for on PATH=\"/[^\"]*/launch-seams-[0-9]+\"\\)\n$"},
                    LaunchCase{"out_of_memory", ENOMEM, 1,
                               "^CreateProcess failed with error 12: Cannot allocate memory "
                               "\\(ffmpeg, looked for on PATH=\"/[^\"]*/launch-seams-[0-9]+\"\\)\n$"}),
    [](const testing::TestParamInfo<LaunchCase>& param) { return std::string(param.param.name); });

}  // namespace
