/* The kernel side shared by every driver image: load, create (one open at a
 * time) and close, device control, unload. The request table itself is port_dispatch; the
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

/* The file object of the one open of the device, NULL while it is closed.
 * The device is exclusive (DriverEntry), so the I/O manager refuses a second
 * open before the driver sees it. The driver holds to the same rule itself,
 * for hosts that do not enforce the flag: it refuses a create while another
 * file object holds the device, and it serves requests only on the holder's
 * file object. Only the holder's close frees the device; while it is free,
 * the first file object to send a request becomes the holder. (Wine's device
 * host completes an open without waiting for the driver's answer, and may
 * deliver a close after the next create: there a second handle exists, gets
 * nothing served while another holds the device, and is served once the
 * holder has closed.) */
static PVOID volatile holder;

static PFILE_OBJECT file_of(PIRP irp)
{
  return IoGetCurrentIrpStackLocation(irp)->FileObject;
}

static NTSTATUS NTAPI create(PDEVICE_OBJECT device, PIRP irp)
{
  (void)device;
  if (InterlockedCompareExchangePointer(&holder, file_of(irp), NULL) != NULL)
    return complete(irp, STATUS_ACCESS_DENIED, 0);
  return complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI close(PDEVICE_OBJECT device, PIRP irp)
{
  (void)device;
  InterlockedCompareExchangePointer(&holder, NULL, file_of(irp));
  return complete(irp, STATUS_SUCCESS, 0);
}

/* The request table refuses every port but the chip's six, and raises the
 * level to DISPATCH_LEVEL around each port access alone (port_dispatch.h),
 * not around a wait or a whole request: a slow chip would otherwise hold the
 * processor there for a wait of about 100 ms per byte, or for a block's
 * 65,536 waits, which the DPC watchdog ends with bug check 0x133
 * (DPC_WATCHDOG_VIOLATION). */
static NTSTATUS NTAPI device_control(PDEVICE_OBJECT device, PIRP irp)
{
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  uint32_t bytes = 0;
  uint32_t status;
  PVOID held_by;
  (void)device;

  held_by = InterlockedCompareExchangePointer(&holder, stack->FileObject, NULL);
  if (held_by != NULL && held_by != stack->FileObject)
    return complete(irp, STATUS_ACCESS_DENIED, 0);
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

  /* Exclusive: while one handle is open, the I/O manager refuses every other
   * open of the device, so no other process can send requests during a run. */
  RtlInitUnicodeString(&name, DEVICE_NAME);
  status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, TRUE,
                          &device);
  if (!NT_SUCCESS(status))
    return status;
  status = restrict_device_access(device);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }

  port_driver_reset(&driver_state);
  holder = NULL;
  driver->MajorFunction[IRP_MJ_CREATE] = create;
  driver->MajorFunction[IRP_MJ_CLOSE] = close;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = device_control;
  driver->DriverUnload = driver_unload;

  RtlInitUnicodeString(&link, LINK_NAME);
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status))
    IoDeleteDevice(device);
  return status;
}
