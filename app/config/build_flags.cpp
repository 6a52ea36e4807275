/*
 * Converts the UTF-8 constants of build_settings to QStrings while static objects are initialised;
 * static initialisers in other source files must not read them, because the order between source
 * files is not fixed.
 */
#include "app/config/build_flags.h"

#include "app/config/build_settings.h"

namespace zembra {

const QString ZembraBuildFlags::windowTitle = QStringLiteral("Zembra - Ricevi assistenza");
const QString ZembraBuildFlags::apiBaseUrl = QString::fromUtf8(build_settings::apiBaseUrl);
const QString ZembraBuildFlags::authBaseUrl = QString::fromUtf8(build_settings::authBaseUrl);
const QString ZembraBuildFlags::storageBaseUrl = QString::fromUtf8(build_settings::storageBaseUrl);
const QString ZembraBuildFlags::deploymentPackageId = QString::fromUtf8(build_settings::deploymentPackageId);
const QString ZembraBuildFlags::deploymentPackageToken = QString::fromUtf8(build_settings::deploymentPackageToken);

}  // namespace zembra
