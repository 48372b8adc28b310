#ifndef EKVOLUMEFILES_H
#define EKVOLUMEFILES_H

#include <QString>
#include <QStringList>

// Removal of what a volume group leaves in the file tree, done so that it
// can never reach beyond the group: /dev/<vg> only while it is LVM's
// directory of the group's links, of /mnt/<vg> only the empty mount
// directories the agent made.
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
// Whether `dir` (/mnt/<vg>) may become a new group's mount tree: absent,
// or an empty directory (not a link): a tree that holds anything is not
// adopted, so that its removal can never take what the agent did not make.
bool mountTreeFree(const QString &dir);
// Takes away the mount directories the agent made for a group: each
// `dir`/<name> of `names` (one component each: the mount points of the
// group's volumes), then `dir` itself, each only while it is an empty
// directory (rmdir; no link is followed, nothing is removed recursively).
// The directories that stay, other than those already gone, are returned.
QStringList removeMountDirs(const QString &dir, const QStringList &names);

} // namespace EkVolumeFiles

#endif
