// What a flash job's output shows it had done to the chip by the time it was
// printed, and the check that a kept flash is exactly such a state: the old
// flash or the erased chip, then pages programmed in order with at most the
// page in flight part-way, the signature block last; and the demonstration
// images that the tests' jobs flash.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/demo_image.h"
#include "flash/image.h"

// A demonstration image of the given version; seed varies its filler bytes.
inline std::vector<uint8_t> make_image(const char* version, uint32_t seed)
{
    std::vector<uint8_t> image(IMAGE_SIZE);
    demo_image_fill(image.data(), version, seed);
    return image;
}

struct JobProgress {
    bool erased = false;            // " ERA": the chip erase had finished
    int pages_done = 0;             // " VRY2" lines: pages programmed whole
    int pages_begun = 0;            // ">LOD0" lines: pages whose programming had begun
    bool signature_written = false; // " VSG4": the signature block programmed
};

inline JobProgress progress_of(const std::string& out)
{
    auto lines = [&](const std::string& line) {
        int n = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + line.size())) ++n;
        return n;
    };
    return {lines(" ERA\n") > 0, lines(" VRY2\n"), lines(">LOD0\n"), lines(" VSG4\n") > 0};
}

// True when flash is a state that a clean flash job of image over old_flash
// passed through, no earlier than progress says and no later than the page
// after it: a real chip's flash at a moment up to one page later.
inline ::testing::AssertionResult holds_progress(const std::array<uint8_t, 65536>& flash,
                                                 const std::vector<uint8_t>& old_flash,
                                                 const std::vector<uint8_t>& image, const JobProgress& progress)
{
    constexpr size_t PAGE = 256;
    constexpr size_t SIGNATURE_BEGIN = 64;
    constexpr size_t SIGNATURE_END = 80;
    const bool all_erased = std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
    if (!progress.erased) {
        if (all_erased || std::equal(old_flash.begin(), old_flash.end(), flash.begin()))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "before the erase: neither the old flash nor erased";
    }
    const size_t done = static_cast<size_t>(progress.pages_done);
    const bool in_flight = progress.pages_begun > progress.pages_done;
    for (size_t at = 0; at < flash.size(); ++at) {
        const size_t page = at / PAGE;
        const bool signature = at >= SIGNATURE_BEGIN && at < SIGNATURE_END;
        bool may_be_image = page < done || (in_flight && page == done);
        bool may_be_erased = page >= done;
        if (signature) {
            // Written only after every page, and always whole.
            may_be_image = progress.signature_written || done == 256;
            may_be_erased = !progress.signature_written;
        }
        const bool ok = (may_be_image && flash[at] == image[at]) || (may_be_erased && flash[at] == 0xFF);
        if (!ok) {
            char values[64];
            std::snprintf(values, sizeof values, "is 0x%02x, the image's 0x%02x", flash[at], image[at]);
            return ::testing::AssertionFailure()
                   << "byte " << at << " (page " << page << ") " << values << "; " << progress.pages_done
                   << " pages done, " << progress.pages_begun << " begun, signature "
                   << (progress.signature_written ? "" : "not ") << "written";
        }
    }
    return ::testing::AssertionSuccess();
}
