#pragma once

// Where the port values that this thread is reading from text come from.
//
// Some value forms name an address in this process: the {"pointer": address} JSON form of
// an image, a shader or a mesh. Such a form may only be trusted when the text was made in
// this process. The runner link marks the thread while it hands values that a runner in
// another process sent (control requests 3 and 16) to the composition: the
// `_makeFromJson` of a type with a pointer form asks qelAreValuesFromAnotherProcess() and,
// when it answers true, refuses the pointer form (reading the value as the type's default,
// as for any JSON it cannot use). A runner in the same process (an "inproc://" control
// endpoint) is not marked, and such a type still accepts only the address of a live record
// of its own kind.
//
// The mark belongs to the thread. It reaches code that a dispatchSync runs (the block runs
// on the calling thread), but not work handed to another thread: code that parses values
// on a thread of its own must carry the answer over itself.
//
// Like the calling thread's composition state (QelApp.h), the mark is kept by the host
// layer, so that the value types ask it without reaching up into the runtime.

#include "platform/QelExport.h"

#include <stdbool.h>

QEL_C_BEGIN
// True while the calling thread reads values that came from a runner in another process.
bool qelAreValuesFromAnotherProcess(void);
// Sets the calling thread's mark and returns the one it replaces, for the caller to put back.
bool qelSetValuesFromAnotherProcess(bool fromAnotherProcess);
QEL_C_END

#ifdef __cplusplus
// Marks the calling thread for its lifetime (nests; restores the earlier mark).
class QelValuesFromAnotherProcessScope {
public:
    explicit QelValuesFromAnotherProcessScope(bool fromAnotherProcess = true)
        : earlier(qelSetValuesFromAnotherProcess(fromAnotherProcess))
    {
    }
    ~QelValuesFromAnotherProcessScope() { qelSetValuesFromAnotherProcess(earlier); }
    QelValuesFromAnotherProcessScope(const QelValuesFromAnotherProcessScope &) = delete;
    QelValuesFromAnotherProcessScope &operator=(const QelValuesFromAnotherProcessScope &) = delete;

private:
    bool earlier;
};
#endif
