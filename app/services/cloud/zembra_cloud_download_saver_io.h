#pragma once

#include <QFile>
#include <QString>
#include <memory>

namespace zembra {

// Creates and opens for writing the first free name of `folder`: `name`, then "base (1).ext",
// "base (2).ext", ... A name created by someone else between two tries is skipped, never
// truncated. Throws StateError when no name can be created.
std::unique_ptr<QFile> createAvailableDestination(const QString& folder, const QString& name);

}  // namespace zembra
