// Not built into any program: CompileGraphCables.cmake compiles it with one cable of the
// graph's table (QEL_TEST_CABLE, its two ends) or one chain (QEL_TEST_CHAIN, its node), to
// show which of them the table refuses at compile time.

#include "composition/qozs_SorvanePnTvnm__graph.h"

namespace qozs {

#ifdef QEL_TEST_CABLE
[[maybe_unused]] constexpr Cable testCable{QEL_TEST_CABLE};
#endif

#ifdef QEL_TEST_CHAIN
[[maybe_unused]] constexpr Chain testChain{QEL_TEST_CHAIN};
#endif

}  // namespace qozs
