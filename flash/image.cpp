#include "flash/image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port/console.h"
#include "port/file_open.h"

namespace {

const char* path = nullptr;
uint8_t* buffer = nullptr;
uint16_t fwver = 0;

// Digit value of a hexadecimal character; any other byte counts as 0.
uint16_t hex_digit(char c)
{
    if (c >= '0' && c <= '9') return static_cast<uint16_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint16_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint16_t>(c - 'A' + 10);
    return 0;
}

// Says on the standard error why an image without the signature was refused:
// a file too short to hold it, by its size, else the three bytes found.
void report_signature_refused(const char* name, size_t bytes_read)
{
    constexpr size_t SIGNATURE_END = IMAGE_SIGNATURE_OFFSET + 3;
    if (bytes_read < SIGNATURE_END) {
        err_printf("Image file %s holds %zu bytes, too few for the signature \"KXR\" at bytes %zu..%zu\n", name,
                   bytes_read, IMAGE_SIGNATURE_OFFSET, SIGNATURE_END - 1);
        return;
    }
    const uint8_t* found = buffer + IMAGE_SIGNATURE_OFFSET;
    char shown[4];
    for (int i = 0; i < 3; ++i) shown[i] = found[i] >= 0x20 && found[i] < 0x7F ? static_cast<char>(found[i]) : '.';
    shown[3] = '\0';
    err_printf("Image file %s has 0x%02X 0x%02X 0x%02X (\"%s\") at bytes %zu..%zu, not the signature \"KXR\"\n", name,
               found[0], found[1], found[2], shown, IMAGE_SIGNATURE_OFFSET, SIGNATURE_END - 1);
}

} // namespace

bool image_has_signature(const uint8_t* bytes) { return memcmp(bytes + IMAGE_SIGNATURE_OFFSET, "KXR", 3) == 0; }

void image_set_path(const char* file_name) { path = file_name; }

const char* image_path() { return path; }

bool image_load()
{
    const char* name = path != nullptr ? path : "";
    errno = 0;
    FILE* file = file_open_read(name);
    if (file == nullptr) {
        // The standard error says why, as a whole line of its own; the
        // standard output keeps the line that runs on into the next.
        err_printf("Unable to open fi_input %s: %s\n", name, strerror(errno != 0 ? errno : EIO));
        out_printf("Unable to open fi_input %s", name);
        return false;
    }
    if (buffer == nullptr) buffer = static_cast<uint8_t*>(malloc(IMAGE_SIZE));
    if (buffer == nullptr) {
        err_printf("Memory error!");
        out_printf("Memory error! \n");
        fclose(file);
        return false;
    }
    memset(buffer, 0x00, IMAGE_SIZE);
    // Whatever the file does not fill stays 0x00 and is programmed as such.
    errno = 0;
    const size_t bytes_read = fread(buffer, 1, IMAGE_SIZE, file);
    // A byte beyond the flash's size, found by reading rather than by the
    // file's reported size, so that pipes and very large files count too.
    const bool longer_than_flash = bytes_read == IMAGE_SIZE && fgetc(file) != EOF;
    const int read_error = ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0;
    fclose(file);

    // A file that ends early is an image padded with 0x00; a read that fails
    // is not: the bytes it did not deliver are unknown, not zero.
    if (read_error != 0) {
        err_printf("Image file %s could not be read: %s\n", name, strerror(read_error));
        out_printf("Image file %s could not be read: %s\n", name, strerror(read_error));
        return false;
    }

    // A longer file is not an image of this flash: flashing its first 64 KB
    // would put firmware on the chip that nobody built for it.
    if (longer_than_flash) {
        err_printf("Image file %s is longer than the %zu bytes of the flash\n", name, IMAGE_SIZE);
        out_printf("Image file %s is longer than the %zu bytes of the flash\n", name, IMAGE_SIZE);
        return false;
    }

    if (!image_has_signature(buffer)) {
        report_signature_refused(name, bytes_read);
        out_text("Bin file error\n");
        return false;
    }
    const char* version = reinterpret_cast<const char*>(buffer + IMAGE_VERSION_OFFSET);
    out_printf("Bin file version %c %c %c\n", version[0], version[2], version[3]);
    image_parse_fwver(version);
    return true;
}

void image_parse_fwver(const char version[4])
{
    uint16_t value = 0;
    for (int i = 0; i < 4; ++i) value = static_cast<uint16_t>((value << 4) | hex_digit(version[i]));
    fwver = value;
    out_printf("FWVER %x", fwver);
}

const uint8_t* image_buffer() { return buffer; }

uint16_t image_fwver() { return fwver; }

void image_release()
{
    free(buffer);
    buffer = nullptr;
}
