#pragma once

// What the fuzz targets share. Each target is one LLVMFuzzerTestOneInput; it runs under
// libFuzzer in the fuzzing build (QEL_FUZZ=ON) and under QelFuzzReplay, which feeds it every
// file of its corpus, in the test builds.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Optional: run once before the first input.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace qel::fuzz {

// Sends the log to nowhere (inputs are meant to fail, and each failure is logged), unless
// QEL_FUZZ_LOG is set to something other than "" or "0". Call from LLVMFuzzerInitialize.
void quietLog();

// Reads an input front to back; past its end every read gives zeros or empty texts.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data(data), size(size) {}

    bool empty() const { return at >= size; }
    size_t remaining() const { return size - at; }

    uint8_t byte() { return at < size ? data[at++] : 0; }

    // The next `count` bytes (fewer at the end).
    std::string_view bytes(size_t count)
    {
        count = count < remaining() ? count : remaining();
        std::string_view taken(reinterpret_cast<const char *>(data + at), count);
        at += count;
        return taken;
    }

    // The bytes up to the next NUL (which is skipped) or the end.
    std::string text()
    {
        const void *nul = memchr(data + at, 0, remaining());
        size_t count = nul ? (size_t)(static_cast<const uint8_t *>(nul) - (data + at)) : remaining();
        std::string taken(reinterpret_cast<const char *>(data + at), count);
        at += nul ? count + 1 : count;
        return taken;
    }

    // A length: one byte below 0x80 is itself; otherwise its low 7 bits and the next byte
    // make 15 bits.
    size_t length()
    {
        uint8_t first = byte();
        return first < 0x80 ? first : (size_t)(first & 0x7f) << 8 | byte();
    }

    std::string rest() { return std::string(bytes(remaining())); }

private:
    const uint8_t *data;
    size_t size;
    size_t at = 0;
};


// Aborts with the message when a property the code promises does not hold, so that the
// fuzzer keeps the input.
#define QEL_FUZZ_CHECK(condition)                                                                 \
    do {                                                                                          \
        if (!(condition))                                                                         \
            ::qel::fuzz::fail(__FILE__, __LINE__, #condition);                                    \
    } while (0)
[[noreturn]] void fail(const char *file, int line, const char *condition);

// The frames of one message, read off an input: each is a length (Input::length) and that
// many bytes; at most `maxFrames`, and at least one (empty) frame.
std::vector<std::string> readFrames(Input &input, size_t maxFrames);

// An in-process pair of message sockets: what `send` sends, the receiving socket reads.
class SocketPair {
public:
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    // Sends the frames as one message (every frame but the last with "more").
    void send(const std::vector<std::string> &frames);
    void *receiver() const { return receiving; }

private:
    void *context;
    void *sending;
    void *receiving;
};

}  // namespace qel::fuzz
