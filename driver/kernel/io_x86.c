/* x86 image: ports and the interrupt request level through the HAL. */
#include "image_io.h"

static uint8_t hal_read_port(void *context, uint16_t port)
{
  (void)context;
  /* The 16-bit port number is widened to a pointer-sized value because the HAL routines take the
     port as a PUCHAR. */
  return READ_PORT_UCHAR((PUCHAR)(ULONG_PTR)port);
}

static void hal_write_port(void *context, uint16_t port, uint8_t value)
{
  (void)context;
  WRITE_PORT_UCHAR((PUCHAR)(ULONG_PTR)port, value);
}

static void hal_stall_5us(void *context)
{
  (void)context;
  KeStallExecutionProcessor(5);
}

static uint8_t hal_raise_irql(void *context)
{
  (void)context;
  /* Returns the level in force before the raise; port_dispatch hands it back to hal_lower_irql
     right after its single port access. */
  return KfRaiseIrql(DISPATCH_LEVEL);
}

static void hal_lower_irql(void *context, uint8_t previous)
{
  (void)context;
  KfLowerIrql(previous);
}

const struct port_primitives image_ports = {hal_read_port, hal_write_port, hal_stall_5us,
                                            hal_raise_irql, hal_lower_irql, NULL};
