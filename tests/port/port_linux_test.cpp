// The Linux port backend, through its device route on a file standing in for
// /dev/port and with a privilege call that refuses: no test is ever granted
// real port access, so no port instruction runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "port/console.h"
#include "port/port_io.h"
#include "port/port_linux.h"
#include "tests/support/captured_console.h"
#include "tests/support/temp_dir.h"

namespace {

// The privilege calls the backend made, and how many it may grant before it
// refuses. It never grants all: that would let the backend run port instructions.
struct PrivilegeCall {
    unsigned long from;
    unsigned long count;
    int turn_on;
    bool operator==(const PrivilegeCall&) const = default;
};
std::vector<PrivilegeCall> privilege_calls;
size_t grants_left = 0;

int refusing_ioperm(unsigned long from, unsigned long count, int turn_on)
{
    privilege_calls.push_back({from, count, turn_on});
    if (turn_on == 0) return 0;
    if (grants_left > 0) {
        --grants_left;
        return 0;
    }
    errno = EPERM;
    return -1;
}

class LinuxPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        privilege_calls.clear();
        grants_left = 0;
        console_set_output(&console);
        device = (temp / "port").string();
    }
    void TearDown() override
    {
        linux_port_close();
        console_set_output(nullptr);
    }

    // A stand-in port device: byte n is port n's value.
    void make_device(const std::vector<uint8_t>& bytes) const
    {
        FILE* file = fopen(device.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
    std::vector<uint8_t> device_bytes() const
    {
        std::vector<uint8_t> bytes(std::filesystem::file_size(device));
        FILE* file = fopen(device.c_str(), "rb");
        EXPECT_EQ(fread(bytes.data(), 1, bytes.size(), file), bytes.size());
        fclose(file);
        return bytes;
    }

    CapturedConsole console;
    TempDir temp{"port"};
    std::string device;
};

TEST_F(LinuxPortTest, DeviceRouteReadsAndWritesOneByteAtOffsetPort)
{
    std::vector<uint8_t> bytes(0x200);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i ^ 0xA5);
    make_device(bytes);

    ASSERT_EQ(linux_port_open({refusing_ioperm, device.c_str()}), LinuxPortRoute::Device);
    for (uint16_t port : std::vector<uint16_t>{0x2E, 0x2F, 0x4E, 0x4F, 0x6A, 0x6E, 0x162})
        EXPECT_EQ(port_read(port), static_cast<uint8_t>(port ^ 0xA5)) << std::hex << port;

    port_write(0x6E, 0xAB);
    port_write(0x2E, 0x20);
    port_write(0x162, 0x01);
    std::vector<uint8_t> expected = bytes;
    expected[0x6E] = 0xAB;
    expected[0x2E] = 0x20;
    expected[0x162] = 0x01;
    EXPECT_EQ(device_bytes(), expected);
    EXPECT_EQ(console.err(), "");

    linux_port_close();
    EXPECT_EQ(port_backend(), nullptr);
}

TEST_F(LinuxPortTest, DeviceByteThatCannotBeReadYieldsZero)
{
    // A device that ends before port 0x6A: the read gets no byte.
    make_device(std::vector<uint8_t>(0x50, 0xFF));
    ASSERT_EQ(linux_port_open({nullptr, device.c_str()}), LinuxPortRoute::Device);
    EXPECT_EQ(port_read(0x4F), 0xFF);
    EXPECT_EQ(port_read(0x6A), 0x00);
    EXPECT_EQ(port_read(0x6E), 0x00);
    EXPECT_TRUE(privilege_calls.empty());
}

TEST_F(LinuxPortTest, RefusedRangeGivesBackTheRangesGrantedBeforeIt)
{
    make_device(std::vector<uint8_t>(0x100, 0x00));
    grants_left = 2;
    ASSERT_EQ(linux_port_open({refusing_ioperm, device.c_str()}), LinuxPortRoute::Device);
    const std::vector<PrivilegeCall> expected = {
        {0x2E, 2, 1}, {0x4E, 2, 1}, {0x6A, 1, 1}, // the third is refused
        {0x2E, 2, 0}, {0x4E, 2, 0},
    };
    EXPECT_EQ(privilege_calls, expected);
}

TEST_F(LinuxPortTest, BothRoutesRefusedReadZeroDropWritesAndSayWhyOnce)
{
    const std::string missing = device + ".absent";
    EXPECT_EQ(linux_port_open({refusing_ioperm, missing.c_str()}), LinuxPortRoute::None);
    EXPECT_EQ(console.err(), "Port access needs root (CAP_SYS_RAWIO): ioperm refused (Operation not permitted), open " +
                                 missing + " refused (No such file or directory); every port reads 0x00\n");
    for (uint16_t port : std::vector<uint16_t>{0x2E, 0x2F, 0x4E, 0x4F, 0x6A, 0x6E}) {
        port_write(port, 0x55);
        EXPECT_EQ(port_read(port), 0x00);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(console.out(), "");
}

} // namespace
