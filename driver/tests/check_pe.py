#!/usr/bin/env python3
"""Checks a built driver image: a native-subsystem PE of the right machine
with its entry point in executable code, imports from ntoskrnl.exe and
hal.dll only, the port access that the image kind calls for, a correct
checksum, and an Authenticode signature that verifies against the build's
test CA.

usage: check_pe.py IMAGE x86|x64|x64-memport OBJDUMP OSSLSIGNCODE CA_CERT
"""
import subprocess
import sys

import pefile

MACHINES = {"x86": 0x14C, "x64": 0x8664, "x64-memport": 0x8664}
ALLOWED_DLLS = {"ntoskrnl.exe", "hal.dll"}
HAL_PORT_AND_IRQL = {"READ_PORT_UCHAR", "WRITE_PORT_UCHAR", "KfRaiseIrql", "KfLowerIrql"}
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


def main():
    image, kind, objdump, osslsigncode, ca_cert = sys.argv[1:6]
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

    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    check(security.VirtualAddress != 0 and security.Size != 0,
          f"certificate table present ({security.Size} bytes)")
    verify = subprocess.run([osslsigncode, "verify", "-CAfile", ca_cert, "-in", image],
                            capture_output=True, text=True)
    for line in dict.fromkeys(l.strip() for l in verify.stdout.splitlines()):
        if line.startswith(("Subject:", "Signature verification")):
            print("     " + line)
    check(verify.returncode == 0, f"osslsigncode verify against the test CA (exit {verify.returncode})")

    print(f"{image}: {'FAILED' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
