// The driver client and the driver deployment on a real Windows API: the
// registry, the service manager and the memory-port test build of the driver
// (carried by this program as its resource 103). The few service-manager
// answers that the test host cannot give come from a fake call table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "port/driver_windows.h"
#include "port/port_windows.h"
#include "port/windows_calls.h"
#include "tests/support/captured_console.h"
#include "tests/win/wine_machine.h"

namespace {

const std::string TEST_TREE = "Software\\f5937-test\\T";

// The program's pauses, each one call of the call table's Sleep; recorded
// and not slept.
std::vector<uint32_t> sleeps;
VOID WINAPI recording_sleep(DWORD milliseconds) { sleeps.push_back(milliseconds); }

class DeployTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service_remove_if_present());
        registry_remove_tree(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY);
        registry_remove_tree(HKEY_CURRENT_USER, "Software\\f5937-test");
        port_set_device_handle(nullptr);
        port_set_backend(nullptr);
        console_set_output(&console);
        sleeps.clear();
        recording_calls = windows_calls_system();
        recording_calls.sleep = recording_sleep;
        windows_calls_set(&recording_calls);
    }

    void TearDown() override
    {
        windows_test_restore();
        registry_remove_tree(HKEY_CURRENT_USER, "Software\\f5937-test");
    }

    // The memory-port driver installed at the tool's target path and
    // registered with the absolute path that the test host can load.
    void register_test_driver()
    {
        ASSERT_TRUE(file_write(driver_target_path(), sys_resource(nullptr, DRIVER_RESOURCE_X64)));
        ASSERT_TRUE(service_register_absolute());
    }

    WindowsCalls recording_calls{};
    CapturedConsole console;
};

// ---- registry_delete_tree -------------------------------------------------

struct TreeCase {
    const char* name;
    std::vector<std::string> keys; // created under HKCU before the call
    std::string path;              // given to the call
    bool result;
    std::string printed;
};

TEST_F(DeployTest, RegistryDeleteTreeCases)
{
    const TreeCase cases[] = {
        // A has no subkeys, B has C: A and B\C go directly, B and T silently.
        {"A, B\\C", {TEST_TREE + "\\A", TEST_TREE + "\\B\\C"}, TEST_TREE, true, "Delete Reg Key\nDelete Reg Key\n"},
        {"trailing backslash", {TEST_TREE + "\\A"}, TEST_TREE + "\\", true, "Delete Reg Key\n"},
        {"missing key", {}, TEST_TREE, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry_remove_tree(HKEY_CURRENT_USER, "Software\\f5937-test");
        ASSERT_TRUE(registry_create(HKEY_CURRENT_USER, c.keys));
        console.reset();

        char path[REGISTRY_PATH_SIZE] = {};
        strcpy(path, c.path.c_str());
        EXPECT_EQ(registry_delete_tree(HKEY_CURRENT_USER, path), c.result);
        EXPECT_EQ(console.out(), c.printed);
        EXPECT_STREQ(path, TEST_TREE.c_str()); // the caller's path, without a trailing backslash
        EXPECT_FALSE(registry_exists(HKEY_CURRENT_USER, TEST_TREE));
    }
}

// Past this many calls a deletion is going round in circles: the fake ends
// it so that the test fails instead of running on.
constexpr size_t RUNAWAY_CALLS = 1000;

// A registry in memory, for trees that the test host's registry calls do not
// take (paths over about 255 characters) and for a refused open.
struct FakeRegistry {
    std::set<std::string> keys;     // full paths
    std::set<std::string> refused;  // keys whose open is refused
    // Keys whose name enumeration reports otherwise (full path -> name as
    // reported), as for a name that the ANSI code page cannot hold.
    std::map<std::string, std::string> enumerated_as;
    std::map<uintptr_t, std::string> open_keys;
    std::vector<std::string> touched; // every path opened or deleted
    uintptr_t next_key = 0x7000;
    bool bad_close = false;

    bool has_subkeys(const std::string& path) const
    {
        auto it = keys.upper_bound(path + "\\");
        return it != keys.end() && it->rfind(path + "\\", 0) == 0;
    }
} registry;

LONG WINAPI fake_reg_open(HKEY, LPCSTR path, DWORD, REGSAM, PHKEY key)
{
    std::string p = path;
    registry.touched.push_back(p);
    if (!p.empty() && p.back() == '\\') p.pop_back();
    if (registry.refused.count(p) != 0) return ERROR_ACCESS_DENIED;
    if (registry.keys.count(p) == 0) return ERROR_FILE_NOT_FOUND;
    registry.open_keys[registry.next_key] = p;
    *key = reinterpret_cast<HKEY>(registry.next_key++);
    return ERROR_SUCCESS;
}

LONG WINAPI fake_reg_enum(HKEY key, DWORD index, LPSTR name, LPDWORD size, LPDWORD, LPSTR, LPDWORD, PFILETIME)
{
    if (registry.touched.size() > RUNAWAY_CALLS) return ERROR_NO_MORE_ITEMS;
    std::string prefix = registry.open_keys.at(reinterpret_cast<uintptr_t>(key)) + "\\";
    DWORD i = 0;
    for (const auto& k : registry.keys) {
        if (k.rfind(prefix, 0) != 0 || k.find('\\', prefix.size()) != std::string::npos) continue;
        if (i++ != index) continue;
        auto reported = registry.enumerated_as.find(k);
        std::string child = reported != registry.enumerated_as.end() ? reported->second : k.substr(prefix.size());
        if (child.size() + 1 > *size) return ERROR_MORE_DATA;
        strcpy(name, child.c_str());
        *size = static_cast<DWORD>(child.size());
        return ERROR_SUCCESS;
    }
    return ERROR_NO_MORE_ITEMS;
}

LONG WINAPI fake_reg_delete(HKEY, LPCSTR path)
{
    registry.touched.push_back(path);
    if (registry.keys.count(path) == 0) return ERROR_FILE_NOT_FOUND;
    if (registry.has_subkeys(path)) return ERROR_ACCESS_DENIED;
    registry.keys.erase(path);
    return ERROR_SUCCESS;
}

LONG WINAPI fake_reg_close(HKEY key)
{
    if (registry.open_keys.erase(reinterpret_cast<uintptr_t>(key)) == 0) registry.bad_close = true;
    return ERROR_SUCCESS;
}

// Every level of the chain is 100 characters: the sixth level's path would
// pass the 519 characters that the path buffer holds.
std::vector<std::string> chain_below(const std::string& top, int levels)
{
    std::vector<std::string> keys;
    std::string path = top;
    for (int level = 0; level < levels; ++level) {
        path += "\\" + std::string(100, static_cast<char>('a' + level));
        keys.push_back(path);
    }
    return keys;
}

struct FakeTreeCase {
    const char* name;
    std::vector<std::string> keys;
    std::set<std::string> refused;
    std::map<std::string, std::string> enumerated_as;
    std::string printed;
    std::vector<std::string> left;
};

TEST_F(DeployTest, RegistryDeleteTreeFailsWithoutCuttingPaths)
{
    const std::string top = "T";
    std::vector<std::string> chain = chain_below(top, 6);
    std::vector<std::string> with_leaf = chain;
    with_leaf.push_back(top + "\\A");
    // A name outside the code page, enumerated as "??": neither deleted nor
    // opened by that name, it ends the deletion instead of being enumerated
    // again and again. A, before it, is deleted; C, after it, is not reached.
    const std::string unicode = top + "\\\xD0\x96\xD0\xBB";
    const FakeTreeCase cases[] = {
        // A is deleted; the chain stops where its path no longer fits.
        {"too deep for the buffer", with_leaf, {}, {}, "Delete Reg Key\n", chain},
        {"refused open", {top + "\\B", top + "\\B\\C"}, {top + "\\B"}, {}, "Error opening key.\n", {top + "\\B", top + "\\B\\C"}},
        {"name outside the code page", {top + "\\A", unicode, top + "\\\xF0"}, {}, {{unicode, "??"}}, "Delete Reg Key\n",
         {unicode, top + "\\\xF0"}},
        {"such a name one level down", {top + "\\B", top + "\\B\\x"}, {}, {{top + "\\B\\x", "??"}}, "",
         {top + "\\B", top + "\\B\\x"}},
    };
    WindowsCalls calls = windows_calls_system();
    calls.reg_open_key = fake_reg_open;
    calls.reg_enum_key = fake_reg_enum;
    calls.reg_delete_key = fake_reg_delete;
    calls.reg_close_key = fake_reg_close;
    windows_calls_set(&calls);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry = FakeRegistry{};
        registry.keys = {c.keys.begin(), c.keys.end()};
        registry.keys.insert(top);
        registry.refused = c.refused;
        registry.enumerated_as = c.enumerated_as;
        console.reset();

        char path[REGISTRY_PATH_SIZE] = "T";
        EXPECT_FALSE(registry_delete_tree(HKEY_CURRENT_USER, path));
        EXPECT_EQ(console.out(), c.printed);
        EXPECT_STREQ(path, "T");
        std::set<std::string> left(c.left.begin(), c.left.end());
        left.insert(top);
        EXPECT_EQ(registry.keys, left);
        // Only whole paths of keys that are there were used, and each at most
        // a few times: no path cut short, no subkey enumerated without end.
        std::set<std::string> known(c.keys.begin(), c.keys.end());
        known.insert(top);
        for (const auto& [key, reported] : c.enumerated_as) known.insert(key.substr(0, key.rfind('\\') + 1) + reported);
        std::vector<std::string> cut;
        for (const auto& p : registry.touched)
            if (known.count(p) == 0) cut.push_back(p);
        EXPECT_TRUE(cut.empty()) << cut.size() << " paths cut short, the first " << cut.front();
        EXPECT_LT(registry.touched.size(), 3 * known.size());
        EXPECT_TRUE(registry.open_keys.empty());
        EXPECT_FALSE(registry.bad_close);
    }
}

// Counts the enumerations while passing each on to the system; past
// RUNAWAY_CALLS it reports no more subkeys, so that a deletion going round in
// circles ends and fails the test.
size_t enumerations = 0;
LONG WINAPI counting_reg_enum(HKEY key, DWORD index, LPSTR name, LPDWORD size, LPDWORD reserved, LPSTR class_name,
                              LPDWORD class_size, PFILETIME written)
{
    if (++enumerations > RUNAWAY_CALLS) return ERROR_NO_MORE_ITEMS;
    return RegEnumKeyExA(key, index, name, size, reserved, class_name, class_size, written);
}

TEST_F(DeployTest, RegistryDeleteTreeEndsAtANameOutsideTheCodePage)
{
    ASSERT_TRUE(name_outside_code_page()) << "the ANSI code page " << GetACP() << " holds the name";

    // T holds A, the name outside the code page, and B\C.
    ASSERT_TRUE(registry_create(HKEY_CURRENT_USER, {TEST_TREE + "\\A", TEST_TREE + "\\B\\C"}));
    ASSERT_TRUE(registry_create_outside_code_page(HKEY_CURRENT_USER, TEST_TREE));
    WindowsCalls counting = windows_calls();
    counting.reg_enum_key = counting_reg_enum;
    windows_calls_set(&counting);
    enumerations = 0;

    char path[REGISTRY_PATH_SIZE] = {};
    strcpy(path, TEST_TREE.c_str());
    EXPECT_FALSE(registry_delete_tree(HKEY_CURRENT_USER, path));
    EXPECT_LT(enumerations, 10u);
    // A and B\C, enumerated first, go as usual; the name outside the code
    // page ends the loop, and T stays.
    EXPECT_EQ(console.out(), "Delete Reg Key\nDelete Reg Key\n");
    EXPECT_STREQ(path, TEST_TREE.c_str());
    EXPECT_FALSE(registry_exists(HKEY_CURRENT_USER, TEST_TREE + "\\A"));
    EXPECT_FALSE(registry_exists(HKEY_CURRENT_USER, TEST_TREE + "\\B"));
    EXPECT_TRUE(registry_exists_outside_code_page(HKEY_CURRENT_USER, TEST_TREE));
}

TEST_F(DeployTest, DeleteServiceKeyRemovesTheWholeTree)
{
    ASSERT_TRUE(create_leftover_service_key());
    EXPECT_TRUE(driver_delete_service_key());
    EXPECT_EQ(console.out(), "Delete Reg Key\nDelete Reg Key\n");
    EXPECT_FALSE(registry_exists(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY));

    // A key without subkeys goes in one deletion.
    console.reset();
    ASSERT_TRUE(registry_create(HKEY_LOCAL_MACHINE, {DRIVER_SERVICE_KEY}));
    EXPECT_TRUE(driver_delete_service_key());
    EXPECT_EQ(console.out(), "Delete Reg Key\n");
}

// ---- driver_cleanup_stale -------------------------------------------------

TEST_F(DeployTest, CleanupWithoutLeftoverOnlyDeletesTheKey)
{
    driver_cleanup_stale();
    EXPECT_EQ(console.out(), "Delete Registry!\n");
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{1000}));
    EXPECT_EQ(port_device_handle(), nullptr);
}

TEST_F(DeployTest, CleanupRemovesARunningLeftoverDriver)
{
    register_test_driver();
    ASSERT_TRUE(service_start());
    ASSERT_TRUE(device_present());
    ASSERT_TRUE(create_leftover_service_key());

    driver_cleanup_stale();

    // The leftover key is the service's own key in the control set in use:
    // the service's deletion takes it, subkeys and all, before the tree
    // deletion looks for it.
    EXPECT_EQ(console.out(), "Registry KXRFlashIO ...CloseDriver!\nDelete Registry!\n");
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{2000, 1000}));
    EXPECT_EQ(port_device_handle(), nullptr); // closed, and reset to no handle
    EXPECT_FALSE(service_exists());
    EXPECT_FALSE(registry_exists(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY));
}

TEST_F(DeployTest, CloseRemovesTheServiceAndTheFileOfAnOpenDriver)
{
    register_test_driver();
    ASSERT_EQ(driver_open(true), 0);
    ASSERT_TRUE(port_device_handle_valid());

    driver_close();
    EXPECT_EQ(port_device_handle(), nullptr);
    EXPECT_FALSE(device_present());
    EXPECT_FALSE(service_exists());
    EXPECT_FALSE(registry_exists(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY));
    EXPECT_EQ(GetFileAttributesA(driver_target_path().c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(console.err(), "");
}

BOOL WINAPI refused_delete_service(SC_HANDLE)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

TEST_F(DeployTest, CloseSaysOnTheStandardErrorWhatItCouldNotRemove)
{
    register_test_driver();
    ASSERT_EQ(driver_open(true), 0);
    recording_calls.delete_service = refused_delete_service;

    driver_close();
    // Stopped, its file deleted; the service that could not be deleted is
    // named on the standard error, and the standard output is unchanged.
    EXPECT_FALSE(device_present());
    EXPECT_EQ(GetFileAttributesA(driver_target_path().c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(console.err().rfind("flash5937: could not delete the service of the KXRflashIO driver: ", 0), 0u)
        << console.err();
    EXPECT_EQ(std::count(console.err().begin(), console.err().end(), '\n'), 1) << console.err();
    EXPECT_EQ(console.out(), "");
}

// ---- installation and start against the service manager -------------------

TEST_F(DeployTest, InstallWritesTheImageAndCreatesTheService)
{
    ASSERT_TRUE(file_delete_if_present(driver_target_path()));
    driver_install(true);
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(file_bytes(driver_target_path()), sys_resource(nullptr, DRIVER_RESOURCE_X64));
    ServiceConfig config = service_config();
    EXPECT_EQ(config.image_path, "System32\\Drivers\\KXRflashIO.sys");
    EXPECT_EQ(config.type, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(config.start_type, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(config.error_control, static_cast<DWORD>(SERVICE_ERROR_NORMAL));

    // The test host's driver loader does not resolve that relative form (a
    // Windows machine does), so this start fails with full access: code 3.
    EXPECT_EQ(driver_start_service(), START_FAILED_FULL);

    // The x86 installation writes the other image over the same file.
    driver_install(false);
    EXPECT_EQ(file_bytes(driver_target_path()), sys_resource(nullptr, DRIVER_RESOURCE_X86));
}

TEST_F(DeployTest, OpenInstallsStartsAndOpens)
{
    EXPECT_EQ(driver_start_service(), START_NOT_OPENED);
    EXPECT_FALSE(driver_remove_service());

    // A service that points at a file not yet there cannot start: code 3.
    // driver_open then installs the image over the missing file and starts.
    register_test_driver();
    ASSERT_TRUE(file_delete_if_present(driver_target_path()));
    EXPECT_EQ(driver_start_service(), START_FAILED_FULL);

    EXPECT_EQ(driver_open(true), 0);
    EXPECT_TRUE(port_device_handle_valid());
    EXPECT_EQ(port_backend(), port_windows_backend());
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(file_bytes(driver_target_path()), sys_resource(nullptr, DRIVER_RESOURCE_X64));

    // Once open, the ports answer from the driver's memory.
    port_write(0x2F, 0x59);
    EXPECT_EQ(port_read(0x2F), 0x59);

    // Stopped, the installed service starts again: code 0.
    CloseHandle(port_device_handle());
    port_set_device_handle(nullptr);
    ASSERT_TRUE(service_stop());
    EXPECT_EQ(driver_start_service(), START_OK);
    EXPECT_TRUE(device_present());

    EXPECT_TRUE(driver_remove_service());
    EXPECT_FALSE(device_present());
    EXPECT_FALSE(service_exists());
}

// Counts the service creations while passing every call on to the system.
int creations = 0;
SC_HANDLE WINAPI counting_create_service(SC_HANDLE m, LPCSTR n, LPCSTR d, DWORD a, DWORD t, DWORD s, DWORD e, LPCSTR p,
                                         LPCSTR g, LPDWORD tag, LPCSTR dep, LPCSTR acc, LPCSTR pw)
{
    ++creations;
    return CreateServiceA(m, n, d, a, t, s, e, p, g, tag, dep, acc, pw);
}

TEST_F(DeployTest, OpenStartsAStoppedServiceWithoutInstalling)
{
    register_test_driver();
    WindowsCalls counting = windows_calls_system();
    counting.create_service = counting_create_service;
    windows_calls_set(&counting);
    creations = 0;

    EXPECT_EQ(driver_open(true), 0);
    EXPECT_TRUE(port_device_handle_valid());
    EXPECT_EQ(creations, 0);
    EXPECT_EQ(console.out(), "");
}

// ---- the two requests on the wire ----------------------------------------

struct Request {
    DWORD code;
    std::vector<uint8_t> input; // the first input_length bytes
    DWORD output_length;
    bool answer_clear;          // output byte 0, the byte a read answers in, 0x00
};
std::vector<Request> requests;

BOOL WINAPI recording_device_io_control(HANDLE device, DWORD code, LPVOID input, DWORD input_length, LPVOID output,
                                        DWORD output_length, LPDWORD returned, LPOVERLAPPED overlapped)
{
    const auto* in = static_cast<const uint8_t*>(input);
    const auto* out = static_cast<const uint8_t*>(output);
    requests.push_back({code, std::vector<uint8_t>(in, in + input_length), output_length, out[0] == 0x00});
    return DeviceIoControl(device, code, input, input_length, output, output_length, returned, overlapped);
}

// A callee that fills both blocks to the end, and one that records the bytes
// sent and fails without answering.
std::vector<uint8_t> sent;
BOOL WINAPI scribbling_device_io_control(HANDLE, DWORD, LPVOID input, DWORD, LPVOID output, DWORD, LPDWORD returned,
                                         LPOVERLAPPED)
{
    memset(input, 0xA5, PORT_BLOCK_SIZE);
    memset(output, 0x5A, PORT_BLOCK_SIZE);
    *returned = PORT_BLOCK_SIZE;
    return TRUE;
}
BOOL WINAPI failing_device_io_control(HANDLE, DWORD, LPVOID input, DWORD input_length, LPVOID, DWORD, LPDWORD,
                                      LPOVERLAPPED)
{
    const auto* in = static_cast<const uint8_t*>(input);
    sent.assign(in, in + input_length);
    return FALSE;
}

// The client writes only the bytes a request uses: whatever an earlier
// request left in the blocks, the next one sends exactly its own bytes, and
// a read that gets no answer yields 0x00.
TEST_F(DeployTest, NothingOfAnEarlierRequestIsSentOrAnswered)
{
    port_set_device_handle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x5937)));
    port_set_backend(port_windows_backend());
    WindowsCalls scribbling = windows_calls_system();
    scribbling.device_io_control = scribbling_device_io_control;
    WindowsCalls failing = windows_calls_system();
    failing.device_io_control = failing_device_io_control;

    windows_calls_set(&scribbling);
    port_write(0x6E, 0x01);
    windows_calls_set(&failing);
    EXPECT_EQ(port_read(0x2F), 0x00);
    EXPECT_EQ(sent, (std::vector<uint8_t>{0x00, 0x2F, 0x00}));

    windows_calls_set(&scribbling);
    EXPECT_EQ(port_read(0x2F), 0x5A);
    windows_calls_set(&failing);
    port_write(0x4E, 0x12);
    EXPECT_EQ(sent, (std::vector<uint8_t>{0x00, 0x4E, 0x12, 0x00}));
    port_set_device_handle(nullptr);
}

TEST_F(DeployTest, EachPortAccessIsOneRequestOfTheDriverFormat)
{
    register_test_driver();
    ASSERT_EQ(driver_open(true), 0);
    WindowsCalls recording = windows_calls_system();
    recording.device_io_control = recording_device_io_control;
    windows_calls_set(&recording);
    requests.clear();

    port_write(0x6E, 0xAB);
    EXPECT_EQ(port_read(0x6E), 0xAB);
    // A port above 0xFF travels high byte first; the driver serves the chip's
    // six ports only, so 0x0162 and 0x62 are refused and read as 0x00.
    port_write(0x0162, 0x77);
    EXPECT_EQ(port_read(0x0162), 0x00);
    EXPECT_EQ(port_read(0x62), 0x00);

    const std::vector<Request> expected = {
        {IOCTL_PORT_OUT, {0x00, 0x6E, 0xAB, 0x00}, PORT_BLOCK_SIZE, true},
        {IOCTL_PORT_IN, {0x00, 0x6E, 0x00}, PORT_BLOCK_SIZE, true},
        {IOCTL_PORT_OUT, {0x01, 0x62, 0x77, 0x00}, PORT_BLOCK_SIZE, true},
        {IOCTL_PORT_IN, {0x01, 0x62, 0x00}, PORT_BLOCK_SIZE, true},
        {IOCTL_PORT_IN, {0x00, 0x62, 0x00}, PORT_BLOCK_SIZE, true},
    };
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].code, expected[i].code);
        EXPECT_EQ(requests[i].input, expected[i].input);
        EXPECT_EQ(requests[i].output_length, expected[i].output_length);
        EXPECT_TRUE(requests[i].answer_clear);
    }

    // A failed request yields 0x00, not the byte that the last good read left
    // in the output block, and a failed write changes nothing.
    HANDLE open = port_device_handle();
    for (HANDLE gone : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        port_set_device_handle(gone);
        EXPECT_EQ(port_read(0x6E), 0x00);
        port_write(0x6E, 0x11);
    }
    port_set_device_handle(open);
    EXPECT_EQ(port_read(0x6E), 0xAB);
}

// ---- the answers the test host cannot give: a fake service manager --------

struct ScmPlan {
    DWORD full_access_error;     // 0: the manager opens with full access
    bool reduced_access_granted; // the GENERIC_READ open succeeds
    bool service_opens;
    bool start_succeeds;
};

struct FakeScm {
    ScmPlan plan{};
    std::vector<std::string> log;
    std::vector<SC_HANDLE> open_handles;
    uintptr_t next_handle = 0x5000;
    bool bad_close = false;

    SC_HANDLE issue(const char* what)
    {
        auto h = reinterpret_cast<SC_HANDLE>(next_handle++);
        open_handles.push_back(h);
        log.push_back(what);
        return h;
    }
} fake;

std::string hex(DWORD v)
{
    char s[16];
    snprintf(s, sizeof s, "%lX", static_cast<unsigned long>(v));
    return s;
}

SC_HANDLE WINAPI fake_open_manager(LPCSTR, LPCSTR, DWORD access)
{
    fake.log.push_back("open manager " + hex(access));
    bool granted = access == SC_MANAGER_ALL_ACCESS ? fake.plan.full_access_error == 0 : fake.plan.reduced_access_granted;
    if (!granted) {
        SetLastError(access == SC_MANAGER_ALL_ACCESS ? fake.plan.full_access_error : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return fake.issue("manager");
}

SC_HANDLE WINAPI fake_open_service(SC_HANDLE, LPCSTR name, DWORD access)
{
    fake.log.push_back(std::string("open service ") + name + " " + hex(access));
    if (!fake.plan.service_opens) return nullptr;
    return fake.issue("service");
}

SC_HANDLE WINAPI fake_create_service(SC_HANDLE, LPCSTR, LPCSTR, DWORD, DWORD, DWORD, DWORD, LPCSTR, LPCSTR, LPDWORD,
                                     LPCSTR, LPCSTR, LPCSTR)
{
    fake.log.push_back("create service");
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
}

BOOL WINAPI fake_start_service(SC_HANDLE, DWORD argc, LPCSTR*)
{
    fake.log.push_back("start " + std::to_string(argc));
    return fake.plan.start_succeeds;
}

BOOL WINAPI fake_close(SC_HANDLE h)
{
    for (auto it = fake.open_handles.begin(); it != fake.open_handles.end(); ++it) {
        if (*it == h) {
            fake.open_handles.erase(it);
            return TRUE;
        }
    }
    fake.bad_close = true; // a handle that was never obtained, or closed twice
    return FALSE;
}

WindowsCalls fake_service_calls()
{
    WindowsCalls calls = windows_calls_system();
    calls.open_sc_manager = fake_open_manager;
    calls.open_service = fake_open_service;
    calls.create_service = fake_create_service;
    calls.start_service = fake_start_service;
    calls.close_service_handle = fake_close;
    return calls;
}
const WindowsCalls fake_calls = fake_service_calls();

struct StartCase {
    const char* name;
    ScmPlan plan;
    uint8_t code;
    std::vector<std::string> log;
};

TEST_F(DeployTest, StartServiceCodes)
{
    const std::string full = "open manager F003F", reduced = "open manager 80000000";
    const std::string service_full = "open service KXRflashIO F01FF";
    const std::string service_execute = "open service KXRflashIO 20000000";
    const StartCase cases[] = {
        {"started", {0, false, true, true}, START_OK, {full, "manager", service_full, "service", "start 0"}},
        {"no service", {0, false, false, false}, START_NOT_OPENED, {full, "manager", service_full}},
        {"start fails", {0, false, true, false}, START_FAILED_FULL, {full, "manager", service_full, "service", "start 0"}},
        {"reduced, started",
         {ERROR_ACCESS_DENIED, true, true, true},
         START_OK,
         {full, reduced, "manager", service_execute, "service", "start 0"}},
        {"reduced, start fails",
         {ERROR_ACCESS_DENIED, true, true, false},
         START_FAILED_REDUCED,
         {full, reduced, "manager", service_execute, "service", "start 0"}},
        {"reduced, no service", {ERROR_ACCESS_DENIED, true, false, false}, START_NOT_OPENED, {full, reduced, "manager", service_execute}},
        {"reduced refused too", {ERROR_ACCESS_DENIED, false, true, true}, START_NOT_OPENED, {full, reduced}},
        {"manager fails otherwise", {ERROR_INVALID_PARAMETER, true, true, true}, START_NOT_OPENED, {full}},
    };
    windows_calls_set(&fake_calls);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = FakeScm{};
        fake.plan = c.plan;
        EXPECT_EQ(driver_start_service(), c.code);
        EXPECT_EQ(fake.log, c.log);
        EXPECT_TRUE(fake.open_handles.empty()); // every handle obtained was closed
        EXPECT_FALSE(fake.bad_close);
    }
}

struct OpenCase {
    const char* name;
    ScmPlan plan;
    std::string printed;
};

TEST_F(DeployTest, OpenReportsAStartThatFailsAfterInstalling)
{
    const OpenCase cases[] = {
        {"full access", {0, false, true, false}, "Unable to open KXRflashIO driver. Error code 3.\n"},
        // Without full access the installation cannot create a service.
        {"reduced access", {ERROR_ACCESS_DENIED, true, true, false}, "Mgr == NULL \nUnable to open KXRflashIO driver. Error code 4.\n"},
        {"no manager", {ERROR_INVALID_PARAMETER, false, false, false}, "Mgr == NULL \nUnable to open KXRflashIO driver. Error code 1.\n"},
    };
    windows_calls_set(&fake_calls);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = FakeScm{};
        fake.plan = c.plan;
        console.reset();
        EXPECT_EQ(driver_open(true), 1);
        EXPECT_EQ(console.out(), c.printed);
        EXPECT_EQ(port_device_handle(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(port_read(0x2F), 0x00);
        EXPECT_TRUE(fake.open_handles.empty());
        EXPECT_FALSE(fake.bad_close);
    }

    // The x86 installation says nothing when refused.
    fake = FakeScm{};
    fake.plan = {ERROR_ACCESS_DENIED, true, true, false};
    console.reset();
    driver_install(false);
    EXPECT_EQ(console.out(), "");
}

} // namespace
