// The signal guard of a job, in a child process of its own (a death test):
// nothing is held before the job's first port access, everything that would
// end the program is held from it to the end of the job, and a program that
// asks for it keeps them held past the job until it has kept the result.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "port/job_guard.h"
#include "port/port_io.h"

namespace {

constexpr const char* NOTICE = "held: the job goes on\n";

class QuietPort final : public PortIo {
public:
    uint8_t port_read(uint16_t) override { return 0x00; }
    void port_write(uint16_t, uint8_t) override {}
};

QuietPort quiet_port;

// Runs a job that touches the chip once, with keep as asked.
void run_touching_job(bool keep)
{
    port_set_backend(&quiet_port);
    if (keep) job_guard_keep();
    job_guard_begin(NOTICE);
    (void)port_read(0x6E);
    job_guard_end();
}

TEST(JobGuardDeathTest, NothingIsHeldBeforeTheFirstPortAccess)
{
    EXPECT_EXIT(
        {
            port_set_backend(&quiet_port);
            job_guard_begin(NOTICE);
            raise(SIGTERM);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST(JobGuardDeathTest, HeldFromTheFirstPortAccessToTheEndOfTheJob)
{
    EXPECT_EXIT(
        {
            port_set_backend(&quiet_port);
            job_guard_begin(NOTICE);
            (void)port_read(0x6E);
            raise(SIGTERM);
            raise(SIGUSR1);
            job_guard_end();
            raise(SIGTERM);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "^held: the job goes on\n$");
}

TEST(JobGuardDeathTest, KeptPastTheJobUntilFinished)
{
    EXPECT_EXIT(
        {
            run_touching_job(true);
            // The job has ended; the program still keeps its result.
            raise(SIGTERM);
            raise(SIGINT);
            job_guard_finish();
            raise(SIGTERM);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "^held: the job goes on\n$");
}

TEST(JobGuardDeathTest, KeepHoldsNothingWhenTheJobNeverTouchedTheChip)
{
    EXPECT_EXIT(
        {
            port_set_backend(&quiet_port);
            job_guard_keep();
            job_guard_begin(NOTICE);
            job_guard_end();
            raise(SIGTERM);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST(JobGuardDeathTest, AJobWithoutKeepReleasesAtItsEnd)
{
    EXPECT_EXIT(
        {
            run_touching_job(false);
            raise(SIGTERM);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

} // namespace
