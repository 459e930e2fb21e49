/* What each driver image supplies to the shared kernel part: its way of
 * reaching ports and of raising the interrupt request level. */
#ifndef F5937_DRIVER_IMAGE_IO_H
#define F5937_DRIVER_IMAGE_IO_H

#include <ntddk.h>

#include "../port_dispatch.h"

/* The port primitives that requests run on. */
extern const struct port_primitives image_ports;

/* Raises the processor to DISPATCH_LEVEL and returns the level it was at. */
KIRQL image_raise_irql(void);
/* Restores the level that image_raise_irql returned. */
void image_lower_irql(KIRQL previous);

#endif
