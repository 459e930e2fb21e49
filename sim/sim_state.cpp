// The simulated 5937, part three: the state file that keeps the chip between
// runs of the simulator program. Layout, all numbers little-endian:
//
//   offset  size    what
//   0       8       magic "F5937SIM"
//   8       1       format, 2
//   9       1       mode flags: bit 0 DBGR, bit 1 follow mode
//   10      2       zero
//   12      4       flash size, 65,536
//   16      65,536  the flash
//   65,552  4       CRC-32 (the IEEE polynomial, as zlib's crc32) of bytes 0..65,551
//
// Format 1, of the earlier simulator, is read too (below).
// A file is taken only when every field checks out, so that a cut-short,
// foreign or damaged file is never taken for a blank chip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "sim/sim_chip.h"

namespace sim {

namespace {

constexpr char STATE_MAGIC[8] = {'F', '5', '9', '3', '7', 'S', 'I', 'M'};
constexpr uint8_t STATE_FORMAT = 2;
constexpr size_t STATE_HEADER = 16;
constexpr size_t STATE_CHECKSUM = 4;
constexpr size_t STATE_SIZE = STATE_HEADER + SIM_FLASH_SIZE + STATE_CHECKSUM;
constexpr size_t AT_FORMAT = 8;
constexpr size_t AT_FLAGS = 9;
constexpr size_t AT_RESERVED = 10;
constexpr size_t AT_FLASH_SIZE = 12;
// Format 1, written by the earlier simulator and still read: the same first
// 12 bytes, the flash, no flash size and no checksum. Saves write format 2.
constexpr uint8_t FORMAT_1 = 1;
constexpr size_t FORMAT_1_HEADER = 12;
constexpr size_t FORMAT_1_SIZE = FORMAT_1_HEADER + SIM_FLASH_SIZE;
constexpr uint8_t STATE_FLAG_DBGR = 0x01;
constexpr uint8_t STATE_FLAG_FOLLOW = 0x02;

constexpr std::array<uint32_t, 256> crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = crc_table();

// Carries a CRC-32 on over more bytes; start with 0.
uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t count)
{
    crc = ~crc;
    for (size_t i = 0; i < count; ++i) crc = CRC_TABLE[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t get_le32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void put_le32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Where the flash starts in a file of this format.
size_t flash_offset(uint8_t format) { return format == STATE_FORMAT ? STATE_HEADER : FORMAT_1_HEADER; }

// What is wrong with the count bytes read from a file of file_size bytes;
// empty when they are a state file.
std::string state_problem(const uint8_t* bytes, size_t count, long long file_size)
{
    char text[160];
    if (count < STATE_HEADER) {
        std::snprintf(text, sizeof text, "truncated: %lld bytes, shorter than the %zu-byte header", file_size,
                      STATE_HEADER);
        return text;
    }
    if (std::memcmp(bytes, STATE_MAGIC, sizeof STATE_MAGIC) != 0) {
        return "not a flash5937-sim state file (it does not begin with \"F5937SIM\")";
    }
    const uint8_t format = bytes[AT_FORMAT];
    if (format != STATE_FORMAT && format != FORMAT_1) {
        std::snprintf(text, sizeof text, "format %u, but this program reads formats %u and %u", format, FORMAT_1,
                      STATE_FORMAT);
        return text;
    }
    const uint32_t flash_size = get_le32(bytes + AT_FLASH_SIZE);
    if (format == STATE_FORMAT && flash_size != SIM_FLASH_SIZE) {
        std::snprintf(text, sizeof text, "it holds a flash of %u bytes, the chip's has %zu", flash_size,
                      SIM_FLASH_SIZE);
        return text;
    }
    const size_t size = format == STATE_FORMAT ? STATE_SIZE : FORMAT_1_SIZE;
    if (count != size) {
        std::snprintf(text, sizeof text, "%s: %lld bytes, a state file of format %u has %zu",
                      count < size ? "truncated" : "too long", file_size, format, size);
        return text;
    }
    if (format == STATE_FORMAT) {
        const uint32_t stored = get_le32(bytes + STATE_SIZE - STATE_CHECKSUM);
        const uint32_t computed = crc32_update(0, bytes, STATE_SIZE - STATE_CHECKSUM);
        if (stored != computed) {
            std::snprintf(text, sizeof text, "checksum mismatch: the file says 0x%08x, its contents give 0x%08x",
                          stored, computed);
            return text;
        }
    }
    const uint8_t flags = bytes[AT_FLAGS];
    if ((flags & ~(STATE_FLAG_DBGR | STATE_FLAG_FOLLOW)) != 0 || bytes[AT_RESERVED] != 0 ||
        bytes[AT_RESERVED + 1] != 0) {
        std::snprintf(text, sizeof text, "unknown mode flags 0x%02x 0x%02x 0x%02x", flags, bytes[AT_RESERVED],
                      bytes[AT_RESERVED + 1]);
        return text;
    }
    return {};
}

// Reads up to count bytes; the number read, or -1 on a read error.
long read_up_to(int fd, uint8_t* bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

bool write_all(int fd, const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Makes a rename in the folder that holds path reach the disk.
void sync_folder(const char* path)
{
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

} // namespace

StateLoad SimChip::load_state(const char* path, std::string& problem)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return StateLoad::Missing;
    if (fd < 0) {
        problem = std::string("it cannot be opened: ") + std::strerror(errno);
        return StateLoad::Refused;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        problem = "it is not a regular file";
        return StateLoad::Refused;
    }
    // One byte more than a state file holds, so that a longer file shows.
    std::vector<uint8_t> bytes(STATE_SIZE + 1);
    const long count = read_up_to(fd, bytes.data(), bytes.size());
    const int read_error = errno;
    close(fd);
    if (count < 0) {
        problem = std::string("it cannot be read: ") + std::strerror(read_error);
        return StateLoad::Refused;
    }
    problem = state_problem(bytes.data(), static_cast<size_t>(count), static_cast<long long>(info.st_size));
    if (!problem.empty()) return StateLoad::Refused;

    std::memcpy(flash_.data(), bytes.data() + flash_offset(bytes[AT_FORMAT]), SIM_FLASH_SIZE);
    dbgr_ = (bytes[AT_FLAGS] & STATE_FLAG_DBGR) != 0;
    follow_ = (bytes[AT_FLAGS] & STATE_FLAG_FOLLOW) != 0;
    load_firmware();
    return StateLoad::Loaded;
}

bool SimChip::save_state(const char* path, bool durable) const
{
    struct stat info {};
    if (stat(path, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        errno = EACCES;
        return false;
    }

    uint8_t header[STATE_HEADER] = {};
    std::memcpy(header, STATE_MAGIC, sizeof STATE_MAGIC);
    header[AT_FORMAT] = STATE_FORMAT;
    header[AT_FLAGS] = static_cast<uint8_t>((dbgr_ ? STATE_FLAG_DBGR : 0) | (follow_ ? STATE_FLAG_FOLLOW : 0));
    put_le32(header + AT_FLASH_SIZE, static_cast<uint32_t>(SIM_FLASH_SIZE));
    uint8_t checksum[STATE_CHECKSUM];
    put_le32(checksum, crc32_update(crc32_update(0, header, STATE_HEADER), flash_.data(), SIM_FLASH_SIZE));

    const std::string temporary = std::string(path) + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool written = write_all(fd, header, STATE_HEADER) && write_all(fd, flash_.data(), SIM_FLASH_SIZE) &&
                   write_all(fd, checksum, STATE_CHECKSUM) && (!durable || fdatasync(fd) == 0);
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && std::rename(temporary.c_str(), path) == 0) {
        if (durable) sync_folder(path);
        return true;
    }
    if (written) error = errno;
    unlink(temporary.c_str());
    errno = error;
    return false;
}

} // namespace sim
