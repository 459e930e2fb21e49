/*
 * Reaches the ports on Linux through one process-wide backend, by one of two routes: the in and
 * out instructions once the kernel grants every port range, or one-byte reads and writes of the
 * port device at offset equal to the port number. linux_port_open sets this backend before trying
 * either route, so it stays set even when both are refused and then reads 0x00 and drops writes.
 * linux_port_close hands back the granted ranges, closes the device and clears the backend only
 * while it is still this one.
 */
#include "port/port_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
// Defined only on x86 builds, where sys/io.h gives inb and outb; elsewhere the Instructions route
// reads 0x00 and drops writes.
#define F5937_HAVE_PORT_INSTRUCTIONS 1
#endif

#include "port/console.h"
#include "port/port_io.h"

namespace {

// The ports the tool uses: the two configuration pairs and the mailbox.
struct PortRange {
    uint16_t from;
    uint16_t count;
};
// Each range is [from, from + count): {0x2E, 2} covers ports 0x2E and 0x2F.
constexpr PortRange PORT_RANGES[] = {{0x2E, 2}, {0x4E, 2}, {0x6A, 1}, {0x6E, 1}};

bool port_in_ranges(uint16_t port)
{
    for (const PortRange& range : PORT_RANGES) {
        // The sum is computed as int, so it cannot wrap; port 0x2F falls in the first range, 0x30
        // in none.
        if (port >= range.from && port < range.from + range.count) return true;
    }
    return false;
}

class LinuxPortIo final : public PortIo {
public:
    uint8_t port_read(uint16_t port) override
    {
        uint8_t value = 0x00;
        switch (route) {
        case LinuxPortRoute::Instructions:
#ifdef F5937_HAVE_PORT_INSTRUCTIONS
            // Only the granted ports: any other would fault.
            if (port_in_ranges(port)) value = inb(port);
#endif
            break;
        case LinuxPortRoute::Device:
            // A short or failed read gives 0x00, as every backend's failed read does.
            if (pread(device, &value, 1, port) != 1) value = 0x00;
            break;
        case LinuxPortRoute::None: break;
        }
        return value;
    }

    void port_write(uint16_t port, uint8_t value) override
    {
        switch (route) {
        case LinuxPortRoute::Instructions:
#ifdef F5937_HAVE_PORT_INSTRUCTIONS
            if (port_in_ranges(port)) outb(value, port);
#endif
            break;
        case LinuxPortRoute::Device:
            // A write that fails is lost without notice, as on every backend.
            (void)pwrite(device, &value, 1, port);
            break;
        case LinuxPortRoute::None: break;
        }
    }

    LinuxPortRoute route = LinuxPortRoute::None;
    int device = -1;
    // Kept so that linux_port_close returns the ranges through the same function that granted
    // them.
    int (*request_ports)(unsigned long, unsigned long, int) = nullptr;
};

LinuxPortIo backend;

// Asks for every range; on the first refusal gives back what was granted.
// 0 when all were granted, else the errno of the refusal.
int request_all_ranges(int (*request_ports)(unsigned long, unsigned long, int))
{
    size_t granted = 0;
    for (const PortRange& range : PORT_RANGES) {
        if (request_ports(range.from, range.count, 1) != 0) {
            const int refusal = errno;
            // Returns only the ranges granted before the refusal, so a partly granted set never
            // stays granted.
            for (size_t i = 0; i < granted; ++i) (void)request_ports(PORT_RANGES[i].from, PORT_RANGES[i].count, 0);
            // A refusal that left errno at 0 is still reported, as EPERM.
            return refusal != 0 ? refusal : EPERM;
        }
        ++granted;
    }
    return 0;
}

} // namespace

LinuxPortOptions linux_port_system_options()
{
#ifdef F5937_HAVE_PORT_INSTRUCTIONS
    return {ioperm, "/dev/port"};
#else
    return {nullptr, "/dev/port"};
#endif
}

LinuxPortRoute linux_port_open(const LinuxPortOptions& options)
{
    // Closing first lets a second open run without keeping the earlier descriptor or grants.
    linux_port_close();
    port_set_backend(&backend);

    char instructions_refusal[96] = "no port instructions on this processor";
    if (options.request_ports != nullptr) {
        const int refusal = request_all_ranges(options.request_ports);
        if (refusal == 0) {
            backend.route = LinuxPortRoute::Instructions;
            backend.request_ports = options.request_ports;
            return backend.route;
        }
        // Kept for the single error line, which names both refusals.
        snprintf(instructions_refusal, sizeof instructions_refusal, "ioperm refused (%s)", strerror(refusal));
    }

    const int device = open(options.device_path, O_RDWR | O_CLOEXEC);
    if (device >= 0) {
        backend.route = LinuxPortRoute::Device;
        backend.device = device;
        return backend.route;
    }
    const int device_refusal = errno;

    err_printf("Port access needs root (CAP_SYS_RAWIO): %s, open %s refused (%s); every port reads 0x00\n",
               instructions_refusal, options.device_path, strerror(device_refusal));
    return LinuxPortRoute::None;
}

void linux_port_close()
{
    if (backend.route == LinuxPortRoute::Instructions && backend.request_ports != nullptr) {
        for (const PortRange& range : PORT_RANGES) (void)backend.request_ports(range.from, range.count, 0);
    }
    if (backend.device >= 0) close(backend.device);
    backend.route = LinuxPortRoute::None;
    backend.device = -1;
    backend.request_ports = nullptr;
    // Another backend set since then stays in place.
    if (port_backend() == &backend) port_set_backend(nullptr);
}
