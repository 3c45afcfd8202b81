"""Running the relay as an ordinary user when the suite runs as root: root
may grow a pipe past any chunk, which would hide what every other user sees.
"""
import os
import sys

NOBODY = 65534


def popen_options():
    """Keyword arguments for subprocess.Popen that drop root's rights."""
    if os.geteuid() != 0:
        return {}
    return {"user": NOBODY, "group": NOBODY, "extra_groups": []}


def open_report_folders():
    """Lets the ordinary user write the sanitizers' reports where the suite
    collects everyone's (their folders are made by the first report)."""
    if os.geteuid() != 0:
        return
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        for option in os.environ.get(name, "").split(":"):
            if option.startswith("log_path="):
                folder = os.path.dirname(option[len("log_path="):])
                os.makedirs(folder, exist_ok=True)
                os.chmod(folder, 0o1777)


def python():
    """A Python the ordinary user may run: the system's, not one kept in
    root's home."""
    return "/usr/bin/python3" if os.geteuid() == 0 and os.path.exists("/usr/bin/python3") else sys.executable
