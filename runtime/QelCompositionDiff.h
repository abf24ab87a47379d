#pragma once

// Placeholder until the class lands: only what its owner needs to build.
class QelCompositionDiff {
public:
    QelCompositionDiff() {}
    ~QelCompositionDiff() {}
};
