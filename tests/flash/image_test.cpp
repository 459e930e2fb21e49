// The image loader: accepted and refused files, the version parse, and the
// messages on each stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "flash/image.h"
#include "tests/support/fixture.h"
#include "tests/support/temp_dir.h"

namespace {

class ImageTest : public ChipTest {
protected:
    void TearDown() override
    {
        image_release();
        std::filesystem::remove(file_name);
        ChipTest::TearDown();
    }

    // Writes a file of size bytes, 0x11 everywhere, with signature and version
    // characters where the file is long enough to hold them.
    void write_image(size_t size, const char* signature = "KXR", const char* version = "1A0c")
    {
        std::vector<uint8_t> bytes(size, 0x11);
        for (size_t i = 0; i < 3 && 64 + i < size; ++i) bytes[64 + i] = static_cast<uint8_t>(signature[i]);
        for (size_t i = 0; i < 4 && 76 + i < size; ++i) bytes[76 + i] = static_cast<uint8_t>(version[i]);
        FILE* f = fopen(file_name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (size > 0) {
            ASSERT_EQ(fwrite(bytes.data(), 1, size, f), size);
        }
        fclose(f);
        image_set_path(file_name.c_str());
    }

    TempDir temp{"image"};
    std::string file_name = (temp / "image_test.bin").string();
};

TEST_F(ImageTest, FullImageIsAcceptedAndItsVersionParsed)
{
    write_image(65536);
    ASSERT_TRUE(image_load());
    EXPECT_EQ(console.out(), "Bin file version 1 0 c\nFWVER 1a0c");
    EXPECT_EQ(console.err(), "");
    EXPECT_EQ(image_fwver(), 0x1A0C);
    EXPECT_EQ(image_buffer()[65535], 0x11);
    EXPECT_TRUE(wire->accesses().empty()); // loading an image talks to no chip
}

TEST_F(ImageTest, VersionCharactersThatAreNotHexCountAsZero)
{
    struct Case {
        const char* chars;
        uint16_t fwver;
        const char* printed;
    };
    for (const Case& c : {Case{"012z", 0x0120, "FWVER 120"}, Case{"ghij", 0, "FWVER 0"}, Case{"FFff", 0xFFFF, "FWVER ffff"}}) {
        console.reset();
        image_parse_fwver(c.chars);
        EXPECT_EQ(image_fwver(), c.fwver) << c.chars;
        EXPECT_EQ(console.out(), c.printed);
    }
}

TEST_F(ImageTest, ShortFileIsPaddedWithZeros)
{
    write_image(100);
    ASSERT_TRUE(image_load());
    for (size_t i = 100; i < 65536; ++i) ASSERT_EQ(image_buffer()[i], 0x00) << "byte " << i;
    EXPECT_EQ(image_buffer()[99], 0x11);
}

TEST_F(ImageTest, FilesWithoutTheExactSignatureAreRefusedSayingWhatTheyHold)
{
    // The standard output has the one line; the standard error says what is
    // wrong: a file too short for the signature by its size, else the bytes.
    struct Case {
        size_t size;
        const char* signature;
        std::string why;
    };
    const std::string too_few = " bytes, too few for the signature \"KXR\" at bytes 64..66\n";
    const std::string not_signature = ") at bytes 64..66, not the signature \"KXR\"\n";
    for (const Case& c : {Case{0, "KXR", "holds 0" + too_few}, Case{66, "KXR", "holds 66" + too_few},
                          Case{65536, "kxr", "has 0x6B 0x78 0x72 (\"kxr\"" + not_signature},
                          Case{65536, "KX\x01", "has 0x4B 0x58 0x01 (\"KX.\"" + not_signature}}) {
        console.reset();
        write_image(c.size, c.signature);
        EXPECT_FALSE(image_load()) << c.size << " " << c.signature;
        EXPECT_EQ(console.out(), "Bin file error\n");
        EXPECT_EQ(console.err(), "Image file " + file_name + " " + c.why);
    }
}

TEST_F(ImageTest, MissingFileIsReportedOnBothStreamsWithItsWholeName)
{
    // The standard error's line says why and ends; the standard output's
    // runs on into the next line, as ever.
    for (const std::string& name : {std::string("/nonexistent/dir/missing.bin"), "/nonexistent/" + std::string(3000, 'a')}) {
        console.reset();
        image_set_path(name.c_str());
        EXPECT_FALSE(image_load());
        EXPECT_EQ(console.err(), "Unable to open fi_input " + name + ": No such file or directory\n");
        EXPECT_EQ(console.out(), "Unable to open fi_input " + name);
        EXPECT_EQ(image_buffer(), nullptr);
    }
}

TEST_F(ImageTest, FifoWithoutAWriterReadsAsEmptyAndIsRefused)
{
    ASSERT_EQ(mkfifo(file_name.c_str(), 0600), 0);
    image_set_path(file_name.c_str());
    // Nobody writes: a wait in open would never end.
    EXPECT_FALSE(image_load());
    EXPECT_EQ(console.out(), "Bin file error\n");
    EXPECT_EQ(console.err(),
              "Image file " + file_name + " holds 0 bytes, too few for the signature \"KXR\" at bytes 64..66\n");
}

TEST_F(ImageTest, FileLongerThanTheFlashIsRefusedOnBothStreams)
{
    write_image(65537);
    EXPECT_FALSE(image_load());
    const std::string message = "Image file " + file_name + " is longer than the 65536 bytes of the flash\n";
    EXPECT_EQ(console.out(), message);
    EXPECT_EQ(console.err(), message);

    // The same from a pipe, which reports no size of its own.
    console.reset();
    std::filesystem::remove(file_name);
    ASSERT_EQ(mkfifo(file_name.c_str(), 0600), 0);
    // The writer has the FIFO open before the image is opened, and writes
    // more than the pipe holds at once, so the reads wait for it.
    const int fd = open(file_name.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::thread writer([fd] {
        std::vector<uint8_t> bytes(65537, 0x11);
        std::copy_n("KXR", 3, bytes.begin() + 64);
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    });
    EXPECT_FALSE(image_load());
    writer.join();
    EXPECT_EQ(console.out(), message);
    EXPECT_EQ(console.err(), message);
}

} // namespace
