// One raw picture's size, read from the encoder's arguments as ffmpeg 5.1
// reads them, for the input it reads as raw video from standard input.
//
// ffmpeg splits its command line from left to right:
//   - "--" makes the next argument a file name;
//   - an argument that does not start with '-', or '-' alone, is an output
//     file, and ends the group of options before it;
//   - "-i URL" ends an input group, with URL as its file;
//   - any other argument is an option. Its name up to the first ':' is
//     looked up among ffmpeg's own options, each of which takes the next
//     argument or none; a name not among them is a codec, format or scaler
//     option (an AVOption), which takes the next argument; failing that,
//     "-noNAME" for a boolean NAME takes none; and anything else stops
//     ffmpeg.
// Options belong to the group they precede; those after the last file
// belong to none. For a rawvideo input, its last -s (whatever its stream
// specifier) sets the demuxer's video_size over any -video_size, its last
// -pix_fmt the pixel_format over any -pixel_format, and the demuxer then
// takes packets of exactly one picture:
// av_image_get_buffer_size(format, width, height, 1).
//
// Wherever the reading is in doubt the answer is 0: a wrong size would
// make every "!" lie, while 0 leaves the relay counting as it always has.
#include "relay/relay.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- the arguments as ffmpeg's bytes ----------------------------------------

const char32_t ReplacementCharacter = 0xFFFD;
const char32_t LargestCodePoint = 0x10FFFF;

bool IsHighSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char32_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

void AppendUtf8(std::string& bytes, char32_t codePoint)
{
    if (codePoint < 0x80) {
        bytes += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        bytes += static_cast<char>(0xC0 | (codePoint >> 6));
        bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        bytes += static_cast<char>(0xE0 | (codePoint >> 12));
        bytes += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | (codePoint >> 18));
        bytes += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// ffmpeg reads its arguments as UTF-8 bytes, and a size's separator is one
// byte to it. A surrogate pair (UTF-16's form of a code point past U+FFFF)
// is that code point; a lone surrogate or a value past U+10FFFF becomes
// U+FFFD, never a single byte that could pass for a separator. An argument
// ends at a NUL, as a C program's does.
std::string Utf8FromWide(const std::wstring& text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size() && text[i] != L'\0'; ++i) {
        char32_t codePoint = static_cast<char32_t>(text[i]);
        if (IsHighSurrogate(codePoint) && i + 1 < text.size() && IsLowSurrogate(static_cast<char32_t>(text[i + 1]))) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(codePoint) || IsLowSurrogate(codePoint) || codePoint > LargestCodePoint) {
            codePoint = ReplacementCharacter;
        }
        AppendUtf8(bytes, codePoint);
    }
    return bytes;
}

bool StartsWith(std::string_view text, std::string_view start)
{
    return text.substr(0, start.size()) == start;
}

char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string AsciiLowered(std::string_view text)
{
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), AsciiLower);
    return lowered;
}

// av_strncasecmp over C strings: past its end a string reads as NUL.
bool SameIgnoringCase(std::string_view a, std::string_view b, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const char x = i < a.size() ? a[i] : '\0';
        const char y = i < b.size() ? b[i] : '\0';
        if (AsciiLower(x) != AsciiLower(y)) {
            return false;
        }
        if (x == '\0') {
            return true;
        }
    }
    return true;
}

// av_match_name: `name` against a comma-separated list, without regard to
// ASCII case. Each entry is compared over the longer of its own length and
// the name's, and the list runs on past the entry's comma, so "gray8,y8"
// matches the list "gray8,y8" as a whole. (No list here has ffmpeg's '-'
// entries, which exclude a name.)
bool MatchName(std::string_view name, std::string_view names)
{
    for (size_t start = 0; start < names.size();) {
        const size_t comma = std::min(names.find(',', start), names.size());
        if (SameIgnoringCase(name, names.substr(start), std::max(comma - start, name.size()))) {
            return true;
        }
        start = comma + 1;
    }
    return false;
}

// strtol's reading of a decimal number in the C locale, from `position`:
// white space, a sign, digits. Without digits the value is 0 and
// `position` stays where it was, as strtol's end pointer does. `fits` is
// false for a value past int's range: ffmpeg keeps strtol's long in an
// int, which gives one number where long has 64 bits and another where it
// has 32.
void ReadDecimal(std::string_view text, size_t& position, long long& value, bool& fits)
{
    const long long Saturation = 1LL << 40;  // past int's range; keeps the sum from overflowing
    size_t at = position;
    while (at < text.size() && std::string_view(" \t\n\v\f\r").find(text[at]) != std::string_view::npos) {
        ++at;
    }
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        ++at;
    }
    const size_t digits = at;
    long long magnitude = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        magnitude = std::min(magnitude * 10 + (text[at] - '0'), Saturation);
        ++at;
    }
    value = negative ? -magnitude : magnitude;
    fits = value >= INT_MIN && value <= INT_MAX;
    if (at > digits) {
        position = at;
    }
}

// ---- ffmpeg's own options ------------------------------------------------

// ffmpeg 5.1's table of its own options, by how the splitting treats them.
// "-noNAME" is an option only for the booleans, of both kinds.
// clang-format off
const std::string_view OptionsTakingAValue[] = {
    "loglevel", "v", "max_alloc", "cpuflags", "cpucount", "f", "c", "codec", "pre", "map", "map_channel",
    "map_metadata", "map_chapters", "t", "to", "fs", "ss", "sseof", "seek_timestamp", "isync", "itsoffset",
    "itsscale", "timestamp", "metadata", "program", "dframes", "progress", "timelimit", "readrate", "target",
    "vsync", "frame_drop_threshold", "async", "adrift_threshold", "copytb", "apad", "dts_delta_threshold",
    "dts_error_threshold", "abort_on", "copypriorss", "frames", "tag", "q", "qscale", "profile", "filter",
    "filter_threads", "filter_script", "reinit_filter", "filter_complex", "filter_complex_threads", "lavfi",
    "filter_complex_script", "stats_period", "attach", "dump_attachment", "stream_loop", "max_error_rate",
    "discard", "disposition", "thread_queue_size", "bits_per_raw_sample", "vframes", "r", "fpsmax", "s",
    "aspect", "pix_fmt", "rc_override", "vcodec", "timecode", "pass", "passlogfile", "vstats_file",
    "vstats_version", "vf", "intra_matrix", "inter_matrix", "chroma_intra_matrix", "top", "vtag", "fps_mode",
    "streamid", "force_key_frames", "ab", "b", "hwaccel", "hwaccel_device", "hwaccel_output_format", "aframes",
    "aq", "ar", "ac", "acodec", "atag", "vol", "sample_fmt", "channel_layout", "ch_layout", "af",
    "guess_layout_max", "scodec", "stag", "canvas_size", "muxdelay", "muxpreload", "sdp_file", "time_base",
    "enc_time_base", "bsf", "absf", "vbsf", "apre", "vpre", "spre", "fpre", "max_muxing_queue_size",
    "muxing_queue_data_threshold", "dcodec", "vaapi_device", "qsv_device", "init_hw_device", "filter_hw_device"};
// clang-format on
// Take no value.
const std::string_view Flags[] = {"report", "vstats"};
// clang-format off
const std::string_view Booleans[] = {
    "hide_banner", "y", "n", "ignore_unknown", "copy_unknown", "recast_media", "accurate_seek", "benchmark",
    "benchmark_all", "stdin", "dump", "hex", "re", "copyts", "start_at_zero", "shortest", "bitexact", "xerror",
    "copyinkf", "auto_conversion_filters", "stats", "debug_ts", "find_stream_info", "vn", "psnr", "qphist",
    "force_fps", "an", "sn", "fix_sub_duration", "dn"};
// clang-format on
// Take a value, yet their "-noNAME" takes none.
const std::string_view BooleansTakingAValue[] = {"autorotate", "autoscale"};
// Print something and end ffmpeg, once the whole command line is split,
// wherever they stand. Each takes the next argument, if there is one, as
// its topic.
// clang-format off
const std::string_view OptionsEndingFFmpeg[] = {
    "L", "h", "?", "help", "-help", "version", "buildconf", "formats", "muxers", "demuxers", "devices",
    "codecs", "decoders", "encoders", "bsfs", "protocols", "filters", "pix_fmts", "layouts", "sample_fmts",
    "dispositions", "colors", "sources", "sinks", "hwaccels"};
// clang-format on

template <size_t Count>
bool Lists(const std::string_view (&names)[Count], std::string_view name)
{
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool IsBoolean(std::string_view name)
{
    return Lists(Booleans, name) || Lists(BooleansTakingAValue, name);
}

// ---- the command line in groups ------------------------------------------

// What an input group says about its file, each the last one given.
struct InputGroup {
    std::string url;
    std::optional<std::string> format;       // -f
    std::optional<std::string> size;         // -s
    std::optional<std::string> videoSize;    // -video_size
    std::optional<std::string> pixFmt;       // -pix_fmt
    std::optional<std::string> pixelFormat;  // -pixel_format
    bool skipsInitialBytes = false;          // -skip_initial_bytes, but for "0"
};

struct CommandLine {
    std::vector<InputGroup> inputs;
    bool keyPressesAllowed = true;  // the last of -stdin and -nostdin
    std::string endingOption;       // the first option that ends ffmpeg
};

// An option of ffmpeg's own table, with its value if it takes one.
void TakeOwnOption(std::string_view name, const std::string* value, InputGroup& group, CommandLine& line)
{
    if (name == "stdin") {
        line.keyPressesAllowed = true;
    } else if (name == "f") {
        group.format = *value;
    } else if (name == "s") {
        group.size = *value;
    } else if (name == "pix_fmt") {
        group.pixFmt = *value;
    }
}

// An AVOption reaches the demuxer only under its exact name: the format
// layer looks up the whole option, stream specifier included, and
// "-video_size:v" is no option at all.
void TakeAVOption(const std::string& name, const std::string& value, InputGroup& group)
{
    if (name == "video_size") {
        group.videoSize = value;
    } else if (name == "pixel_format") {
        group.pixelFormat = value;
    } else if (name == "skip_initial_bytes") {
        group.skipsInitialBytes = value != "0";
    }
}

// One option, "-NAME" followed by `next` (null at the end): how many
// arguments it takes after itself, 0 or 1; -1, with the reason, when
// ffmpeg stops at it.
int TakeOption(const std::string& argument, const std::string* next, InputGroup& group, CommandLine& line,
               std::string& whyNot)
{
    const std::string name = argument.substr(1);
    const std::string_view table = std::string_view(name).substr(0, name.find(':'));
    if (Lists(OptionsEndingFFmpeg, table)) {
        if (line.endingOption.empty()) {
            line.endingOption = argument;
        }
        return next != nullptr ? 1 : 0;
    }
    if (Lists(Flags, table) || Lists(Booleans, table)) {
        TakeOwnOption(table, nullptr, group, line);
        return 0;
    }
    if (Lists(OptionsTakingAValue, table) || Lists(BooleansTakingAValue, table)) {
        if (next == nullptr) {
            whyNot = argument + " has no value";
            return -1;
        }
        TakeOwnOption(table, next, group, line);
        return 1;
    }
    // No AVOption is named "no" and a boolean's name, so these never take
    // the next argument.
    if (StartsWith(table, "no") && IsBoolean(table.substr(2))) {
        if (table == "nostdin") {
            line.keyPressesAllowed = false;
        }
        return 0;
    }
    // Taken as an AVOption. Were it none, ffmpeg would stop at it.
    if (next == nullptr) {
        whyNot = "ffmpeg knows no option " + argument + " without a value";
        return -1;
    }
    TakeAVOption(name, *next, group);
    return 1;
}

// Splits the arguments into ffmpeg's input groups; false, with the reason,
// when ffmpeg itself stops at them.
bool SplitLikeFFmpeg(const std::vector<std::string>& arguments, CommandLine& line, std::string& whyNot)
{
    InputGroup group;
    size_t fileNameAt = SIZE_MAX;  // the argument that "--" made a file name
    for (size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        const std::string* next = index + 1 < arguments.size() ? &arguments[index + 1] : nullptr;
        if (argument == "--") {
            fileNameAt = index + 1;
        } else if (argument.size() < 2 || argument[0] != '-' || index == fileNameAt) {
            group = InputGroup{};  // an output file's options
        } else if (argument == "-i") {
            if (next == nullptr) {
                whyNot = "-i has no file after it";
                return false;
            }
            group.url = *next;
            line.inputs.push_back(std::move(group));
            group = InputGroup{};
            ++index;
        } else {
            const int taken = TakeOption(argument, next, group, line, whyNot);
            if (taken < 0) {
                return false;
            }
            index += static_cast<size_t>(taken);
        }
    }
    return true;
}

// ---- the input from standard input ---------------------------------------

enum class Source { Other, StandardInput, Unclear };

// The same file as standard input on Linux, read with the file protocol.
const std::string_view StandardInputPaths[] = {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "/proc/thread-self/fd/0"};
// Parts of a file name that hint at standard input in a form not followed
// here: one of the paths above spelled otherwise ("/proc/1234/fd/0",
// "../dev/stdin"), or a protocol that reads through another
// ("cache:pipe:", "concatf:/dev/stdin").
const std::string_view StandardInputHints[] = {"stdin", "pipe:", "fd/0"};

// ffmpeg's pipe protocol reads the descriptor that follows "pipe:", as
// strtol reads it, and descriptor 0 when the rest is not wholly a number.
Source PipeSource(std::string_view number)
{
    size_t position = 0;
    long long descriptor = 0;
    bool fits = true;
    ReadDecimal(number, position, descriptor, fits);
    if (position == 0 || position != number.size()) {
        return Source::StandardInput;
    }
    if (!fits) {
        return Source::Unclear;
    }
    return descriptor == 0 ? Source::StandardInput : Source::Other;
}

// The path with "//" and "/./" read as the system reads them, as "/".
std::string TidiedPath(std::string_view path)
{
    std::string tidy(path);
    for (size_t at; (at = tidy.find("//")) != std::string::npos;) {
        tidy.erase(at, 1);
    }
    for (size_t at; (at = tidy.find("/./")) != std::string::npos;) {
        tidy.erase(at, 2);
    }
    return tidy;
}

Source InputSource(std::string_view url)
{
    if (url == "-") {
        return Source::StandardInput;
    }
    if (StartsWith(url, "pipe:")) {
        return PipeSource(url.substr(5));
    }
    // The file protocol takes the rest as a path, slashes and all.
    std::string_view path = url;
    if (StartsWith(path, "file:")) {
        path.remove_prefix(5);
    }
    if (Lists(StandardInputPaths, TidiedPath(path))) {
        return Source::StandardInput;
    }
    const std::string lowered = AsciiLowered(url);
    for (const std::string_view hint : StandardInputHints) {
        if (lowered.find(hint) != std::string::npos) {
            return Source::Unclear;
        }
    }
    return Source::Other;
}

// The one input group whose file is standard input.
const InputGroup* StandardInputGroup(const CommandLine& line, std::string& whyNot)
{
    const InputGroup* found = nullptr;
    for (const InputGroup& group : line.inputs) {
        const Source source = InputSource(group.url);
        if (source == Source::Unclear) {
            whyNot = "the input '" + group.url + "' may read standard input";
            return nullptr;
        }
        if (source == Source::StandardInput) {
            if (found != nullptr) {
                whyNot = "two inputs read standard input: '" + found->url + "' and '" + group.url + "'";
                return nullptr;
            }
            found = &group;
        }
    }
    if (found == nullptr) {
        whyNot = "no input reads standard input";
    }
    return found;
}

// ffmpeg reads key presses from standard input as it runs, a byte now and
// then out of the pictures, unless told -nostdin or an input's file is
// "-", "/dev/stdin" or starts with "pipe:" (compared as written).
bool ReadsKeyPresses(const CommandLine& line)
{
    return line.keyPressesAllowed && std::none_of(line.inputs.begin(), line.inputs.end(), [](const InputGroup& g) {
               return g.url == "-" || g.url == "/dev/stdin" || StartsWith(g.url, "pipe:");
           });
}

// ---- picture sizes -------------------------------------------------------

struct NamedSize {
    std::string_view name;
    int width;
    int height;
};

// av_parse_video_size's names, compared exactly.
// clang-format off
const NamedSize NamedSizes[] = {
    {"ntsc", 720, 480},       {"pal", 720, 576},        {"qntsc", 352, 240},      {"qpal", 352, 288},
    {"sntsc", 640, 480},      {"spal", 768, 576},       {"film", 352, 240},       {"ntsc-film", 352, 240},
    {"sqcif", 128, 96},       {"qcif", 176, 144},       {"cif", 352, 288},        {"4cif", 704, 576},
    {"16cif", 1408, 1152},    {"qqvga", 160, 120},      {"qvga", 320, 240},       {"vga", 640, 480},
    {"svga", 800, 600},       {"xga", 1024, 768},       {"uxga", 1600, 1200},     {"qxga", 2048, 1536},
    {"sxga", 1280, 1024},     {"qsxga", 2560, 2048},    {"hsxga", 5120, 4096},    {"wvga", 852, 480},
    {"wxga", 1366, 768},      {"wsxga", 1600, 1024},    {"wuxga", 1920, 1200},    {"woxga", 2560, 1600},
    {"wqhd", 2560, 1440},     {"wqsxga", 3200, 2048},   {"wquxga", 3840, 2400},   {"whsxga", 6400, 4096},
    {"whuxga", 7680, 4800},   {"cga", 320, 200},        {"ega", 640, 350},        {"hd480", 852, 480},
    {"hd720", 1280, 720},     {"hd1080", 1920, 1080},   {"quadhd", 2560, 1440},   {"2k", 2048, 1080},
    {"2kdci", 2048, 1080},    {"2kflat", 1998, 1080},   {"2kscope", 2048, 858},   {"4k", 4096, 2160},
    {"4kdci", 4096, 2160},    {"4kflat", 3996, 2160},   {"4kscope", 4096, 1716},  {"nhd", 640, 360},
    {"hqvga", 240, 160},      {"wqvga", 400, 240},      {"fwqvga", 432, 240},     {"hvga", 480, 320},
    {"qhd", 960, 540},        {"uhd2160", 3840, 2160},  {"uhd4320", 7680, 4320}};
// clang-format on

// av_parse_video_size, then the demuxer's av_image_check_size: a name, or
// a width, any one byte, and a height, each as strtol reads it.
bool ReadVideoSize(std::string_view text, int& width, int& height, std::string& whyNot)
{
    const auto named = std::find_if(std::begin(NamedSizes), std::end(NamedSizes),
                                    [text](const NamedSize& size) { return size.name == text; });
    long long w = 0;
    long long h = 0;
    if (named != std::end(NamedSizes)) {
        w = named->width;
        h = named->height;
    } else {
        size_t position = 0;
        bool widthFits = true;
        bool heightFits = true;
        ReadDecimal(text, position, w, widthFits);
        if (position < text.size()) {
            ++position;
        }
        ReadDecimal(text, position, h, heightFits);
        if (position != text.size()) {
            whyNot = "ffmpeg reads no picture size in '" + std::string(text) + "'";
            return false;
        }
        if (!widthFits || !heightFits) {
            whyNot = "the picture size '" + std::string(text) + "' has a number past ffmpeg's int";
            return false;
        }
    }
    if (w <= 0 || h <= 0) {
        whyNot = "ffmpeg takes no picture size '" + std::string(text) + "'";
        return false;
    }
    // av_image_check_size's bound: a line of 8 bytes a pixel and 128
    // spare, over 128 spare lines, under INT_MAX.
    const long long stride = 8 * w + 1024;
    if (stride >= INT_MAX || stride * (h + 128) >= INT_MAX) {
        whyNot = "ffmpeg refuses the picture size " + std::to_string(w) + "x" + std::to_string(h);
        return false;
    }
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

// ---- pixel formats -------------------------------------------------------

// As ffmpeg's pixel format descriptor has it: a component's plane, and the
// bytes from one pixel's sample of it to the next's.
struct Component {
    int plane;
    int step;
};

struct PixelFormat {
    std::string_view name;
    std::string_view aliases;
    int chromaWidthShift;   // log2 of the chroma planes' horizontal subsampling
    int chromaHeightShift;  // and of their vertical
    Component components[4];
};

// The formats counted, in ffmpeg's order; no alias of a format not here
// matches a name of one here.
// clang-format off
const PixelFormat PixelFormats[] = {
    {"yuv420p", "", 1, 1, {{0, 1}, {1, 1}, {2, 1}}},
    {"yuyv422", "", 1, 0, {{0, 2}, {0, 4}, {0, 4}}},
    {"rgb24", "", 0, 0, {{0, 3}, {0, 3}, {0, 3}}},
    {"bgr24", "", 0, 0, {{0, 3}, {0, 3}, {0, 3}}},
    {"yuv422p", "", 1, 0, {{0, 1}, {1, 1}, {2, 1}}},
    {"yuv444p", "", 0, 0, {{0, 1}, {1, 1}, {2, 1}}},
    {"gray", "gray8,y8", 0, 0, {{0, 1}}},
    {"yuvj420p", "", 1, 1, {{0, 1}, {1, 1}, {2, 1}}},
    {"yuvj422p", "", 1, 0, {{0, 1}, {1, 1}, {2, 1}}},
    {"yuvj444p", "", 0, 0, {{0, 1}, {1, 1}, {2, 1}}},
    {"uyvy422", "", 1, 0, {{0, 2}, {0, 4}, {0, 4}}},
    {"nv12", "", 1, 1, {{0, 1}, {1, 2}, {1, 2}}},
    {"nv21", "", 1, 1, {{0, 1}, {1, 2}, {1, 2}}},
    {"argb", "", 0, 0, {{0, 4}, {0, 4}, {0, 4}, {0, 4}}},
    {"rgba", "", 0, 0, {{0, 4}, {0, 4}, {0, 4}, {0, 4}}},
    {"abgr", "", 0, 0, {{0, 4}, {0, 4}, {0, 4}, {0, 4}}},
    {"bgra", "", 0, 0, {{0, 4}, {0, 4}, {0, 4}, {0, 4}}},
    {"gray16be", "y16be", 0, 0, {{0, 2}}},
    {"gray16le", "y16le", 0, 0, {{0, 2}}},
    {"rgb48be", "", 0, 0, {{0, 6}, {0, 6}, {0, 6}}},
    {"rgb48le", "", 0, 0, {{0, 6}, {0, 6}, {0, 6}}},
    {"bgr48be", "", 0, 0, {{0, 6}, {0, 6}, {0, 6}}},
    {"bgr48le", "", 0, 0, {{0, 6}, {0, 6}, {0, 6}}},
    {"yuv420p10be", "", 1, 1, {{0, 2}, {1, 2}, {2, 2}}},
    {"yuv420p10le", "", 1, 1, {{0, 2}, {1, 2}, {2, 2}}},
    {"yuv422p10be", "", 1, 0, {{0, 2}, {1, 2}, {2, 2}}},
    {"yuv422p10le", "", 1, 0, {{0, 2}, {1, 2}, {2, 2}}},
    {"yuv444p10be", "", 0, 0, {{0, 2}, {1, 2}, {2, 2}}},
    {"yuv444p10le", "", 0, 0, {{0, 2}, {1, 2}, {2, 2}}},
    {"nv16", "", 1, 0, {{0, 1}, {1, 2}, {1, 2}}},
    {"rgba64be", "", 0, 0, {{0, 8}, {0, 8}, {0, 8}, {0, 8}}},
    {"rgba64le", "", 0, 0, {{0, 8}, {0, 8}, {0, 8}, {0, 8}}},
    {"bgra64be", "", 0, 0, {{0, 8}, {0, 8}, {0, 8}, {0, 8}}},
    {"bgra64le", "", 0, 0, {{0, 8}, {0, 8}, {0, 8}, {0, 8}}},
    {"yvyu422", "", 1, 0, {{0, 2}, {0, 4}, {0, 4}}},
    {"0rgb", "", 0, 0, {{0, 4}, {0, 4}, {0, 4}}},
    {"rgb0", "", 0, 0, {{0, 4}, {0, 4}, {0, 4}}},
    {"0bgr", "", 0, 0, {{0, 4}, {0, 4}, {0, 4}}},
    {"bgr0", "", 0, 0, {{0, 4}, {0, 4}, {0, 4}}},
    {"p010le", "", 1, 1, {{0, 2}, {1, 4}, {1, 4}}},
    {"p010be", "", 1, 1, {{0, 2}, {1, 4}, {1, 4}}},
    {"nv24", "", 0, 0, {{0, 1}, {1, 2}, {1, 2}}},
    {"nv42", "", 0, 0, {{0, 1}, {1, 2}, {1, 2}}},
    {"p210be", "", 1, 0, {{0, 2}, {1, 4}, {1, 4}}},
    {"p210le", "", 1, 0, {{0, 2}, {1, 4}, {1, 4}}},
    {"p410be", "", 0, 0, {{0, 2}, {1, 4}, {1, 4}}},
    {"p410le", "", 0, 0, {{0, 2}, {1, 4}, {1, 4}}}};
// clang-format on

const bool LittleEndian = std::endian::native == std::endian::little;
// The longest name ffmpeg tries with the endianness suffix: its buffer
// holds 32 bytes, the terminator among them.
const size_t LongestSuffixedName = 31;

const PixelFormat* FormatNamed(std::string_view name)
{
    for (const PixelFormat& format : PixelFormats) {
        if (format.name == name || MatchName(name, format.aliases)) {
            return &format;
        }
    }
    return nullptr;
}

// av_get_pix_fmt: names exactly, aliases without regard to case; rgb32 and
// bgr32 in the machine's byte order; and a name not found is tried again
// with the machine's endianness suffix ("gray16" is gray16le here).
const PixelFormat* FindPixelFormat(std::string name)
{
    if (name == "rgb32") {
        name = LittleEndian ? "bgra" : "argb";
    } else if (name == "bgr32") {
        name = LittleEndian ? "rgba" : "abgr";
    }
    if (const PixelFormat* format = FormatNamed(name)) {
        return format;
    }
    std::string suffixed = name + (LittleEndian ? "le" : "be");
    suffixed.resize(std::min(suffixed.size(), LongestSuffixedName));
    return FormatNamed(suffixed);
}

std::uint64_t Shifted(int length, int shift)
{
    return (static_cast<std::uint64_t>(length) + (1ULL << shift) - 1) >> shift;
}

// av_image_get_buffer_size(format, width, height, 1). A plane's line holds
// as many of its largest step as there are pixels, or chroma samples when
// that step is a chroma component's; the chroma planes, 1 and 2, have as
// many lines as chroma samples down, the others one a pixel. A plane no
// component uses takes no bytes.
std::uint64_t PictureBytes(const PixelFormat& format, int width, int height)
{
    int largestStep[4] = {};
    int largestStepComponent[4] = {};
    for (int index = 0; index < 4; ++index) {
        const Component& component = format.components[index];
        if (component.step > largestStep[component.plane]) {
            largestStep[component.plane] = component.step;
            largestStepComponent[component.plane] = index;
        }
    }
    std::uint64_t bytes = 0;
    for (int plane = 0; plane < 4; ++plane) {
        const bool chromaWide = largestStepComponent[plane] == 1 || largestStepComponent[plane] == 2;
        const bool chromaHigh = plane == 1 || plane == 2;
        const std::uint64_t line =
            Shifted(width, chromaWide ? format.chromaWidthShift : 0) * static_cast<std::uint64_t>(largestStep[plane]);
        bytes += line * Shifted(height, chromaHigh ? format.chromaHeightShift : 0);
    }
    return bytes;
}

// The size of one picture of the input group, as its rawvideo demuxer
// takes it; 0, with the reason, when it is not one.
DWORD GroupPictureBytes(const InputGroup& group, std::string& whyNot)
{
    if (!group.format) {
        whyNot = "the input from standard input has no -f rawvideo";
        return 0;
    }
    if (!MatchName(*group.format, "rawvideo")) {
        whyNot = "the input from standard input is read as '" + *group.format + "', not rawvideo";
        return 0;
    }
    if (group.skipsInitialBytes) {
        whyNot = "-skip_initial_bytes moves the pictures' starts";
        return 0;
    }
    const std::optional<std::string>& size = group.size ? group.size : group.videoSize;
    if (!size) {
        whyNot = "the input from standard input has no picture size";
        return 0;
    }
    int width = 0;
    int height = 0;
    if (!ReadVideoSize(*size, width, height, whyNot)) {
        return 0;
    }
    const std::string name = group.pixFmt ? *group.pixFmt : group.pixelFormat ? *group.pixelFormat : "yuv420p";
    const PixelFormat* format = FindPixelFormat(name);
    if (format == nullptr) {
        whyNot = "the pixel format '" + name + "' is not among those counted";
        return 0;
    }
    const std::uint64_t bytes = PictureBytes(*format, width, height);
    // av_image_get_buffer_size's int; below it a DWORD holds it too.
    if (bytes > INT_MAX) {
        whyNot = "ffmpeg refuses pictures of " + std::to_string(bytes) + " bytes";
        return 0;
    }
    return static_cast<DWORD>(bytes);
}

}  // namespace

PictureSize RawPictureSize(const std::vector<std::wstring>& arguments)
{
    std::vector<std::string> bytes;
    bytes.reserve(arguments.size());
    std::transform(arguments.begin(), arguments.end(), std::back_inserter(bytes), Utf8FromWide);

    PictureSize result;
    CommandLine line;
    if (!SplitLikeFFmpeg(bytes, line, result.whyNot)) {
        return result;
    }
    if (!line.endingOption.empty()) {
        result.whyNot = "ffmpeg ends at " + line.endingOption + " before it reads an input";
        return result;
    }
    const InputGroup* group = StandardInputGroup(line, result.whyNot);
    if (group == nullptr) {
        return result;
    }
    if (ReadsKeyPresses(line)) {
        result.whyNot = "ffmpeg also reads key presses from standard input (no -nostdin)";
        return result;
    }
    result.bytes = GroupPictureBytes(*group, result.whyNot);
    return result;
}
