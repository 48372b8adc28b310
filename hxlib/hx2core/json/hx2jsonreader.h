#ifndef HX2JSONREADER_H
#define HX2JSONREADER_H

#include <QByteArray>
#include <QJsonValue>
#include <QLatin1String>
#include <QString>

#include <memory>

class HX2JsonReaderPrivate;

// A quick reader of the plain JSON that tools print (lsblk, lvm fullreport):
// one pass over the text records where each value is, and values are made
// only for the members a caller asks for.  It reads a text only when it is
// plain: the top level is an object; names are printable ASCII without
// escapes, never repeated within an object; string values are printable
// ASCII with the usual escapes (a surrogate escape only as a whole pair);
// numbers are integers of at most 15 digits; nesting is at most 64 deep.
// Every such text is one that parseJson() takes, and what value() gives is
// what the parsed document holds.  Any other text (a fraction, a non-ASCII
// byte, a repeated name, a fault of any kind) is not read: read() is false
// and the caller takes parseJson()'s way, which decides what it is and
// refuses what must be refused.
//
// Values are named by an index (a Ref); -1 is "no value" and value(-1) is
// Undefined, as a QJsonObject gives for a missing member.
class HX2JsonReader
{
public:
    using Ref = int;
    enum Kind { Missing, Null, False, True, Number, String, Array, Object };

    HX2JsonReader();
    ~HX2JsonReader();
    HX2JsonReader(const HX2JsonReader &) = delete;
    HX2JsonReader &operator=(const HX2JsonReader &) = delete;

    // The text is kept (shared) for as long as the reader reads it.
    bool read(const QByteArray &text);

    Ref root() const;
    Kind kind(Ref value) const;
    // The value of a member of an object (-1 when `object` is no object or
    // has no such member).
    Ref member(Ref object, QLatin1String name) const;
    // Several members in one walk over the object: out[k] is the value of
    // names[k], or -1.
    void members(Ref object, const QLatin1String *names, int count, Ref *out) const;
    // The elements of an array in turn: first() then next() until -1.
    Ref first(Ref array) const;
    Ref next(Ref element) const;

    // The value as the parsed document holds it (Undefined for -1).
    QJsonValue value(Ref value) const;
    // A string's text (empty for a value that is no string).
    QString string(Ref value) const;

private:
    std::unique_ptr<HX2JsonReaderPrivate> d;
};

#endif
