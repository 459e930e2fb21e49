/* What each driver image supplies to the shared kernel part: its way of
 * reaching ports and of raising the interrupt request level, as the
 * primitives of the request table. */
#ifndef F5937_DRIVER_IMAGE_IO_H
#define F5937_DRIVER_IMAGE_IO_H

#include <ntddk.h>

#include "../port_dispatch.h"

/* The primitives that requests run on. */
extern const struct port_primitives image_ports;

/* The x64 images' interrupt request level, through CR8 (irql_cr8.c), in the
 * form of the primitives. */
uint8_t cr8_raise_irql(void *context);
void cr8_lower_irql(void *context, uint8_t previous);

#endif
