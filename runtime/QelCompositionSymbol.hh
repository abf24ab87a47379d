#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

// Finds one of the compiled composition's functions in its executable, or raises the
// start-up failure that names it.
template <typename Function>
void qelLookUpCompositionFunction(void *compositionBinaryHandle, const char *name, Function &function)
{
    dlerror();
    void *symbol = dlsym(compositionBinaryHandle, name);
    if (!symbol) {
        const char *error = dlerror();
        throw std::runtime_error(std::string("The composition couldn't be started because its ") + name +
                                 "() function couldn't be found : " + (error ? error : ""));
    }
    function = reinterpret_cast<Function>(symbol);
}
