/* The x64 images' interrupt request level: the processor's task-priority
 * register (CR8) holds it directly. */
#include "image_io.h"

uint8_t cr8_raise_irql(void *context)
{
  const KIRQL previous = (KIRQL)__readcr8();
  (void)context;
  __writecr8(DISPATCH_LEVEL);
  return previous;
}

void cr8_lower_irql(void *context, uint8_t previous)
{
  (void)context;
  __writecr8(previous);
}
