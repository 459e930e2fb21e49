// Writes a demonstration firmware image for the simulator program:
//   make-demo-image FILE [VERSION]
// VERSION is four hexadecimal characters, "1a0c" when left out.
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/demo_image.h"
#include "flash/image.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && strlen(argv[2]) != 4)) {
        fprintf(stderr, "usage: make-demo-image FILE [VERSION of 4 hexadecimal characters]\n");
        return 1;
    }
    const char* version = argc == 3 ? argv[2] : "1a0c";
    std::vector<uint8_t> image(IMAGE_SIZE);
    demo_image_fill(image.data(), version, 0x5937);

    FILE* file = fopen(argv[1], "wb");
    if (file == nullptr) {
        perror(argv[1]);
        return 1;
    }
    const bool written = fwrite(image.data(), 1, image.size(), file) == image.size();
    if (fclose(file) != 0 || !written) {
        perror(argv[1]);
        return 1;
    }
    printf("%s: %zu bytes, version %.4s\n", argv[1], image.size(), version);
    return 0;
}
