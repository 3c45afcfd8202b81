// One raw picture's size from ffmpeg's arguments: how they are split into
// groups, which input reads standard input, the sizes and the pixel formats.
// (tests/program/raw_video_ffmpeg_test.py holds the same reading against
// the real ffmpeg.)
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::wstring>;

// One argument list with the picture size in bytes RawPictureSize should report, named for the
// test.
struct ReadingCase {
    const char* name;
    Arguments arguments;
    // Zero also requires a non-empty whyNot, as GivesThePictureSizeOrNone checks.
    DWORD bytes;  // 0: not counted
};

// A case's own name, as the test's name.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    // gtest needs each name unique and made of letters, digits and underscores, which every case
    // name here is.
    return info.param.name;
}

// A case shows as its name where a failure is told.
template <typename Case>
void PrintCase(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// gtest finds this PrintTo by argument-dependent lookup and prints the case's name in failure
// messages instead of a byte dump of the struct.
void PrintTo(const ReadingCase& c, std::ostream* out)
{
    PrintCase(c, out);
}

class Reading : public testing::TestWithParam<ReadingCase> {};

// Options before an input or output file belong to that file only and are cleared after it: in
// options_of_an_earlier_input_stay_there the 8x8 rgb24 of a.yuv do not reach the standard input,
// whose 4x2 yuv420p gives 8 + 2 + 2 = 12 bytes.
TEST_P(Reading, GivesThePictureSizeOrNone)
{
    const PictureSize size = RawPictureSize(GetParam().arguments);
    EXPECT_EQ(size.bytes, GetParam().bytes) << size.whyNot;
    // Exactly one of the two is set: a size comes with no reason, and a zero size has one.
    EXPECT_EQ(size.whyNot.empty(), size.bytes != 0) << size.whyNot;
}

// ---- splitting into groups ------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    RawVideoGroups, Reading,
    testing::Values(
        ReadingCase{"plain", {L"-f", L"rawvideo", L"-s", L"4x4", L"-i", L"-", L"out.mkv"}, 24},
        ReadingCase{"options_of_an_earlier_input_stay_there",
                    {L"-f", L"rawvideo", L"-s", L"8x8", L"-pix_fmt", L"rgb24", L"-i", L"a.yuv", L"-f", L"rawvideo",
                     L"-s", L"4x2", L"-i", L"-", L"out.mkv"},
                    12},
        ReadingCase{"an_earlier_inputs_format_is_not_this_ones",
                    {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"a.yuv", L"-s", L"2x2", L"-i", L"-", L"out.mkv"},
                    0},
        ReadingCase{"options_of_an_output_stay_there",
                    {L"-f", L"rawvideo", L"-s", L"8x8", L"first.mkv", L"-s", L"2x2", L"-i", L"-", L"out.mkv"},
                    0},
        ReadingCase{
            "options_after_the_input_are_the_outputs",
            {L"-f", L"rawvideo", L"-s", L"4x2", L"-i", L"-", L"-s", L"640x480", L"-pix_fmt", L"rgb24", L"out.mkv"},
            12},
        ReadingCase{
            "format_after_the_input_is_the_outputs", {L"-s", L"2x2", L"-i", L"-", L"-f", L"rawvideo", L"out.yuv"}, 0},
        ReadingCase{"trailing_options_apply_to_nothing",
                    {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-", L"out.mkv", L"-s", L"8x8"},
                    6},
        ReadingCase{"input_after_the_output", {L"out.mkv", L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-"}, 6},
        ReadingCase{"last_size_wins", {L"-f", L"rawvideo", L"-s", L"8x8", L"-s", L"2x2", L"-i", L"-"}, 6},
        ReadingCase{"last_pixel_format_wins",
                    {L"-f", L"rawvideo", L"-pix_fmt", L"rgb24", L"-pix_fmt", L"gray", L"-s", L"2x2", L"-i", L"-"},
                    4},
        ReadingCase{"last_format_wins_rawvideo", {L"-f", L"s16le", L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-"}, 6},
        ReadingCase{"last_format_wins_another", {L"-f", L"rawvideo", L"-f", L"s16le", L"-s", L"2x2", L"-i", L"-"}, 0},
        ReadingCase{"format_names_ignore_case", {L"-f", L"RawVideo", L"-s", L"2x2", L"-i", L"-"}, 6},
        ReadingCase{"format_name_whole", {L"-f", L"rawvideo,", L"-s", L"2x2", L"-i", L"-"}, 0},
        ReadingCase{"format_name_not_a_prefix", {L"-f", L"raw", L"-s", L"2x2", L"-i", L"-"}, 0},
        ReadingCase{"long_forms",
                    {L"-f", L"rawvideo", L"-pixel_format", L"rgb24", L"-video_size", L"320x240", L"-i", L"-"},
                    230400},
        ReadingCase{"size_wins_over_video_size_after_it",
                    {L"-f", L"rawvideo", L"-video_size", L"8x8", L"-s", L"4x4", L"-i", L"-"},
                    24},
        ReadingCase{"size_wins_over_video_size_before_it",
                    {L"-f", L"rawvideo", L"-s", L"4x4", L"-video_size", L"8x8", L"-i", L"-"},
                    24},
        ReadingCase{"pix_fmt_wins_over_pixel_format",
                    {L"-f", L"rawvideo", L"-pix_fmt", L"gray", L"-pixel_format", L"rgb24", L"-s", L"5x3", L"-i", L"-"},
                    15},
        ReadingCase{"last_video_size_wins",
                    {L"-f", L"rawvideo", L"-video_size", L"8x8", L"-video_size", L"2x2", L"-i", L"-"},
                    6},
        ReadingCase{"specifiers",
                    {L"-f:v", L"rawvideo", L"-s:v:0", L"33x17", L"-pix_fmt:v", L"yuv422p10le", L"-i", L"-"},
                    2278},
        ReadingCase{"any_specifiers_last_size",
                    {L"-f", L"rawvideo", L"-s:v", L"8x8", L"-s:a", L"6x4", L"-s:0", L"3x3", L"-i", L"-"},
                    17},
        ReadingCase{
            "video_size_with_a_specifier_is_no_option", {L"-f", L"rawvideo", L"-video_size:v", L"2x2", L"-i", L"-"}, 0},
        ReadingCase{"pixel_format_with_a_specifier_does_not_reach_the_demuxer",
                    {L"-f", L"rawvideo", L"-s", L"2x2", L"-pixel_format:v", L"rgb24", L"-i", L"-"},
                    6},
        ReadingCase{"values_that_look_like_options_are_values",
                    {L"-f", L"rawvideo", L"-metadata", L"-s", L"-s", L"2x2", L"-filter_complex", L"-", L"-map", L"-i",
                     L"-i", L"-"},
                    6},
        ReadingCase{"avoptions_take_a_value",
                    {L"-f", L"rawvideo", L"-preset", L"-s", L"-framerate", L"30", L"-s", L"2x2", L"-i", L"-"},
                    6},
        ReadingCase{"booleans_and_flags_take_none",
                    {L"-y", L"-f", L"rawvideo", L"-nostats", L"-hide_banner", L"-report", L"-vstats", L"-re",
                     L"-noautorotate", L"-s", L"2x2", L"-i", L"-"},
                    6},
        ReadingCase{"booleans_with_a_value",
                    {L"-f", L"rawvideo", L"-autorotate", L"0", L"-autoscale:v", L"1", L"-s", L"2x2", L"-i", L"-"},
                    6},
        ReadingCase{
            "no_form_of_a_flag_is_no_boolean", {L"-f", L"rawvideo", L"-novstats", L"-s", L"2x2", L"-i", L"-"}, 0},
        ReadingCase{"no_form_with_a_specifier", {L"-f", L"rawvideo", L"-nostdin:x", L"-s", L"2x2", L"-i", L"-"}, 6},
        ReadingCase{"dash_dash_makes_the_next_a_file",
                    {L"-f", L"rawvideo", L"-s", L"8x8", L"--", L"-x.nut", L"-f", L"rawvideo", L"-s", L"2x2", L"-i",
                     L"-", L"--", L"-out.mkv"},
                    6},
        ReadingCase{
            "dash_dash_after_dash_dash_is_no_file", {L"-f", L"rawvideo", L"--", L"--", L"-s", L"2x2", L"-i", L"-"}, 0},
        ReadingCase{
            "input_file_after_dash_dash_is_an_output", {L"-f", L"rawvideo", L"-s", L"2x2", L"--", L"-i", L"-"}, 0},
        ReadingCase{"input_named_dash_dash", {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"--", L"-"}, 0},
        ReadingCase{
            "ending_option_anywhere", {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-", L"out.mkv", L"-version"}, 0},
        ReadingCase{"ending_option_long_help", {L"--help", L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-"}, 0},
        ReadingCase{"ending_option_as_a_value_is_a_value",
                    {L"-metadata", L"-h", L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-"},
                    6},
        ReadingCase{"ending_option_after_dash_dash_is_a_file",
                    {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-", L"--", L"-version"},
                    6},
        ReadingCase{"input_without_a_file", {L"-f", L"rawvideo", L"-s", L"2x2", L"-i"}, 0},
        ReadingCase{"value_missing_at_the_end", {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-", L"-pix_fmt"}, 0},
        ReadingCase{"unknown_option_at_the_end", {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-", L"-bogus"}, 0},
        ReadingCase{"no_form_at_the_end", {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-", L"-nostdin"}, 6},
        ReadingCase{
            "skipped_initial_bytes", {L"-f", L"rawvideo", L"-skip_initial_bytes", L"4", L"-s", L"2x2", L"-i", L"-"}, 0},
        ReadingCase{"no_initial_bytes_skipped",
                    {L"-f", L"rawvideo", L"-skip_initial_bytes", L"0", L"-s", L"2x2", L"-i", L"-"},
                    6},
        ReadingCase{"no_arguments", {}, 0},
        ReadingCase{"empty_argument_is_an_output", {L"-f", L"rawvideo", L"", L"-s", L"2x2", L"-i", L"-"}, 0}),
    CaseName<ReadingCase>);

// ---- the input from standard input ----------------------------------------

struct SourceCase {
    const char* name;
    std::wstring url;
    // Whether the URL is taken as standard input; when it is not, no input reads standard input
    // and the size is 0.
    bool counted;
};

void PrintTo(const SourceCase& c, std::ostream* out)
{
    PrintCase(c, out);
}

class StandardInput : public testing::TestWithParam<SourceCase> {};

TEST_P(StandardInput, IsReadFromTheUrlsThatReadIt)
{
    // -nostdin keeps ffmpeg's key reading out of the result, so only the URL decides; a 2x2
    // yuv420p picture is 4 + 1 + 1 = 6 bytes.
    const PictureSize size =
        RawPictureSize({L"-nostdin", L"-f", L"rawvideo", L"-s", L"2x2", L"-i", GetParam().url, L"out.mkv"});
    EXPECT_EQ(size.bytes, GetParam().counted ? 6u : 0u) << size.whyNot;
}

// A pipe: URL counts when its text reads as descriptor 0 or as no number at all: pipe:abc, pipe:1x
// and pipe:0 with a trailing space count like pipe:0, while pipe: 7 and pipe:-1 name other
// descriptors. Numbers past int, capitals and other protocols wrapped around pipe: do not count.
// Paths to descriptor 0 count with a file: prefix, doubled slashes or a ./ folder, but not with a
// trailing slash, a leading zero, another process's folder or no leading slash.
INSTANTIATE_TEST_SUITE_P(
    RawVideoUrls, StandardInput,
    testing::Values(
        SourceCase{"dash", L"-", true}, SourceCase{"pipe", L"pipe:", true}, SourceCase{"pipe_0", L"pipe:0", true},
        SourceCase{"pipe_00", L"pipe:00", true}, SourceCase{"pipe_plus_0", L"pipe:+0", true},
        SourceCase{"pipe_minus_0", L"pipe:-0", true}, SourceCase{"pipe_space_0", L"pipe: 0", true},
        SourceCase{"pipe_abc", L"pipe:abc", true}, SourceCase{"pipe_1x", L"pipe:1x", true},
        SourceCase{"pipe_0_space", L"pipe:0 ", true}, SourceCase{"pipe_1", L"pipe:1", false},
        SourceCase{"pipe_space_7", L"pipe: 7", false}, SourceCase{"pipe_minus_1", L"pipe:-1", false},
        SourceCase{"pipe_int_max", L"pipe:2147483647", false}, SourceCase{"pipe_int_min", L"pipe:-2147483648", false},
        SourceCase{"pipe_past_int", L"pipe:4294967296", false}, SourceCase{"dev_stdin", L"/dev/stdin", true},
        SourceCase{"file_dev_stdin", L"file:/dev/stdin", true},
        SourceCase{"file_url_dev_stdin", L"file:///dev/stdin", true},
        SourceCase{"doubled_slashes", L"//dev//stdin", true}, SourceCase{"dot_folder", L"/dev/./stdin", true},
        SourceCase{"dev_fd_0", L"/dev/fd/0", true}, SourceCase{"file_dev_fd_0", L"file:/dev/fd/0", true},
        SourceCase{"proc_self_fd_0", L"/proc/self/fd/0", true},
        SourceCase{"proc_thread_self_fd_0", L"/proc/thread-self/fd/0", true},
        SourceCase{"dev_stdin_slash", L"/dev/stdin/", false}, SourceCase{"dev_fd_00", L"/dev/fd/00", false},
        SourceCase{"proc_pid_fd_0", L"/proc/1/fd/0", false}, SourceCase{"cache_pipe", L"cache:pipe:", false},
        SourceCase{"pipe_capitals", L"PIPE:", false}, SourceCase{"relative_stdin", L"stdin", false},
        SourceCase{"a_file", L"video.yuv", false}, SourceCase{"file_dash", L"file:-", false}),
    CaseName<SourceCase>);

// Without -nostdin, ffmpeg also reads key presses from standard input unless some input is named
// -, a pipe: URL or exactly /dev/stdin; /dev/fd/0 and file:/dev/stdin leave key reading on, so
// they are refused. The last of -stdin and -nostdin wins, and an input that may or may not be
// standard input refuses the list like a second one.
INSTANTIATE_TEST_SUITE_P(
    RawVideoInputs, Reading,
    testing::Values(
        ReadingCase{"standard_input_beside_a_file",
                    {L"-nostdin", L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"a.yuv", L"-f", L"rawvideo", L"-s", L"4x2",
                     L"-i", L"pipe:", L"out.mkv"},
                    12},
        ReadingCase{"two_standard_inputs",
                    {L"-nostdin", L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-", L"-f", L"rawvideo", L"-s", L"2x2",
                     L"-i", L"/dev/stdin"},
                    0},
        ReadingCase{"standard_input_and_one_that_may_be",
                    {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-", L"-i", L"async:pipe:0"},
                    0},
        ReadingCase{"key_presses_read_beside_dev_fd_0", {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"/dev/fd/0"}, 0},
        ReadingCase{"key_presses_read_beside_file_dev_stdin",
                    {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"file:/dev/stdin"},
                    0},
        ReadingCase{"no_key_presses_beside_dev_stdin", {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"/dev/stdin"}, 6},
        ReadingCase{"no_key_presses_beside_another_pipe",
                    {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"/dev/fd/0", L"-i", L"pipe:5"},
                    6},
        ReadingCase{"key_presses_again_after_nostdin",
                    {L"-nostdin", L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"/dev/fd/0", L"-stdin"},
                    0},
        ReadingCase{"nostdin_after_stdin",
                    {L"-stdin", L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"/dev/fd/0", L"-nostdin"},
                    6}),
    CaseName<ReadingCase>);

// ---- picture sizes ----------------------------------------------------------

struct SizeCase {
    const char* name;
    // The value given to -s, either WIDTHxHEIGHT or a named size.
    std::wstring size;
    DWORD bytes;  // of yuv420p
};

void PrintTo(const SizeCase& c, std::ostream* out)
{
    PrintCase(c, out);
}

class Sizes : public testing::TestWithParam<SizeCase> {};

TEST_P(Sizes, AreReadAsFFmpegReadsThem)
{
    // Every size is read as yuv420p, the default pixel format, so bytes are w × h plus two chroma
    // planes of ceil(w/2) × ceil(h/2).
    const PictureSize size = RawPictureSize({L"-f", L"rawvideo", L"-s", GetParam().size, L"-i", L"-"});
    EXPECT_EQ(size.bytes, GetParam().bytes) << size.whyNot;
}

// 4x4 is 16 + 4 + 4 = 24, ntsc is 720 × 480 × 3 / 2 = 518400, and 2080767x1 is 2080767 + 2 ×
// 1040384 = 4161535. Separators may be x, X, *, : or a space; numbers may have leading white
// space, a plus sign or zeros; anything after the height, a negative number, a zero or a fraction
// is refused. 2080767 is the largest side accepted with the other side 1, while 2080768 and
// 16384x16384 exceed ffmpeg's limit.
INSTANTIATE_TEST_SUITE_P(
    RawVideoSizes, Sizes,
    testing::Values(SizeCase{"ntsc", L"ntsc", 518400}, SizeCase{"pal", L"pal", 622080},
                    SizeCase{"qcif", L"qcif", 38016}, SizeCase{"film", L"film", 126720},
                    SizeCase{"ntsc_film", L"ntsc-film", 126720}, SizeCase{"hd1080", L"hd1080", 3110400},
                    SizeCase{"k2scope", L"2kscope", 2635776}, SizeCase{"k4", L"4k", 13271040},
                    SizeCase{"k4flat", L"4kflat", 12947040}, SizeCase{"uhd2160", L"uhd2160", 12441600},
                    SizeCase{"uhd4320", L"uhd4320", 49766400}, SizeCase{"whuxga", L"whuxga", 55296000},
                    SizeCase{"names_have_case", L"NTSC", 0}, SizeCase{"names_whole", L"ntsc ", 0},
                    SizeCase{"name_then_more", L"4kx2", 0}, SizeCase{"x", L"4x4", 24}, SizeCase{"star", L"4*4", 24},
                    SizeCase{"colon", L"4:4", 24}, SizeCase{"space", L"4 4", 24}, SizeCase{"capital_x", L"4X4", 24},
                    SizeCase{"digit", L"404", 0}, SizeCase{"two_byte_separator", L"4\u00e94", 0},
                    SizeCase{"no_separator", L"4", 0}, SizeCase{"no_height", L"4x", 0}, SizeCase{"no_width", L"x4", 0},
                    SizeCase{"trailing_space", L"4x4 ", 0}, SizeCase{"leading_white_space", L" \t4x\v4", 24},
                    SizeCase{"plus_signs", L"+4x+4", 24}, SizeCase{"leading_zeros", L"0004x04", 24},
                    SizeCase{"negative_width", L"-4x4", 0}, SizeCase{"negative_height", L"4x-4", 0},
                    SizeCase{"zero", L"0x4", 0}, SizeCase{"fraction", L"4.5x4", 0},
                    SizeCase{"two_separators", L"4xx4", 0}, SizeCase{"empty", L"", 0}, SizeCase{"none", L"none", 0},
                    SizeCase{"widest", L"2080767x1", 4161535}, SizeCase{"too_wide", L"2080768x1", 0},
                    SizeCase{"highest", L"1x2080767", 4161535}, SizeCase{"too_high", L"1x2080768", 0},
                    SizeCase{"square_within", L"16000x16000", 384000000}, SizeCase{"square_past", L"16384x16384", 0},
                    SizeCase{"width_past_int", L"4294967300x4", 0}, SizeCase{"height_past_int", L"4x4294967300", 0},
                    SizeCase{"negative_past_int", L"-4294967292x4", 0}, SizeCase{"int_max", L"2147483647x1", 0}),
    CaseName<SizeCase>);

// ---- pixel formats ----------------------------------------------------------

struct FormatCase {
    // A pixel format name as given to -pix_fmt.
    std::wstring format;
    std::wstring size;
    // Bytes for one picture of that format and size.
    DWORD bytes;
};

class Formats : public testing::TestWithParam<FormatCase> {};

// Declared ahead because PrintTo below uses it before its definition.
std::string FormatCaseName(const testing::TestParamInfo<FormatCase>& info);

// Formats cases carry no name field, so the printed form reuses the generated test name; the index
// given is not used by it.
void PrintTo(const FormatCase& c, std::ostream* out)
{
    *out << FormatCaseName(testing::TestParamInfo<FormatCase>(c, 0));
}

TEST_P(Formats, GiveFFmpegsBufferSize)
{
    const PictureSize size =
        RawPictureSize({L"-f", L"rawvideo", L"-pix_fmt", GetParam().format, L"-s", GetParam().size, L"-i", L"-"});
    EXPECT_EQ(size.bytes, GetParam().bytes) << size.whyNot;
}

// Letters and digits are kept and every other character becomes an underscore, so gray8,y8 at 3x3
// is named f_gray8_y8_3x3; names must stay distinct within each instantiation.
std::string FormatCaseName(const testing::TestParamInfo<FormatCase>& info)
{
    std::string name;
    for (const wchar_t c : info.param.format + L"_" + info.param.size) {
        const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
        name += plain ? static_cast<char>(c) : '_';
    }
    return "f_" + name;
}

// Packed formats take bytes per pixel times pixels: 3 for rgb24, 4 for the alpha and padding
// forms, 6 and 8 for the 16-bit ones, 1 and 2 for gray. The 4:2:2 packed forms take 2 bytes per
// pixel on a width rounded up to even: 5x2 is 6 × 2 × 2 = 24 and 1x1 is 4.
INSTANTIATE_TEST_SUITE_P(
    RawVideoPacked, Formats,
    testing::Values(
        FormatCase{L"rgb24", L"3x3", 27}, FormatCase{L"bgr24", L"3x3", 27}, FormatCase{L"rgba", L"3x3", 36},
        FormatCase{L"bgra", L"3x3", 36}, FormatCase{L"argb", L"3x3", 36}, FormatCase{L"abgr", L"3x3", 36},
        FormatCase{L"rgb0", L"3x3", 36}, FormatCase{L"bgr0", L"3x3", 36}, FormatCase{L"0rgb", L"3x3", 36},
        FormatCase{L"0bgr", L"3x3", 36}, FormatCase{L"rgb48le", L"3x3", 54}, FormatCase{L"rgb48be", L"3x3", 54},
        FormatCase{L"bgr48le", L"3x3", 54}, FormatCase{L"bgr48be", L"3x3", 54}, FormatCase{L"rgba64le", L"3x3", 72},
        FormatCase{L"rgba64be", L"3x3", 72}, FormatCase{L"bgra64le", L"3x3", 72}, FormatCase{L"bgra64be", L"3x3", 72},
        FormatCase{L"rgb24", L"1x1", 3}, FormatCase{L"rgba64le", L"1920x1080", 16588800},
        FormatCase{L"gray", L"3x3", 9}, FormatCase{L"gray16le", L"3x3", 18}, FormatCase{L"gray16be", L"3x3", 18},
        FormatCase{L"yuyv422", L"3x3", 24}, FormatCase{L"uyvy422", L"3x3", 24}, FormatCase{L"yvyu422", L"3x3", 24},
        FormatCase{L"yuyv422", L"1x1", 4}, FormatCase{L"uyvy422", L"4x1", 8}, FormatCase{L"yuyv422", L"5x2", 24}),
    FormatCaseName);

// Chroma planes are rounded up: yuv420p 3x3 is 9 + 2 × (2 × 2) = 17, yuv422p 3x3 is 9 + 2 × (2 ×
// 3) = 21, and the 10-bit forms double every plane, so yuv420p10le 33x17 is 2 × (561 + 2 × 17 × 9)
// = 1734.
INSTANTIATE_TEST_SUITE_P(RawVideoPlanar, Formats,
                         testing::Values(FormatCase{L"yuv420p", L"3x3", 17}, FormatCase{L"yuvj420p", L"3x3", 17},
                                         FormatCase{L"yuv422p", L"3x3", 21}, FormatCase{L"yuvj422p", L"3x3", 21},
                                         FormatCase{L"yuv444p", L"3x3", 27}, FormatCase{L"yuvj444p", L"3x3", 27},
                                         FormatCase{L"yuv420p10le", L"3x3", 34}, FormatCase{L"yuv420p10be", L"3x3", 34},
                                         FormatCase{L"yuv422p10le", L"3x3", 42}, FormatCase{L"yuv422p10be", L"3x3", 42},
                                         FormatCase{L"yuv444p10le", L"3x3", 54}, FormatCase{L"yuv444p10be", L"3x3", 54},
                                         FormatCase{L"yuv420p", L"1x1", 3}, FormatCase{L"yuv420p", L"5x1", 11},
                                         FormatCase{L"yuv420p", L"1x5", 11}, FormatCase{L"yuv422p", L"5x1", 11},
                                         FormatCase{L"yuv420p10le", L"33x17", 1734}),
                         FormatCaseName);

// The semi-planar forms hold both chroma planes in one interleaved plane and keep the totals of
// their planar counterparts: nv12 5x3 is 15 + 6 × 2 = 27, p010le 1x1 is 2 × (1 + 2) = 6.
INSTANTIATE_TEST_SUITE_P(RawVideoSemiPlanar, Formats,
                         testing::Values(FormatCase{L"nv12", L"3x3", 17}, FormatCase{L"nv21", L"3x3", 17},
                                         FormatCase{L"nv16", L"3x3", 21}, FormatCase{L"nv24", L"3x3", 27},
                                         FormatCase{L"nv42", L"3x3", 27}, FormatCase{L"p010le", L"3x3", 34},
                                         FormatCase{L"p010be", L"3x3", 34}, FormatCase{L"p210le", L"3x3", 42},
                                         FormatCase{L"p210be", L"3x3", 42}, FormatCase{L"p410le", L"3x3", 54},
                                         FormatCase{L"p410be", L"3x3", 54}, FormatCase{L"nv12", L"1x1", 3},
                                         FormatCase{L"p010le", L"1x1", 6}, FormatCase{L"nv12", L"5x3", 27}),
                         FormatCaseName);

// Other spellings: rgb32 and bgr32 are 4 bytes, gray16 is 2; some names match in capitals (Y8,
// GRAY8, Y16LE) and others do not (GRAY16, YUV420P). A comma-separated list such as gray8,y8
// counts, but not with a trailing comma, and yuv420p12le, the empty name and the over-long name
// are not counted.
INSTANTIATE_TEST_SUITE_P(RawVideoNames, Formats,
                         testing::Values(FormatCase{L"rgb32", L"3x3", 36}, FormatCase{L"bgr32", L"3x3", 36},
                                         FormatCase{L"gray16", L"3x3", 18}, FormatCase{L"yuv420p10", L"3x3", 34},
                                         FormatCase{L"p010", L"3x3", 34}, FormatCase{L"y8", L"3x3", 9},
                                         FormatCase{L"Y8", L"3x3", 9}, FormatCase{L"GRAY8", L"3x3", 9},
                                         FormatCase{L"gray8,y8", L"3x3", 9}, FormatCase{L"gray8,Y", L"3x3", 9},
                                         FormatCase{L"gray8,y8,", L"3x3", 0}, FormatCase{L"Y16LE", L"3x3", 18},
                                         FormatCase{L"y16", L"3x3", 18}, FormatCase{L"GRAY16", L"3x3", 0},
                                         FormatCase{L"YUV420P", L"3x3", 0}, FormatCase{L"yuv420p12le", L"3x3", 0},
                                         FormatCase{L"", L"3x3", 0},
                                         FormatCase{L"gray16xxxxxxxxxxxxxxxxxxxxxxxx", L"3x3", 0}),
                         FormatCaseName);

TEST(RawVideoFormats, YuvFourTwoZeroWhenNoneIsGiven)
{
    // With no -pix_fmt the input is read as yuv420p: 3x3 gives 9 + 4 + 4 = 17.
    EXPECT_EQ(RawPictureSize({L"-f", L"rawvideo", L"-s", L"3x3", L"-i", L"-"}).bytes, 17u);
}

// ---- what the trace is told ---------------------------------------------

struct ReasonCase {
    const char* name;
    Arguments arguments;
    // The exact reason RawPictureSize should give; any change of its wording must change these
    // strings too.
    std::string whyNot;
};

void PrintTo(const ReasonCase& c, std::ostream* out)
{
    PrintCase(c, out);
}

class Reasons : public testing::TestWithParam<ReasonCase> {};

TEST_P(Reasons, SayWhyNot)
{
    // Every case here fails, so the size must be 0 and only the reason varies.
    const PictureSize size = RawPictureSize(GetParam().arguments);
    EXPECT_EQ(size.bytes, 0u);
    EXPECT_EQ(size.whyNot, GetParam().whyNot);
}

// Inputs are quoted in single quotes as given; two_inputs names both in their order, and an input
// that may be standard input, such as cache:pipe: or a pipe: number past int, is named on its own.
INSTANTIATE_TEST_SUITE_P(
    RawVideoTrace, Reasons,
    testing::Values(
        ReasonCase{"no_input", {L"out.mkv"}, "no input reads standard input"},
        ReasonCase{"two_inputs", {L"-i", L"-", L"-i", L"pipe:0"}, "two inputs read standard input: '-' and 'pipe:0'"},
        ReasonCase{
            "unclear_input", {L"-i", L"-", L"-i", L"cache:pipe:"}, "the input 'cache:pipe:' may read standard input"},
        ReasonCase{
            "number_past_int", {L"-i", L"pipe:4294967296"}, "the input 'pipe:4294967296' may read standard input"},
        ReasonCase{"keys",
                   {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"/dev/fd/0"},
                   "ffmpeg also reads key presses from standard input (no -nostdin)"},
        ReasonCase{"no_format", {L"-s", L"2x2", L"-i", L"-"}, "the input from standard input has no -f rawvideo"},
        ReasonCase{"other_format",
                   {L"-f", L"image2pipe", L"-i", L"-"},
                   "the input from standard input is read as 'image2pipe', not rawvideo"},
        ReasonCase{"no_size", {L"-f", L"rawvideo", L"-i", L"-"}, "the input from standard input has no picture size"},
        ReasonCase{"unreadable_size",
                   {L"-f", L"rawvideo", L"-s", L"4x4 ", L"-i", L"-"},
                   "ffmpeg reads no picture size in '4x4 '"},
        ReasonCase{"zero_size", {L"-f", L"rawvideo", L"-s", L"0x4", L"-i", L"-"}, "ffmpeg takes no picture size '0x4'"},
        ReasonCase{"too_large",
                   {L"-f", L"rawvideo", L"-s", L"2080768x1", L"-i", L"-"},
                   "ffmpeg refuses the picture size 2080768x1"},
        ReasonCase{"past_int",
                   {L"-f", L"rawvideo", L"-s", L"4294967300x4", L"-i", L"-"},
                   "the picture size '4294967300x4' has a number past ffmpeg's int"},
        ReasonCase{"unknown_format",
                   {L"-f", L"rawvideo", L"-s", L"2x2", L"-pix_fmt", L"yuv420p12le", L"-i", L"-"},
                   "the pixel format 'yuv420p12le' is not among those counted"},
        ReasonCase{"skip",
                   {L"-f", L"rawvideo", L"-skip_initial_bytes", L"4", L"-s", L"2x2", L"-i", L"-"},
                   "-skip_initial_bytes moves the pictures' starts"},
        ReasonCase{"ending",
                   {L"-f", L"rawvideo", L"-s", L"2x2", L"-i", L"-", L"-formats"},
                   "ffmpeg ends at -formats before it reads an input"},
        ReasonCase{"missing_value", {L"-i", L"-", L"-s"}, "-s has no value"},
        ReasonCase{"missing_file", {L"-i"}, "-i has no file after it"},
        ReasonCase{"unknown_last", {L"-i", L"-", L"-bogus:v"}, "ffmpeg knows no option -bogus:v without a value"}),
    CaseName<ReasonCase>);

// ---- the arguments' text --------------------------------------------------

// The reason quotes the argument as ffmpeg reads it: UTF-8.
std::string QuotedBack(const std::wstring& size)
{
    // An unreadable -s value is quoted back whole in the reason, which shows the bytes the
    // argument turned into.
    return RawPictureSize({L"-f", L"rawvideo", L"-s", size, L"-i", L"-"}).whyNot;
}

TEST(RawVideoText, ArgumentsAreReadAsUtf8)
{
    // é becomes the two UTF-8 bytes C3 A9 and € the three E2 82 AC; the literal is split so the
    // hex escape does not swallow the following 4.
    EXPECT_EQ(QuotedBack(L"4\u00e94"),
              "ffmpeg reads no picture size in '4\xc3\xa9"
              "4'");
    EXPECT_EQ(QuotedBack(L"4\u20ac4"),
              "ffmpeg reads no picture size in '4\xe2\x82\xac"
              "4'");
    // A character outside the BMP is one code point of four UTF-8 bytes.
    EXPECT_EQ(QuotedBack(L"4\U0001F600"), "ffmpeg reads no picture size in '4\xf0\x9f\x98\x80'");
}

TEST(RawVideoText, SurrogatePairsAreOneCodePoint)
{
    // The same character spelt as its two UTF-16 units; high then low makes one code point and
    // gives the same four bytes.
    const std::wstring pair = {L'4', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(QuotedBack(pair), "ffmpeg reads no picture size in '4\xf0\x9f\x98\x80'");
}

TEST(RawVideoText, LoneSurrogatesAreReplaced)
{
    // Each surrogate without a partner in the right order becomes the replacement character, three
    // bytes EF BF BD; in the reversed pair both units are alone, so two replacements follow the 4.
    const std::wstring high = {L'4', static_cast<wchar_t>(0xD800), L'4'};
    const std::wstring low = {L'4', static_cast<wchar_t>(0xDC41), L'4'};
    const std::wstring reversed = {L'4', static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xD83D)};
    EXPECT_EQ(QuotedBack(high),
              "ffmpeg reads no picture size in '4\xef\xbf\xbd"
              "4'");
    EXPECT_EQ(QuotedBack(low),
              "ffmpeg reads no picture size in '4\xef\xbf\xbd"
              "4'");
    EXPECT_EQ(QuotedBack(reversed), "ffmpeg reads no picture size in '4\xef\xbf\xbd\xef\xbf\xbd'");
}

TEST(RawVideoText, AnArgumentEndsAtANul)
{
    // The wstring is built with length 9 so it holds a NUL; only the 4x4 before it is read, as
    // ffmpeg sees each argument as a NUL-ended string, giving 24.
    EXPECT_EQ(RawPictureSize({L"-f", L"rawvideo", L"-s", std::wstring(L"4x4\0 junk", 9), L"-i", L"-"}).bytes, 24u);
}

}  // namespace
