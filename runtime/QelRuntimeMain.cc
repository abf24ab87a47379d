#include "QelLog.h"

int main(int, char **)
{
    QelLog("QelRuntimeMain", __LINE__, __func__, "The composition runtime is not built yet.");
    return 0;
}
