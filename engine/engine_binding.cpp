/*
 * Keeps one process-wide host pointer without owning it: the first host registered stays until
 * that same host detaches, after which another can bind.
 */
#include "engine/engine_binding.h"

namespace zembra {

namespace {

EngineHost* boundHost = nullptr;

}  // namespace

EngineHost& EngineBinding::ensureInitialized(EngineHost& host)
{
    if (!boundHost) {
        boundHost = &host;
    }
    return *boundHost;
}

void EngineBinding::detach(EngineHost& host)
{
    if (boundHost == &host) {
        boundHost = nullptr;
    }
}

EngineHost* EngineBinding::host()
{
    return boundHost;
}

}  // namespace zembra
