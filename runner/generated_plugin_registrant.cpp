/*
 * Returns a constant list of plugin names in a fixed order; the host argument is unnamed and
 * unused, so calling this changes nothing and repeated calls give equal lists.
 */
#include "runner/generated_plugin_registrant.h"

namespace zembra {

std::vector<QString> registerGeneratedPlugins(EngineHost&)
{
    return {
        QStringLiteral("deep_links"),       QStringLiteral("file_picker"),
        QStringLiteral("cloud_core"),       QStringLiteral("cloud_documents"),
        QStringLiteral("cloud_auth"),       QStringLiteral("cloud_messaging"),
        QStringLiteral("local_notifications"), QStringLiteral("secure_storage"),
        QStringLiteral("webrtc"),           QStringLiteral("printing"),
        QStringLiteral("display_list"),     QStringLiteral("preferences"),
        QStringLiteral("menu_bar_item"),    QStringLiteral("url_launcher"),
        QStringLiteral("window_manager"),
    };
}

}  // namespace zembra
