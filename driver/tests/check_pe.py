#!/usr/bin/env python3
"""Checks a built driver image: a native-subsystem PE of the right machine
with its entry point in executable code, imports from ntoskrnl.exe and
hal.dll only, the port access that the image kind calls for, a correct
checksum, what memory integrity (HVCI) needs to load it, and an Authenticode
signature that verifies against the build's test-signing certificate.

Memory integrity: no section both writable and executable (an INIT section
included), sections aligned to a 4 KB page, NX-compatible and DYNAMIC_BASE
set, relocations not stripped, the import address table outside executable
code, and a relocation table that covers every absolute address: relocated
to the base of OTHER_BASE (the same sources linked at another base), the
image's sections equal that image's byte for byte.

usage: check_pe.py IMAGE x86|x64|x64-memport OBJDUMP OSSLSIGNCODE CERTIFICATE OTHER_BASE
"""
import subprocess
import sys

import pefile

MACHINES = {"x86": 0x14C, "x64": 0x8664, "x64-memport": 0x8664}
ALLOWED_DLLS = {"ntoskrnl.exe", "hal.dll"}
HAL_PORT_AND_IRQL = {"READ_PORT_UCHAR", "WRITE_PORT_UCHAR", "KfRaiseIrql", "KfLowerIrql"}
PAGE = 0x1000
SCN_EXECUTE = 0x20000000
SCN_WRITE = 0x80000000
DLL_DYNAMIC_BASE = 0x0040
DLL_NX_COMPAT = 0x0100
FILE_RELOCS_STRIPPED = 0x0001
KERNEL_SERVICES = {"IoCreateDevice", "IoCreateSymbolicLink", "IoDeleteSymbolicLink",
                   "IoDeleteDevice", "IofCompleteRequest", "RtlInitUnicodeString"}


def port_instructions(objdump, image):
    """Counts `in`/`out` instructions on a port in the image's code."""
    listing = subprocess.run([objdump, "-d", image], check=True, capture_output=True,
                             text=True).stdout
    count = 0
    for line in listing.splitlines():
        fields = line.split("\t")
        if len(fields) >= 3:
            mnemonic = fields[2].split()[0] if fields[2].split() else ""
            if mnemonic in ("in", "out", "inb", "outb"):
                count += 1
    return count


def section_name(section):
    return section.Name.rstrip(b"\0").decode(errors="replace")


def relocation_differences(image, other_base):
    """Sections of image, relocated to other_base's base, that differ from
    other_base's: the absolute addresses that no relocation covers."""
    moved = pefile.PE(image)
    other = pefile.PE(other_base)
    if moved.OPTIONAL_HEADER.ImageBase == other.OPTIONAL_HEADER.ImageBase:
        return ["both images have the same base"]
    moved.relocate_image(other.OPTIONAL_HEADER.ImageBase)
    differences = []
    for section in moved.sections:
        if section_name(section) == ".reloc":
            continue
        twin = next((s for s in other.sections if section_name(s) == section_name(section)), None)
        if twin is None or twin.VirtualAddress != section.VirtualAddress:
            differences.append(f"{section_name(section)}: laid out differently")
            continue
        size = section.Misc_VirtualSize
        mine = moved.get_data(section.VirtualAddress, size)
        theirs = other.get_data(twin.VirtualAddress, size)
        for offset in range(min(len(mine), len(theirs))):
            if mine[offset] != theirs[offset]:
                differences.append(f"{section_name(section)}+{offset:#x} (RVA "
                                   f"{section.VirtualAddress + offset:#x})")
                break
    return differences


def check_memory_integrity(pe, image, other_base, check):
    header = pe.OPTIONAL_HEADER
    for section in pe.sections:
        flags = section.Characteristics
        writable_code = bool(flags & SCN_WRITE) and bool(flags & SCN_EXECUTE)
        check(not writable_code, f"section {section_name(section)} {flags:#010x}: not both writable and executable")
    init = [s for s in pe.sections if section_name(s).upper() == "INIT"]
    check(all(not (s.Characteristics & SCN_WRITE and s.Characteristics & SCN_EXECUTE) for s in init),
          f"no INIT section that is executable and writable ({len(init)} INIT sections)")
    check(header.SectionAlignment % PAGE == 0 and header.SectionAlignment > 0,
          f"section alignment {header.SectionAlignment:#x}: a multiple of the 4 KB page")
    check(all(s.VirtualAddress % PAGE == 0 for s in pe.sections), "every section starts on a page")
    check(bool(header.DllCharacteristics & DLL_NX_COMPAT), f"NX-compatible ({header.DllCharacteristics:#06x})")
    check(bool(header.DllCharacteristics & DLL_DYNAMIC_BASE), f"DYNAMIC_BASE ({header.DllCharacteristics:#06x})")
    check(not pe.FILE_HEADER.Characteristics & FILE_RELOCS_STRIPPED, "relocations not stripped")
    relocations = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    count = sum(len(block.entries) for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []))
    check(relocations.VirtualAddress != 0 and relocations.Size != 0 and count > 0,
          f"relocation table present ({count} entries)")
    iat = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IAT"]]
    iat_section = pe.get_section_by_rva(iat.VirtualAddress) if iat.Size else None
    check(iat_section is not None and not iat_section.Characteristics & SCN_EXECUTE,
          f"import address table outside executable code "
          f"({section_name(iat_section) if iat_section else 'none'})")
    differences = relocation_differences(image, other_base)
    for line in differences:
        print("     absolute address without relocation: " + line)
    check(not differences, "relocations cover every absolute address (relocated image equals the one linked at "
                           f"{pefile.PE(other_base, fast_load=True).OPTIONAL_HEADER.ImageBase:#x})")


def main():
    image, kind, objdump, osslsigncode, certificate, other_base = sys.argv[1:7]
    failures = []

    def check(condition, message):
        print(("ok   " if condition else "FAIL ") + message)
        if not condition:
            failures.append(message)

    pe = pefile.PE(image)
    check(pe.FILE_HEADER.Machine == MACHINES[kind],
          f"machine {pe.FILE_HEADER.Machine:#x}, want {MACHINES[kind]:#x}")
    check(pe.OPTIONAL_HEADER.Subsystem == 1,
          f"subsystem {pe.OPTIONAL_HEADER.Subsystem} (1 = native)")
    check(not pe.FILE_HEADER.Characteristics & 0x2000, "not marked as a DLL")
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    section = pe.get_section_by_rva(entry) if entry else None
    section_name = section.Name.rstrip(b"\0").decode() if section else "no section"
    check(section is not None and bool(section.Characteristics & 0x20000000),
          f"entry point {entry:#x} in executable code ({section_name})")
    check(pe.verify_checksum(), f"checksum {pe.OPTIONAL_HEADER.CheckSum:#x} is correct")

    imports = {}
    for entry_dll in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        names = {i.name.decode() for i in entry_dll.imports if i.name}
        imports.setdefault(entry_dll.dll.decode().lower(), set()).update(names)
    for dll, names in sorted(imports.items()):
        print(f"     imports from {dll}: {', '.join(sorted(names))}")
    check(set(imports) <= ALLOWED_DLLS, f"imports only from ntoskrnl.exe and hal.dll: {sorted(imports)}")
    everything = set().union(*imports.values()) if imports else set()
    check(KERNEL_SERVICES <= everything, "imports the device and completion services")

    instructions = port_instructions(objdump, image)
    if kind in ("x86", "x64"):
        check("KeStallExecutionProcessor" in imports.get("hal.dll", set()),
              "5 us stalls through hal's KeStallExecutionProcessor")
    if kind == "x86":
        check(HAL_PORT_AND_IRQL <= imports.get("hal.dll", set()),
              "ports and IRQL through hal's READ/WRITE_PORT_UCHAR and KfRaise/KfLowerIrql")
        check(instructions == 0, f"{instructions} port instructions in the code (want 0)")
    elif kind == "x64":
        check(not HAL_PORT_AND_IRQL & everything, "no hal port or IRQL imports")
        check(instructions >= 2, f"{instructions} port instructions in the code (want in and out)")
    else:
        check(not HAL_PORT_AND_IRQL & everything, "no hal port or IRQL imports")
        check(instructions == 0, f"{instructions} port instructions in the code (want 0: runs under Wine)")

    check_memory_integrity(pe, image, other_base, check)

    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    check(security.VirtualAddress != 0 and security.Size != 0,
          f"certificate table present ({security.Size} bytes)")
    verify = subprocess.run([osslsigncode, "verify", "-CAfile", certificate, "-in", image],
                            capture_output=True, text=True)
    for line in dict.fromkeys(l.strip() for l in verify.stdout.splitlines()):
        if line.startswith(("Subject:", "Signature verification")):
            print("     " + line)
    check(verify.returncode == 0, f"osslsigncode verify against the test-signing certificate (exit {verify.returncode})")

    print(f"{image}: {'FAILED' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
