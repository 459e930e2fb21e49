/* Drives the memory-port driver image as a real kernel-driver service under
 * Wine: installs it with an absolute image path, starts it, opens its device
 * and sends requests with DeviceIoControl, then stops and deletes it.
 * Usage: wine_client <absolute Windows path of the image>. Exit code 0 when
 * every check held. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "../port_dispatch.h"
#include "win_check.h"

#define SERVICE_NAME "KXRflashIO"
#define DEVICE_PATH  "\\\\.\\KXRflashIOdos"
#define NO_BYTES     0xFFFFFFFFu /* marks a byte count the call did not set */

/* The tool's two blocks: 64 KB plus one byte, cleared before every request. */
static unsigned char input_block[PORT_REQUEST_BYTES];
static unsigned char output_block[PORT_REQUEST_BYTES];
static HANDLE device = INVALID_HANDLE_VALUE;

struct outcome {
  BOOL ok;
  DWORD error; /* GetLastError when the call failed, 0 otherwise */
  DWORD bytes;
};

static void clear_blocks(void)
{
  memset(input_block, 0, sizeof input_block);
  memset(output_block, 0, sizeof output_block);
}

static struct outcome send_request(DWORD code, DWORD input_length, DWORD output_length)
{
  struct outcome result;
  result.bytes = NO_BYTES;
  result.ok = DeviceIoControl(device, code, input_length ? input_block : NULL, input_length,
                              output_length ? output_block : NULL, output_length,
                              &result.bytes, NULL);
  result.error = result.ok ? 0 : GetLastError();
  return result;
}

/* The tool's write request: 4 input bytes, output length 65,537. */
static struct outcome port_out(unsigned port, unsigned char value)
{
  clear_blocks();
  input_block[0] = (unsigned char)(port >> 8);
  input_block[1] = (unsigned char)port;
  input_block[2] = value;
  return send_request(IOCTL_PORT_OUT, 4, PORT_REQUEST_BYTES);
}

/* The tool's read request: 3 input bytes, output length 65,537. */
static struct outcome port_in(unsigned port)
{
  clear_blocks();
  input_block[0] = (unsigned char)(port >> 8);
  input_block[1] = (unsigned char)port;
  return send_request(IOCTL_PORT_IN, 3, PORT_REQUEST_BYTES);
}

static void check_tool_requests(void)
{
  struct outcome r = port_out(0x2F, 0x59);
  CHECK(r.ok && r.bytes == 0, "write 0x2F: ok %d error %lu bytes %lu", r.ok, r.error, r.bytes);
  r = port_in(0x2F);
  CHECK(r.ok && r.bytes == 1 && output_block[0] == 0x59, "read 0x2F: ok %d bytes %lu value %#x",
        r.ok, r.bytes, output_block[0]);
  CHECK(output_block[1] == 0x00, "read copied back more than its byte");

  /* Port numbers travel high byte first: 0x0162 and 0x0062 are different ports. */
  port_out(0x0162, 0x77);
  port_out(0x0062, 0x11);
  r = port_in(0x0162);
  CHECK(r.ok && output_block[0] == 0x77, "read 0x0162: %#x", output_block[0]);
}

static void check_block_read(void)
{
  struct outcome r;
  port_out(0x0060, 0xA0);
  port_out(0x015F, 0xA1);
  port_out(0x0160, 0xA2);
  clear_blocks();
  input_block[0] = 0x00;
  input_block[1] = 0x60;
  r = send_request(IOCTL_PORT_IN_BLOCK, 2, 256);
  CHECK(r.ok && r.bytes == 256, "block read: ok %d error %lu bytes %lu", r.ok, r.error, r.bytes);
  CHECK(output_block[0] == 0xA0 && output_block[255] == 0xA1 && output_block[256] == 0x00,
        "block read bytes %#x %#x %#x", output_block[0], output_block[255], output_block[256]);
}

struct refused_case {
  const char *what;
  DWORD code;
  DWORD input_length;
  DWORD output_length;
  DWORD error;
};

static void check_refusals(void)
{
  static const struct refused_case cases[] = {
      {"read, no input", IOCTL_PORT_IN, 0, PORT_REQUEST_BYTES, ERROR_INVALID_PARAMETER},
      {"write, no output", IOCTL_PORT_OUT, 4, 0, ERROR_INVALID_PARAMETER},
      {"code after the table", 0x9C402028u, 4, PORT_REQUEST_BYTES, ERROR_INVALID_FUNCTION},
      {"other device type", 0x9C412000u, 4, PORT_REQUEST_BYTES, ERROR_INVALID_FUNCTION},
      {"write, 2 input bytes", IOCTL_PORT_OUT, 2, PORT_REQUEST_BYTES, ERROR_INSUFFICIENT_BUFFER},
      {"block read into 255", IOCTL_PORT_IN_BLOCK, 2, 255, ERROR_INSUFFICIENT_BUFFER},
      {"block write of 65,535", IOCTL_PORT_MBX_WRITE_BLOCK, PORT_BLOCK_BYTES, 1,
       ERROR_INSUFFICIENT_BUFFER},
      {"block read into 65,535", IOCTL_PORT_MBX_READ_BLOCK, 1, PORT_BLOCK_BYTES - 1,
       ERROR_INSUFFICIENT_BUFFER},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    struct outcome r;
    clear_blocks();
    memset(output_block, 0xEE, sizeof output_block);
    r = send_request(cases[i].code, cases[i].input_length, cases[i].output_length);
    CHECK(!r.ok && r.error == cases[i].error, "%s: ok %d error %lu", cases[i].what, r.ok, r.error);
    CHECK(output_block[0] == 0xEE, "%s: the refused request wrote %#x", cases[i].what,
          output_block[0]);
  }
  /* Nothing of a refused write reached the port. */
  port_out(0x2E, 0x00);
  clear_blocks();
  input_block[1] = 0x2E;
  input_block[2] = 0x99;
  send_request(IOCTL_PORT_OUT, 2, PORT_REQUEST_BYTES);
  port_in(0x2E);
  CHECK(output_block[0] == 0x00, "refused write stored %#x", output_block[0]);
}

/* A one-byte request on the driver's mailbox; returns the outcome. */
static struct outcome mailbox_request(DWORD code, unsigned char b0, DWORD output_length)
{
  clear_blocks();
  input_block[0] = b0;
  return send_request(code, 1, output_length);
}

/* On memory ports the command port reads back the last command written: a
 * written command with bit 0x01 set reads as OBF, one with bit 0x02 as IBF. */
static void check_mailbox(void)
{
  struct outcome r;
  clear_blocks();
  input_block[0] = 0x70; /* data port */
  input_block[1] = 0x71; /* command port */
  r = send_request(IOCTL_PORT_MBX_PORTS, 2, 1);
  CHECK(r.ok && r.bytes == 0, "mailbox ports: ok %d error %lu", r.ok, r.error);

  port_out(0x71, PORT_MBX_OBF);
  port_out(0x70, 0x5A);
  r = mailbox_request(IOCTL_PORT_MBX_COMMAND, PORT_MBX_OBF, 1);
  CHECK(r.ok && r.bytes == 1 && output_block[0] == 0x5A, "command: ok %d bytes %lu reply %#x",
        r.ok, r.bytes, output_block[0]);

  r = mailbox_request(IOCTL_PORT_MBX_SIGNAL, 1, 1);
  CHECK(r.ok && r.bytes == 0, "signal: ok %d error %lu", r.ok, r.error);
  port_in(0x71);
  CHECK(output_block[0] == 0xDC, "signal 1 wrote %#x to the command port", output_block[0]);

  /* Block read: command 0x03, then block number 0x01 leaves OBF showing. */
  r = mailbox_request(IOCTL_PORT_MBX_READ_BLOCK, PORT_MBX_OBF, PORT_REQUEST_BYTES);
  CHECK(r.ok && r.bytes == PORT_BLOCK_BYTES, "block read: ok %d error %lu bytes %lu", r.ok,
        r.error, r.bytes);
  CHECK(output_block[0] == 0x5A && output_block[PORT_BLOCK_BYTES - 1] == 0x5A &&
            output_block[PORT_BLOCK_BYTES] == 0x00,
        "block read bytes %#x %#x %#x", output_block[0], output_block[PORT_BLOCK_BYTES - 1],
        output_block[PORT_BLOCK_BYTES]);
  /* Block number 0x00 clears OBF: the first byte times out. */
  r = mailbox_request(IOCTL_PORT_MBX_READ_BLOCK, 0x00, PORT_REQUEST_BYTES);
  CHECK(!r.ok && r.error == ERROR_GEN_FAILURE, "timed-out block read: ok %d error %lu", r.ok,
        r.error);

  /* Block write: block number 0x00 clears IBF, so every data byte is taken. */
  clear_blocks();
  for (DWORD i = 1; i < PORT_REQUEST_BYTES; ++i)
    input_block[i] = (unsigned char)(i * 7);
  r = send_request(IOCTL_PORT_MBX_WRITE_BLOCK, PORT_REQUEST_BYTES, 1);
  CHECK(r.ok && r.bytes == 0, "block write: ok %d error %lu", r.ok, r.error);
  port_in(0x70);
  CHECK(output_block[0] == (unsigned char)(PORT_BLOCK_BYTES * 7),
        "data port holds %#x after the block write", output_block[0]);
  /* With the data port on the command port, a data byte 0x02 reads back as
   * IBF: the block stops at that byte and fails. */
  clear_blocks();
  input_block[0] = 0x71;
  input_block[1] = 0x71;
  send_request(IOCTL_PORT_MBX_PORTS, 2, 1);
  clear_blocks();
  input_block[1] = 0x00;
  input_block[2] = PORT_MBX_IBF;
  input_block[3] = 0x00;
  r = send_request(IOCTL_PORT_MBX_WRITE_BLOCK, PORT_REQUEST_BYTES, 1);
  CHECK(!r.ok && r.error == ERROR_GEN_FAILURE, "timed-out block write: ok %d error %lu", r.ok,
        r.error);
  port_in(0x71);
  CHECK(output_block[0] == PORT_MBX_IBF, "block write went on past the time-out: %#x",
        output_block[0]);
}

static SC_HANDLE install_service(SC_HANDLE manager, const char *image_path)
{
  SC_HANDLE service = OpenServiceA(manager, SERVICE_NAME, SERVICE_ALL_ACCESS);
  if (service) { /* left over from an interrupted run */
    SERVICE_STATUS status;
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    DeleteService(service);
    CloseServiceHandle(service);
  }
  return CreateServiceA(manager, SERVICE_NAME, SERVICE_NAME, SERVICE_ALL_ACCESS,
                        SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                        image_path, NULL, NULL, NULL, NULL, NULL);
}

/* A freshly booted prefix may still hold the service database while its own
 * services start: try again for a few seconds. */
static BOOL start_service(SC_HANDLE service)
{
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (StartServiceA(service, 0, NULL))
      return TRUE;
    if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED)
      return FALSE;
    Sleep(100);
  }
  return FALSE;
}

static void remove_service(SC_HANDLE service)
{
  SERVICE_STATUS status;
  HANDLE after;
  CHECK(ControlService(service, SERVICE_CONTROL_STOP, &status), "stop: error %lu",
        GetLastError());
  for (int i = 0; i < 50 && QueryServiceStatus(service, &status) &&
                  status.dwCurrentState != SERVICE_STOPPED;
       ++i)
    Sleep(100);
  CHECK(status.dwCurrentState == SERVICE_STOPPED, "service state %lu", status.dwCurrentState);
  CHECK(DeleteService(service), "delete: error %lu", GetLastError());
  CloseServiceHandle(service);
  /* The unload removed the link. */
  after = CreateFileA(DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, NULL);
  CHECK(after == INVALID_HANDLE_VALUE, "device still opens after the stop");
  if (after != INVALID_HANDLE_VALUE)
    CloseHandle(after);
}

int main(int argc, char **argv)
{
  SC_HANDLE manager;
  SC_HANDLE service;
  if (argc != 2) {
    printf("usage: wine_client <absolute image path>\n");
    return 2;
  }
  manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
  CHECK(manager != NULL, "OpenSCManagerA: error %lu", GetLastError());
  if (!manager)
    return 1;
  service = install_service(manager, argv[1]);
  CHECK(service != NULL, "CreateServiceA: error %lu", GetLastError());
  if (service && start_service(service)) {
    device = CreateFileA(DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, NULL);
    CHECK(device != INVALID_HANDLE_VALUE, "open %s: error %lu", DEVICE_PATH, GetLastError());
    if (device != INVALID_HANDLE_VALUE) {
      check_tool_requests();
      check_block_read();
      check_refusals();
      check_mailbox();
      CloseHandle(device);
    }
  } else {
    CHECK(0, "StartServiceA: error %lu", GetLastError());
  }
  if (service)
    remove_service(service);
  CloseServiceHandle(manager);
  return check_summary();
}
