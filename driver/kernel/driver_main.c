/* The kernel side shared by every driver image: load, create and close,
 * device control, unload. The request table itself is port_dispatch; the
 * image supplies the port primitives and the interrupt request level. */
#include <ntifs.h>

#include "device_security.h"
#include "image_io.h"

#define DEVICE_NAME L"\\Device\\KXRflashIO"
#define LINK_NAME   L"\\DosDevices\\KXRflashIOdos"

/* Mailbox ports and last reply, kept between requests while loaded. */
static struct port_driver_state driver_state;

/* Sets the device's security descriptor (device_security.c) through a handle
 * to the device object. */
static NTSTATUS restrict_device_access(PDEVICE_OBJECT device)
{
  struct device_security security;
  HANDLE handle;
  NTSTATUS status = device_security_build(&security);
  if (!NT_SUCCESS(status))
    return status;

  status = ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL, KernelMode,
                                 &handle);
  if (!NT_SUCCESS(status))
    return status;
  status = ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &security.descriptor);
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

/* The request table raises the level to DISPATCH_LEVEL around the port work
 * of each byte (port_dispatch.h), not around the whole request: a block of
 * 65,536 bytes on a slow chip would otherwise hold the processor there for up
 * to 65,536 waits of about 100 ms, which the DPC watchdog ends with bug check
 * 0x133 (DPC_WATCHDOG_VIOLATION). */
static NTSTATUS NTAPI device_control(PDEVICE_OBJECT device, PIRP irp)
{
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  uint32_t bytes = 0;
  uint32_t status;
  (void)device;

  status = port_dispatch(stack->Parameters.DeviceIoControl.IoControlCode,
                         (uint8_t *)irp->AssociatedIrp.SystemBuffer,
                         stack->Parameters.DeviceIoControl.InputBufferLength,
                         stack->Parameters.DeviceIoControl.OutputBufferLength, &bytes,
                         &image_ports, &driver_state);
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
