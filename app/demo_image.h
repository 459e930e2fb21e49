// A demonstration firmware image: firmware-like filler bytes with the image
// signature and a version, for the simulator program and the tests.
#pragma once
#include <cstdint>

// Fills the 65,536 bytes at image: filler from seed, "KXR" at 64..66 and the
// four version characters at 76..79.
void demo_image_fill(uint8_t* image, const char version[4], uint32_t seed);
