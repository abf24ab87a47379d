// The control requests' decoding on any message a runner can send: the input is the frames
// (each a length and its bytes; the first is the request number). A request is decoded only
// when every part has its shape, and then says what its parts hold: the texts point into the
// message, end with their NUL, and the lists have the lengths the request gives.

#include "fuzz/QelFuzz.h"

#include "base/QelControlRequest.hh"
#include "base/QelTelemetry.hh"

using qel::fuzz::Input;

namespace {

qel::fuzz::SocketPair *sockets;

// Whether the text is one of the message's text parts (or "" for an empty one).
bool isPartText(const QelWireMessage &message, const char *text)
{
    if (!text)
        return false;
    if (*text == '\0')
        return true;
    for (size_t part = 0; part < message.partCount(); ++part) {
        const char *data = static_cast<const char *>(message.data(part));
        size_t size = message.size(part);
        if (size > 0 && text == data && data[size - 1] == '\0')
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qel::fuzz::quietLog();
    sockets = new qel::fuzz::SocketPair;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    std::vector<std::string> frames = qel::fuzz::readFrames(input, 40);
    sockets->send(frames);
    QelWireMessage message;
    char *error = nullptr;
    QEL_FUZZ_CHECK(message.receive(sockets->receiver(), 0, &error));

    qel::control::Request request;
    const char *reason = nullptr;
    bool decoded = qel::control::decodeRequest(message, request, reason);
    if (!decoded) {
        QEL_FUZZ_CHECK(reason && *reason);
        return 0;
    }
    QEL_FUZZ_CHECK(request.number == message.type());
    QEL_FUZZ_CHECK(request.number >= 0 && request.number <= QelControlRequestLast);
    size_t parts = message.partCount();
    if (request.number == QelControlRequestFirePublishedInputPortEvent) {
        QEL_FUZZ_CHECK(request.integer >= 0 && (size_t)request.integer == request.list.size());
        QEL_FUZZ_CHECK(request.list.size() + 1 == parts);
    } else if (request.number == QelControlRequestSetPublishedInputPortValue) {
        QEL_FUZZ_CHECK(request.list.size() == parts && parts % 2 == 0);
    } else {
        const qel::control::RequestShape &shape = qel::control::requestShapes[request.number];
        QEL_FUZZ_CHECK(parts == shape.count);
        size_t texts = 0;
        for (size_t i = 0; i < shape.count; ++i) {
            qel::control::PartKind kind = shape.parts[i];
            if (kind == qel::control::PartKind::Int)
                QEL_FUZZ_CHECK(message.size(i) == 4);
            else if (kind == qel::control::PartKind::Bool)
                QEL_FUZZ_CHECK(message.size(i) == 1);
            else
                QEL_FUZZ_CHECK(isPartText(message, request.texts[texts++]));
        }
        QEL_FUZZ_CHECK(request.list.empty());
    }
    for (const char *text : request.list)
        QEL_FUZZ_CHECK(isPartText(message, text));
    return 0;
}
