#pragma once

// PNG files read back with libpng, which checks the signature, each chunk's CRC and the zlib
// stream's checksum as it reads.

#include <png.h>

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

namespace qeltest {

struct Decoded {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // top row first
    std::string error;
};

inline Decoded decodePng(std::span<const uint8_t> file)
{
    Decoded decoded;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        image.format = PNG_FORMAT_RGBA;
        decoded.rgba.resize(PNG_IMAGE_SIZE(image));
        if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
            decoded.width = image.width;
            decoded.height = image.height;
        }
    }
    if (PNG_IMAGE_FAILED(image))
        decoded.error = image.message;
    png_image_free(&image);
    return decoded;
}

}  // namespace qeltest
