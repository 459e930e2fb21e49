// The simulated chip allocates nothing per port access: a whole page cycle
// (erase, program, read back) with latencies, injected missing ACKs and a
// flash listener runs under a counting global operator new.
#include "chip/mailbox.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/fixture.h"

namespace {

class CountingListener final : public sim::FlashListener {
public:
    void flash_changed() override { ++calls; }
    int calls = 0;
};

// Request staging from a fixed array, as the host's own operations do.
uint8_t run(uint8_t function, std::initializer_list<uint8_t> bytes)
{
    static uint8_t request[18];
    uint8_t n = 0;
    for (uint8_t b : bytes) request[n++] = b;
    mbx_write_request(request, n);
    uint8_t status = mbx_execute(function);
    if (status == MBX_ACK && function != MBX_FN_WRITE) mbx_read_reply();
    return status;
}

TEST_F(ChipTest, PortAccessesAllocateNothing)
{
    sim::FaultPlan plan;
    plan.ibf_latency_reads = 2;
    plan.obf_latency_reads = 3;
    plan.nack_probability = 1e-9; // a draw on every execute, practically never a miss
    plan.nack = {{MBX_FN_READ, 2, 0x42}, {MBX_FN_FLASH_READ, 3, 0x42}};
    plan.corrupt_program_page = 0;
    use_chip(plan);
    port_set_backend(chip.get()); // the recorder would grow its own list
    CountingListener listener;
    chip->set_flash_listener(&listener);

    const long before = allocation_count();
    mbx_send_command(MBX_CMD_FLASH_BEGIN);
    mbx_send_command(MBX_CMD_ENTER_DBGR);
    mbx_read_data();
    run(MBX_FN_WRITE, {0xFF, 0xF8, 0x69, 0xC3});
    run(MBX_FN_WRITE, {0xFF, 0xFE, 4, 0x01});
    run(MBX_FN_WRITE, {0xFF, 0xFF, 0x01});
    run(MBX_FN_WRITE, {0xFF, 0xFE, 7, 0x01});
    for (int poll = 0; poll < 6; ++poll) run(MBX_FN_READ, {0xFF, 0xFF});
    run(MBX_FN_WRITE, {0xFF, 0xFE, 4, 0x01});
    run(MBX_FN_WRITE, {0xFF, 0xFA, 0x00, 0x00});
    run(MBX_FN_WRITE, {0xFF, 0xFE, 22, 0x01});
    for (int chunk = 0; chunk < 16; ++chunk) {
        run(MBX_FN_WRITE, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    }
    run(MBX_FN_WRITE, {0xFF, 0xFE, 19, 0x01});
    run(MBX_FN_FLASH_READ, {0x00, 0x00});
    for (int chunk = 1; chunk < 16; ++chunk) run(MBX_FN_FLASH_READ, {});
    run(MBX_FN_READ, {0xFF, 0xC0});
    run(MBX_FN_VERSION, {0xB6});
    mbx_send_command(MBX_CMD_FLASH_END);
    const long during = allocation_count() - before;

    EXPECT_EQ(during, 0);
    EXPECT_GT(chip->counters().chunks_programmed, 0u) << "the cycle reached the flash";
    EXPECT_GT(listener.calls, 0) << "and told its listener";
    EXPECT_GT(chip->counters().nacks, 0u) << "and the faults fired";
    expect_no_violations();
}

} // namespace
