/* libFuzzer target over the driver's request table: an arbitrary code, input
 * and output lengths, buffer bytes and chip answers. The buffer is allocated
 * exactly max(input length, output length) long, as the kernel does, so
 * AddressSanitizer catches any access outside it. Beyond memory safety it
 * checks what every caller relies on: a refused request touches no port and
 * no byte; a served one writes nothing past the bytes it returns; every port
 * access and stall happens at DISPATCH_LEVEL, within a stretch there of at
 * most one wait, and the level is back where it was at the end. */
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
  uint8_t raised;           /* 1 at DISPATCH_LEVEL */
  uint64_t stalls_raised;   /* stalls in the current stretch there */
};

#define NOT_RAISED_ABORT(bus) \
  do {                        \
    if (!(bus)->raised)       \
      abort();                \
  } while (0)

static uint8_t fuzz_read(void *context, uint16_t port)
{
  struct fuzz_bus *bus = context;
  (void)port;
  NOT_RAISED_ABORT(bus);
  ++bus->accesses;
  return bus->next < bus->count ? bus->answers[bus->next++] : bus->after;
}

static void fuzz_write(void *context, uint16_t port, uint8_t value)
{
  struct fuzz_bus *bus = context;
  (void)port;
  (void)value;
  NOT_RAISED_ABORT(bus);
  ++bus->accesses;
}

static void fuzz_stall(void *context)
{
  struct fuzz_bus *bus = context;
  NOT_RAISED_ABORT(bus);
  if (++bus->stalls_raised > PORT_WAIT_READS)
    abort(); /* more than one wait at DISPATCH_LEVEL */
}

static uint8_t fuzz_raise(void *context)
{
  struct fuzz_bus *bus = context;
  if (bus->raised)
    abort(); /* raised twice */
  bus->raised = 1;
  bus->stalls_raised = 0;
  return 0;
}

static void fuzz_lower(void *context, uint8_t previous)
{
  struct fuzz_bus *bus = context;
  if (!bus->raised || previous != 0)
    abort();
  bus->raised = 0;
}

#define HEADER_BYTES 12u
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
  bus.stalls_raised = 0;
  port_driver_reset(&state);
  state.last_reply = data[HEADER_BYTES - 2];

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
