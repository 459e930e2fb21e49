// The simulated 5937, part three: the state file that keeps the chip between
// runs of the simulator program. Layout, all numbers little-endian:
//
//   offset   size    what
//   0        8       magic "F5937SIM"
//   8        1       format, 3
//   9        3       zero
//   12       4       flash size, 65,536
//   16       65,552  copy 0 of the state
//   65,568   65,552  copy 1 of the state
//
// and each copy:
//
//   0        8       save number: counts the saves of the file from 1; 0 for
//                    a copy never written
//   8        1       mode flags: bit 0 DBGR, bit 1 follow mode
//   9        3       zero
//   12       65,536  the flash
//   65,548   4       CRC-32 (the IEEE polynomial, as zlib's crc32) of the
//                    file's first 16 bytes and the copy's bytes 0..65,547
//
// The chip is the copy with the higher save number among those that check
// out. A save writes the other copy in place, whole, in one write, so that
// a save cut off by a kill leaves the copy before it, which every message
// printed before that save describes.
//
// Formats 2 (one copy: the mode flags at 9, the flash at 16, the CRC-32 of
// bytes 0..65,551 at 65,552) and 1 (the earlier simulator's: no flash size,
// no checksum) are read too. A file is taken only when every field checks
// out, so that a cut-short, foreign or damaged file is never taken for a
// blank chip.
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
constexpr uint8_t STATE_FORMAT = 3;
constexpr size_t STATE_HEADER = 16;
constexpr size_t STATE_CHECKSUM = 4;
constexpr size_t AT_FORMAT = 8;
constexpr size_t AT_FLASH_SIZE = 12;
// A copy of the state in a format-3 file, and where its fields sit in it.
constexpr size_t COPY_HEADER = 12;
constexpr size_t COPY_SIZE = COPY_HEADER + SIM_FLASH_SIZE + STATE_CHECKSUM;
constexpr size_t COPY_AT_FLAGS = 8;
constexpr size_t COPY_AT_RESERVED = 9;
constexpr size_t STATE_SIZE = STATE_HEADER + 2 * COPY_SIZE;
// Format 2: one state, its mode flags in the file header.
constexpr uint8_t FORMAT_2 = 2;
constexpr size_t FORMAT_2_AT_FLAGS = 9;
constexpr size_t FORMAT_2_SIZE = STATE_HEADER + SIM_FLASH_SIZE + STATE_CHECKSUM;
// Format 1, written by the earlier simulator: the same first 12 bytes as
// format 2, the flash, no flash size and no checksum.
constexpr uint8_t FORMAT_1 = 1;
constexpr size_t FORMAT_1_HEADER = 12;
constexpr size_t FORMAT_1_SIZE = FORMAT_1_HEADER + SIM_FLASH_SIZE;
constexpr uint8_t STATE_FLAG_DBGR = 0x01;
constexpr uint8_t STATE_FLAG_FOLLOW = 0x02;

// CRC-32 eight bytes at a time: table k gives the CRC of a byte followed by
// k zero bytes. A save checks 65,548 bytes, so the checksum is most of its
// cost.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
constexpr CrcTables crc_tables()
{
    CrcTables tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][n] = c;
    }
    for (size_t k = 1; k < 8; ++k) {
        for (size_t n = 0; n < 256; ++n) {
            tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
        }
    }
    return tables;
}
constexpr CrcTables CRC = crc_tables();

uint32_t le32_at(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Carries a CRC-32 on over more bytes; start with 0.
uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, size_t count)
{
    crc = ~crc;
    for (; count >= 8; bytes += 8, count -= 8) {
        const uint32_t low = le32_at(bytes) ^ crc;
        const uint32_t high = le32_at(bytes + 4);
        crc = CRC[7][low & 0xFF] ^ CRC[6][(low >> 8) & 0xFF] ^ CRC[5][(low >> 16) & 0xFF] ^ CRC[4][low >> 24] ^
              CRC[3][high & 0xFF] ^ CRC[2][(high >> 8) & 0xFF] ^ CRC[1][(high >> 16) & 0xFF] ^ CRC[0][high >> 24];
    }
    for (; count > 0; ++bytes, --count) crc = CRC[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t get_le32(const uint8_t* bytes) { return le32_at(bytes); }

uint64_t get_le64(const uint8_t* bytes)
{
    return static_cast<uint64_t>(le32_at(bytes)) | static_cast<uint64_t>(le32_at(bytes + 4)) << 32;
}

void put_le32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_le64(uint8_t* bytes, uint64_t value)
{
    put_le32(bytes, static_cast<uint32_t>(value));
    put_le32(bytes + 4, static_cast<uint32_t>(value >> 32));
}

// What the file holds for the chip, once it checks out.
struct KeptState {
    const uint8_t* flash = nullptr;
    uint8_t flags = 0;
};

std::string flags_problem(uint8_t flags, const uint8_t* reserved, size_t reserved_count)
{
    bool unknown = (flags & ~(STATE_FLAG_DBGR | STATE_FLAG_FOLLOW)) != 0;
    for (size_t i = 0; i < reserved_count; ++i) unknown = unknown || reserved[i] != 0;
    if (!unknown) return {};
    char text[80];
    std::snprintf(text, sizeof text, "unknown mode flags 0x%02x 0x%02x 0x%02x", flags, reserved[0], reserved[1]);
    return text;
}

std::string checksum_problem(uint32_t stored, uint32_t computed)
{
    char text[96];
    std::snprintf(text, sizeof text, "checksum mismatch: the file says 0x%08x, its contents give 0x%08x", stored,
                  computed);
    return text;
}

// The CRC-32 of a format-3 copy: the file header, then the copy up to its checksum.
uint32_t copy_checksum(const uint8_t* header, const uint8_t* copy)
{
    return crc32_update(crc32_update(0, header, STATE_HEADER), copy, COPY_SIZE - STATE_CHECKSUM);
}

// What is wrong with one copy of a format-3 file; empty when it checks out.
std::string copy_problem(const uint8_t* header, const uint8_t* copy)
{
    const uint32_t stored = get_le32(copy + COPY_SIZE - STATE_CHECKSUM);
    const uint32_t computed = copy_checksum(header, copy);
    if (stored != computed) return checksum_problem(stored, computed);
    return flags_problem(copy[COPY_AT_FLAGS], copy + COPY_AT_RESERVED, 3);
}

// The newer of the two copies that checks out.
std::string pick_copy(const uint8_t* bytes, KeptState& kept)
{
    const uint8_t* copies[2] = {bytes + STATE_HEADER, bytes + STATE_HEADER + COPY_SIZE};
    const uint64_t numbers[2] = {get_le64(copies[0]), get_le64(copies[1])};
    const int newer = numbers[1] > numbers[0] ? 1 : 0;
    std::string problem;
    for (const int i : {newer, 1 - newer}) {
        if (numbers[i] == 0) continue; // never written
        const std::string wrong = copy_problem(bytes, copies[i]);
        if (wrong.empty()) {
            kept = {copies[i] + COPY_HEADER, copies[i][COPY_AT_FLAGS]};
            return {};
        }
        if (problem.empty()) problem = wrong;
    }
    return problem.empty() ? "neither of its two copies was ever saved" : problem;
}

// What is wrong with the count bytes read from a file of file_size bytes;
// empty when they are a state file, whose chip kept then gives.
std::string state_problem(const uint8_t* bytes, size_t count, long long file_size, KeptState& kept)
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
    if (format != STATE_FORMAT && format != FORMAT_2 && format != FORMAT_1) {
        std::snprintf(text, sizeof text, "format %u, but this program reads formats %u to %u", format, FORMAT_1,
                      STATE_FORMAT);
        return text;
    }
    const uint32_t flash_size = get_le32(bytes + AT_FLASH_SIZE);
    if (format != FORMAT_1 && flash_size != SIM_FLASH_SIZE) {
        std::snprintf(text, sizeof text, "it holds a flash of %u bytes, the chip's has %zu", flash_size,
                      SIM_FLASH_SIZE);
        return text;
    }
    const size_t size = format == STATE_FORMAT ? STATE_SIZE : format == FORMAT_2 ? FORMAT_2_SIZE : FORMAT_1_SIZE;
    if (count != size) {
        std::snprintf(text, sizeof text, "%s: %lld bytes, a state file of format %u has %zu",
                      count < size ? "truncated" : "too long", file_size, format, size);
        return text;
    }
    if (format == STATE_FORMAT) {
        if (bytes[9] != 0 || bytes[10] != 0 || bytes[11] != 0) return "unknown header bytes 9..11";
        return pick_copy(bytes, kept);
    }
    if (format == FORMAT_2) {
        const uint32_t stored = get_le32(bytes + FORMAT_2_SIZE - STATE_CHECKSUM);
        const uint32_t computed = crc32_update(0, bytes, FORMAT_2_SIZE - STATE_CHECKSUM);
        if (stored != computed) return checksum_problem(stored, computed);
    }
    std::string flags = flags_problem(bytes[FORMAT_2_AT_FLAGS], bytes + FORMAT_2_AT_FLAGS + 1, 2);
    if (!flags.empty()) return flags;
    kept = {bytes + (format == FORMAT_2 ? STATE_HEADER : FORMAT_1_HEADER), bytes[FORMAT_2_AT_FLAGS]};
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

bool pwrite_all(int fd, const uint8_t* bytes, size_t count, off_t at)
{
    while (count > 0) {
        const ssize_t n = pwrite(fd, bytes, count, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes += n;
        at += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// A state file without write permission is a write-protected chip.
bool write_protected(const struct stat& info)
{
    return S_ISREG(info.st_mode) && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

void put_header(uint8_t* header)
{
    std::memset(header, 0, STATE_HEADER);
    std::memcpy(header, STATE_MAGIC, sizeof STATE_MAGIC);
    header[AT_FORMAT] = STATE_FORMAT;
    put_le32(header + AT_FLASH_SIZE, static_cast<uint32_t>(SIM_FLASH_SIZE));
}

// Fills copy (COPY_SIZE bytes) with the chip's state under a save number.
void fill_copy(uint8_t* copy, const uint8_t* header, uint64_t number, const SimChip& chip)
{
    put_le64(copy, number);
    copy[COPY_AT_FLAGS] =
        static_cast<uint8_t>((chip.in_dbgr() ? STATE_FLAG_DBGR : 0) | (chip.in_follow() ? STATE_FLAG_FOLLOW : 0));
    std::memset(copy + COPY_AT_RESERVED, 0, 3);
    std::memcpy(copy + COPY_HEADER, chip.flash().data(), SIM_FLASH_SIZE);
    put_le32(copy + COPY_SIZE - STATE_CHECKSUM, copy_checksum(header, copy));
}

// Writes a whole state file, its copy 0 given and copy 1 never written
// (zeros, so that the disk space of the later saves is taken now), to a
// temporary file beside path and renames it over path. durable: the data
// reach the disk before the rename, and the rename after it. False, with
// errno, when any step fails; path is then as it was.
bool write_whole(const char* path, const uint8_t* header, const uint8_t* copy, bool durable)
{
    static const std::array<uint8_t, COPY_SIZE> NEVER_WRITTEN{};
    const std::string temporary = std::string(path) + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    constexpr off_t COPY_0_AT = static_cast<off_t>(STATE_HEADER);
    constexpr off_t COPY_1_AT = static_cast<off_t>(STATE_HEADER + COPY_SIZE);
    bool written = pwrite_all(fd, header, STATE_HEADER, 0) && pwrite_all(fd, copy, COPY_SIZE, COPY_0_AT) &&
                   pwrite_all(fd, NEVER_WRITTEN.data(), COPY_SIZE, COPY_1_AT) &&
                   (!durable || fdatasync(fd) == 0);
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
    KeptState kept;
    problem = state_problem(bytes.data(), static_cast<size_t>(count), static_cast<long long>(info.st_size), kept);
    if (!problem.empty()) return StateLoad::Refused;

    std::memcpy(flash_.data(), kept.flash, SIM_FLASH_SIZE);
    dbgr_ = (kept.flags & STATE_FLAG_DBGR) != 0;
    follow_ = (kept.flags & STATE_FLAG_FOLLOW) != 0;
    load_firmware();
    return StateLoad::Loaded;
}

bool SimChip::save_state(const char* path, bool durable) const
{
    // A state file's first save writes it whole.
    return StateFile(path).save(*this, durable);
}

StateFile::StateFile(std::string path) : path_(std::move(path)), copy_(COPY_SIZE) {}

StateFile::~StateFile()
{
    if (fd_ >= 0) close(fd_);
}

bool StateFile::save(const SimChip& chip, bool durable)
{
    // The file written before must still be the one at the path: one that
    // was replaced or removed meanwhile is written whole again.
    struct stat info {};
    const bool exists = stat(path_.c_str(), &info) == 0;
    const bool same = exists && static_cast<uint64_t>(info.st_dev) == device_ &&
                      static_cast<uint64_t>(info.st_ino) == inode_;
    if (fd_ >= 0 && !same) {
        close(fd_);
        fd_ = -1;
    }
    if (exists && write_protected(info)) {
        errno = EACCES;
        return false;
    }
    uint8_t header[STATE_HEADER];
    put_header(header);

    if (fd_ < 0) {
        fill_copy(copy_.data(), header, 1, chip);
        if (!write_whole(path_.c_str(), header, copy_.data(), durable)) return false;
        saves_ = 1;
        // The next saves go in place; when the file cannot be opened for
        // them, they write it whole.
        fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        struct stat opened {};
        if (fd_ >= 0 && fstat(fd_, &opened) == 0) {
            device_ = static_cast<uint64_t>(opened.st_dev);
            inode_ = static_cast<uint64_t>(opened.st_ino);
        } else if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        return true;
    }

    // The older copy, whole, in one write; a failed save leaves the save
    // number as it was, so that the next one writes the same copy again and
    // never the newest one that checks out.
    const uint64_t number = saves_ + 1;
    fill_copy(copy_.data(), header, number, chip);
    const off_t at = static_cast<off_t>(STATE_HEADER + ((number - 1) % 2) * COPY_SIZE);
    if (!pwrite_all(fd_, copy_.data(), COPY_SIZE, at) || (durable && fdatasync(fd_) != 0)) return false;
    saves_ = number;
    if (durable) sync_folder(path_.c_str());
    return true;
}

} // namespace sim
