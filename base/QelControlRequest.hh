#pragma once

// The control requests' decoding: the shape of each request's parts after its type frame,
// checked before anything acts on a request, and the request read off a message of that
// shape. The composition's control listener answers what this gives.

#include "base/QelTelemetry.hh"

#include <stdint.h>

#include <vector>

namespace qel::control {

// The shape of one request's parts (after the type frame), checked before it runs.
enum class PartKind : uint8_t {
    Int,
    Bool,
    CompositionText,  // a composition identifier; no text stands for the top level
    Text,             // a text the request needs
};

struct RequestShape {
    uint8_t count;
    PartKind parts[3];
    uint8_t replyTexts;  // 1: one text; 2: one text per published input; 3: per output
};

inline constexpr uint8_t oneText = 1;
inline constexpr uint8_t inputTexts = 2;
inline constexpr uint8_t outputTexts = 3;

// Requests 15 and 16 have parts of their own (checked apart).
extern const RequestShape requestShapes[QelControlRequestLast + 1];

// A request read off a message whose shape has been checked. Texts point into the message.
struct Request {
    int32_t number = 0;
    int32_t integer = 0;
    bool flags[2] = {false, false};
    const char *texts[3] = {nullptr, nullptr, nullptr};  // composition identifiers read as ""
    std::vector<const char *> list;                      // names (15), name-value pairs (16)
};

// Checks the message against its request's shape and reads it; otherwise gives the reason.
bool decodeRequest(const QelWireMessage &message, Request &request, const char *&reason);

}  // namespace qel::control
