#ifndef HX2DBSTATEMENT_H
#define HX2DBSTATEMENT_H

#include "hx2jsonshape.h"

#include <QJsonObject>
#include <QString>

#include <sqlite3.h>

#include <vector>

// A prepared statement with what binding and reading it needs: the JSON
// key of each parameter and the lower-cased column names.
class HX2DBStatement
{
public:
    explicit HX2DBStatement(sqlite3_stmt *statement) : stmt(statement)
    {
        const int count = sqlite3_bind_parameter_count(stmt);
        keys.reserve(size_t(count));
        for (int i = 1; i <= count; ++i) {
            // The key is the name without its prefix character; an
            // anonymous "?" has none and stays unbound.
            const char *name = sqlite3_bind_parameter_name(stmt, i);
            keys.push_back(name && name[0] && name[1] ? QString::fromUtf8(name + 1) : QString());
        }
    }
    ~HX2DBStatement() { sqlite3_finalize(stmt); }
    HX2DBStatement(const HX2DBStatement &) = delete;
    HX2DBStatement &operator=(const HX2DBStatement &) = delete;

    // The current row as a JSON object.  Column names are read once per
    // preparation (SQLite prepares a statement again after a schema change,
    // and "*" may then mean other columns); a row of numbers and texts is
    // made from the shape of those names.
    QJsonObject row()
    {
        refreshColumns();
        const int count = int(names.size());
        for (int c = 0; c < count; ++c) {
            const int type = sqlite3_column_type(stmt, c);
            if (type == SQLITE_NULL || type == SQLITE_BLOB)
                return sparseRow();
            types[size_t(c)] = type;
        }
        QJsonObject out = shape.object();
        for (int c = 0; c < count; ++c)
            shape.set(out, c, value(c, types[size_t(c)]));
        return out;
    }

    sqlite3_stmt *const stmt;
    std::vector<QString> keys;

private:
    void refreshColumns()
    {
        const int generation = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
        if (generation == namesGeneration)
            return;
        const int count = sqlite3_column_count(stmt);
        names.clear();
        names.reserve(size_t(count));
        QStringList list;
        for (int c = 0; c < count; ++c) {
            names.push_back(QString::fromUtf8(sqlite3_column_name(stmt, c)).toLower());
            list.append(names.back());
        }
        // A repeated name is one member, written by its last column.
        shape = HX2JsonShape(list);
        types.assign(names.size(), SQLITE_NULL);
        namesGeneration = generation;
    }

    // A column's value: INTEGER as int (a JSON number beyond 32 bits rather
    // than its low 32 bits), REAL as double, TEXT as string.
    QJsonValue value(int c, int type) const
    {
        switch (type) {
        case SQLITE_INTEGER: {
            const sqlite3_int64 v = sqlite3_column_int64(stmt, c);
            if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
                return QJsonValue(int(v));
            return QJsonValue(double(v));
        }
        case SQLITE_FLOAT:
            return QJsonValue(sqlite3_column_double(stmt, c));
        case SQLITE_TEXT:
            return QJsonValue(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, c)),
                                                sqlite3_column_bytes(stmt, c)));
        default:
            return QJsonValue(QJsonValue::Undefined);
        }
    }

    // A row with NULL or BLOB columns, which are left out.
    QJsonObject sparseRow() const
    {
        QJsonObject out;
        for (int c = 0; c < int(names.size()); ++c) {
            const int type = sqlite3_column_type(stmt, c);
            if (type != SQLITE_NULL && type != SQLITE_BLOB)
                out.insert(names[size_t(c)], value(c, type));
        }
        return out;
    }

    std::vector<QString> names;
    HX2JsonShape shape{QStringList()};
    std::vector<int> types; // of the current row's columns
    int namesGeneration = -1;
};

#endif
