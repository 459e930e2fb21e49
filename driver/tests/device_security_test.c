/* Builds the device's security descriptor with the driver's own code
 * (kernel/device_security.c, compiled for user mode against ntdll's Rtl
 * calls) and checks what it says: its SDDL string, and that it lets SYSTEM
 * and the Administrators group open the device with full access and nobody
 * else. Wine neither enforces nor reports a device's security, so this is
 * the check that a wrong mask, SID or flag fails.
 * Exit code 0 when every check held. */
#include <windows.h>
#include <sddl.h>
#include <stdio.h>
#include <string.h>

#include "../kernel/device_security.h"
#include "win_check.h"

#define EXPECTED_SDDL "D:P(A;;FA;;;SY)(A;;FA;;;BA)"

/* The DACL entry i: its type, flags, mask and SID as SDDL. */
static void check_entry(PACL dacl, DWORD index, const char *sid_string)
{
  void *entry = NULL;
  char *sid = NULL;
  ACCESS_ALLOWED_ACE *allowed;
  CHECK(GetAce(dacl, index, &entry), "GetAce %lu: error %lu", index, GetLastError());
  if (entry == NULL)
    return;
  allowed = entry;
  CHECK(allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE, "entry %lu type %u", index,
        allowed->Header.AceType);
  CHECK(allowed->Header.AceFlags == 0, "entry %lu flags %#x", index, allowed->Header.AceFlags);
  CHECK(allowed->Mask == FILE_ALL_ACCESS, "entry %lu mask %#lx", index, allowed->Mask);
  ConvertSidToStringSidA(&allowed->SidStart, &sid);
  CHECK(sid != NULL && strcmp(sid, sid_string) == 0, "entry %lu SID %s, want %s", index,
        sid ? sid : "(none)", sid_string);
  LocalFree(sid);
}

int main(void)
{
  struct device_security security;
  char *sddl = NULL;
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = NULL;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  NTSTATUS status;

  memset(&security, 0xA5, sizeof security); /* nothing may depend on zeroed memory */
  status = device_security_build(&security);
  CHECK(NT_SUCCESS(status), "device_security_build: status %#lx", (unsigned long)status);
  if (!NT_SUCCESS(status)) {
    return check_summary();
  }
  CHECK(IsValidSecurityDescriptor(&security.descriptor), "not a valid descriptor");

  CHECK(ConvertSecurityDescriptorToStringSecurityDescriptorA(
            &security.descriptor, SDDL_REVISION_1,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                SACL_SECURITY_INFORMATION,
            &sddl, NULL),
        "to SDDL: error %lu", GetLastError());
  printf("descriptor %s\n", sddl ? sddl : "(none)");
  CHECK(sddl != NULL && strcmp(sddl, EXPECTED_SDDL) == 0, "SDDL %s, want %s", sddl ? sddl : "(none)",
        EXPECTED_SDDL);
  LocalFree(sddl);

  /* The same, field by field: a protected DACL of exactly two entries. */
  CHECK(GetSecurityDescriptorControl(&security.descriptor, &control, &revision),
        "control: error %lu", GetLastError());
  CHECK((control & SE_DACL_PRESENT) && (control & SE_DACL_PROTECTED), "control %#x", control);
  CHECK(GetSecurityDescriptorDacl(&security.descriptor, &present, &dacl, &defaulted),
        "DACL: error %lu", GetLastError());
  CHECK(present && !defaulted && dacl != NULL, "DACL present %d defaulted %d", present, defaulted);
  if (dacl != NULL) {
    CHECK(dacl->AceCount == 2, "%u entries", dacl->AceCount);
    check_entry(dacl, 0, "S-1-5-18");     /* SYSTEM */
    check_entry(dacl, 1, "S-1-5-32-544"); /* Administrators */
  }

  return check_summary();
}
