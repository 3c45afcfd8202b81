#!/usr/bin/env python3
"""Checks a Windows program file: its machine, that it is a console program,
that it is hardened (loaded at a random address, over the whole address
space on x64, its data never run, its stack guarded by canaries), that its
embedded application manifest asks to run as the invoker, without UI
access, and that its version resource carries VERSION, as numbers and as
the texts Windows shows in the file's properties, with the copyright of
LICENSE.

    check_pe_image.py FILE x86|x64 VERSION
"""
import collections
import os
import struct
import sys

MACHINES = {"x86": 0x014C, "x64": 0x8664}
CONSOLE_SUBSYSTEM = 3
IMPORT_DIRECTORY = 1
RESOURCE_DIRECTORY = 2
# The system's own libraries: nothing of the compiler's runtime may be needed.
SYSTEM_LIBRARIES = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "user32.dll", "advapi32.dll"}
# DllCharacteristics: placed at a random address, its data never run; on
# x64 the random placement over the whole 64-bit address space.
DYNAMIC_BASE, NX_COMPAT, HIGH_ENTROPY_VA = 0x0040, 0x0100, 0x0020
# GCC's stack protector library, which the link takes only for code that
# checks canaries: its set-up seeds the canary from the system's random
# numbers, and its report of a smashed stack is in the image.
CANARY_SEED = ("advapi32.dll", "CryptGenRandom")
SMASHED_STACK_REPORT = b"*** stack smashing detected ***"
MANIFEST_TYPE = 24
VERSION_TYPE = 16
FIXED_INFO_SIGNATURE = 0xFEEF04BD


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def read_resource(image, rva_to_offset, root, wanted_type, wanted_id=1):
    """Returns the data of a resource by type and id (any language), or None."""

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, directory + 12)
        for index in range(named + numbered):
            name, target = struct.unpack_from("<II", image, directory + 16 + 8 * index)
            yield name, target

    def subdirectory(target):
        return root + (target & 0x7FFFFFFF) if target & 0x80000000 else None

    for type_id, type_target in entries(root):
        if type_id != wanted_type or subdirectory(type_target) is None:
            continue
        for name_id, name_target in entries(subdirectory(type_target)):
            if name_id != wanted_id or subdirectory(name_target) is None:
                continue
            for _, language_target in entries(subdirectory(name_target)):
                data_rva, size = struct.unpack_from("<II", image, root + language_target)
                offset = rva_to_offset(data_rva)
                return image[offset:offset + size]
    return None


Block = collections.namedtuple("Block", "key value children")


def version_block(data, at):
    """One node of a version resource: a length, a value's length and kind,
    a UTF-16 key, then the value and the children, each 4-byte aligned."""
    def aligned(offset):
        return (offset + 3) & ~3
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = aligned(key_end + 2)
    value_size = value_length * 2 if kind == 1 else value_length  # text counts characters
    value = data[value_at:value_at + value_size]
    children = []
    child = aligned(value_at + value_size)
    while child < at + length:
        child_length = struct.unpack_from("<H", data, child)[0]
        children.append(version_block(data, child))
        child = aligned(child + child_length)
    return Block(key, value, children)


def check_version(resource, version):
    root = version_block(resource, 0)
    if root.key != "VS_VERSION_INFO" or len(root.value) < 52:
        fail("the version resource has no fixed part")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", root.value)
    if signature != FIXED_INFO_SIGNATURE:
        fail(f"version resource signature 0x{signature:08x}")
    major, minor, patch = (int(part) for part in version.split("."))
    wanted = ((major << 16) | minor, patch << 16)
    if (file_ms, file_ls) != wanted or (product_ms, product_ls) != wanted:
        fail(f"version numbers 0x{file_ms:08x}.{file_ls:08x}, 0x{product_ms:08x}.{product_ls:08x}, "
             f"expected {version}")
    texts = {}
    for block in root.children:
        if block.key == "StringFileInfo":
            for table in block.children:
                for entry in table.children:
                    texts[entry.key] = entry.value.decode("utf-16-le").rstrip("\0")
    expected = {"ProductName": "ffrelay", "FileVersion": version, "ProductVersion": version,
                "OriginalFilename": "ffrelay.exe"}
    for key, value in expected.items():
        if texts.get(key) != value:
            fail(f"version text {key} is {texts.get(key)!r}, expected {value!r}")
    if not texts.get("FileDescription"):
        fail("the version resource has no description")
    # The license's copyright line, and the license named.
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "LICENSE"), encoding="utf-8") as file:
        holder = next(line.strip() for line in file if line.startswith("Copyright"))
    if texts.get("LegalCopyright") != holder + ". MIT License.":
        fail(f"version text LegalCopyright is {texts.get('LegalCopyright')!r}, expected {holder + '. MIT License.'!r}")
    return texts


def main():
    path, machine_name, version = sys.argv[1], sys.argv[2], sys.argv[3]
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
    characteristics = struct.unpack_from("<H", image, optional + 70)[0]
    wanted = {"DYNAMIC_BASE": DYNAMIC_BASE, "NX_COMPAT": NX_COMPAT}
    if machine_name == "x64":
        wanted["HIGH_ENTROPY_VA"] = HIGH_ENTROPY_VA
    missing = [name for name, bit in wanted.items() if not characteristics & bit]
    if missing:
        fail(f"DllCharacteristics 0x{characteristics:04x} lacks {', '.join(missing)}")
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

    def text_at(rva):
        start = rva_to_offset(rva)
        return image[start:image.index(b"\0", start)].decode()

    # Each library's descriptor, and its functions imported by name: a table
    # of entries of the pointer's size, ending with a zero one, each the
    # address of a hint and a name unless its top bit marks an ordinal.
    entry_size = 4 if magic == 0x10B else 8
    by_ordinal = 1 << (8 * entry_size - 1)
    import_rva = struct.unpack_from("<I", image, directories + 8 * IMPORT_DIRECTORY)[0]
    descriptor = rva_to_offset(import_rva)
    imported, functions = [], set()
    while struct.unpack_from("<I", image, descriptor + 12)[0] != 0:
        library = text_at(struct.unpack_from("<I", image, descriptor + 12)[0]).lower()
        imported.append(library)
        lookup, _, _, _, address_table = struct.unpack_from("<IIIII", image, descriptor)
        entry = rva_to_offset(lookup or address_table)
        while (value := int.from_bytes(image[entry:entry + entry_size], "little")) != 0:
            if not value & by_ordinal:
                functions.add((library, text_at(value + 2)))
            entry += entry_size
        descriptor += 20
    foreign = sorted(set(imported) - SYSTEM_LIBRARIES)
    if foreign:
        fail(f"needs libraries beyond the system's: {foreign}")
    if CANARY_SEED not in functions:
        fail(f"no stack protector: {CANARY_SEED[1]} is not imported from {CANARY_SEED[0]}")
    if SMASHED_STACK_REPORT not in image:
        fail("no stack protector: no report of a smashed stack")

    if resource_rva == 0:
        fail("no resources")
    manifest = read_resource(image, rva_to_offset, rva_to_offset(resource_rva), MANIFEST_TYPE)
    if manifest is None:
        fail("no application manifest resource")
    text = manifest.decode("utf-8", "replace")
    if 'level="asInvoker"' not in text or 'uiAccess="false"' not in text:
        fail("manifest does not ask for asInvoker without UI access:\n" + text)
    version_resource = read_resource(image, rva_to_offset, rva_to_offset(resource_rva), VERSION_TYPE)
    if version_resource is None:
        fail("no version resource")
    texts = check_version(version_resource, version)
    print(f"{path}: {machine_name} console program, {' '.join(wanted)}, stack protector, "
          f"manifest asInvoker without UI access, version {version} ({texts['FileDescription']}), "
          f"imports only {sorted(imported)}")


main()
