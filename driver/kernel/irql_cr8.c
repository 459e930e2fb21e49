/* The x64 images' interrupt request level: the processor's task-priority
 * register (CR8) holds it directly. */
#include "image_io.h"

KIRQL image_raise_irql(void)
{
  const KIRQL previous = (KIRQL)__readcr8();
  __writecr8(DISPATCH_LEVEL);
  return previous;
}

void image_lower_irql(KIRQL previous)
{
  __writecr8(previous);
}
