#include "QelFrames.h"

#include "QelIoSurface.h"
#include "QelTelemetry.h"

#include <json-c/json.h>
#include <png.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <stdexcept>

namespace qel::runner {

namespace {

// A member of the form that is an integer in [1, max].
bool sizeMember(json_object *form, const char *name, int64_t max, int64_t &value)
{
    json_object *member = nullptr;
    if (!json_object_object_get_ex(form, name, &member) || !json_object_is_type(member, json_type_int))
        return false;
    value = json_object_get_int64(member);
    return value >= 1 && value <= max;
}

std::string number(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

bool isPublishedOutput(const Message &message)
{
    return message.type == QelTelemetryPublishedOutputPortsUpdated && message.parts.size() == 3 &&
           message.parts[0].asText() == "outputImage";
}

}  // namespace

bool readInterprocessImage(const std::string &json, Frame &frame, std::string &error)
{
    std::unique_ptr<json_object, decltype(&json_object_put)> form(json_tokener_parse(json.c_str()), json_object_put);
    if (!form || !json_object_is_type(form.get(), json_type_object)) {
        error = json == "null" ? "there is no image" : "the image's form is not an object: " + json;
        return false;
    }
    int64_t id = 0, width = 0, height = 0;
    if (!sizeMember(form.get(), "ioSurface", INT32_MAX, id) || !sizeMember(form.get(), "pixelsWide", 65535, width) ||
        !sizeMember(form.get(), "pixelsHigh", 65535, height)) {
        error = "the image's form names no surface and size: " + json;
        return false;
    }

    QelIoSurfaceRef surface = QelIoSurfaceLookup((uint32_t)id);
    if (!surface) {
        error = "surface " + std::to_string(id) + " can't be opened";
        return false;
    }
    bool copied = false;
    if (QelIoSurface_getWidth(surface) != (uint32_t)width || QelIoSurface_getHeight(surface) != (uint32_t)height) {
        error = "surface " + std::to_string(id) + " is not " + std::to_string(width) + "x" + std::to_string(height);
    } else {
        // The owner may write a surface again once it is signalled or has waited long enough
        // for it: pixels copied while the publication changed are torn.
        uint64_t published = QelIoSurface_getPublishSequence(surface);
        const uint8_t *pixels = QelIoSurface_getBaseAddress(surface);
        size_t rowBytes = 4 * (size_t)width;
        frame.width = (uint32_t)width;
        frame.height = (uint32_t)height;
        frame.bgra.resize(rowBytes * (size_t)height);
        size_t stride = QelIoSurface_getBytesPerRow(surface);
        for (size_t row = 0; row < (size_t)height; ++row)
            memcpy(frame.bgra.data() + row * rowBytes, pixels + row * stride, rowBytes);
        copied = QelIoSurface_getPublishSequence(surface) == published;
        if (!copied)
            error = "surface " + std::to_string(id) + " changed while it was read";
        QelIoSurfacePool_signal(surface);
    }
    QelIoSurface_release(surface);
    return copied;
}

bool writePng(const std::string &path, const Frame &frame, std::string &error)
{
    if (frame.width == 0 || frame.height == 0 || frame.bgra.size() != 4 * (size_t)frame.width * frame.height) {
        error = "the frame has no pixels";
        return false;
    }
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) {
        error = "can't write " + path + ": " + strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports its errors by a jump back here. Nothing below owns anything that a
    // jump would leak: the row pointers are made before the jump point.
    std::vector<png_const_bytep> rows(frame.height);
    for (uint32_t y = 0; y < frame.height; ++y)
        rows[y] = frame.pixel(0, frame.height - 1 - y);  // PNG rows run from the top
    bool written = false;
    if (png && info && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, frame.width, frame.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_set_bgr(png);
        png_write_rows(png, const_cast<png_bytepp>(rows.data()), frame.height);
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, &info);
    if (fclose(file) != 0)
        written = false;
    if (!written)
        error = "can't write " + path;
    return written;
}

FrameSession::FrameSession(Runner::Options options) : program(std::move(options))
{
    program.subscribe();
    // The subscriber misses what is sent before it is connected: the heartbeat tells.
    if (!program.waitForTelemetry([](const std::vector<Message> &messages) { return !messages.empty(); }))
        throw std::runtime_error("the program sends no telemetry");
    if (!program.request(QelControlRequestSlowHeartbeat))
        throw std::runtime_error("the program does not answer");
    program.clearTelemetry();
}

bool FrameSession::set(const Inputs &inputs, double seconds)
{
    return program
        .request(QelControlRequestSetPublishedInputPortValue,
                 {Part::text("width"), Part::text(std::to_string(inputs.width)), Part::text("height"),
                  Part::text(std::to_string(inputs.height)), Part::text("time"), Part::text(number(inputs.time))},
                 seconds)
        .has_value();
}

bool FrameSession::fire(double seconds)
{
    program.clearTelemetry();
    return program
        .request(QelControlRequestFirePublishedInputPortEvent,
                 {Part::integer(3), Part::text("width"), Part::text("height"), Part::text("time")}, seconds)
        .has_value();
}

std::optional<std::string> FrameSession::waitForOutput(double seconds)
{
    std::optional<std::string> summary;
    program.waitForTelemetry(
        [&](const std::vector<Message> &messages) {
            for (const Message &message : messages)
                if (isPublishedOutput(message)) {
                    summary = message.parts[2].asText().value_or("");
                    return true;
                }
            return false;
        },
        seconds);
    return summary;
}

std::optional<std::string> FrameSession::readOutput(double seconds)
{
    std::optional<Message> reply = program.request(QelControlRequestGetPublishedOutputPortValue,
                                                   {Part::boolean(true), Part::text("outputImage")}, seconds);
    if (!reply || reply->parts.size() != 1)
        return std::nullopt;
    return reply->parts[0].asText().value_or("");
}

bool FrameSession::render(const Inputs &inputs, Frame &frame, std::string &error, double seconds)
{
    if (!set(inputs, seconds) || !fire(seconds)) {
        error = "the program does not answer";
        return false;
    }
    if (!waitForOutput(seconds)) {
        error = "no image came within " + number(seconds) + " s";
        return false;
    }
    std::optional<std::string> form = readOutput(seconds);
    if (!form) {
        error = "the program does not answer";
        return false;
    }
    return readInterprocessImage(*form, frame, error);
}

ProgramExit FrameSession::stop(double seconds)
{
    program.request(QelControlRequestStopComposition, {Part::integer(5), Part::boolean(false), Part::boolean(true)},
                    seconds);
    return program.wait(seconds);
}

}  // namespace qel::runner
