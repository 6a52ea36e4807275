#pragma once

#include "engine/engine_host.h"

namespace zembra {

// The app library's link to the engine that hosts it. Initialised first by the app entry;
// from then on the channels of `host()` are usable.
class EngineBinding {
public:
    // Idempotent: the first host wins, as there is one engine per process.
    static EngineHost& ensureInitialized(EngineHost& host);
    // nullptr before `ensureInitialized` and after the host went away.
    static EngineHost* host();
    // Called by a host as it is destroyed.
    static void detach(EngineHost& host);
};

}  // namespace zembra
