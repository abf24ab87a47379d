#pragma once

#include <stdlib.h>

// Placeholder until the class lands: only what its owner needs to build.
class QelCompositionDiff {
public:
    QelCompositionDiff() {}
    ~QelCompositionDiff() { free(diff); }
    // Takes ownership of a text from the C allocator; NULL clears.
    void setDiff(char *text)
    {
        free(diff);
        diff = text;
    }

private:
    char *diff = nullptr;
};
