// Runs the whole program in process on the simulated chip, with the virtual
// clock and the captured console, and makes the image files it reads.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/demo_image.h"
#include "flash/image.h"
#include "tests/app/test_startup.h"
#include "tests/support/fixture.h"
#include "tests/support/text.h"
#include "tests/support/temp_dir.h"

constexpr const char* BANNER = "Address 0x2E : 0x5937\nFlash 5937 Utility Version :  6.13.3.0\n";

class AppTest : public ChipTest {
protected:
    void SetUp() override
    {
        ChipTest::SetUp();
        test_startup_reset();
    }

    void TearDown() override
    {
        test_startup_reset();
        ChipTest::TearDown();
    }

    // Runs the program with the arguments after the program name; its exit code.
    int run(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> words{"flash5937"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        return app_main(static_cast<int>(words.size()), argv.data());
    }

    // A demonstration image in memory.
    static std::vector<uint8_t> make_image(const char* version = "1a0c", uint32_t seed = 7)
    {
        std::vector<uint8_t> image(IMAGE_SIZE);
        demo_image_fill(image.data(), version, seed);
        return image;
    }

    // Writes bytes to a file in the test's directory; its path.
    std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const std::string path = (dir / name).string();
        FILE* file = fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr) << path;
        if (file == nullptr) return path;
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        fclose(file);
        return path;
    }

    // The standard output after the address line and the banner.
    std::string after_banner() const
    {
        const std::string& out = console.out();
        const size_t at = out.find(BANNER);
        return at == std::string::npos ? std::string("<no banner>") : out.substr(at + std::string(BANNER).size());
    }

    bool flash_equals(const std::vector<uint8_t>& image) const
    {
        return std::equal(image.begin(), image.end(), chip->flash().begin());
    }

    TempDir temp{"app"};
    const std::filesystem::path dir = temp.path();
};
