// The Windows driver client's own cost per port access: port_read and
// port_write through the call table with a stub DeviceIoControl that answers
// at once, against the same stub called directly with the same arguments.
// The difference is what the client adds to each request; exit code 1 when
// it passes 100 ns. Cross-built with the Windows program; run under Wine (or
// on Windows):
//   wine build/windows/bench/windows/port_client_bench.exe [accesses per run]
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "port/port_windows.h"
#include "port/windows_calls.h"

namespace {

volatile uint8_t sink;

// Answers a read with the low byte of its port, a write with nothing.
BOOL WINAPI answering_stub(HANDLE, DWORD code, LPVOID input, DWORD, LPVOID output, DWORD, LPDWORD returned,
                           LPOVERLAPPED)
{
    if (code == IOCTL_PORT_IN) {
        static_cast<uint8_t*>(output)[0] = static_cast<const uint8_t*>(input)[1];
        *returned = 1;
    } else {
        *returned = 0;
    }
    return TRUE;
}

double seconds_now()
{
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Nanoseconds per access of one run of `accesses` calls of body.
template <typename Body> double run_ns(uint32_t accesses, Body body)
{
    const double start = seconds_now();
    for (uint32_t i = 0; i < accesses; ++i) body(i);
    return (seconds_now() - start) * 1e9 / accesses;
}

} // namespace

int main(int argc, char** argv)
{
    const uint32_t accesses = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 2000000;
    WindowsCalls calls = windows_calls_system();
    calls.device_io_control = answering_stub;
    windows_calls_set(&calls);
    port_set_device_handle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x5937)));
    PortIo* port = port_windows_backend();
    if (port->port_read(0x2F) != 0x2F) {
        printf("the client did not return the stub's answer\n");
        return 1;
    }

    static uint8_t input[PORT_BLOCK_SIZE];
    static uint8_t output[PORT_BLOCK_SIZE];
    const HANDLE device = port_device_handle();
    // The three measurements take turns, seven times; the best run of each
    // is the one least disturbed by the rest of the machine.
    double call = 1e9;
    double read = 1e9;
    double write = 1e9;
    for (int round = 0; round < 7; ++round) {
        call = std::min(call, run_ns(accesses, [device](uint32_t i) {
                            input[1] = static_cast<uint8_t>(i);
                            DWORD returned = 0;
                            windows_calls().device_io_control(device, IOCTL_PORT_IN, input,
                                                              IOCTL_PORT_IN_INPUT_LENGTH, output, PORT_BLOCK_SIZE,
                                                              &returned, nullptr);
                            sink = output[0];
                        }));
        read = std::min(read, run_ns(accesses, [port](uint32_t i) {
                            sink = port->port_read(static_cast<uint16_t>(i & 0xFF));
                        }));
        write = std::min(write, run_ns(accesses, [port](uint32_t i) {
                             port->port_write(0x2E, static_cast<uint8_t>(i));
                         }));
    }

    printf("accesses per run        %u (best of 7 runs each)\n", accesses);
    printf("stub call alone         %.2f ns\n", call);
    printf("port_read               %.2f ns, %.2f ns beyond the call\n", read, read - call);
    printf("port_write              %.2f ns, %.2f ns beyond the call\n", write, write - call);
    // The client's budget: 100 ns beyond the call for each access.
    if (read - call > 100.0 || write - call > 100.0) {
        printf("over the budget of 100 ns beyond the call\n");
        return 1;
    }
    return 0;
}
