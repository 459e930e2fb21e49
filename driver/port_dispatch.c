/* The request table of the port-access driver over its five primitives. */
#include "port_dispatch.h"

#define FIRST_CODE     IOCTL_PORT_IN
#define CODE_STEP      4u
#define CODE_COUNT     10u
#define SEND_D8_REPLIES 10u /* IOCTL_PORT_MBX_SEND_D8 reads at most this many replies */
#define SEND_D8_DONE   0xFAu

/* The ports a request may reach, known before it touches any. */
enum reach {
  REACH_NAMED,           /* none now; 0x0803 names b[0] and b[1] for the mailbox requests */
  REACH_PORT,            /* the port b[0]:b[1] */
  REACH_BLOCK,           /* the 256 ports from b[0]:b[1] */
  REACH_MAILBOX_COMMAND, /* the driver command port */
  REACH_MAILBOX,         /* the driver data port and command port */
};

/* Bytes of the buffer that each request reads and writes (a request whose
 * lengths do not cover them is refused before it touches a port), and the
 * ports it reaches. */
struct request_extent {
  uint32_t reads;
  uint32_t writes;
  enum reach reach;
};

static const struct request_extent extents[CODE_COUNT] = {
    {2, 1, REACH_PORT},                           /* IOCTL_PORT_IN */
    {2, 256, REACH_BLOCK},                        /* IOCTL_PORT_IN_BLOCK */
    {3, 0, REACH_PORT},                           /* IOCTL_PORT_OUT */
    {2, 0, REACH_NAMED},                          /* IOCTL_PORT_MBX_PORTS */
    {1, 0, REACH_MAILBOX_COMMAND},                /* IOCTL_PORT_MBX_SIGNAL */
    {0, 1, REACH_MAILBOX},                        /* IOCTL_PORT_MBX_QUERY */
    {1, 1, REACH_MAILBOX},                        /* IOCTL_PORT_MBX_SEND_D8 */
    {PORT_REQUEST_BYTES, 0, REACH_MAILBOX},       /* IOCTL_PORT_MBX_WRITE_BLOCK */
    {1, PORT_BLOCK_BYTES, REACH_MAILBOX},         /* IOCTL_PORT_MBX_READ_BLOCK */
    {1, 1, REACH_MAILBOX},                        /* IOCTL_PORT_MBX_COMMAND */
};

static const uint16_t served_ports[] = PORT_SERVED_PORTS;

int port_served(uint16_t port)
{
  for (unsigned i = 0; i < sizeof served_ports / sizeof served_ports[0]; ++i)
    if (served_ports[i] == port)
      return 1;
  return 0;
}

void port_driver_reset(struct port_driver_state *state)
{
  state->data_port = 0x62;
  state->command_port = 0x66;
  state->last_reply = 0x00;
}

static uint16_t port_number(const uint8_t *buffer)
{
  return (uint16_t)(buffer[0] * 256u + buffer[1]);
}

/* 1 when every port the request would reach is served. The mailbox-ports
 * request only names ports, but the mailbox requests after it would reach
 * them, so it may name served ports only. */
static int reaches_served_ports_only(const struct request_extent *extent,
                                     const uint8_t *buffer, const struct port_driver_state *state)
{
  switch (extent->reach) {
  case REACH_PORT:
    return port_served(port_number(buffer));
  case REACH_BLOCK: /* port numbers wrap at 16 bits, as on the bus */
    for (uint32_t i = 0; i < 256; ++i)
      if (!port_served((uint16_t)(port_number(buffer) + i)))
        return 0;
    return 1;
  case REACH_MAILBOX_COMMAND:
    return port_served(state->command_port);
  case REACH_MAILBOX:
    return port_served(state->data_port) && port_served(state->command_port);
  default: /* REACH_NAMED: IOCTL_PORT_MBX_PORTS */
    return port_served(buffer[0]) && port_served(buffer[1]);
  }
}

/* Each port access runs at DISPATCH_LEVEL on its own, so that it is not
 * preempted on its processor; the level goes back to the request's own
 * before anything else happens, the stalls of a wait included. */

static uint8_t read_raised(const struct port_primitives *io, uint16_t port)
{
  const uint8_t previous = io->raise_irql(io->context);
  const uint8_t value = io->read_port(io->context, port);
  io->lower_irql(io->context, previous);
  return value;
}

static void write_raised(const struct port_primitives *io, uint16_t port, uint8_t value)
{
  const uint8_t previous = io->raise_irql(io->context);
  io->write_port(io->context, port, value);
  io->lower_irql(io->context, previous);
}

/* Polls the command port, stalling before every read, until (status & bit)
 * equals want. 1 when that showed within the time allowed, 0 on a time-out. */
static int wait_status(const struct port_primitives *io, const struct port_driver_state *state,
                       uint8_t bit, uint8_t want)
{
  for (uint32_t reads = 1; reads <= PORT_WAIT_READS; ++reads) {
    io->stall_5us(io->context);
    if ((read_raised(io, state->command_port) & bit) == want)
      return reads <= PORT_WAIT_IN_TIME;
  }
  return 0;
}

/* The chip has taken the last byte written to the mailbox. */
static int wait_ibf(const struct port_primitives *io, const struct port_driver_state *state)
{
  return wait_status(io, state, PORT_MBX_IBF, 0);
}

/* The chip has put a byte into the data port. */
static int wait_obf(const struct port_primitives *io, const struct port_driver_state *state)
{
  return wait_status(io, state, PORT_MBX_OBF, PORT_MBX_OBF);
}

/* A wait for IBF on its own, before the first byte of a sequence. */
static void settle(const struct port_primitives *io, const struct port_driver_state *state)
{
  wait_ibf(io, state);
}

/* Writes one byte to a mailbox port, then waits for the chip to take it. 1
 * when it was taken in time. */
static int mailbox_out(const struct port_primitives *io, const struct port_driver_state *state,
                       uint16_t port, uint8_t value)
{
  write_raised(io, port, value);
  return wait_ibf(io, state);
}

static void command(const struct port_primitives *io, const struct port_driver_state *state,
                    uint8_t value)
{
  mailbox_out(io, state, state->command_port, value);
}

/* Waits for the chip's byte, then reads it from the data port; when the wait
 * times out the byte is read all the same, unless only_in_time says not to.
 * 1 when the byte was offered in time. */
static int mailbox_in(const struct port_primitives *io, const struct port_driver_state *state,
                      uint8_t *value, int only_in_time)
{
  const int offered = wait_obf(io, state);
  if (offered || !only_in_time)
    *value = read_raised(io, state->data_port);
  return offered;
}

static uint32_t mbx_signal(const uint8_t *buffer, const struct port_primitives *io,
                           struct port_driver_state *state)
{
  settle(io, state);
  if (buffer[0] == 1)
    command(io, state, 0xDC);
  else if (buffer[0] == 2)
    command(io, state, 0x95);
  else
    settle(io, state);
  return 0;
}

static uint32_t mbx_query(uint8_t *buffer, const struct port_primitives *io,
                          struct port_driver_state *state)
{
  settle(io, state);
  command(io, state, 0x04);
  mailbox_in(io, state, &state->last_reply, 0);
  buffer[0] = state->last_reply;
  return 1;
}

static uint32_t mbx_send_d8(uint8_t *buffer, const struct port_primitives *io,
                            struct port_driver_state *state)
{
  const uint8_t sequence[5] = {0x01, 0xD8, buffer[0], 0x00, 0x00};
  read_raised(io, state->data_port); /* drops a stale byte */
  settle(io, state);
  for (unsigned i = 0; i < sizeof sequence; ++i)
    command(io, state, sequence[i]);
  for (unsigned reply = 0; reply < SEND_D8_REPLIES; ++reply) {
    mailbox_in(io, state, &buffer[0], 0);
    if (buffer[0] == SEND_D8_DONE)
      break;
  }
  return 1;
}

static uint32_t mbx_write_block(const uint8_t *buffer, const struct port_primitives *io,
                                struct port_driver_state *state, uint32_t *status)
{
  settle(io, state);
  command(io, state, 0x02);
  command(io, state, state->last_reply == 0xBF ? 0xAD : 0x02);
  command(io, state, buffer[0]);
  command(io, state, 0x00);
  command(io, state, 0x00);
  for (uint32_t i = 1; i <= PORT_BLOCK_BYTES; ++i) {
    if (!mailbox_out(io, state, state->data_port, buffer[i])) {
      *status = PORT_STATUS_UNSUCCESSFUL;
      break;
    }
  }
  return 0;
}

static uint32_t mbx_read_block(uint8_t *buffer, const struct port_primitives *io,
                               struct port_driver_state *state, uint32_t *status)
{
  const uint8_t block = buffer[0];
  uint32_t count = 0;
  settle(io, state);
  command(io, state, 0x03);
  command(io, state, block);
  for (; count < PORT_BLOCK_BYTES; ++count) {
    if (!mailbox_in(io, state, &buffer[count], 1)) {
      *status = PORT_STATUS_UNSUCCESSFUL;
      break;
    }
  }
  return count;
}

static uint32_t mbx_command(uint8_t *buffer, const struct port_primitives *io,
                            struct port_driver_state *state)
{
  state->last_reply = buffer[0];
  settle(io, state);
  command(io, state, buffer[0]);
  mailbox_in(io, state, &state->last_reply, 0);
  buffer[0] = state->last_reply;
  return 1;
}

static uint32_t serve(uint32_t code, uint8_t *buffer, const struct port_primitives *io,
                      struct port_driver_state *state, uint32_t *status)
{
  switch (code) {
  case IOCTL_PORT_IN:
    buffer[0] = read_raised(io, port_number(buffer));
    return 1;
  case IOCTL_PORT_IN_BLOCK: { /* port numbers wrap at 16 bits, as on the bus */
    const uint16_t base = port_number(buffer);
    for (uint32_t i = 0; i < 256; ++i)
      buffer[i] = read_raised(io, (uint16_t)(base + i));
    return 256;
  }
  case IOCTL_PORT_OUT:
    write_raised(io, port_number(buffer), buffer[2]);
    return 0;
  case IOCTL_PORT_MBX_PORTS:
    state->data_port = buffer[0];
    state->command_port = buffer[1];
    return 0;
  case IOCTL_PORT_MBX_SIGNAL:
    return mbx_signal(buffer, io, state);
  case IOCTL_PORT_MBX_QUERY:
    return mbx_query(buffer, io, state);
  case IOCTL_PORT_MBX_SEND_D8:
    return mbx_send_d8(buffer, io, state);
  case IOCTL_PORT_MBX_WRITE_BLOCK:
    return mbx_write_block(buffer, io, state, status);
  case IOCTL_PORT_MBX_READ_BLOCK:
    return mbx_read_block(buffer, io, state, status);
  default: /* IOCTL_PORT_MBX_COMMAND, the last code of the table */
    return mbx_command(buffer, io, state);
  }
}

uint32_t port_dispatch(uint32_t code, uint8_t *buffer, uint32_t input_length,
                       uint32_t output_length, uint32_t *bytes_returned,
                       const struct port_primitives *io, struct port_driver_state *state)
{
  uint32_t status = PORT_STATUS_SUCCESS;
  const struct request_extent *extent;
  uint32_t count;

  *bytes_returned = 0;
  if (input_length == 0 || output_length == 0)
    return PORT_STATUS_INVALID_PARAMETER;
  if (code < FIRST_CODE || (code - FIRST_CODE) % CODE_STEP != 0 ||
      (code - FIRST_CODE) / CODE_STEP >= CODE_COUNT)
    return PORT_STATUS_INVALID_DEVICE_REQUEST;
  extent = &extents[(code - FIRST_CODE) / CODE_STEP];
  if (input_length < extent->reads || output_length < extent->writes)
    return PORT_STATUS_BUFFER_TOO_SMALL;
  if (!reaches_served_ports_only(extent, buffer, state))
    return PORT_STATUS_ACCESS_DENIED;

  count = serve(code, buffer, io, state, &status);
  if (status == PORT_STATUS_SUCCESS)
    *bytes_returned = count;
  return status;
}
