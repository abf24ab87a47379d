/* An example runner: it starts the composition's program, has it render a fragment shader of
 * its own (read from a file), reads the image from the shared-memory surface the program
 * publishes it on, and prints a checksum of its pixels.
 *
 *     qel-example-runner PROGRAM SHADER WIDTH HEIGHT [TIME]
 *
 * prints "WIDTHxHEIGHT CHECKSUM": the 64-bit FNV-1a hash, in hexadecimal, of the pixels as
 * 8-bit R, G, B, A, the top row first. It exits with 0 when the image was read and the program
 * then ended cleanly, 1 otherwise (with the reason on standard error), 2 for wrong arguments.
 *
 * It needs only libzmq and the C library: the wire coding is written out here, as
 * docs/runner-protocol.md describes it. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <zmq.h>

/* The control requests and telemetry messages used here. */
enum {
    REQUEST_STOP = 0,
    REQUEST_UNPAUSE = 2,
    REQUEST_SET_PORT_VALUE = 3,
    REQUEST_FIRE_PUBLISHED_INPUTS = 15,
    REQUEST_SET_PUBLISHED_INPUTS = 16,
    REQUEST_GET_PUBLISHED_OUTPUT = 18,
    REQUEST_SLOW_HEARTBEAT = 19,
    TELEMETRY_ANY = -1,
    TELEMETRY_PUBLISHED_OUTPUT = 5,
};

static void fail(const char *what)
{
    fprintf(stderr, "qel-example-runner: %s\n", what);
}

/* ----------------------------------------------------------------------------------------
 * The wire: a message is a frame holding its number (a 32-bit integer, little-endian), then
 * one frame per part. A text is its bytes followed by a NUL ("" is the 1-byte frame of the
 * NUL alone; an empty frame is "no text"), an int 4 bytes little-endian, a bool 1 byte. */

typedef struct {
    const void *bytes; /* a text's bytes, or NULL for the bytes in `small` */
    size_t size;
    unsigned char small[4];
} Part;

static Part textPart(const char *text)
{
    Part part = {text, strlen(text) + 1, {0}};
    return part;
}

static Part intPart(int32_t value)
{
    uint32_t bits = (uint32_t)value;
    Part part = {NULL, 4, {bits & 0xff, (bits >> 8) & 0xff, (bits >> 16) & 0xff, bits >> 24}};
    return part;
}

static Part boolPart(int value)
{
    Part part = {NULL, 1, {value ? 1 : 0}};
    return part;
}

static int sendMessage(void *socket, int32_t number, const Part *parts, int count)
{
    Part numberPart = intPart(number);
    if (zmq_send(socket, numberPart.small, 4, count > 0 ? ZMQ_SNDMORE : 0) < 0)
        return 0;
    for (int i = 0; i < count; ++i)
        if (zmq_send(socket, parts[i].bytes ? parts[i].bytes : parts[i].small, parts[i].size,
                     i + 1 < count ? ZMQ_SNDMORE : 0) < 0)
            return 0;
    return 1;
}

/* A received message: its number, how many parts follow it, and its first part. */
typedef struct {
    int32_t number;
    int parts;
    size_t firstSize;
    char first[256]; /* the first part's bytes (a longer part is cut here) */
} Message;

/* Reads one whole message (its frames after the first come with it); 0 when none came within
 * the socket's receive time-out, or its first frame is not a 4-byte number. */
static int receiveMessage(void *socket, Message *message)
{
    int frames = 0, ok = 0, more = 1;
    while (more) {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        if (zmq_msg_recv(&frame, socket, 0) < 0) {
            zmq_msg_close(&frame);
            return 0;
        }
        const unsigned char *bytes = zmq_msg_data(&frame);
        size_t size = zmq_msg_size(&frame);
        if (frames == 0 && size == 4) {
            message->number = (int32_t)((uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
                                        (uint32_t)bytes[3] << 24);
            ok = 1;
        } else if (frames == 1) {
            message->firstSize = size;
            memcpy(message->first, bytes, size < sizeof message->first ? size : sizeof message->first);
        }
        ++frames;
        more = zmq_msg_more(&frame);
        zmq_msg_close(&frame);
    }
    message->parts = frames - 1;
    return ok;
}

/* The first part as a text: NULL unless it is one, ending with its NUL. */
static const char *firstText(const Message *message)
{
    size_t size = message->firstSize;
    return message->parts > 0 && size > 0 && size <= sizeof message->first && message->first[size - 1] == '\0'
               ? message->first
               : NULL;
}

/* Sends a request and reads its reply, which must carry the request's number and have
 * `replyParts` parts; the reply is left in `reply` when it is given. */
static int request(void *control, int32_t number, const Part *parts, int count, int replyParts, Message *reply)
{
    Message own;
    Message *message = reply ? reply : &own;
    if (!sendMessage(control, number, parts, count) || !receiveMessage(control, message)) {
        fprintf(stderr, "qel-example-runner: request %d got no reply\n", number);
        return 0;
    }
    if (message->number != number || message->parts != replyParts) {
        fprintf(stderr, "qel-example-runner: request %d got reply %d with %d parts\n", number, message->number,
                message->parts);
        return 0;
    }
    return 1;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* Reads telemetry until a message `number` (TELEMETRY_ANY: any) whose first part is the text
 * `first` (NULL: any) arrives, at most `seconds`. */
static int waitForTelemetry(void *telemetry, int32_t number, const char *first, double seconds)
{
    double end = now() + seconds;
    for (;;) {
        zmq_pollitem_t item = {telemetry, 0, ZMQ_POLLIN, 0};
        long left = (long)((end - now()) * 1000);
        if (left <= 0 || zmq_poll(&item, 1, left) < 0)
            return 0;
        Message message;
        if (!(item.revents & ZMQ_POLLIN) || !receiveMessage(telemetry, &message))
            continue;
        if ((number == TELEMETRY_ANY || message.number == number) &&
            (!first || (firstText(&message) && strcmp(firstText(&message), first) == 0)))
            return 1;
    }
}

/* ----------------------------------------------------------------------------------------
 * Values travel as JSON texts: a number as its digits, a text as a JSON string. */

static char *jsonString(const char *text)
{
    char *json = malloc(6 * strlen(text) + 3), *out = json;
    if (!json)
        return NULL;
    *out++ = '"';
    for (const unsigned char *c = (const unsigned char *)text; *c; ++c) {
        if (*c == '"' || *c == '\\') {
            *out++ = '\\';
            *out++ = (char)*c;
        } else if (*c == '\n') {
            out += sprintf(out, "\\n");
        } else if (*c < 0x20) {
            out += sprintf(out, "\\u%04x", *c);
        } else {
            *out++ = (char)*c;
        }
    }
    *out++ = '"';
    *out = '\0';
    return json;
}

/* The whole number that follows "name": in the flat JSON object `json`, or -1. */
static long jsonNumber(const char *json, const char *name)
{
    char key[64];
    snprintf(key, sizeof key, "\"%s\"", name);
    const char *at = strstr(json, key);
    if (!at)
        return -1;
    at += strlen(key);
    while (*at == ' ' || *at == ':')
        ++at;
    char *end;
    long value = strtol(at, &end, 10);
    return end == at ? -1 : value;
}

/* ----------------------------------------------------------------------------------------
 * The image: a POSIX shared-memory object "/qel-iosurface-<id>", a 64-byte header and then
 * the rows of pixels, the bottom row first, each pixel the bytes B, G, R, A. */

enum {
    HEADER_SIZE = 64,
    PUBLISH_SEQUENCE = 32, /* offsets of the header's 64-bit counters */
    SIGNAL_SEQUENCE = 40,
    WRITE_SEQUENCE = 48,
};

static uint32_t readU32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t loadSequence(const unsigned char *object, int offset)
{
    return __atomic_load_n((const uint64_t *)(object + offset), __ATOMIC_ACQUIRE);
}

/* The header's two sequences guard the pixels as a sequence lock: the owner raises the write
 * sequence above the publish sequence before it writes the pixels, and the publish sequence to
 * it once they are written. A copy is whole when the owner was not writing as it began (the two
 * were equal, at `before`) and has not touched the object since (both still are). */
static int copyIsWhole(const unsigned char *object, uint64_t before, uint64_t writtenBefore)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE); /* the copy's reads come before the second look */
    return writtenBefore == before && loadSequence(object, PUBLISH_SEQUENCE) == before &&
           loadSequence(object, WRITE_SEQUENCE) == before;
}

/* Copies the pixels of the image that the interprocess form `form` names, into `rgba` (top
 * row first), and signals the object so that the owner may use it again. */
static int readImage(const char *form, uint32_t width, uint32_t height, unsigned char *rgba)
{
    long id = jsonNumber(form, "ioSurface");
    if (id <= 0 || jsonNumber(form, "pixelsWide") != (long)width ||
        jsonNumber(form, "pixelsHigh") != (long)height) {
        fprintf(stderr, "qel-example-runner: the image is not a %ux%u surface: %s\n", width, height, form);
        return 0;
    }
    char name[64];
    snprintf(name, sizeof name, "/qel-iosurface-%ld", id);
    int fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        perror("qel-example-runner: shm_open");
        return 0;
    }
    /* Only an object of this user that no other user can write is read. */
    size_t size = HEADER_SIZE + (size_t)4 * width * height;
    struct stat status;
    unsigned char *object = MAP_FAILED;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
        !(status.st_mode & (S_IWGRP | S_IWOTH)) && (size_t)status.st_size >= size)
        object = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (object == MAP_FAILED) {
        fail("the surface can't be opened");
        return 0;
    }
    /* The owner shrinks an object when it drops it (to make room, for an image of another size
     * once it holds eight, and all of them at its exit); a load from the mapping past the new
     * end raises SIGBUS. A reader that must survive that catches SIGBUS around its reads, or
     * reads with pread instead of a mapping. This one reads within moments of the publish. */
    int ok = memcmp(object, "QELSURF1", 8) == 0 && readU32(object + 8) == 2 && readU32(object + 12) == width &&
             readU32(object + 16) == height && readU32(object + 20) == 4 * width && memcmp(object + 24, "BGRA", 4) == 0;
    if (!ok) {
        fail("the surface's header is not that of the image");
    } else {
        uint64_t *signalled = (uint64_t *)(object + SIGNAL_SEQUENCE);
        uint64_t before = loadSequence(object, PUBLISH_SEQUENCE);
        uint64_t writtenBefore = loadSequence(object, WRITE_SEQUENCE);
        for (uint32_t y = 0; y < height; ++y) {
            const unsigned char *from = object + HEADER_SIZE + (size_t)4 * width * (height - 1 - y);
            unsigned char *to = rgba + (size_t)4 * width * y;
            for (uint32_t x = 0; x < width; ++x, from += 4, to += 4) {
                to[0] = from[2];
                to[1] = from[1];
                to[2] = from[0];
                to[3] = from[3];
            }
        }
        ok = copyIsWhole(object, before, writtenBefore);
        if (!ok)
            fail("the image changed while it was read");
        /* The signal: the sequence read, stored unless a larger one is there already. */
        uint64_t stored = __atomic_load_n(signalled, __ATOMIC_RELAXED);
        while (stored < before &&
               !__atomic_compare_exchange_n(signalled, &stored, before, 1, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
            ;
    }
    munmap(object, size);
    return ok;
}

/* ----------------------------------------------------------------------------------------
 * The run. */

/* Has the program render the shader (its JSON string) into an image of the size and reads
 * its pixels into `rgba`. */
static int render(void *control, void *telemetry, const char *shader, uint32_t width, uint32_t height,
                  const char *timeText, unsigned char *rgba)
{
    /* A subscriber receives only what is sent once it is connected: the heartbeat, which
     * comes every millisecond, tells when it is. Then it comes twice a second. */
    if (!waitForTelemetry(telemetry, TELEMETRY_ANY, NULL, 10)) {
        fail("the program sends no telemetry");
        return 0;
    }
    if (!request(control, REQUEST_SLOW_HEARTBEAT, NULL, 0, 0, NULL))
        return 0;

    /* Started paused, the image node takes its shader from this port when it starts. */
    Part shaderParts[] = {textPart(""), textPart("ImageWithShadertoy__fragmentShader"), textPart(shader)};
    if (!request(control, REQUEST_SET_PORT_VALUE, shaderParts, 3, 0, NULL) ||
        !request(control, REQUEST_UNPAUSE, NULL, 0, 0, NULL))
        return 0;

    char widthText[16], heightText[16];
    snprintf(widthText, sizeof widthText, "%u", width);
    snprintf(heightText, sizeof heightText, "%u", height);
    Part inputs[] = {textPart("width"), textPart(widthText), textPart("height"), textPart(heightText),
                     textPart("time"), textPart(timeText)};
    Part fire[] = {intPart(3), textPart("width"), textPart("height"), textPart("time")};
    if (!request(control, REQUEST_SET_PUBLISHED_INPUTS, inputs, 6, 0, NULL) ||
        !request(control, REQUEST_FIRE_PUBLISHED_INPUTS, fire, 4, 0, NULL))
        return 0;
    /* The reply does not wait for the event: its image is there once the published output
     * says so. */
    if (!waitForTelemetry(telemetry, TELEMETRY_PUBLISHED_OUTPUT, "outputImage", 60)) {
        fail("the image did not come");
        return 0;
    }

    Part readParts[] = {boolPart(1), textPart("outputImage")};
    Message reply;
    if (!request(control, REQUEST_GET_PUBLISHED_OUTPUT, readParts, 2, 1, &reply))
        return 0;
    const char *form = firstText(&reply);
    if (!form || strcmp(form, "null") == 0) {
        fprintf(stderr, "qel-example-runner: there is no image (%s): see the program's log\n", form ? form : "no text");
        return 0;
    }
    return readImage(form, width, height, rgba);
}

/* Stops the program and reaps it; whether it ended with status 0. */
static int stop(void *control, pid_t program)
{
    /* timeoutInSeconds 5 (a stop that takes longer ends by force), isBeingReplaced false,
     * isLastInProcess true. */
    Part parts[] = {intPart(5), boolPart(0), boolPart(1)};
    if (!request(control, REQUEST_STOP, parts, 3, 0, NULL))
        kill(program, SIGTERM);
    int status = 0;
    double end = now() + 15;
    pid_t reaped;
    while ((reaped = waitpid(program, &status, WNOHANG)) == 0 && now() < end)
        usleep(10000);
    if (reaped == 0) {
        kill(program, SIGKILL);
        waitpid(program, &status, 0);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 1;
    if (WIFSIGNALED(status))
        fprintf(stderr, "qel-example-runner: the program ended by signal %d\n", WTERMSIG(status));
    else
        fprintf(stderr, "qel-example-runner: the program exited with status %d\n", WEXITSTATUS(status));
    return 0;
}

static char *readFile(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (!file)
        return NULL;
    char *text = NULL;
    size_t size = 0, used = 0, got;
    do {
        if (used + 4096 + 1 > size) {
            char *grown = realloc(text, size = 2 * size + 4096 + 1);
            if (!grown) {
                free(text);
                fclose(file);
                return NULL;
            }
            text = grown;
        }
        got = fread(text + used, 1, size - used - 1, file);
        used += got;
    } while (got > 0);
    fclose(file);
    text[used] = '\0';
    return text;
}

static int side(const char *text, uint32_t *value)
{
    char *end;
    unsigned long n = strtoul(text, &end, 10);
    *value = (uint32_t)n;
    return *text >= '0' && *text <= '9' && *end == '\0' && n >= 1 && n <= 16384;
}

/* Starts the program under this runner, has it render the shader (its JSON string) and prints
 * the checksum of the image's pixels; the exit status. */
static int run(const char *programPath, const char *shader, uint32_t width, uint32_t height, const char *timeText,
               unsigned char *rgba)
{
    /* The endpoints are socket files in a folder only this user can enter (mkdtemp makes it
     * 0700): the program takes no endpoint that another user could reach. */
    const char *temporary = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    char folder[4096], controlPath[4200], telemetryPath[4200], controlUrl[4300], telemetryUrl[4300];
    snprintf(folder, sizeof folder, "%s/qel-example-XXXXXX", temporary);
    if (!mkdtemp(folder)) {
        perror("qel-example-runner: mkdtemp");
        return 1;
    }
    snprintf(controlPath, sizeof controlPath, "%s/control", folder);
    snprintf(telemetryPath, sizeof telemetryPath, "%s/telemetry", folder);
    snprintf(controlUrl, sizeof controlUrl, "ipc://%s", controlPath);
    snprintf(telemetryUrl, sizeof telemetryUrl, "ipc://%s", telemetryPath);

    /* The runner pipe: the program watches its read end and stops when this process has gone
     * (the write end closes with it), even when it dies without a word. */
    int runnerPipe[2];
    if (pipe2(runnerPipe, O_CLOEXEC) != 0) {
        perror("qel-example-runner: pipe2");
        rmdir(folder);
        return 1;
    }
    char runnerPid[16];
    snprintf(runnerPid, sizeof runnerPid, "%d", (int)getpid());
    pid_t program = fork();
    if (program == 0) {
        /* Under number 3 without close-on-exec, unlike the write end. When the read end is 3
         * already, dup2 would leave its close-on-exec flag: the flag is cleared instead. */
        if (runnerPipe[0] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(runnerPipe[0], 3);
        char *arguments[] = {(char *)programPath, "--qel-control", controlUrl, "--qel-telemetry", telemetryUrl,
                             "--qel-runner-pipe", "3", "--qel-runner-pid", runnerPid, "--qel-pause", NULL};
        execv(programPath, arguments);
        perror(programPath);
        _exit(127);
    }
    close(runnerPipe[0]);
    if (program < 0) {
        perror("qel-example-runner: fork");
        close(runnerPipe[1]);
        rmdir(folder);
        return 1;
    }

    /* The program binds its sockets as it starts; these connect to them once they are there.
     * A reply socket answers requests one at a time: a request socket, relaxed so that a
     * request may go out after one that got no reply, sends the next after the last reply. */
    void *context = zmq_ctx_new();
    void *control = zmq_socket(context, ZMQ_REQ);
    void *telemetry = zmq_socket(context, ZMQ_SUB);
    int zero = 0, one = 1, replyWait = 10000;
    zmq_setsockopt(control, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(control, ZMQ_RCVTIMEO, &replyWait, sizeof replyWait);
    zmq_setsockopt(control, ZMQ_REQ_RELAXED, &one, sizeof one);
    zmq_setsockopt(control, ZMQ_REQ_CORRELATE, &one, sizeof one);
    zmq_setsockopt(telemetry, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(telemetry, ZMQ_SUBSCRIBE, "", 0);
    zmq_connect(control, controlUrl);
    zmq_connect(telemetry, telemetryUrl);

    int rendered = render(control, telemetry, shader, width, height, timeText, rgba);
    int clean = stop(control, program);
    if (rendered) {
        uint64_t hash = 0xcbf29ce484222325u;
        for (size_t i = 0; i < (size_t)4 * width * height; ++i)
            hash = (hash ^ rgba[i]) * 0x100000001b3u;
        printf("%ux%u %016llx\n", width, height, (unsigned long long)hash);
    }

    zmq_close(control);
    zmq_close(telemetry);
    zmq_ctx_term(context);
    close(runnerPipe[1]);
    unlink(controlPath); /* the program removes its socket files, unless it was killed */
    unlink(telemetryPath);
    rmdir(folder);
    return rendered && clean ? 0 : 1;
}

int main(int argc, char **argv)
{
    uint32_t width, height;
    if ((argc != 5 && argc != 6) || !side(argv[3], &width) || !side(argv[4], &height)) {
        fprintf(stderr, "usage: %s PROGRAM SHADER WIDTH HEIGHT [TIME]\n", argv[0]);
        return 2;
    }
    char *source = readFile(argv[2]);
    if (!source) {
        perror(argv[2]);
        return 1;
    }
    char *shader = jsonString(source);
    unsigned char *rgba = malloc((size_t)4 * width * height);
    int status = 1;
    if (shader && rgba)
        status = run(argv[1], shader, width, height, argc == 6 ? argv[5] : "0", rgba);
    else
        fail("out of memory");
    free(source);
    free(shader);
    free(rgba);
    return status;
}
