/* The device's security descriptor; see device_security.h. */
#include "device_security.h"

/* A SID with room for the two sub-authorities of the Administrators alias. */
struct two_part_sid {
  UCHAR Revision;
  UCHAR SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  ULONG SubAuthority[2];
};

static const struct two_part_sid local_system = {
    SID_REVISION, 1, {SECURITY_NT_AUTHORITY}, {SECURITY_LOCAL_SYSTEM_RID, 0}};
static const struct two_part_sid administrators = {
    SID_REVISION, 2, {SECURITY_NT_AUTHORITY},
    {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};

/* Anyone who opens the device can read and write any I/O port, so only
 * SYSTEM and the Administrators group may open it: a protected DACL with one
 * full-access entry for each, in place of the default security that would
 * admit every local user. */
NTSTATUS device_security_build(struct device_security *security)
{
  PACL acl = (PACL)security->acl_space;
  NTSTATUS status = RtlCreateAcl(acl, sizeof security->acl_space, ACL_REVISION);
  if (NT_SUCCESS(status))
    status = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, (PSID)&local_system);
  if (NT_SUCCESS(status))
    status = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, (PSID)&administrators);
  if (NT_SUCCESS(status))
    status = RtlCreateSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION);
  if (NT_SUCCESS(status))
    status = RtlSetDaclSecurityDescriptor(&security->descriptor, TRUE, acl, FALSE);
  if (NT_SUCCESS(status))
    security->descriptor.Control |= SE_DACL_PROTECTED;
  return status;
}
