/*
 * Builds JSON objects with a fixed set of member names by copying a template object that already
 * holds every name as null and writing values straight into its members. build() records, per
 * field, the index its name has among the template's sorted keys and whether a later field repeats
 * the name. make() and set() use those indices on a copy of the template.
 */
#include "hx2jsonshape.h"

#include <iterator>
#include <vector>

class HX2JsonShapePrivate
{
public:
    QStringList names;
    QJsonObject object;     // every name, each null
    std::vector<int> place; // where each field's name sits in the (sorted) object
    // Per field: whether a later field has the same name (its value counts).
    std::vector<bool> overridden;

    // For names {"size","dev"} the object holds dev, size in key order, so place becomes {1,0}.
    void build(const QStringList &given)
    {
        names = given;
        for (const QString &name : names)
            object.insert(name, QJsonValue());
        for (int i = 0; i < names.size(); ++i) {
            place.push_back(int(std::distance(object.constBegin(), object.constFind(names.at(i)))));
            // For names {"x","x"} both fields get place 0 and overridden becomes {true,false}, so
            // make() writes only the second value.
            overridden.push_back(names.indexOf(names.at(i), i + 1) >= 0);
        }
    }
};

HX2JsonShape::HX2JsonShape(const QStringList &names) : d(std::make_unique<HX2JsonShapePrivate>()) { d->build(names); }

HX2JsonShape::HX2JsonShape(std::initializer_list<const char *> latin1Names) : d(std::make_unique<HX2JsonShapePrivate>())
{
    QStringList names;
    for (const char *name : latin1Names)
        names.append(QLatin1String(name));
    d->build(names);
}

HX2JsonShape::HX2JsonShape(const HX2JsonShape &other) : d(std::make_unique<HX2JsonShapePrivate>(*other.d)) {}

HX2JsonShape &HX2JsonShape::operator=(const HX2JsonShape &other)
{
    if (this != &other)
        *d = *other.d;
    return *this;
}

HX2JsonShape::~HX2JsonShape() = default;

int HX2JsonShape::size() const { return int(d->place.size()); }

QJsonObject HX2JsonShape::object() const { return d->object; }

void HX2JsonShape::set(QJsonObject &made, int field, const QJsonValue &value) const
{
    // Undefined cannot be written this way because set() removes no member; it also ignores
    // overridden, so of two fields sharing a name the last set() wins.
    Q_ASSERT(!value.isUndefined());
    (made.begin() + d->place[size_t(field)]).value() = value;
}

QJsonObject HX2JsonShape::make(std::initializer_list<QJsonValue> values) const
{
    return make(values.begin(), int(values.size()));
}

QJsonObject HX2JsonShape::make(const QJsonValue *values, int count) const
{
    Q_ASSERT(count == size());
    // The copy shares the template's data until the non-const begin() detaches it, so the template
    // itself is never written.
    QJsonObject made = d->object;
    const QJsonObject::iterator first = made.begin();
    bool leftOut = false;
    for (int i = 0; i < count; ++i) {
        if (d->overridden[size_t(i)])
            continue;
        // For names {"b","a"} and values {x, Undefined}, place is {1,0}: member 1 gets x, then "a"
        // is removed below, giving {"b": x}.
        if (values[i].isUndefined())
            leftOut = true;
        else
            (first + d->place[size_t(i)]).value() = values[i];
    }
    // Members are taken out last, once no place is needed any more.
    if (leftOut) {
        for (int i = 0; i < count; ++i) {
            if (!d->overridden[size_t(i)] && values[i].isUndefined())
                made.remove(d->names.at(i));
        }
    }
    return made;
}
