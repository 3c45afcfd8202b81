#!/usr/bin/env python3
"""Checks a Windows program file: its machine, that it is a console program,
and that its embedded application manifest asks to run as the invoker,
without UI access.

    check_pe_image.py FILE x86|x64
"""
import struct
import sys

MACHINES = {"x86": 0x014C, "x64": 0x8664}
CONSOLE_SUBSYSTEM = 3
IMPORT_DIRECTORY = 1
RESOURCE_DIRECTORY = 2
# The system's own libraries: nothing of the compiler's runtime may be needed.
SYSTEM_LIBRARIES = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "user32.dll", "advapi32.dll"}
MANIFEST_TYPE = 24
MANIFEST_ID = 1


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def read_resource(image, sections, rva_to_offset, root):
    """Returns the data of resource type 24, id 1 (any language), or None."""

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, directory + 12)
        for index in range(named + numbered):
            name, target = struct.unpack_from("<II", image, directory + 16 + 8 * index)
            yield name, target

    def subdirectory(target):
        return root + (target & 0x7FFFFFFF) if target & 0x80000000 else None

    for type_id, type_target in entries(root):
        if type_id != MANIFEST_TYPE or subdirectory(type_target) is None:
            continue
        for name_id, name_target in entries(subdirectory(type_target)):
            if name_id != MANIFEST_ID or subdirectory(name_target) is None:
                continue
            for _, language_target in entries(subdirectory(name_target)):
                data_rva, size = struct.unpack_from("<II", image, root + language_target)
                offset = rva_to_offset(data_rva)
                return image[offset:offset + size]
    return None


def main():
    path, machine_name = sys.argv[1], sys.argv[2]
    image = open(path, "rb").read()
    if image[:2] != b"MZ":
        fail("not an MZ image")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        fail("no PE signature")
    machine, section_count = struct.unpack_from("<HH", image, pe + 4)
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    if machine != MACHINES[machine_name]:
        fail(f"machine 0x{machine:04x}, expected {machine_name}")
    if (magic == 0x10B) != (machine_name == "x86"):
        fail(f"optional header magic 0x{magic:x} does not match {machine_name}")
    subsystem = struct.unpack_from("<H", image, optional + 68)[0]
    if subsystem != CONSOLE_SUBSYSTEM:
        fail(f"subsystem {subsystem}, expected the console")
    directories = optional + (96 if magic == 0x10B else 112)
    resource_rva = struct.unpack_from("<I", image, directories + 8 * RESOURCE_DIRECTORY)[0]

    sections = []
    table = optional + optional_size
    for index in range(section_count):
        virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from(
            "<IIII", image, table + 40 * index + 8)
        sections.append((virtual_address, max(virtual_size, raw_size), raw_offset))

    def rva_to_offset(rva):
        for address, size, raw in sections:
            if address <= rva < address + size:
                return raw + rva - address
        fail(f"address 0x{rva:x} is in no section")

    import_rva = struct.unpack_from("<I", image, directories + 8 * IMPORT_DIRECTORY)[0]
    descriptor = rva_to_offset(import_rva)
    imported = []
    while struct.unpack_from("<I", image, descriptor + 12)[0] != 0:
        name = rva_to_offset(struct.unpack_from("<I", image, descriptor + 12)[0])
        imported.append(image[name:image.index(b"\0", name)].decode().lower())
        descriptor += 20
    foreign = sorted(set(imported) - SYSTEM_LIBRARIES)
    if foreign:
        fail(f"needs libraries beyond the system's: {foreign}")

    if resource_rva == 0:
        fail("no resources")
    manifest = read_resource(image, sections, rva_to_offset, rva_to_offset(resource_rva))
    if manifest is None:
        fail("no application manifest resource")
    text = manifest.decode("utf-8", "replace")
    if 'level="asInvoker"' not in text or 'uiAccess="false"' not in text:
        fail("manifest does not ask for asInvoker without UI access:\n" + text)
    print(f"{path}: {machine_name} console program, manifest asInvoker without UI access, imports only {sorted(imported)}")


main()
