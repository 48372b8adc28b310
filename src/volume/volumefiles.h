#ifndef VOLUMEFILES_H
#define VOLUMEFILES_H

#include <QString>
#include <QStringList>

// Removal of what a volume group leaves in the file tree, done so that it
// can never reach beyond the group: /dev/<vg> only while it is LVM's
// directory of links, /mnt/<vg> without descending into a mounted file
// system.
namespace EkVolumeFiles {

// Removes `dir` when it is a directory holding nothing but symbolic links;
// anything else (a device node, a directory with other entries) is left.
bool removeLinkDir(const QString &dir);
// Removes the tree at `path` but no mount point and nothing below one;
// `mountPoints` lists the mount points (from /proc/self/mountinfo when
// empty).
void removeTree(const QString &path, const QStringList &mountPoints = QStringList());
// The mount points of /proc/self/mountinfo.
QStringList mountPoints();

} // namespace EkVolumeFiles

#endif
