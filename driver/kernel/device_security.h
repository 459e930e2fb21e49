/* The security descriptor of the driver's device: a protected DACL that
 * admits only SYSTEM and the Administrators group, each with full access
 * (FILE_ALL_ACCESS), in SDDL D:P(A;;FA;;;SY)(A;;FA;;;BA). Built with Rtl
 * calls that the kernel and ntdll export alike, so that a user-mode test
 * (tests/device_security_test.c) builds the very same descriptor with this
 * code and checks it. */
#ifndef F5937_DRIVER_DEVICE_SECURITY_H
#define F5937_DRIVER_DEVICE_SECURITY_H

#ifdef F5937_DEVICE_SECURITY_USER_MODE
#include <windows.h>
#include <winternl.h>

NTSYSAPI NTSTATUS NTAPI RtlCreateAcl(PACL acl, ULONG length, ULONG revision);
NTSYSAPI NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL acl, ULONG revision, ACCESS_MASK mask, PSID sid);
NTSYSAPI NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG revision);
NTSYSAPI NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN present, PACL dacl,
                                                     BOOLEAN defaulted);
#ifndef NT_SUCCESS
#define NT_SUCCESS(status) ((NTSTATUS)(status) >= 0)
#endif
#else
#include <ntifs.h>
#endif

/* The descriptor and the ACL it points to, kept together. */
struct device_security {
  ULONG acl_space[32]; /* the ACL header and the two entries take 52 bytes */
  SECURITY_DESCRIPTOR descriptor;
};

/* Builds the device's descriptor (absolute, pointing into acl_space). */
NTSTATUS device_security_build(struct device_security *security);

#endif
