/*
 * Turns a received message into a Request by checking its parts against a table indexed by request
 * number. decodeRequest rejects unknown numbers, sends the two requests with a varying part count
 * through readTexts, and walks the table row for the rest. A failure sets a fixed reason text and
 * may leave the Request partly filled, so its contents count only after a true answer.
 */
#include "base/QelControlRequest.hh"
#include "base/QelTelemetry.hh"

namespace qel::control {

// Requests 15 and 16 have parts of their own (checked apart).
const RequestShape requestShapes[QelControlRequestLast + 1] = {
    /* 0 */ {3, {PartKind::Int, PartKind::Bool, PartKind::Bool}, 0},
    /* 1 */ {0, {}, 0},
    /* 2 */ {0, {}, 0},
    /* 3 */ {3, {PartKind::CompositionText, PartKind::Text, PartKind::Text}, 0},
    /* 4 */ {3, {PartKind::Bool, PartKind::CompositionText, PartKind::Text}, oneText},
    /* 5 */ {3, {PartKind::Bool, PartKind::CompositionText, PartKind::Text}, oneText},
    /* 6 */ {2, {PartKind::CompositionText, PartKind::Text}, oneText},
    /* 7 */ {2, {PartKind::CompositionText, PartKind::Text}, oneText},
    /* 8 */ {2, {PartKind::CompositionText, PartKind::Text}, 0},
    /* 9 */ {0, {}, inputTexts},
    /* 10 */ {0, {}, outputTexts},
    /* 11 */ {0, {}, inputTexts},
    /* 12 */ {0, {}, inputTexts},
    /* 13 */ {0, {}, outputTexts},
    /* 14 */ {0, {}, outputTexts},
    /* 15 */ {0, {}, 0},
    /* 16 */ {0, {}, 0},
    /* 17 */ {2, {PartKind::Bool, PartKind::Text}, oneText},
    /* 18 */ {2, {PartKind::Bool, PartKind::Text}, oneText},
    /* 19 */ {0, {}, 0},
    /* 20 */ {2, {PartKind::CompositionText, PartKind::Text}, oneText},
    /* 21 */ {2, {PartKind::CompositionText, PartKind::Text}, oneText},
    /* 22 */ {2, {PartKind::CompositionText, PartKind::Text}, 0},
    /* 23 */ {2, {PartKind::CompositionText, PartKind::Text}, 0},
    /* 24 */ {1, {PartKind::CompositionText}, 0},
    /* 25 */ {1, {PartKind::CompositionText}, 0},
    /* 26 */ {1, {PartKind::CompositionText}, 0},
    /* 27 */ {1, {PartKind::CompositionText}, 0},
};

namespace {

// Reads the parts from `first` on into the request's list, each a text; otherwise gives
// `notText` as the reason.
bool readTexts(const QelWireMessage &message, size_t first, Request &request, const char *notText,
               const char *&reason)
{
    // An empty part reads successfully as a null text, so the null check is what keeps null
    // pointers out of the list. Entries are appended without clearing, so the list has to come in
    // empty.
    for (size_t i = first; i < message.partCount(); ++i) {
        const char *text;
        if (!message.readText(i, text) || !text) {
            reason = notText;
            return false;
        }
        request.list.push_back(text);
    }
    return true;
}

}  // namespace

bool decodeRequest(const QelWireMessage &message, Request &request, const char *&reason)
{
    // type() also gives 0 when the first frame is not 4 bytes long; hasType() tells that case from
    // a real request 0.
    request.number = message.type();
    size_t count = message.partCount();
    if (request.number < 0 || request.number > QelControlRequestLast) {
        reason = "unknown request number";
        return false;
    }

    if (request.number == QelControlRequestFirePublishedInputPortEvent) {
        if (!message.readInt(0, request.integer)) {
            reason = "its count is not a 4-byte number";
            return false;
        }
        // readInt(0) succeeded, so count is at least 1 and count - 1 cannot wrap. The sign is
        // tested first because the cast would turn -1 into a huge size. With 3 parts the integer
        // must be 2.
        if (request.integer < 0 || (size_t)request.integer != count - 1) {
            reason = "its count does not match the names sent";
            return false;
        }
        return readTexts(message, 1, request, "a name is not a text", reason);
    }

    if (request.number == QelControlRequestSetPublishedInputPortValue) {
        // Zero parts count as even and give an empty list.
        if (count % 2 != 0) {
            reason = "a name comes without its value";
            return false;
        }
        return readTexts(message, 0, request, "a name or value is not a text", reason);
    }

    const RequestShape &shape = requestShapes[request.number];
    if (count != shape.count) {
        reason = count < shape.count ? "a part is missing" : "it has more parts than the request takes";
        return false;
    }
    // Flags and texts fill their own slots in order: for request 4, part 0 goes to flags[0], part
    // 1 to texts[0] and part 2 to texts[1].
    size_t flags = 0;
    size_t texts = 0;
    for (size_t i = 0; i < count; ++i) {
        switch (shape.parts[i]) {
        case PartKind::Int:
            if (!message.readInt(i, request.integer)) {
                reason = "a number is not 4 bytes";
                return false;
            }
            break;
        case PartKind::Bool:
            if (!message.readBool(i, request.flags[flags++])) {
                reason = "a flag is not 1 byte";
                return false;
            }
            break;
        case PartKind::CompositionText:
        case PartKind::Text: {
            const char *text;
            if (!message.readText(i, text)) {
                reason = "a text lacks its terminating NUL";
                return false;
            }
            if (!text && shape.parts[i] == PartKind::Text) {
                reason = "a text it needs is missing";
                return false;
            }
            // Text parts that are null were turned away above, so a null here is a composition
            // identifier.
            request.texts[texts++] = text ? text : "";
            break;
        }
        }
    }
    return true;
}

}  // namespace qel::control
