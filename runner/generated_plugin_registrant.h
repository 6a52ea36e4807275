#pragma once

#include "engine/engine_host.h"

#include <QString>
#include <vector>

namespace zembra {

// Registers the platform plugins with `registry` in their fixed order and returns their names.
// Every plugin of this build runs inside the app library, so registering one here binds nothing.
std::vector<QString> registerGeneratedPlugins(EngineHost& registry);

}  // namespace zembra
