#ifndef EKSTORAGE_H
#define EKSTORAGE_H

#include <QJsonObject>
#include <QObject>

// The logical volumes mounted at the system's own mount points
// /mnt/<vg>/<lv>, with their size and usage as df reports them.
class EkStorage : public QObject
{
    Q_OBJECT
public:
    explicit EkStorage(QObject *parent = nullptr);

    // Keyed by mount point; empty when df fails.
    QJsonObject mountpoints() const;
};

#endif
