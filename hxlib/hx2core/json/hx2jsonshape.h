#ifndef HX2JSONSHAPE_H
#define HX2JSONSHAPE_H

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <initializer_list>
#include <memory>

class HX2JsonShapePrivate;

// A JSON object with a fixed list of member names, made many times over (a
// row, a device record).  make() gives what QJsonObject{{name, value}, ...}
// would give for the same names and values, without inserting the names one
// by one: it fills a copy of an object that already holds every name, in
// place, which costs Qt a fraction of the inserts (each insert converts and
// places its key anew).  As with the inserts, a value that is Undefined
// leaves its member out, and of a name given twice the later value counts.
//
//     static const HX2JsonShape shape({"dev", "size"});
//     const QJsonObject o = shape.make({path, size});
// or, field by field:
//     QJsonObject o = shape.object();
//     shape.set(o, 0, path);
//     shape.set(o, 1, size);
class HX2JsonShape
{
public:
    explicit HX2JsonShape(const QStringList &names);
    HX2JsonShape(std::initializer_list<const char *> latin1Names);
    HX2JsonShape(const HX2JsonShape &other);
    HX2JsonShape &operator=(const HX2JsonShape &other);
    ~HX2JsonShape();

    int size() const;
    // The values in the order of the names; there must be one per name.
    QJsonObject make(std::initializer_list<QJsonValue> values) const;
    QJsonObject make(const QJsonValue *values, int count) const;

    // The same filled in by the caller, for values that are never
    // Undefined: object() gives every member (each null), set() one value
    // by its field's place in the names.
    QJsonObject object() const;
    void set(QJsonObject &made, int field, const QJsonValue &value) const;

private:
    std::unique_ptr<HX2JsonShapePrivate> d;
};

#endif
