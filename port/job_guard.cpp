#include "port/job_guard.h"

#include "port/job_guard_system.h"
#include "port/port_io.h"

namespace {

// Stands in front of the job's port backend and holds the signals off at
// the first byte the job reads or writes; every access goes on to the
// backend unchanged.
class GuardedPort final : public PortIo {
public:
    uint8_t port_read(uint16_t port) override
    {
        engage();
        return chip_ != nullptr ? chip_->port_read(port) : 0x00;
    }

    void port_write(uint16_t port, uint8_t value) override
    {
        engage();
        if (chip_ != nullptr) chip_->port_write(port, value);
    }

    void arm(PortIo* chip, const char* notice)
    {
        chip_ = chip;
        notice_ = notice;
        engaged_ = false;
    }

    // The backend it stood in front of; whether the signals were held.
    PortIo* chip() const { return chip_; }
    bool engaged() const { return engaged_; }

private:
    void engage()
    {
        if (engaged_) return;
        engaged_ = true;
        job_guard_hold(notice_);
    }

    PortIo* chip_ = nullptr;
    const char* notice_ = "";
    bool engaged_ = false;
};

// Read and written by the job's thread between job_guard_begin and
// job_guard_end, which the caller orders around that thread's start and end.
GuardedPort guarded_port;

// Whether job_guard_end is to leave held signals held, and whether it did;
// forgotten as a whole by job_guard_finish.
struct Keep {
    bool asked = false;
    bool held = false;
};
Keep keep;

} // namespace

void job_guard_begin(const char* notice)
{
    guarded_port.arm(port_backend(), notice);
    port_set_backend(&guarded_port);
}

void job_guard_end()
{
    port_set_backend(guarded_port.chip());
    if (guarded_port.engaged()) {
        if (keep.asked)
            keep.held = true;
        else
            job_guard_release();
    }
    guarded_port.arm(nullptr, "");
}

void job_guard_keep() { keep.asked = true; }

void job_guard_finish()
{
    if (keep.held) job_guard_release();
    keep = Keep{};
}
