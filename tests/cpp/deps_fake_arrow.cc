// Stand-ins for a broken _arrow.so, for the loader's failure tests: built once without the entry
// point and once with a table of another interface version.
#include "flight/abi.h"

#ifdef MORVANE_FAKE_VERSION
namespace {
const MorvaneArrowApi kFakeApi = {MORVANE_FAKE_VERSION, sizeof(MorvaneArrowApi), "0.0.0", nullptr, nullptr, nullptr};
}

extern "C" __attribute__((visibility("default"))) const MorvaneArrowApi* morvane_arrow_api(void) { return &kFakeApi; }
#else
extern "C" __attribute__((visibility("default"))) int morvane_not_the_entry(void) { return 0; }
#endif
