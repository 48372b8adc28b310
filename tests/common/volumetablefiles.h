#ifndef VOLUMETABLEFILES_H
#define VOLUMETABLEFILES_H

#include <QString>

// Points the volume tables at files in `dir`: "fstab", "crypttab" and the
// LUKS key folder `keyDir` below it.  The two tables an earlier test left
// are removed, so that every test starts from none.
void volumeTablesIn(const QString &dir, const QString &keyDir = QStringLiteral("keys"));

#endif
