/*
 * Finds headers by a linear scan ignoring case, and builds the media type on that lookup.
 */
#include "backend/http_request.h"

namespace zembra::backend {

QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

QByteArray HttpRequest::mediaType() const
{
    const QByteArray type = header("content-type");
    const qsizetype end = type.indexOf(';');
    // "Text/HTML ; charset=utf-8" gives "text/html"; a missing header gives an empty result.
    return (end < 0 ? type : type.left(end)).trimmed().toLower();
}

}  // namespace zembra::backend
