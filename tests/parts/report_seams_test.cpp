// The failure report over substitute calls: what it writes to standard
// error, whether it shows the box, and that it ends the process with 1.
#include "platform/conventions.h"
#include "report/fatal_error.h"
#include "tests/parts/stream_seams.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ReportCase {
    const char* name;
    const wchar_t* systemText;  // null: the system has none for the code
    const wchar_t* noErrorBox;  // the variable's value; null: not set
    std::string line;           // without its line end
    bool box;
};

class Report : public testing::TestWithParam<ReportCase> {};

TEST_P(Report, WritesOneLineBeforeTheBoxAndEndsWithOne)
{
    seams::Reset();
    seams::ErrorIsScripted = true;
    seams::SystemText = GetParam().systemText;
    seams::NoErrorBox = GetParam().noErrorBox;
    UINT code = 0;
    try {
        SetLastError(5);
        ReportFatalError(L"CreateProcess \u00e9");
    } catch (const seams::Exited& exited) {
        code = exited.code;
    }
    const std::string line = GetParam().line + TextLineEnd;
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(seams::ErrorText, line);
    EXPECT_EQ(seams::Boxes, GetParam().box ? 1 : 0);
    if (GetParam().box) {
        EXPECT_EQ(seams::ErrorTextAtBox, line);  // the line came first
        EXPECT_EQ(seams::BoxText, std::wstring(L"CreateProcess \u00e9 failed with error 5: ") +
                                      (GetParam().systemText != nullptr ? GetParam().systemText : L"Unknown error"));
    }
    seams::Reset();
}

const wchar_t AccessDenied[] = L"Access is denied.\r\n";
const std::string DeniedLine = "CreateProcess \xc3\xa9 failed with error 5: Access is denied.";

INSTANTIATE_TEST_SUITE_P(
    Report, Report,
    testing::Values(ReportCase{"box_shown", AccessDenied, nullptr, DeniedLine, true},
                    ReportCase{"box_asked_away", AccessDenied, L"1", DeniedLine, false},
                    ReportCase{"zero_keeps_the_box", AccessDenied, L"0", DeniedLine, true},
                    ReportCase{"one_with_more_keeps_the_box", AccessDenied, L"10", DeniedLine, true},
                    ReportCase{"empty_keeps_the_box", AccessDenied, L"", DeniedLine, true},
                    // Line ends inside a text become spaces: a caller reads one line.
                    ReportCase{"text_of_two_lines", L"First.\r\nSecond,\nthird.\r\n\r\n", L"1",
                               "CreateProcess \xc3\xa9 failed with error 5: First. Second, third.", false},
                    ReportCase{"no_system_text", nullptr, nullptr,
                               "CreateProcess \xc3\xa9 failed with error 5: Unknown error", true}),
    [](const testing::TestParamInfo<ReportCase>& param) { return std::string(param.param.name); });

}  // namespace
