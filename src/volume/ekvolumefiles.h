#ifndef EKVOLUMEFILES_H
#define EKVOLUMEFILES_H

#include <QString>
#include <QStringList>

// Removal of what a volume group leaves in the file tree, done so that it
// can never reach beyond the group: /dev/<vg> only while it is LVM's
// directory of the group's links, /mnt/<vg> without descending into a
// mounted file system.
namespace EkVolumeFiles {

// Whether `dir` is absent, or a directory holding nothing but the links
// LVM makes for the volumes of group `vg`: "../dm-N" where dm-N is gone or
// maps a volume of that group (its device-mapper name is the group's name,
// each "-" doubled, then "-" and the volume's).  udev's links of named
// arrays (/dev/md), of every block device (/dev/block), another group's
// links, a device node or an empty directory are not.
bool groupLinksOnly(const QString &dir, const QString &vg);
// Removes `dir` when groupLinksOnly(); true when it is gone (or was never
// there), false when it is left.
bool removeLinkDir(const QString &dir, const QString &vg);
// Removes the tree at `path` but no mount point and nothing below one;
// `mountPoints` lists the mount points (from /proc/self/mountinfo when
// empty).
void removeTree(const QString &path, const QStringList &mountPoints = QStringList());
// The mount points of /proc/self/mountinfo.
QStringList mountPoints();

} // namespace EkVolumeFiles

#endif
