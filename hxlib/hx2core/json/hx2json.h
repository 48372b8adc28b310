#ifndef HX2JSON_H
#define HX2JSON_H

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

bool toJsonObject(QJsonObject &out, const QString &text);
// JSON text from a peer (the command channel, the HTTP and WebSocket front
// end, tool output): QJsonDocument::fromJson, except that a text whose
// objects repeat a member name, or that holds a NUL byte, is refused
// (IllegalValue at the repeated name or the NUL), and so is one nested
// deeper than Qt's parser allows (DeepNesting, where Qt would give up), and
// one whose parsed form would hold more than parsedJsonLimit() of its size
// (DocumentTooLarge, where the estimate passes it).
// Qt 5.15's parser leaks the earlier value of a repeated name when it is an
// array or an object, so a peer repeating names could grow the agent
// without bound; and it takes names holding a raw NUL as equal when they
// agree up to it.  Its document keeps 16 bytes and more per value: a text
// of tiny values costs many times its size.  The check before Qt's parse is
// one pass that keeps 16 bytes per name of the objects still open (a run of
// one repeated name ends it at the second) and nothing per level past the
// limit: with the estimate, its memory stays below the parse's limit.  (A
// short object holding no array or object, the usual command, is parsed
// first and its members counted instead: there is nothing to leak.)
QJsonDocument parseJson(const QByteArray &text, QJsonParseError *error = nullptr);
// The most that parseJson() lets Qt's parse of a text of `textSize` bytes
// hold: twice the text, plus 32 MiB (so any text up to a few hundred KiB,
// whatever its shape, and any long one made mostly of strings).  A text is
// held to it from 512 KiB on, estimated from its shape.
qint64 parsedJsonLimit(qint64 textSize);
// Whether the JSON text's objects repeat a member name (names compared once
// their escapes are decoded); false for a text that is no JSON or nested
// too deep.  *offset gets where the first repeated name in the text begins.
bool repeatsMemberName(const QByteArray &text, int *offset = nullptr);

#endif
