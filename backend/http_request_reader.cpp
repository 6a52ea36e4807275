/*
 * Turns a connection's bytes into HTTP requests with a state machine that can stop at any byte and
 * resume when more arrive. The caller keeps one buffer and passes it to read() repeatedly;
 * consumed bytes are cut from its front, and whatever follows a request stays there for the next
 * one. After the head is parsed, the caller must set a body limit, which also chooses between the
 * counted and the chunked body path. Once the body is complete, takeRequest() hands it over and
 * resets the machine. A refusal is final: later reads repeat it.
 */
#include "backend/http_request_reader.h"

namespace zembra::backend {

namespace {

// A chunk-size line is a hex number and optional extensions; nothing sent honestly is longer.
constexpr qsizetype maxChunkLineBytes = 1024;

// Lengths beyond this do not fit in 64 bits and are not honest anyway.
constexpr qsizetype maxLengthDigits = 18;

// Explicit ranges keep the test to ASCII, whatever the locale.
bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(const QByteArray& text)
{
    if (text.isEmpty()) {
        return false;
    }
    for (char c : text) {
        if (!isTokenChar(c)) {
            return false;
        }
    }
    return true;
}

// Digits only, so "+5", "-5" and "5, 5" all give nullopt. The length cap is checked first, which
// is why the multiplication below cannot overflow.
std::optional<std::int64_t> decimal(const QByteArray& text)
{
    if (text.isEmpty() || text.size() > maxLengthDigits) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<std::int64_t> hexadecimal(const QByteArray& text)
{
    // Fifteen hex digits are 60 bits, so the value fits a signed 64-bit integer.
    if (text.isEmpty() || text.size() > 15) {
        return std::nullopt;
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 16);
    if (!ok || value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// An absent header and one with an empty value look the same to the caller.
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
    return (end < 0 ? type : type.left(end)).trimmed().toLower();
}

HttpRequestReader::HttpRequestReader(qsizetype maxHeadBytes) : _maxHeadBytes(maxHeadBytes) {}

HttpRequestReader::Step HttpRequestReader::refuse(int status)
{
    _state = State::refused;
    _refusal = status;
    return Step::refused;
}

HttpRequestReader::Step HttpRequestReader::read(QByteArray& buffer)
{
    switch (_state) {
    case State::idle:
    case State::head:
        return readHead(buffer);
    case State::body:
        return readBody(buffer);
    case State::chunkSize:
    case State::chunkData:
    case State::chunkEnd:
    case State::trailers:
        return readChunked(buffer);
    case State::complete:
        return Step::complete;
    case State::refused:
        return Step::refused;
    }
    return Step::refused;
}

HttpRequestReader::Step HttpRequestReader::readHead(QByteArray& buffer)
{
    if (_state == State::idle) {
        // Empty lines before a request are allowed (some clients end a body with an extra CRLF).
        while (buffer.startsWith("\r\n")) {
            buffer.remove(0, 2);
        }
        if (buffer.isEmpty()) {
            return Step::needMore;
        }
        _state = State::head;
    }
    // The buffer must be able to grow past _maxHeadBytes, otherwise an endless head would return
    // needMore forever instead of reaching the 431.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        return buffer.size() > _maxHeadBytes ? refuse(431) : Step::needMore;
    }
    if (end + 4 > _maxHeadBytes) {
        return refuse(431);
    }
    const QByteArray head = buffer.left(end);
    buffer.remove(0, end + 4);
    if (!parseHead(head)) {
        return Step::refused;
    }
    // The state is still `head` here. Only setBodyLimit() moves it on; without that call the next
    // read() would parse body bytes as another head.
    return Step::head;
}

bool HttpRequestReader::parseHead(const QByteArray& head)
{
    // Splitting at LF leaves a CR on each line but the last, whose CR went with the blank-line
    // terminator. "GET / HTTP/1.1\r\nHost: a" gives "GET / HTTP/1.1\r" and "Host: a", so a missing
    // CR on an earlier line means a bare LF and is refused.
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.front().chopped(lines.size() > 1 ? 1 : 0).split(' ');
    if (lines.size() > 1 && !lines.front().endsWith('\r')) {
        refuse(400);
        return false;
    }
    // Exactly two single spaces are accepted: a doubled one yields a fourth, empty part and a 400.
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || !requestLine[1].startsWith('/')) {
        refuse(400);
        return false;
    }
    const QByteArray& version = requestLine[2];
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        refuse(505);
        return false;
    }
    _request.method = requestLine[0];
    _request.target = requestLine[1];
    _request.url = QUrl::fromEncoded(requestLine[1], QUrl::StrictMode);
    if (!_request.url.isValid()) {
        refuse(400);
        return false;
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (i + 1 < lines.size()) {
            if (!line.endsWith('\r')) {
                refuse(400);
                return false;
            }
            line.chop(1);
        }
        const qsizetype colon = line.indexOf(':');
        // Folded and nameless lines are obsolete; reading them loosely invites smuggling.
        if (colon <= 0 || !isToken(line.left(colon))) {
            refuse(400);
            return false;
        }
        _request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }

    const QByteArray connection = _request.header("connection").toLower();
    _request.keepAlive = version == "HTTP/1.1" ? !connection.contains("close") : connection.contains("keep-alive");

    std::optional<std::int64_t> length;
    bool hasLength = false;
    // Every Content-Length is checked, not just the first that header() would return. Two headers
    // "5" and "5" agree and pass; "5" and "6" would leave the end of the body ambiguous and get
    // 400.
    for (const auto& [name, value] : _request.headers) {
        if (name.compare("content-length", Qt::CaseInsensitive) != 0) {
            continue;
        }
        auto parsed = decimal(value);
        if (!parsed || (hasLength && parsed != length)) {
            refuse(400);
            return false;
        }
        hasLength = true;
        length = parsed;
    }
    const QByteArray encoding = _request.header("transfer-encoding").trimmed().toLower();
    if (!encoding.isEmpty()) {
        // Both framings at once is how requests are smuggled past a proxy: refuse it.
        if (hasLength) {
            refuse(400);
            return false;
        }
        if (encoding != "chunked") {
            refuse(501);
            return false;
        }
        _chunked = true;
    }
    // Without a declared length nothing is due, so the next read() completes with an empty body.
    // For a chunked body each size line overwrites this.
    _remaining = length.value_or(0);
    return true;
}

bool HttpRequestReader::expectsContinue() const
{
    return _request.header("expect").trimmed().toLower() == "100-continue";
}

void HttpRequestReader::setBodyLimit(qsizetype maxBodyBytes)
{
    _maxBodyBytes = maxBodyBytes;
    if (_chunked) {
        _state = State::chunkSize;
    } else if (_remaining > _maxBodyBytes) {
        // The refusal is not returned from here: the caller sees it in refusalStatus() or at the
        // next read().
        refuse(413);
    } else {
        _state = State::body;
        // Reserved only after the limit check, so a declared length cannot claim more memory than
        // the route allows.
        _request.body.reserve(qsizetype(_remaining));
    }
}

bool HttpRequestReader::takeBody(QByteArray& buffer)
{
    // With 10 bytes due and 4 buffered, 4 are taken and 6 remain due; if 9 then arrive, 6 are
    // taken and 3 stay for the next request.
    const qsizetype taken = qsizetype(std::min<std::int64_t>(_remaining, buffer.size()));
    _request.body.append(buffer.constData(), taken);
    buffer.remove(0, taken);
    _remaining -= taken;
    return _remaining == 0;
}

HttpRequestReader::Step HttpRequestReader::readBody(QByteArray& buffer)
{
    if (!takeBody(buffer)) {
        return Step::needMore;
    }
    _state = State::complete;
    return Step::complete;
}

// False also covers a line longer than `maxLength`; callers tell the two cases apart by the
// buffer's size.
bool HttpRequestReader::takeLine(QByteArray& buffer, QByteArray& line, qsizetype maxLength)
{
    const qsizetype end = buffer.indexOf("\r\n");
    if (end < 0 || end > maxLength) {
        return false;
    }
    line = buffer.left(end);
    buffer.remove(0, end + 2);
    return true;
}

// Loops because one buffer may hold several chunks. "4\r\nabcd\r\n0\r\n\r\n" passes through
// chunkSize, chunkData, chunkEnd, chunkSize and trailers, then completes in a single call.
HttpRequestReader::Step HttpRequestReader::readChunked(QByteArray& buffer)
{
    QByteArray line;
    while (true) {
        switch (_state) {
        case State::chunkSize: {
            if (!takeLine(buffer, line, maxChunkLineBytes)) {
                return buffer.size() > maxChunkLineBytes ? refuse(400) : Step::needMore;
            }
            const qsizetype extension = line.indexOf(';');
            auto size = hexadecimal((extension < 0 ? line : line.left(extension)).trimmed());
            if (!size) {
                return refuse(400);
            }
            // Compares with the room left instead of adding, which could overflow. With a limit of
            // 10 and 8 bytes stored, a chunk of 3 is refused before its data is read.
            if (*size > _maxBodyBytes - _request.body.size()) {
                return refuse(413);
            }
            _remaining = *size;
            _state = *size == 0 ? State::trailers : State::chunkData;
            break;
        }
        case State::chunkData:
            if (!takeBody(buffer)) {
                return Step::needMore;
            }
            _state = State::chunkEnd;
            break;
        case State::chunkEnd:
            if (buffer.size() < 2) {
                return Step::needMore;
            }
            // Anything but CRLF here means the chunk's size and its data disagree.
            if (!buffer.startsWith("\r\n")) {
                return refuse(400);
            }
            buffer.remove(0, 2);
            _state = State::chunkSize;
            break;
        case State::trailers:
            // Trailers are read and dropped; they count against the head's limit.
            if (!takeLine(buffer, line, _maxHeadBytes - _trailerBytes)) {
                return buffer.size() > _maxHeadBytes - _trailerBytes ? refuse(431) : Step::needMore;
            }
            // The CRLF counts too: a 30-byte trailer uses 32 bytes of the allowance shared by all
            // trailers.
            _trailerBytes += line.size() + 2;
            if (line.isEmpty()) {
                _state = State::complete;
                return Step::complete;
            }
            break;
        default:
            return Step::refused;
        }
    }
}

// Call only after Step::complete. Framing state is cleared so that the next request on the
// connection inherits neither chunking nor the old body limit.
HttpRequest HttpRequestReader::takeRequest()
{
    HttpRequest request = std::move(_request);
    _request = HttpRequest();
    _state = State::idle;
    _chunked = false;
    _remaining = 0;
    _trailerBytes = 0;
    _maxBodyBytes = 0;
    return request;
}

}  // namespace zembra::backend
