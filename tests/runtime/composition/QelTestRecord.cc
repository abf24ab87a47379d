/*
 * Writes records to standard output unbuffered, one thread at a time, and looks behaviours up in
 * an environment variable.
 */
#include "tests/runtime/composition/QelTestRecord.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

void qelTestRecord(const std::string &line)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::string text = line + "\n";
    const char *p = text.data();
    size_t left = text.size();
    // write may take only part of the text, so the rest is retried under the same lock, keeping
    // other threads' records out of the line.
    while (left > 0) {
        ssize_t written = write(STDOUT_FILENO, p, left);
        if (written <= 0)
            break;
        p += written;
        left -= (size_t)written;
    }
}

bool qelTestBehaviour(const char *name, long *value)
{
    const char *behaviours = getenv("QEL_TEST_COMPOSITION");
    if (!behaviours)
        return false;
    std::stringstream stream(behaviours);
    std::string item;
    while (std::getline(stream, item, ',')) {
        std::string key = item.substr(0, item.find(':'));
        if (key != name)
            continue;
        // "name:20" gives 20, "name:" gives 0 and a bare "name" gives -1.
        if (value)
            *value = item.size() > key.size() ? strtol(item.c_str() + key.size() + 1, nullptr, 10) : -1;
        return true;
    }
    return false;
}
