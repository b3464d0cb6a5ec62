// The two exported entry points; the module's version script exports these
// and nothing else.
#include "plugin/Quorvel.h"

#define QUORVEL_EXPORT extern "C" __attribute__((visibility("default")))

QUORVEL_EXPORT vst2::AEffect* VSTPluginMain(vst2::audioMasterCallback hostCallback) {
    return createQuorvel(hostCallback);
}

QUORVEL_EXPORT vst2::AEffect* main_macho(vst2::audioMasterCallback hostCallback) {
    return createQuorvel(hostCallback);
}
