// Reads the resources of a built flash5937 program back through the loader
// and the version functions: the two driver images byte for byte, the
// manifest and the version record.
// Usage: resource_check <program.exe> <x86 image> <x64 image> <manifest>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/win/wine_machine.h"

namespace {

// Set once by main from the command line before RUN_ALL_TESTS, and read by every test below.
std::string program, x86_image, x64_image, manifest_file;

class ProgramResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The two flags map the file for reading resources without running any of its code, so the
        // built program is examined rather than started.
        module = LoadLibraryExA(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << program << " error " << GetLastError();
    }
    void TearDown() override
    {
        // SetUp's failed ASSERT leaves module null, and TearDown still runs, so the check avoids
        // freeing nothing.
        if (module != nullptr) FreeLibrary(module);
    }
    HMODULE module = nullptr;
};

TEST_F(ProgramResources, DriverImagesAreTheBuiltImages)
{
    std::vector<uint8_t> x86 = file_bytes(x86_image), x64 = file_bytes(x64_image);
    // An unreadable image file comes back empty and would otherwise compare equal to a missing
    // resource, which is also empty.
    ASSERT_FALSE(x86.empty());
    ASSERT_FALSE(x64.empty());
    EXPECT_EQ(sys_resource(module, 101), x86);
    EXPECT_EQ(sys_resource(module, 103), x64);
    // The tool looks the type up in lower case.
    EXPECT_NE(FindResourceA(module, MAKEINTRESOURCEA(103), "sys"), nullptr);
}

TEST_F(ProgramResources, ManifestAsksForAdministratorAndDpiAwareness)
{
    // Type 24 is the standard manifest resource type; the test looks for the one with id 1.
    HRSRC r = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    ASSERT_NE(r, nullptr);
    const char* p = static_cast<const char*>(LockResource(LoadResource(module, r)));
    // The manifest resource has no terminating zero, so its length comes from SizeofResource
    // rather than from the text.
    std::string text(p, SizeofResource(module, r));
    std::vector<uint8_t> file = file_bytes(manifest_file);
    EXPECT_EQ(text, std::string(file.begin(), file.end()));
    EXPECT_NE(text.find("<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>"),
              std::string::npos);
    EXPECT_NE(text.find(">true</dpiAware>"), std::string::npos);
}

TEST_F(ProgramResources, VersionRecordIs6_13_3_0)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(program.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(program.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root query "\\" yields the fixed binary record, whose high word holds the first number
    // of each pair, e.g. 6.13 gives (6 << 16) | 13 = 0x0006000D.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, (6u << 16) | 13u);
    EXPECT_EQ(fixed->dwFileVersionLS, (3u << 16) | 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, (6u << 16) | 13u);
    EXPECT_EQ(fixed->dwProductVersionLS, (3u << 16) | 0u);

    for (const char* name : {"FileVersion", "ProductVersion"}) {
        char* value = nullptr;
        // Only the string block for language 0409 and code page 04B0 is read; a record that has
        // only other blocks fails the query.
        std::string query = std::string("\\StringFileInfo\\040904B0\\") + name;
        ASSERT_TRUE(VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) << name;
        EXPECT_STREQ(value, "6.13.3.0") << name;
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed its own flags, so exactly the four positional arguments
    // must remain; a wrong count exits with 2, before any test runs.
    if (argc != 5) {
        fprintf(stderr, "usage: resource_check <program.exe> <x86 image> <x64 image> <manifest>\n");
        return 2;
    }
    program = argv[1];
    x86_image = argv[2];
    x64_image = argv[3];
    manifest_file = argv[4];
    return RUN_ALL_TESTS();
}
