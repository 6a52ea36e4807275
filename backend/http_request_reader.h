#pragma once

#include "backend/http_request.h"

#include <QByteArray>
#include <cstdint>

namespace zembra::backend {

// Reads HTTP/1.x requests from a connection's bytes, one at a time, keeping no more than one
// head and one body within the limits it is given: the head within `maxHeadBytes`, the body
// within the limit its route declares once the head is known (a declared length past it is
// refused before any body byte is read, a chunked body as soon as it passes it).
class HttpRequestReader {
public:
    enum class Step {
        needMore,  // every byte given was taken; the request is not complete yet
        head,      // the head is read: call setBodyLimit() before reading on
        complete,  // takeRequest() holds a whole request
        refused,   // the request cannot be read on: answer refusalStatus() and close
    };

    explicit HttpRequestReader(qsizetype maxHeadBytes);

    // Takes bytes from the front of `buffer` and says how far the current request got.
    Step read(QByteArray& buffer);
    void setBodyLimit(qsizetype maxBodyBytes);
    // The head read so far (valid from Step::head on).
    const HttpRequest& request() const { return _request; }
    // The complete request; the reader starts on the next one.
    HttpRequest takeRequest();

    int refusalStatus() const { return _refusal; }
    // True once a byte of the current request has arrived.
    bool started() const { return _state != State::idle; }
    // The client waits for "100 Continue" before it sends the body.
    bool expectsContinue() const;

private:
    enum class State { idle, head, body, chunkSize, chunkData, chunkEnd, trailers, complete, refused };

    Step refuse(int status);
    Step readHead(QByteArray& buffer);
    bool parseHead(const QByteArray& head);
    Step readBody(QByteArray& buffer);
    // Moves body bytes still due from `buffer`; true once none are due.
    bool takeBody(QByteArray& buffer);
    Step readChunked(QByteArray& buffer);
    // A line ending in CRLF from the front of `buffer`, without it; false when none is complete.
    bool takeLine(QByteArray& buffer, QByteArray& line, qsizetype maxLength);

    qsizetype _maxHeadBytes;
    qsizetype _maxBodyBytes = 0;
    State _state = State::idle;
    HttpRequest _request;
    bool _chunked = false;
    std::int64_t _remaining = 0;  // body bytes still due, or of the current chunk
    qsizetype _trailerBytes = 0;
    int _refusal = 0;
};

}  // namespace zembra::backend
