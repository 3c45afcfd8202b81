#!/usr/bin/env python3
"""RawPictureSize held against the real ffmpeg 5.1 and its libavutil: how
ffmpeg splits its command line, which input it reads from standard input,
the picture sizes and pixel formats it takes, and the packets its rawvideo
demuxer cuts.

    raw_video_ffmpeg_test.py RAW_VIDEO_PROBE
"""
import concurrent.futures
import ctypes
import ctypes.util
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROBE = sys.argv[1]
SEPARATOR = "\x1f"
# Follows every option in the split runs: an option that takes a value
# takes it, one that does not leaves it to be read as an option of its own.
SENTINEL = "-nostdin"

# The pixel formats counted, and the named sizes.
COUNTED_FORMATS = {
    "rgb24", "bgr24", "rgba", "bgra", "argb", "abgr", "rgb0", "bgr0", "0rgb", "0bgr",
    "rgb48le", "rgb48be", "bgr48le", "bgr48be", "rgba64le", "rgba64be", "bgra64le", "bgra64be",
    "gray", "gray16le", "gray16be",
    "yuv420p", "yuvj420p", "yuv422p", "yuvj422p", "yuv444p", "yuvj444p",
    "yuv420p10le", "yuv420p10be", "yuv422p10le", "yuv422p10be", "yuv444p10le", "yuv444p10be",
    "nv12", "nv21", "nv16", "nv24", "nv42", "p010le", "p010be", "p210le", "p210be", "p410le", "p410be",
    "yuyv422", "uyvy422", "yvyu422"}
NAMED_SIZES = [
    "ntsc", "pal", "qntsc", "qpal", "sntsc", "spal", "film", "ntsc-film", "sqcif", "qcif", "cif", "4cif",
    "16cif", "qqvga", "qvga", "vga", "svga", "xga", "uxga", "qxga", "sxga", "qsxga", "hsxga", "wvga", "wxga",
    "wsxga", "wuxga", "woxga", "wqhd", "wqsxga", "wquxga", "whsxga", "whuxga", "cga", "ega", "hd480", "hd720",
    "hd1080", "quadhd", "2k", "2kdci", "2kflat", "2kscope", "4k", "4kdci", "4kflat", "4kscope", "nhd", "hqvga",
    "wqvga", "fwqvga", "hvga", "qhd", "uhd2160", "uhd4320"]


# ---- the probe, ffmpeg and libavutil ----------------------------------------

def probe(argument_lists):
    """(bytes, reason) for each list of arguments."""
    text = "".join(SEPARATOR.join(arguments) + "\n" for arguments in argument_lists)
    run = subprocess.run([PROBE, "--lines"], input=text.encode(), capture_output=True, timeout=120, check=True)
    results = []
    for line in run.stdout.decode().split("\n")[:-1]:  # a reason may hold other line breaks
        size, reason = line.split("\t", 1)
        results.append((int(size), reason))
    assert len(results) == len(argument_lists), run.stderr
    return results


def probe_one(arguments):
    return probe([arguments])[0]


def ffmpeg(arguments, cwd, stdin=subprocess.DEVNULL):
    """ffmpeg's standard error, as text."""
    run = subprocess.run(["ffmpeg", "-hide_banner", *arguments], stdin=stdin, capture_output=True, cwd=cwd,
                         timeout=120)
    return run.stderr.decode(errors="replace")


class Avutil:
    """The functions of ffmpeg's own libavutil that the checks compare with."""

    class Component(ctypes.Structure):
        _fields_ = [("plane", ctypes.c_int), ("step", ctypes.c_int), ("offset", ctypes.c_int),
                    ("shift", ctypes.c_int), ("depth", ctypes.c_int)]

    class Descriptor(ctypes.Structure):
        pass

    Descriptor._fields_ = [("name", ctypes.c_char_p), ("nb_components", ctypes.c_uint8),
                           ("log2_chroma_w", ctypes.c_uint8), ("log2_chroma_h", ctypes.c_uint8),
                           ("flags", ctypes.c_uint64), ("comp", Component * 4), ("alias", ctypes.c_char_p)]

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("avutil") or "libavutil.so.57")
        self.lib.av_log_set_level(-8)  # quiet
        self.lib.av_get_pix_fmt.argtypes = [ctypes.c_char_p]
        self.lib.av_get_pix_fmt_name.restype = ctypes.c_char_p
        self.lib.av_image_get_buffer_size.argtypes = [ctypes.c_int] * 4
        self.lib.av_parse_video_size.argtypes = [ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                                 ctypes.c_char_p]
        self.lib.av_image_check_size.argtypes = [ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_void_p]
        self.lib.av_pix_fmt_desc_next.restype = ctypes.POINTER(self.Descriptor)
        self.lib.av_pix_fmt_desc_next.argtypes = [ctypes.POINTER(self.Descriptor)]

    def pixel_format(self, name):
        """The format ffmpeg looks up for `name`, or -1."""
        return self.lib.av_get_pix_fmt(name.encode())

    def format_name(self, format_id):
        return self.lib.av_get_pix_fmt_name(format_id).decode()

    def buffer_size(self, format_id, width, height):
        return self.lib.av_image_get_buffer_size(format_id, width, height, 1)

    def video_size(self, text):
        """(width, height) as the rawvideo demuxer takes `text`, or None."""
        width, height = ctypes.c_int(), ctypes.c_int()
        if self.lib.av_parse_video_size(ctypes.byref(width), ctypes.byref(height), text.encode()) < 0:
            return None
        if self.lib.av_image_check_size(width.value, height.value, 0, None) < 0:
            return None
        return width.value, height.value

    def descriptors(self):
        """(name, alias list or None) of every pixel format."""
        found = []
        descriptor = self.lib.av_pix_fmt_desc_next(None)
        while descriptor:
            alias = descriptor.contents.alias
            found.append((descriptor.contents.name.decode(), alias.decode() if alias else None))
            descriptor = self.lib.av_pix_fmt_desc_next(descriptor)
        return found


AVUTIL = Avutil()
YUV420P = AVUTIL.pixel_format("yuv420p")


def counted(*middle, size="5x3"):
    """A command line with the rawvideo input on standard input."""
    return ["-nostdin", "-f", "rawvideo", "-s", size, *middle, "-i", "-"]


# ---- (a) the options ffmpeg lists, as ffmpeg splits them ---------------------

def listed_options():
    """ffmpeg's own options as its full help lists them, and those listed
    as ending it (printing help or information)."""
    text = subprocess.run(["ffmpeg", "-hide_banner", "-h", "full"], capture_output=True, timeout=60).stdout.decode()
    names, ending, section = [], set(), None
    for line in text.splitlines():
        if line.endswith("AVOptions:"):
            break
        if line.startswith("Print help / information / capabilities:"):
            section = line
        elif section and line.endswith(":") and not line.startswith("-"):
            section = line
        elif section and line.startswith("-"):
            name = line.split()[0][1:]
            if name not in names:
                names.append(name)
            if section.startswith("Print help"):
                ending.add(name)
    return names, ending


SPLIT_LINE = re.compile(r"^Reading option '(.*?)' \.\.\. matched as (option '(.*?)' \(.*\)|AVOption '(.*?)') "
                        r"with argument (?:'(.*)'|(0))\.$", re.M)


def split_log(arguments, cwd):
    """{option as written: (matched as, argument)} from ffmpeg's split log;
    matched as is the table's name or "AVOption"."""
    log = ffmpeg(["-loglevel", "debug", *arguments], cwd)
    split = {}
    for match in SPLIT_LINE.finditer(log):
        written, table_name, avoption, value, zero = match.group(1, 3, 4, 5, 6)
        split.setdefault(written, ("AVOption" if avoption else table_name, zero if zero else value))
    return split, log


class OptionTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="raw-video-options-")
        cls.names, cls.ending = listed_options()
        # The probe's reading of each option before a rawvideo input, and of
        # its "-no" form: a value taken swallows the "-f".
        lists = []
        for name in cls.names:
            lists.append(["-nostdin", f"-{name}", "-f", "rawvideo", "-s", "2x2", "-i", "-"])
            lists.append(["-nostdin", f"-no{name}", "-f", "rawvideo", "-s", "2x2", "-i", "-"])
        results = probe(lists)
        cls.reading, cls.no_reading = {}, {}
        for index, name in enumerate(cls.names):
            cls.reading[name] = cls.kind(*results[2 * index])
            cls.no_reading[name] = cls.kind(*results[2 * index + 1])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    @staticmethod
    def kind(size, reason):
        if size == 6:
            return "no value"
        if reason.startswith("ffmpeg ends at "):
            return "ends ffmpeg"
        if reason == "the input from standard input has no -f rawvideo":
            return "value"
        return f"unexpected: {size} {reason}"

    def test_ffmpeg_lists_the_options_of_its_5_1_table(self):
        self.assertEqual(len(self.names), 183)
        self.assertEqual(len(self.ending), 25)

    def test_each_listed_option_takes_a_value_exactly_when_ffmpeg_splits_one_off(self):
        arguments = []
        for name in self.names:
            if name != "loglevel":  # given first, as "-loglevel debug"
                arguments += [f"-{name}", SENTINEL]
        split, log = split_log(arguments, self.directory)
        for name in self.names:
            with self.subTest(option=name):
                matched, value = split[f"-{name}"]
                self.assertEqual(matched, name)
                took_value = value == (SENTINEL if name != "loglevel" else "debug")
                self.assertIn(value, ("1", SENTINEL, "debug"))
                expected = ("ends ffmpeg" if name in self.ending else "value") if took_value else "no value"
                self.assertEqual(self.reading[name], expected)

    def test_no_forms_of_the_booleans_take_no_value(self):
        booleans = [name for name in self.names if self.no_reading[name] == "no value"]
        self.assertEqual(len(booleans), 33)
        arguments = []
        for name in booleans:
            arguments += [f"-no{name}", SENTINEL]
        split, _ = split_log(arguments, self.directory)
        for name in booleans:
            with self.subTest(option=name):
                self.assertEqual(split[f"-no{name}"], (name, "0"))

    def test_no_forms_of_the_others_are_no_options_of_ffmpeg(self):
        # Taken as an AVOption with a value, as ffmpeg would take them were
        # they one; it knows none, and stops.
        others = ["report", "vstats", "f", "s", "pix_fmt", "i"]
        for name in others:
            self.assertEqual(self.no_reading.get(name, "value"), "value", name)

        def verdict(name):
            return ffmpeg(["-loglevel", "debug", f"-no{name}", SENTINEL], self.directory)

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for name, log in zip(others, pool.map(verdict, others)):
                self.assertIn(f"Unrecognized option 'no{name}'.", log, name)

    def test_options_of_codecs_and_formats_take_one_value(self):
        avoptions = ["preset", "crf", "video_size", "pixel_format", "framerate", "skip_initial_bytes", "b:v"]
        arguments = []
        for name in avoptions:
            arguments += [f"-{name}", SENTINEL]
        split, _ = split_log(arguments, self.directory)
        readings = probe([["-nostdin", f"-{name}", "-f", "rawvideo", "-s", "2x2", "-i", "-"] for name in avoptions])
        for name, reading in zip(avoptions, readings):
            with self.subTest(option=name):
                expected = ("AVOption", SENTINEL) if name != "b:v" else ("b", SENTINEL)
                self.assertEqual(split[f"-{name}"], expected)
                self.assertEqual(self.kind(*reading), "value")


# ---- (b) pixel formats, sizes, and the demuxer's packets ---------------------

def format_name_candidates():
    """Names to look up: every format's name and aliases, as written, in
    capitals, without or with an endianness suffix, alias lists whole and
    cut anywhere, and a few of ffmpeg's special and overlong names."""
    candidates = {"", "rgb32", "bgr32", "RGB32", "bgr32le", "x" * 29, "gray16" + "x" * 24, "yuv420p" + "q" * 30}
    for name, alias in AVUTIL.descriptors():
        words = [name] + (alias.split(",") if alias else [])
        for word in words:
            for form in (word, word.upper(), word.capitalize()):
                candidates |= {form, form + "le", form + "be", form + "LE"}
                if form.lower().endswith(("le", "be")):
                    candidates.add(form[:-2])
        if alias:
            candidates |= {alias[:cut] for cut in range(len(alias) + 1)}
            candidates |= {alias.upper(), alias + ",", alias + "x"}
    return sorted(candidates)


class PixelFormatsAndSizes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="raw-video-formats-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    def test_pixel_format_names_are_looked_up_as_ffmpeg_does(self):
        candidates = format_name_candidates()
        results = probe([counted("-pix_fmt", name) for name in candidates])
        counted_formats = set()
        for name, (size, reason) in zip(candidates, results):
            with self.subTest(name=name):
                format_id = AVUTIL.pixel_format(name)
                known = format_id >= 0 and AVUTIL.format_name(format_id) in COUNTED_FORMATS
                self.assertEqual(size, AVUTIL.buffer_size(format_id, 5, 3) if known else 0, reason)
                if known:
                    counted_formats.add(AVUTIL.format_name(format_id))
                else:
                    self.assertEqual(reason, f"the pixel format '{name}' is not among those counted")
        self.assertEqual(counted_formats, COUNTED_FORMATS)

    def test_every_format_at_every_small_size_is_libavutils_buffer_size(self):
        formats = sorted(COUNTED_FORMATS)
        sizes = [(w, h) for w in range(1, 19) for h in range(1, 19)]
        sizes += [(1920, 1080), (4096, 2160), (7680, 4320), (2080767, 1), (1, 2080767), (2080768, 1),
                  (1, 2080768), (16000, 16000), (16384, 16384)]
        lists = [counted("-pix_fmt", name, size=f"{w}x{h}") for name in formats for w, h in sizes]
        results = iter(probe(lists))
        for name in formats:
            format_id = AVUTIL.pixel_format(name)
            for w, h in sizes:
                size, reason = next(results)
                expected = AVUTIL.buffer_size(format_id, w, h) if AVUTIL.video_size(f"{w}x{h}") else 0
                self.assertEqual(size, max(expected, 0), f"{name} {w}x{h}: {reason}")
        self.assertEqual(probe_one(counted("-pix_fmt", "yuyv422", size="3x3"))[0], 24)

    def test_the_demuxer_cuts_packets_of_exactly_the_counted_size(self):
        # Two pictures' worth of each format and size, in one ffmpeg run
        # that copies every packet to a list of their sizes.
        formats = sorted(COUNTED_FORMATS)
        sizes = [(1, 1), (2, 2), (3, 3), (5, 7), (17, 4), (33, 17), (161, 91)]
        cases = [(name, w, h) for name in formats for w, h in sizes]
        results = probe([counted("-pix_fmt", name, size=f"{w}x{h}") for name, w, h in cases])
        arguments = ["-nostdin", "-v", "error"]
        generator = random.Random(5)
        for index, ((name, w, h), (size, _)) in enumerate(zip(cases, results)):
            self.assertGreater(size, 0, name)
            path = os.path.join(self.directory, f"{index}.raw")
            with open(path, "wb") as file:
                file.write(generator.randbytes(2 * size))
            arguments += ["-f", "rawvideo", "-pix_fmt", name, "-s", f"{w}x{h}", "-i", path]
        for index in range(len(cases)):
            arguments += ["-map", f"{index}:v"]
        run = subprocess.run(["ffmpeg", "-hide_banner", *arguments, "-c", "copy", "-f", "framecrc", "-"],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace")[-2000:])
        packets = {}
        for line in run.stdout.decode().splitlines():
            if line.startswith("#"):
                continue
            fields = [field.strip() for field in line.split(",")]
            packets.setdefault(int(fields[0]), []).append(int(fields[4]))
        for index, ((name, w, h), (size, _)) in enumerate(zip(cases, results)):
            self.assertEqual(packets.get(index), [size, size], f"{name} {w}x{h}")

    def test_named_sizes_are_ffmpegs(self):
        arguments = ["-nostdin"]
        for name in NAMED_SIZES:
            arguments += ["-f", "rawvideo", "-s", name, "-i", "/dev/null"]
        log = ffmpeg(arguments, self.directory)
        reported = re.findall(r"Stream #\d+:0: Video: rawvideo \(I420 / 0x30323449\), yuv420p, (\d+)x(\d+),", log)
        self.assertEqual(len(reported), len(NAMED_SIZES), log[-2000:])
        results = probe([counted(size=name) for name in NAMED_SIZES])
        for name, (w, h), (size, reason) in zip(NAMED_SIZES, reported, results):
            self.assertEqual(size, AVUTIL.buffer_size(YUV420P, int(w), int(h)), f"{name}: {reason}")
        self.assertEqual(dict(zip(NAMED_SIZES, reported))["4k"], ("4096", "2160"))

    def test_size_texts_are_read_as_ffmpeg_reads_them(self):
        texts = ["4x4", "+4x+4", " 4x 4", "4*4", "4 4", "4:4", "4x4 ", "4", "4x", "x4", "04x04", "-4x4",
                 "4x-4", "0x4", "4é4", "4\t4", "\t4x4", "4\r4", "4xx4", "4x4x", "0x10x4", "4.5x4", "none", "4X4",
                 "4x0004", "4+4", "", "x", "NTSC", "Pal", "4K", "hd1080x", " ntsc", "ntsc ", "2080767x1",
                 "2080768x1", "1x2080767", "1x2080768", "99999999999x1", "99999999999999999999x1", "9x" + "9" * 30]
        generator = random.Random(20260101)
        alphabet = ["0", "1", "2", "3", "7", "9", "x", "X", " ", "\t", "\v", "+", "-", ":", "*", "é", "4k", "pal"]
        while len(texts) < 4000:
            text = "".join(generator.choice(alphabet) for _ in range(generator.randint(1, 9)))
            if not re.search(r"\d{10}", text):  # a number past int: declined, below
                texts.append(text)
        results = probe([counted(size=text) for text in texts])
        for text, (size, reason) in zip(texts, results):
            with self.subTest(size=text):
                taken = AVUTIL.video_size(text)
                self.assertEqual(size, AVUTIL.buffer_size(YUV420P, *taken) if taken else 0, reason)

    def test_numbers_past_int_are_declined(self):
        # strtol's long, kept in an int: on 64-bit Linux these are 4 wide or
        # high, elsewhere another size or none.
        for text in ["4294967300x4", "4x4294967300", "-4294967292x4", "4x8589934594"]:
            with self.subTest(size=text):
                self.assertIsNotNone(AVUTIL.video_size(text))
                self.assertEqual(probe_one(counted(size=text)),
                                 (0, f"the picture size '{text}' has a number past ffmpeg's int"))


# ---- (c) whole command lines ---------------------------------------------

OTHER = "other.raw"  # 8x8 rgb24, in the run's folder
NULL_OUTPUT = ["-f", "null", "-"]

# (arguments, what the function answers, the stdin input as ffmpeg names it)
# Counted: the size, and ffmpeg reports that rawvideo input at that size.
# "refused": ffmpeg reads no raw video from standard input there.
# "declined": ffmpeg does, but the count would be in doubt.
COMMAND_LINES = [
    (["-f", "rawvideo", "-pix_fmt", "rgba", "-s", "640x480", "-i", "-", *NULL_OUTPUT], 1228800, "pipe:"),
    (["-f", "rawvideo", "-pixel_format", "rgb24", "-video_size", "320x240", "-i", "-", *NULL_OUTPUT], 230400,
     "pipe:"),
    (["-f:v", "rawvideo", "-s:v:0", "33x17", "-pix_fmt:v", "yuv422p10le", "-i", "pipe:", *NULL_OUTPUT], 2278,
     "pipe:"),
    (["-f", "rawvideo", "-s", "4x4", "-video_size", "8x8", "-i", "-", *NULL_OUTPUT], 24, "pipe:"),
    (["-f", "rawvideo", "-video_size", "8x8", "-s:a", "4x4", "-i", "-", *NULL_OUTPUT], 24, "pipe:"),
    (["-f", "rawvideo", "-pix_fmt", "gray", "-pixel_format", "rgb24", "-s", "5x3", "-i", "-", *NULL_OUTPUT], 15,
     "pipe:"),
    (["-f", "rawvideo", "-s:a", "6x4", "-s", "3x3", "-pix_fmt", "rgb24", "-pix_fmt:v", "yuyv422", "-i", "-",
      *NULL_OUTPUT], 24, "pipe:"),
    (["-f", "rawvideo", "-s", "hd720", "-pix_fmt", "nv12", "-i", "-", *NULL_OUTPUT], 1382400, "pipe:"),
    (["-f", "rawvideo", "-s", "8x8", "-pix_fmt", "rgb24", "-i", OTHER, "-f", "rawvideo", "-s", "4x2", "-i", "-",
      *NULL_OUTPUT], 12, "pipe:"),
    (["-f", "rawvideo", "-s", "4x2", "-i", "-", "-s", "640x480", "-pix_fmt", "rgb24", *NULL_OUTPUT], 12, "pipe:"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "-", *NULL_OUTPUT, "-s", "8x8", "-pix_fmt", "rgb24"], 6, "pipe:"),
    (["-f", "rawvideo", "-s", "8x8", "--", "-x.nut", "-f", "rawvideo", "-s", "2x2", "-i", "-", *NULL_OUTPUT], 6,
     "pipe:"),
    (["-nostats", "-f", "rawvideo", "-noautorotate", "-s", "2x2", "-re", "-i", "-", "-y", *NULL_OUTPUT], 6,
     "pipe:"),
    (["-f", "rawvideo", "-autorotate", "0", "-s", "2x2", "-i", "-", *NULL_OUTPUT], 6, "pipe:"),
    (["-f", "rawvideo", "-framerate", "30", "-s", "64x48", "-thread_queue_size", "64", "-i", "-", "-c:v",
      "libx264", "-preset", "ultrafast", "-crf", "23", *NULL_OUTPUT], 4608, "pipe:"),
    (["-f", "RAWVIDEO", "-s", "2x2", "-i", "pipe:0", *NULL_OUTPUT], 6, "pipe:0"),
    (["-f", "RawVideo", "-s", "2x2", "-i", "pipe:00", *NULL_OUTPUT], 6, "pipe:00"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "pipe:abc", *NULL_OUTPUT], 6, "pipe:abc"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "/dev/stdin", *NULL_OUTPUT], 6, "/dev/stdin"),
    (["-nostdin", "-f", "rawvideo", "-s", "2x2", "-i", "/dev/fd/0", *NULL_OUTPUT], 6, "/dev/fd/0"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "file:/dev/stdin", "-nostdin", *NULL_OUTPUT], 6, "file:/dev/stdin"),
    (["-nostdin", "-f", "rawvideo", "-s", "2x2", "-i", "/proc/self/fd/0", *NULL_OUTPUT], 6, "/proc/self/fd/0"),
    (["-nostdin", "-f", "rawvideo", "-s", "2x2", "-i", "file:///dev//./stdin", *NULL_OUTPUT], 6,
     "file:///dev//./stdin"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "/dev/fd/0", "-f", "rawvideo", "-s", "2x2", "-i", "pipe:1",
      *NULL_OUTPUT], 6, "/dev/fd/0"),
    (["-f", "rawvideo", "-s", "2x2", "-pix_fmt", "gray16", "-i", "-", *NULL_OUTPUT], 8, "pipe:"),
    (["-f", "rawvideo", "-s", "2x2", "-pix_fmt", "Y16LE", "-i", "-", *NULL_OUTPUT], 8, "pipe:"),
    (["-f", "rawvideo", "-s", "3x1", "-pix_fmt", "rgb32", "-i", "-", *NULL_OUTPUT], 12, "pipe:"),
    (["-f", "rawvideo", "-s", "3x3", "-pix_fmt", "yuv420p10", "-i", "-", *NULL_OUTPUT], 34, "pipe:"),
    ([*NULL_OUTPUT, "-f", "rawvideo", "-s", "2x2", "-i", "-"], 6, "pipe:"),
    (["-f", "rawvideo", "-s", " +7:+5", "-i", "-", *NULL_OUTPUT], 59, "pipe:"),
    (["-s", "2x2", "-i", "-", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "s16le", "-s", "2x2", "-i", "-", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "-s", "2x2", "-i", OTHER, "-s", "2x2", "-i", "-", *NULL_OUTPUT], "refused", "pipe:"),
    (["-s", "2x2", "-i", "-", "-f", "rawvideo", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "-i", "-", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "-s", "4x4 ", "-i", "-", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "-s", "0x4", "-i", "-", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "-s", "2080768x1", "-i", "-", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "-video_size:v", "2x2", "-i", "-", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "-s", "2x2", "-pix_fmt", "nosuch", "-i", "-", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "-s", "2x2", "-pix_fmt", "GRAY16", "-i", "-", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "-", "-version", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "-", *NULL_OUTPUT, "-h"], "refused", "pipe:"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "-", *NULL_OUTPUT, "-pix_fmt"], "refused", "pipe:"),
    (["-f", "rawvideo", "-s", "2x2", "-i", OTHER, *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "pipe:1", *NULL_OUTPUT], "refused", "pipe:1"),
    (["-nostdin", "-f", "rawvideo", "-s", "2x2", "-i", "/dev/fd/00", *NULL_OUTPUT], "refused", "/dev/fd/00"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "--", "-", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "--", "--", "-s", "2x2", "-i", "-", *NULL_OUTPUT], "refused", "pipe:"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "-", "-f", "rawvideo", "-s", "2x2", "-i", "/dev/stdin", *NULL_OUTPUT],
     "declined", "/dev/stdin"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "/dev/fd/0", *NULL_OUTPUT], "declined", "/dev/fd/0"),
    (["-nostdin", "-stdin", "-f", "rawvideo", "-s", "2x2", "-i", "file:/dev/stdin", *NULL_OUTPUT], "declined",
     "file:/dev/stdin"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "cache:pipe:", *NULL_OUTPUT], "declined", "cache:pipe:"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "async:pipe:0", *NULL_OUTPUT], "declined", "async:pipe:0"),
    (["-f", "rawvideo", "-s", "2x2", "-i", "pipe:4294967296", *NULL_OUTPUT], "declined", "pipe:4294967296"),
    (["-f", "rawvideo", "-s", "2x2", "-pix_fmt", "yuv420p12le", "-i", "-", *NULL_OUTPUT], "declined", "pipe:"),
    (["-f", "rawvideo", "-s", "4294967300x4", "-i", "-", *NULL_OUTPUT], "declined", "pipe:"),
    (["-f", "rawvideo", "-skip_initial_bytes", "4", "-s", "2x2", "-i", "-", *NULL_OUTPUT], "declined", "pipe:"),
]

INPUT_LINE = re.compile(r"^Input #(\d+), (\S+), from '(.*)':$", re.M)
STREAM_LINE = r"^  Stream #{}:0: Video: rawvideo(?: \(.*?\))?, ([0-9a-z_]+)[^,]*, (\d+)x(\d+)[, ]"


class CommandLines(unittest.TestCase):
    def test_ffmpeg_reads_what_the_function_answers(self):
        directory = tempfile.mkdtemp(prefix="raw-video-lines-")
        try:
            with open(os.path.join(directory, OTHER), "wb") as file:
                file.write(bytes(range(192)))
            results = probe([arguments for arguments, _, _ in COMMAND_LINES])
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                logs = list(pool.map(lambda case: ffmpeg(case[0], directory), COMMAND_LINES))
            for (arguments, expected, url), (size, reason), log in zip(COMMAND_LINES, results, logs):
                with self.subTest(arguments=" ".join(arguments)):
                    self.check_line(expected, url, size, reason, log)
        finally:
            shutil.rmtree(directory, ignore_errors=True)

    def check_line(self, expected, url, size, reason, log):
        rawvideo_inputs = [int(index) for index, demuxer, source in INPUT_LINE.findall(log)
                           if demuxer == "rawvideo" and source == url]
        if expected == "refused":
            # No such input, or one ffmpeg cannot read ("pipe:1: Bad file
            # descriptor").
            self.assertEqual(size, 0)
            self.assertNotEqual(reason, "")
            if rawvideo_inputs:
                self.assertRegex(log, f"(?m)^{re.escape(url)}: ")
            return
        self.assertEqual(len(rawvideo_inputs), 1, log[-1500:])
        if expected == "declined":
            self.assertEqual(size, 0)
            self.assertNotEqual(reason, "")
            if "key presses" in reason:
                self.assertIn("Press [q] to stop", log)
            return
        self.assertEqual((size, reason), (expected, ""))
        stream = re.search(STREAM_LINE.format(rawvideo_inputs[0]), log, re.M)
        self.assertIsNotNone(stream, log[-1500:])
        name, width, height = stream.group(1), int(stream.group(2)), int(stream.group(3))
        self.assertEqual(AVUTIL.buffer_size(AVUTIL.pixel_format(name), width, height), size, stream.group(0))
        self.assertNotIn("Press [q] to stop", log)


if __name__ == "__main__":
    result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    # A test with failing subtests is one failed test.
    failed = len({getattr(test, "test_case", test).id() for test, _ in result.failures + result.errors})
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
