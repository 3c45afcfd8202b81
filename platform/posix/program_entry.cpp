// The program entry for programs written with wmain: the platform_main
// library. It records the arguments for GetCommandLineW, sets the layer up
// before anything else runs in the program, and calls wmain with the
// arguments and the environment as wide text.
#include "platform/posix/layer.h"

extern char** environ;

namespace {

struct WideVector {
    std::vector<std::wstring> texts;
    std::vector<wchar_t*> pointers;

    explicit WideVector(char** strings, int count = -1)
    {
        for (int i = 0; strings != nullptr && (count < 0 ? strings[i] != nullptr : i < count); ++i) {
            texts.push_back(win32_layer::WideFromBytes(strings[i]));
        }
        for (std::wstring& text : texts) {
            pointers.push_back(text.data());
        }
        pointers.push_back(nullptr);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    win32_layer::RecordArguments(argc, argv);
    win32_layer::EnsureStarted();
    WideVector arguments(argv, argc);
    WideVector environment(environ);
    return wmain(argc, arguments.pointers.data(), environment.pointers.data());
}
