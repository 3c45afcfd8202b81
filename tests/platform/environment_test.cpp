// The layer's GetEnvironmentVariableW: Windows' results over the process's
// environment.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const char Name[] = "FFRELAY_LAYER_TEST_VARIABLE";
const wchar_t WideName[] = L"FFRELAY_LAYER_TEST_VARIABLE";
const DWORD EarlierError = 0xE000ABCD;

struct Lookup {
    DWORD result;
    DWORD error;          // the last error after the call
    std::wstring buffer;  // as the call left it
};

// Looks the variable up into a buffer of `size` characters filled with '#'.
Lookup LookUp(const wchar_t* name, DWORD size)
{
    std::wstring buffer(size, L'#');
    SetLastError(EarlierError);
    const DWORD result = GetEnvironmentVariableW(name, size == 0 ? nullptr : buffer.data(), size);
    return {result, GetLastError(), buffer};
}

TEST(EnvironmentVariables, LengthWhenTheValueFitsElseTheSizeItNeeds)
{
    ASSERT_EQ(setenv(Name, "4096", 1), 0);
    const Lookup fits = LookUp(WideName, 5);
    EXPECT_EQ(fits.result, 4u);
    EXPECT_EQ(fits.buffer, std::wstring(L"4096\0", 5));
    EXPECT_EQ(fits.error, EarlierError);
    // No room for the terminator: the size with it, and nothing copied.
    const Lookup tooSmall = LookUp(WideName, 4);
    EXPECT_EQ(tooSmall.result, 5u);
    EXPECT_EQ(tooSmall.buffer, L"####");
    EXPECT_EQ(LookUp(WideName, 0).result, 5u);
}

TEST(EnvironmentVariables, UnsetIsNotFoundAndEmptyIsNoError)
{
    ASSERT_EQ(unsetenv(Name), 0);
    const Lookup unset = LookUp(WideName, 8);
    EXPECT_EQ(unset.result, 0u);
    EXPECT_EQ(unset.error, static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));

    ASSERT_EQ(setenv(Name, "", 1), 0);
    const Lookup empty = LookUp(WideName, 8);
    EXPECT_EQ(empty.result, 0u);
    EXPECT_EQ(empty.error, EarlierError);
    EXPECT_EQ(empty.buffer[0], L'\0');
}

TEST(EnvironmentVariables, ValuesAreUtf8AndNamesMatchExactly)
{
    ASSERT_EQ(setenv(Name, "caf\xc3\xa9 \xe6\x97\xa5 \xff", 1), 0);
    const Lookup text = LookUp(WideName, 16);
    EXPECT_EQ(text.result, 8u);
    // A byte that is no UTF-8 comes as its escape, U+DC00 + the byte.
    const std::wstring expected = std::wstring(L"caf\u00e9 \u65e5 ") + static_cast<wchar_t>(0xDCFF) + L'\0';
    EXPECT_EQ(text.buffer.substr(0, 9), expected);
    // Linux's names are told apart by case; nor can a name hold "=".
    EXPECT_EQ(LookUp(L"ffrelay_layer_test_variable", 16).error, static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    ASSERT_EQ(setenv(Name, "B=C", 1), 0);
    EXPECT_EQ(LookUp(L"FFRELAY_LAYER_TEST_VARIABLE=B", 16).error, static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

}  // namespace
