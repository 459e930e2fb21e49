/* x64 test image: the ports are a 64 KB byte array instead of the port
 * instructions, so that the driver runs where those instructions cannot
 * (Wine's device host). Every port is one byte of memory: a write stores the
 * value, a read returns the last value stored there (0x00 until then). No
 * port has a side effect on another. The array starts zeroed at every load.
 * The first access to each port is written to the debug output.
 * The interrupt request level goes through CR8 as in the real x64 image
 * (irql_cr8.c). */
#include "image_io.h"

static UCHAR port_memory[0x10000];

/* One bit for each port read or written since the load. The first access to
 * each port goes to the debug output as "KXRflashIO memory port 0x2f", so
 * that a test under Wine sees every port the driver reached. */
static UCHAR port_seen[0x10000 / 8];

static void note_port(uint16_t port)
{
  const UCHAR bit = (UCHAR)(1u << (port & 7u));
  if (port_seen[port >> 3] & bit)
    return;
  port_seen[port >> 3] |= bit;
  DbgPrint("KXRflashIO memory port %#x\n", port);
}

static uint8_t memory_read_port(void *context, uint16_t port)
{
  (void)context;
  note_port(port);
  return port_memory[port];
}

static void memory_write_port(void *context, uint16_t port, uint8_t value)
{
  (void)context;
  note_port(port);
  port_memory[port] = value;
}

/* Wine's HAL has no KeStallExecutionProcessor: spin on the performance
 * counter for the same 5 microseconds instead, so that the waits keep their
 * real length (a time-out still takes about 100 ms). */
static void memory_stall_5us(void *context)
{
  LARGE_INTEGER frequency;
  const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
  const LONGLONG ticks = frequency.QuadPart / 200000 + 1;
  (void)context;
  while (KeQueryPerformanceCounter(NULL).QuadPart - start < ticks)
    YieldProcessor();
}

const struct port_primitives image_ports = {memory_read_port, memory_write_port, memory_stall_5us,
                                            cr8_raise_irql, cr8_lower_irql, NULL};
