#include "app/demo_image.h"

#include <cstring>

#include "flash/image.h"

void demo_image_fill(uint8_t* image, const char version[4], uint32_t seed)
{
    // xorshift32: every page differs from its neighbours and from an erased
    // flash, so a page programmed in the wrong place cannot pass unnoticed.
    uint32_t x = seed != 0 ? seed : 1;
    for (size_t i = 0; i < IMAGE_SIZE; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<uint8_t>(x);
    }
    memcpy(image + IMAGE_SIGNATURE_OFFSET, "KXR", 3);
    memcpy(image + IMAGE_VERSION_OFFSET, version, 4);
}
