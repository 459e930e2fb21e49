/* libFuzzer target over the driver's request table: an arbitrary code, input
 * and output lengths, buffer bytes, mailbox ports and chip answers. The
 * buffer is allocated exactly max(input length, output length) long, as the
 * kernel does, so AddressSanitizer catches any access outside it. Beyond
 * memory safety it checks what every caller relies on: no port outside the
 * chip's six is ever read or written; a refused request touches no port and
 * no byte; a served one writes nothing past the bytes it returns; every port
 * access happens at DISPATCH_LEVEL in a stretch of its own, no stall does,
 * and the level is back where it was at the end. Built 64-bit and 32-bit. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../port_dispatch.h"

/* Every port read takes the next answer byte; when they run out the bus
 * keeps answering the last byte of the header, so each run stays bounded. */
struct fuzz_bus {
  const uint8_t *answers;
  size_t count;
  size_t next;
  uint8_t after;
  uint64_t accesses;
  uint8_t raised;             /* 1 at DISPATCH_LEVEL */
  uint8_t accesses_in_stretch; /* port accesses since the level was raised */
};

/* The chip's ports, listed here apart from the driver's own list. */
static int chip_port(uint16_t port)
{
  return port == 0x2E || port == 0x2F || port == 0x4E || port == 0x4F || port == 0x6A ||
         port == 0x6E;
}

/* Every port access: a chip port, at DISPATCH_LEVEL, the only one of its stretch. */
static void note_access(struct fuzz_bus *bus, uint16_t port)
{
  if (!chip_port(port) || !bus->raised || ++bus->accesses_in_stretch > 1)
    abort();
  ++bus->accesses;
}

static uint8_t fuzz_read(void *context, uint16_t port)
{
  struct fuzz_bus *bus = context;
  note_access(bus, port);
  return bus->next < bus->count ? bus->answers[bus->next++] : bus->after;
}

static void fuzz_write(void *context, uint16_t port, uint8_t value)
{
  struct fuzz_bus *bus = context;
  (void)value;
  note_access(bus, port);
}

static void fuzz_stall(void *context)
{
  struct fuzz_bus *bus = context;
  if (bus->raised)
    abort(); /* a stall at DISPATCH_LEVEL */
}

static uint8_t fuzz_raise(void *context)
{
  struct fuzz_bus *bus = context;
  if (bus->raised)
    abort(); /* raised twice */
  bus->raised = 1;
  bus->accesses_in_stretch = 0;
  return 0;
}

static void fuzz_lower(void *context, uint8_t previous)
{
  struct fuzz_bus *bus = context;
  if (!bus->raised || previous != 0 || bus->accesses_in_stretch != 1)
    abort(); /* a raise without its one port access */
  bus->raised = 0;
}

#define HEADER_BYTES 16u
#define MAX_LENGTH   (PORT_REQUEST_BYTES + 64u)

static uint32_t take_u32(const uint8_t *p)
{
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Lengths cluster near the interesting sizes: small, around 256, and around 64 KB. */
static uint32_t pick_length(uint32_t raw)
{
  switch (raw >> 30) {
  case 0: return raw % 8u;
  case 1: return 250u + raw % 12u;
  case 2: return PORT_BLOCK_BYTES - 4u + raw % 8u;
  default: return raw % MAX_LENGTH;
  }
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const uint8_t served[] = {0x2E, 0x2F, 0x4E, 0x4F, 0x6A, 0x6E};
  uint32_t code, input_length, output_length, bytes = 0, status, length;
  struct port_driver_state state;
  struct fuzz_bus bus;
  struct port_primitives io = {fuzz_read, fuzz_write, fuzz_stall, fuzz_raise, fuzz_lower, &bus};
  uint8_t *buffer, *before;

  if (size < HEADER_BYTES)
    return 0;
  /* Mostly codes of the table; sometimes any 32-bit value. */
  code = take_u32(data);
  if ((code & 0x80000000u) == 0)
    code = IOCTL_PORT_IN + 4u * (code % 10u);
  input_length = pick_length(take_u32(data + 4));
  output_length = pick_length(take_u32(data + 8));

  bus.answers = data + HEADER_BYTES;
  bus.count = size - HEADER_BYTES;
  bus.next = 0;
  bus.after = data[HEADER_BYTES - 1];
  bus.accesses = 0;
  bus.raised = 0;
  bus.accesses_in_stretch = 0;
  port_driver_reset(&state);
  state.last_reply = data[HEADER_BYTES - 2];
  /* The mailbox ports: mostly two of the chip's, sometimes any port below
   * 0x80 (0x62 and 0x66 as at load, or any other that 0x0803 must refuse). */
  state.data_port = data[12] & 0x80u ? (uint8_t)(data[12] & 0x7Fu) : served[data[12] % 6u];
  state.command_port = data[13] & 0x80u ? (uint8_t)(data[13] & 0x7Fu) : served[data[13] % 6u];

  length = input_length > output_length ? input_length : output_length;
  buffer = length ? malloc(length) : NULL;
  before = length ? malloc(length) : NULL;
  for (uint32_t i = 0; i < length; ++i)
    buffer[i] = bus.count ? bus.answers[i % bus.count] : (uint8_t)i;
  if (length)
    memcpy(before, buffer, length);

  status = port_dispatch(code, buffer, input_length, output_length, &bytes, &io, &state);

  if (bus.raised)
    abort(); /* the level left raised */
  if (bytes > output_length)
    abort();
  if (status != PORT_STATUS_SUCCESS && bytes != 0)
    abort();
  if (status != PORT_STATUS_SUCCESS && status != PORT_STATUS_UNSUCCESSFUL) {
    if (bus.accesses != 0 || (length && memcmp(buffer, before, length) != 0))
      abort(); /* a refused request did something */
  }
  if (status == PORT_STATUS_SUCCESS && length > bytes &&
      memcmp(buffer + bytes, before + bytes, length - bytes) != 0)
    abort(); /* written past the bytes returned */

  free(buffer);
  free(before);
  return 0;
}
