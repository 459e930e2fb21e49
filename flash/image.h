// The firmware image file: 65,536 bytes, the signature "KXR" at offsets
// 64..66 and four hexadecimal version characters at 76..79.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t IMAGE_SIZE = 65536;
constexpr size_t IMAGE_SIGNATURE_OFFSET = 64;
constexpr size_t IMAGE_VERSION_OFFSET = 76;

// True when the 65,536 bytes at bytes carry the signature "KXR" at 64..66,
// exactly, case included.
bool image_has_signature(const uint8_t* bytes);

// The image file name from the command line.
void image_set_path(const char* path);
const char* image_path();

// Reads the file into the image buffer, checks the signature and sets FWVER.
// False, after its message, when the file cannot be opened, cannot be read
// whole (a read error, not a short file) or is longer than an image, the
// buffer cannot be allocated, or the signature differs.
bool image_load();
// Parses the four version characters into FWVER and prints "FWVER %x".
void image_parse_fwver(const char version[4]);

// The loaded image, nullptr before image_load allocated it.
const uint8_t* image_buffer();
// The version parsed from the image, 0 until an image was accepted.
uint16_t image_fwver();
// Releases the image buffer once; does nothing when none was allocated.
void image_release();
