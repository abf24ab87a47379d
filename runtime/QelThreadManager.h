#pragma once

// Placeholder until the class lands: only what its owner needs to build.
class QelThreadManager {
public:
    QelThreadManager() {}
    ~QelThreadManager() {}
};
