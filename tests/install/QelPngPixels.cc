// Reads a PNG file back for the install check of the frames command:
//
//   qel-png-pixels FILE X,Y...
//
// prints the image's width and height on one line, then for each point (X from the left, Y
// from the top) its red, green, blue and alpha, one line each. Exits with 1 when the file does
// not read as a PNG image or a point lies outside it.

#include <png.h>

#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE X,Y...\n", argv[0]);
        return 2;
    }
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[1])) {
        std::fprintf(stderr, "%s: %s\n", argv[1], image.message);
        return 1;
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], image.message);
        return 1;
    }
    std::printf("%u %u\n", image.width, image.height);
    for (int i = 2; i < argc; ++i) {
        unsigned x = 0, y = 0;
        if (std::sscanf(argv[i], "%u,%u", &x, &y) != 2 || x >= image.width || y >= image.height) {
            std::fprintf(stderr, "%s: no point %s in a %ux%u image\n", argv[1], argv[i], image.width, image.height);
            return 1;
        }
        const png_byte *p = &pixels[4 * (static_cast<size_t>(y) * image.width + x)];
        std::printf("%u %u %u %u\n", p[0], p[1], p[2], p[3]);
    }
    return 0;
}
