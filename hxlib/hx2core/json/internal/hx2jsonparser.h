#ifndef HX2JSONPARSER_H
#define HX2JSONPARSER_H

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <memory>

class HX2JsonParserPrivate;

// Long JSON texts from peers, parsed (parseJson()) on a thread of its own
// instead of the thread that serves every connection: Qt's parse of a few
// MiB takes a second or more, and the connections of others are served
// meanwhile.  The texts are parsed one at a time, in the order they came,
// and a parse begins only once the document before it has been handed
// over, so that at most one parse is held beside the one being used.  The
// documents that were used go back to the thread to be let go of (freeing
// the values of a big document takes time too).
//
// The parser belongs to the thread that makes it, which must run a Qt
// event loop: the outcomes are handed over there, through a descriptor the
// loop watches.
class HX2JsonParser
{
public:
    using Done = std::function<void(const QJsonDocument &doc, const QJsonParseError &error)>;

    HX2JsonParser();
    // Ends the thread and waits for it; outcomes not yet handed over are
    // dropped.
    ~HX2JsonParser();
    HX2JsonParser(const HX2JsonParser &) = delete;
    HX2JsonParser &operator=(const HX2JsonParser &) = delete;

    // Parses the `length` bytes of `text` at `offset` (the array is held,
    // not copied, until the parse is over: the caller must not change it
    // meanwhile) and calls `done` with the outcome on the parser's own
    // thread.  False when the thread cannot be started: nothing was queued.
    bool parse(const QByteArray &text, int offset, int length, Done done);
    // Lets go of a document on the thread (or here, when it has none).
    void release(QJsonObject &&object);

private:
    std::unique_ptr<HX2JsonParserPrivate> d;
};

#endif
