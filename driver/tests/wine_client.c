/* Drives the memory-port driver image as a real kernel-driver service under
 * Wine: installs it with an absolute image path, starts it, opens its device
 * and sends requests with DeviceIoControl, then stops and deletes it. While
 * it holds the device, a second open fails, in this process and in another
 * (this program started again as "other"); once it has closed it, the other
 * process opens the device and every request it sends for a port outside
 * the chip's six is refused with nothing returned.
 * Usage: wine_client <absolute Windows path of the image> [load]
 *          ("load": only install, start, open, close, stop and delete)
 *        wine_client other (exit code 0: opened, every foreign request
 *                           refused; 3: the device did not open; 4: it
 *                           opened and served nothing)
 * Exit code 0 when every check held. */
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

static HANDLE open_device(void)
{
  return CreateFileA(DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, NULL);
}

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

/* The chip's six ports, each with the byte the test leaves in it. */
static const unsigned chip_ports[6] = {0x2E, 0x2F, 0x4E, 0x4F, 0x6A, 0x6E};
static const unsigned char chip_marks[6] = {0x21, 0x59, 0x43, 0x54, 0x65, 0x76};

static void check_tool_requests(void)
{
  struct outcome r = port_out(0x2F, 0x59);
  CHECK(r.ok && r.bytes == 0, "write 0x2F: ok %d error %lu bytes %lu", r.ok, r.error, r.bytes);
  r = port_in(0x2F);
  CHECK(r.ok && r.bytes == 1 && output_block[0] == 0x59, "read 0x2F: ok %d bytes %lu value %#x",
        r.ok, r.bytes, output_block[0]);
  CHECK(output_block[1] == 0x00, "read copied back more than its byte");

  /* Port numbers travel high byte first: 0x012E is not 0x2E, and is refused. */
  port_out(0x2E, 0x11);
  r = port_out(0x012E, 0x77);
  CHECK(!r.ok && r.error == ERROR_ACCESS_DENIED, "write 0x012E: ok %d error %lu", r.ok, r.error);
  r = port_in(0x2E);
  CHECK(r.ok && output_block[0] == 0x11, "read 0x2E: %#x", output_block[0]);
}

/* Leaves its mark in each of the chip's ports, or checks that each still
 * holds it. */
static void mark_chip_ports(void)
{
  for (int i = 0; i < 6; ++i)
    port_out(chip_ports[i], chip_marks[i]);
}

static void check_chip_ports_marked(const char *when)
{
  for (int i = 0; i < 6; ++i) {
    struct outcome r = port_in(chip_ports[i]);
    CHECK(r.ok && output_block[0] == chip_marks[i], "%s: port %#x holds %#x, not %#x", when,
          chip_ports[i], output_block[0], chip_marks[i]);
  }
}

/* What another program would send: the PCI configuration address, the POST
 * code port, the reset control, the real-time clock block, the mailbox moved
 * off the chip's ports, and, while they are still at their load-time ports
 * 0x62 and 0x66, the mailbox requests. Every one is refused with
 * ACCESS_DENIED, no byte count and the output as it was. */
static void check_foreign_requests(int mailbox_at_load)
{
  static const struct {
    const char *what;
    DWORD code;
    unsigned char input[4];
    DWORD input_length;
  } requests[] = {
      {"read 0xCF8", IOCTL_PORT_IN, {0x0C, 0xF8, 0x00, 0x00}, 3},
      {"write 0x80", IOCTL_PORT_OUT, {0x00, 0x80, 0x12, 0x00}, 4},
      {"write 0xCF9", IOCTL_PORT_OUT, {0x0C, 0xF9, 0x06, 0x00}, 4},
      {"write 0xCF8", IOCTL_PORT_OUT, {0x0C, 0xF8, 0x80, 0x00}, 4},
      {"block from 0x70", IOCTL_PORT_IN_BLOCK, {0x00, 0x70, 0x00, 0x00}, 2},
      {"block from 0x2E", IOCTL_PORT_IN_BLOCK, {0x00, 0x2E, 0x00, 0x00}, 2},
      {"mailbox at 0x62, 0x66", IOCTL_PORT_MBX_PORTS, {0x62, 0x66, 0x00, 0x00}, 2},
      {"mailbox at 0x70, 0x6E", IOCTL_PORT_MBX_PORTS, {0x70, 0x6E, 0x00, 0x00}, 2},
      /* Served while 0x0803 has not yet put the mailbox on the chip's ports. */
      {"query at load", IOCTL_PORT_MBX_QUERY, {0x00, 0x00, 0x00, 0x00}, 1},
      {"command at load", IOCTL_PORT_MBX_COMMAND, {0x81, 0x00, 0x00, 0x00}, 1},
  };
  const size_t count = sizeof requests / sizeof requests[0] - (mailbox_at_load ? 0 : 2);
  for (size_t i = 0; i < count; ++i) {
    struct outcome r;
    clear_blocks();
    memcpy(input_block, requests[i].input, sizeof requests[i].input);
    memset(output_block, 0xEE, sizeof output_block);
    r = send_request(requests[i].code, requests[i].input_length, PORT_REQUEST_BYTES);
    CHECK(!r.ok && r.error == ERROR_ACCESS_DENIED, "%s: ok %d error %lu", requests[i].what, r.ok,
          r.error);
    CHECK(r.bytes == 0 || r.bytes == NO_BYTES, "%s: %lu bytes returned", requests[i].what,
          r.bytes);
    CHECK(output_block[0] == 0xEE && output_block[255] == 0xEE,
          "%s: the refused request wrote %#x %#x", requests[i].what, output_block[0],
          output_block[255]);
  }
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
  input_block[0] = 0x6A; /* data port */
  input_block[1] = 0x6E; /* command port */
  r = send_request(IOCTL_PORT_MBX_PORTS, 2, 1);
  CHECK(r.ok && r.bytes == 0, "mailbox ports: ok %d error %lu", r.ok, r.error);

  port_out(0x6E, PORT_MBX_OBF);
  port_out(0x6A, 0x5A);
  r = mailbox_request(IOCTL_PORT_MBX_COMMAND, PORT_MBX_OBF, 1);
  CHECK(r.ok && r.bytes == 1 && output_block[0] == 0x5A, "command: ok %d bytes %lu reply %#x",
        r.ok, r.bytes, output_block[0]);

  r = mailbox_request(IOCTL_PORT_MBX_SIGNAL, 1, 1);
  CHECK(r.ok && r.bytes == 0, "signal: ok %d error %lu", r.ok, r.error);
  port_in(0x6E);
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
  port_in(0x6A);
  CHECK(output_block[0] == (unsigned char)(PORT_BLOCK_BYTES * 7),
        "data port holds %#x after the block write", output_block[0]);
  /* With the data port on the command port, a data byte 0x02 reads back as
   * IBF: the block stops at that byte and fails. */
  clear_blocks();
  input_block[0] = 0x6E;
  input_block[1] = 0x6E;
  send_request(IOCTL_PORT_MBX_PORTS, 2, 1);
  clear_blocks();
  input_block[1] = 0x00;
  input_block[2] = PORT_MBX_IBF;
  input_block[3] = 0x00;
  r = send_request(IOCTL_PORT_MBX_WRITE_BLOCK, PORT_REQUEST_BYTES, 1);
  CHECK(!r.ok && r.error == ERROR_GEN_FAILURE, "timed-out block write: ok %d error %lu", r.ok,
        r.error);
  port_in(0x6E);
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
  after = open_device();
  CHECK(after == INVALID_HANDLE_VALUE, "device still opens after the stop");
  if (after != INVALID_HANDLE_VALUE)
    CloseHandle(after);
}

/* The other program: 3 when the device does not open, 4 when it opens but
 * even a request for a chip port is refused (ACCESS_DENIED), else the
 * refusals of the foreign ports. */
static int other_program(void)
{
  struct outcome r;
  device = open_device();
  if (device == INVALID_HANDLE_VALUE) {
    printf("other: the device did not open: error %lu\n", GetLastError());
    return 3;
  }
  r = port_in(0x2F);
  if (!r.ok && r.error == ERROR_ACCESS_DENIED) {
    printf("other: the device opened, and refuses the chip's ports too\n");
    CloseHandle(device);
    return 4;
  }
  check_foreign_requests(0);
  CloseHandle(device);
  device = INVALID_HANDLE_VALUE;
  return check_summary();
}

/* Runs this program again as the other program; its exit code. */
static DWORD run_other_program(void)
{
  char self[MAX_PATH];
  char command_line[MAX_PATH + 16];
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  DWORD code = 0xFFFFFFFFu;
  GetModuleFileNameA(NULL, self, sizeof self);
  snprintf(command_line, sizeof command_line, "\"%s\" other", self);
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (!CreateProcessA(NULL, command_line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
    printf("CreateProcessA: error %lu\n", GetLastError());
    return code;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return code;
}

/* A handle opened right after the holder's close is served, even when the
 * close reaches the driver after the next open (as Wine may deliver them). */
static void check_reopen_at_once(void)
{
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    struct outcome r;
    CloseHandle(device);
    device = open_device();
    r = port_in(0x2F);
    refused += !r.ok;
  }
  CHECK(refused == 0, "%d of 20 reads on a handle opened right after a close refused", refused);
}

/* While this process holds the device, nobody else reaches the chip through
 * it: not a second handle here, not another process. On Windows the second
 * open fails; under Wine it succeeds (the host does not wait for the
 * driver's answer to an open) and the driver refuses every request on it. */
static void check_exclusive(void)
{
  HANDLE held = device;
  DWORD other;
  device = open_device();
  if (device == INVALID_HANDLE_VALUE) {
    printf("second open while held: error %lu\n", GetLastError());
    CHECK(GetLastError() == ERROR_ACCESS_DENIED, "second open: error %lu", GetLastError());
  } else {
    struct outcome r = port_in(0x2F);
    CHECK(!r.ok && r.error == ERROR_ACCESS_DENIED, "read on a second handle: ok %d error %lu",
          r.ok, r.error);
    r = port_out(0x2F, 0x13);
    CHECK(!r.ok && r.error == ERROR_ACCESS_DENIED, "write on a second handle: ok %d error %lu",
          r.ok, r.error);
    CloseHandle(device); /* closing it leaves the device held */
  }
  device = held;
  other = run_other_program();
  CHECK(other == 3 || other == 4, "the other program, while the device is held: exit code %lu",
        other);
  port_out(0x2F, 0x59);
  {
    struct outcome r = port_in(0x2F);
    CHECK(r.ok && output_block[0] == 0x59, "the holder after the others: ok %d value %#x", r.ok,
          output_block[0]);
  }
}

int main(int argc, char **argv)
{
  SC_HANDLE manager;
  SC_HANDLE service;
  int load_only;
  if (argc == 2 && strcmp(argv[1], "other") == 0)
    return other_program();
  load_only = argc == 3 && strcmp(argv[2], "load") == 0;
  if (argc != 2 && !load_only) {
    printf("usage: wine_client <absolute image path> [load] | other\n");
    return 2;
  }
  manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
  CHECK(manager != NULL, "OpenSCManagerA: error %lu", GetLastError());
  if (!manager)
    return 1;
  service = install_service(manager, argv[1]);
  CHECK(service != NULL, "CreateServiceA: error %lu", GetLastError());
  if (service && start_service(service)) {
    device = open_device();
    CHECK(device != INVALID_HANDLE_VALUE, "open %s: error %lu", DEVICE_PATH, GetLastError());
    if (device != INVALID_HANDLE_VALUE && load_only) {
      CloseHandle(device);
    } else if (device != INVALID_HANDLE_VALUE) {
      check_exclusive();
      check_reopen_at_once();
      check_tool_requests();
      check_foreign_requests(1);
      check_refusals();
      check_mailbox();
      mark_chip_ports();
      CloseHandle(device);
      /* Closed: the other program opens the device, and is refused all the same. */
      CHECK(run_other_program() == 0, "the other program, after the close");
      device = open_device();
      CHECK(device != INVALID_HANDLE_VALUE, "reopen: error %lu", GetLastError());
      if (device != INVALID_HANDLE_VALUE) {
        check_chip_ports_marked("after the other program");
        CloseHandle(device);
      }
    }
  } else {
    CHECK(0, "StartServiceA: error %lu", GetLastError());
  }
  if (service)
    remove_service(service);
  CloseServiceHandle(manager);
  return check_summary();
}
