"""The raw video the relay counts pictures of: the pixel formats, and the
named sizes ffmpeg reads."""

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
