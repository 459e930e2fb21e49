// An image file whose reading fails part-way is refused: the message on both
// streams names the file and the error, nothing reaches the chip's mailbox,
// and the job ends with exit code 2. The failure is made by standing in for
// the C library's fread and ferror in this test program alone.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>

#include "chip/mailbox.h"
#include "tests/app/app_fixture.h"

namespace {

// The next fread of a whole image delivers this many bytes and then fails
// with EIO, as a disk would that cannot read a sector.
size_t fail_after = 0;
FILE* failed_file = nullptr;

} // namespace

extern "C" size_t fread(void* data, size_t size, size_t count, FILE* file)
{
    using Fread = size_t (*)(void*, size_t, size_t, FILE*);
    static const Fread real = reinterpret_cast<Fread>(dlsym(RTLD_NEXT, "fread"));
    if (fail_after == 0 || size * count <= fail_after) return real(data, size, count, file);
    const size_t delivered = real(data, 1, fail_after, file);
    fail_after = 0;
    failed_file = file;
    errno = EIO;
    return delivered / size;
}

extern "C" int ferror(FILE* file)
{
    using Ferror = int (*)(FILE*);
    static const Ferror real = reinterpret_cast<Ferror>(dlsym(RTLD_NEXT, "ferror"));
    return file == failed_file ? 1 : real(file);
}

namespace {

TEST_F(AppTest, ImageThatCannotBeReadWholeIsRefusedBeforeTheChipIsTouched)
{
    const std::string image = write_file("image.bin", make_image("1a0c"));
    const std::string directory = dir.string();
    struct Case {
        const char* name;
        std::string path;
        size_t fail_after;
        const char* error;
    };
    const Case cases[] = {
        {"an I/O error after 32 KB", image, 32768, "Input/output error"},
        {"a directory", directory, 0, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_chip({});
        failed_file = nullptr;
        fail_after = c.fail_after;

        EXPECT_EQ(run({c.path}), APP_EXIT_FLASH_FAILED);
        const std::string message = "Image file " + c.path + " could not be read: " + c.error + "\n";
        EXPECT_EQ(after_banner(), message);
        EXPECT_EQ(console.err(), message);
        EXPECT_EQ(wire->touches(MBX_PORT_COMMAND) + wire->touches(MBX_PORT_DATA), 0u);
        EXPECT_EQ(fail_after, 0u) << "the failing read was never made";
    }
    failed_file = nullptr;
}

} // namespace
