/* The kernel side shared by every driver image: load, create and close,
 * device control, unload. The request table itself is port_dispatch; the
 * image supplies the port primitives and the interrupt request level. */
#include <ntifs.h>

#include "image_io.h"

#define DEVICE_NAME L"\\Device\\KXRflashIO"
#define LINK_NAME   L"\\DosDevices\\KXRflashIOdos"

/* Mailbox ports and last reply, kept between requests while loaded. */
static struct port_driver_state driver_state;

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
static NTSTATUS restrict_device_access(PDEVICE_OBJECT device)
{
  ULONG acl_space[32]; /* the ACL header and the two entries take 52 bytes */
  PACL acl = (PACL)acl_space;
  SECURITY_DESCRIPTOR descriptor;
  HANDLE handle;
  NTSTATUS status;

  status = RtlCreateAcl(acl, sizeof acl_space, ACL_REVISION);
  if (NT_SUCCESS(status))
    status = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, (PSID)&local_system);
  if (NT_SUCCESS(status))
    status = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, (PSID)&administrators);
  if (NT_SUCCESS(status))
    status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  if (NT_SUCCESS(status))
    status = RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE);
  if (!NT_SUCCESS(status))
    return status;
  descriptor.Control |= SE_DACL_PROTECTED;

  status = ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL, KernelMode,
                                 &handle);
  if (!NT_SUCCESS(status))
    return status;
  status = ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &descriptor);
  ZwClose(handle);
  return status;
}

static NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR bytes)
{
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = bytes;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static NTSTATUS NTAPI create_close(PDEVICE_OBJECT device, PIRP irp)
{
  (void)device;
  return complete(irp, STATUS_SUCCESS, 0);
}

/* Each request runs whole at DISPATCH_LEVEL, so that a mailbox sequence is
 * not preempted on its processor. */
static NTSTATUS NTAPI device_control(PDEVICE_OBJECT device, PIRP irp)
{
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  uint32_t bytes = 0;
  uint32_t status;
  KIRQL previous;
  (void)device;

  previous = image_raise_irql();
  status = port_dispatch(stack->Parameters.DeviceIoControl.IoControlCode,
                         (uint8_t *)irp->AssociatedIrp.SystemBuffer,
                         stack->Parameters.DeviceIoControl.InputBufferLength,
                         stack->Parameters.DeviceIoControl.OutputBufferLength, &bytes,
                         &image_ports, &driver_state);
  image_lower_irql(previous);
  return complete(irp, (NTSTATUS)status, bytes);
}

static VOID NTAPI driver_unload(PDRIVER_OBJECT driver)
{
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, LINK_NAME);
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path)
{
  UNICODE_STRING name;
  UNICODE_STRING link;
  PDEVICE_OBJECT device;
  NTSTATUS status;
  (void)registry_path;

  RtlInitUnicodeString(&name, DEVICE_NAME);
  status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE,
                          &device);
  if (!NT_SUCCESS(status))
    return status;
  status = restrict_device_access(device);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }

  port_driver_reset(&driver_state);
  driver->MajorFunction[IRP_MJ_CREATE] = create_close;
  driver->MajorFunction[IRP_MJ_CLOSE] = create_close;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = device_control;
  driver->DriverUnload = driver_unload;

  RtlInitUnicodeString(&link, LINK_NAME);
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status))
    IoDeleteDevice(device);
  return status;
}
