/* The port-access driver's request handling, free of kernel headers.
 *
 * The same code serves the device-control requests in the x86 and x64 kernel
 * images and in the host tests: each caller hands it the request's buffer and
 * lengths, five primitives (read a port, write a port, stall 5 microseconds,
 * raise the interrupt request level to DISPATCH_LEVEL and lower it again) and
 * the driver-wide mailbox state that lives as long as the driver is loaded.
 * Every request is METHOD_BUFFERED: one buffer holds the input on entry and
 * receives the output.
 *
 * The driver serves the chip's six ports only (PORT_SERVED_PORTS): a request
 * that would reach any other port is refused with STATUS_ACCESS_DENIED before
 * any port access, and returns nothing.
 *
 * Each port access runs at DISPATCH_LEVEL on its own: the level is raised
 * just before the read or write and lowered right after it, so the longest
 * stretch that any request keeps a processor there is one port access. The
 * 5 microsecond stalls of a wait run at the level the request came at. */
#ifndef F5937_DRIVER_PORT_DISPATCH_H
#define F5937_DRIVER_PORT_DISPATCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Device type 0x9C40, METHOD_BUFFERED, FILE_ANY_ACCESS; functions 0x0800..0x0809. */
#define IOCTL_PORT_IN              0x9C402000u /* b[0] = byte at port b[0]:b[1] */
#define IOCTL_PORT_IN_BLOCK        0x9C402004u /* b[i] = byte at port b[0]:b[1] + i, i < 256 */
#define IOCTL_PORT_OUT             0x9C402008u /* port b[0]:b[1] = b[2] */
#define IOCTL_PORT_MBX_PORTS       0x9C40200Cu /* data port = b[0], command port = b[1] */
#define IOCTL_PORT_MBX_SIGNAL      0x9C402010u /* command 0xDC (b[0] = 1) or 0x95 (b[0] = 2) */
#define IOCTL_PORT_MBX_QUERY       0x9C402014u /* command 0x04, b[0] = reply */
#define IOCTL_PORT_MBX_SEND_D8     0x9C402018u /* 0x01 0xD8 b[0] 0 0, b[0] = reply (0xFA ends) */
#define IOCTL_PORT_MBX_WRITE_BLOCK 0x9C40201Cu /* command 0x02, then 65,536 data bytes b[1..] */
#define IOCTL_PORT_MBX_READ_BLOCK  0x9C402020u /* command 0x03 b[0], then 65,536 bytes into b */
#define IOCTL_PORT_MBX_COMMAND     0x9C402024u /* command b[0], b[0] = reply */

/* Completion statuses, as the kernel's NTSTATUS values. */
#define PORT_STATUS_SUCCESS                0x00000000u
#define PORT_STATUS_UNSUCCESSFUL           0xC0000001u
#define PORT_STATUS_INVALID_PARAMETER      0xC000000Du
#define PORT_STATUS_INVALID_DEVICE_REQUEST 0xC0000010u
#define PORT_STATUS_BUFFER_TOO_SMALL       0xC0000023u
#define PORT_STATUS_ACCESS_DENIED          0xC0000022u

/* The only ports the driver reads or writes: the chip's two configuration
 * port pairs (index, data) and its mailbox (data 0x6A, command 0x6E). */
#define PORT_SERVED_PORTS {0x2Eu, 0x2Fu, 0x4Eu, 0x4Fu, 0x6Au, 0x6Eu}

/* Status bits of the driver's mailbox command port. */
#define PORT_MBX_OBF 0x01u /* a byte waits in the data port */
#define PORT_MBX_IBF 0x02u /* the chip has not yet taken the last byte written */

/* A wait polls at most this many times; it succeeds only when the bit shows
 * within the first PORT_WAIT_IN_TIME reads (about 100 ms with the stalls). */
#define PORT_WAIT_READS   20001u
#define PORT_WAIT_IN_TIME 20000u

/* The largest request: b[0] and the 65,536 data bytes of IOCTL_PORT_MBX_WRITE_BLOCK. */
#define PORT_BLOCK_BYTES   65536u
#define PORT_REQUEST_BYTES (PORT_BLOCK_BYTES + 1u)

struct port_primitives {
  uint8_t (*read_port)(void *context, uint16_t port);
  void (*write_port)(void *context, uint16_t port, uint8_t value);
  void (*stall_5us)(void *context);
  /* Raises the processor to DISPATCH_LEVEL; returns the level it was at. */
  uint8_t (*raise_irql)(void *context);
  /* Restores the level that raise_irql returned. */
  void (*lower_irql)(void *context, uint8_t previous);
  void *context;
};

/* Kept from one request to the next while the driver is loaded. The mailbox
 * requests (0x0804..0x0809) are refused while either of their ports is not
 * one of the served ports: at load, until 0x0803 names two that are. */
struct port_driver_state {
  uint8_t data_port;    /* 0x62 at load */
  uint8_t command_port; /* 0x66 at load */
  uint8_t last_reply;
};

/* The state a freshly loaded driver starts with. */
void port_driver_reset(struct port_driver_state *state);

/* 1 when the driver may read and write this port. */
int port_served(uint16_t port);

/* Serves one device-control request. buffer holds at least
 * max(input_length, output_length) bytes; nothing outside the first
 * input_length bytes is read and nothing outside the first output_length bytes
 * is written. Returns the completion status; *bytes_returned is the count the
 * caller gets back, 0 for every status but success. */
uint32_t port_dispatch(uint32_t code, uint8_t *buffer, uint32_t input_length,
                       uint32_t output_length, uint32_t *bytes_returned,
                       const struct port_primitives *io, struct port_driver_state *state);

#ifdef __cplusplus
}
#endif

#endif
