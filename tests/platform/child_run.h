// Starts a child through the layer on pipes of our own, feeds its input,
// collects its output and error, and waits for its exit code.
#pragma once

#include "platform/win32.h"

#include <string>
#include <vector>

// The test child's path, as the build placed it.
std::wstring TestChildPath();

// A command line for the test child: its path, then each argument quoted as
// the relay quotes its child's.
std::wstring TestChildCommand(const std::vector<std::wstring>& arguments);

struct ChildResult {
    bool started = false;
    DWORD launchError = 0;  // GetLastError after a failed launch
    DWORD exitCode = 0;
    std::string output;
    std::string error;
};

struct ChildSetup {
    std::string input;      // written, then the input is closed
    bool withInput = true;  // false: the child gets no standard input
    bool inputInheritable = true;
};

ChildResult RunChild(std::wstring commandLine, const ChildSetup& setup = {});

// Reads a handle until it fails or returns nothing.
std::string ReadToEnd(HANDLE source);

// Starts the test child's "write-steps" writer with `output` as its standard
// output and `acknowledgements` as its input, and closes both here: they
// are the writer's alone then, so its exit ends the stream.
PROCESS_INFORMATION StartWriter(HANDLE output, HANDLE acknowledgements, const std::vector<std::wstring>& steps);
