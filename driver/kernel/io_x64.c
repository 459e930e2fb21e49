/* x64 image: the processor's port instructions (its IRQL: irql_cr8.c). */
#include "image_io.h"

static uint8_t cpu_read_port(void *context, uint16_t port)
{
  (void)context;
  return __inbyte(port);
}

static void cpu_write_port(void *context, uint16_t port, uint8_t value)
{
  (void)context;
  __outbyte(port, value);
}

static void cpu_stall_5us(void *context)
{
  (void)context;
  KeStallExecutionProcessor(5);
}

/* Slots go read, write, stall, raise, lower; the trailing NULL is the context handed to each
   primitive, which none here reads, and the level goes through CR8 as in the memory image. */
const struct port_primitives image_ports = {cpu_read_port, cpu_write_port, cpu_stall_5us,
                                            cr8_raise_irql, cr8_lower_irql, NULL};
