#ifndef EKRAIDCONF_H
#define EKRAIDCONF_H

// The machine's md configuration after a creation or removal: the
// /etc/mdadm/mdadm.conf that mkconf writes for the running arrays, and the
// initial RAM file system that copies it.
namespace EkRaidConf {

// Rebuilds mdadm.conf from mkconf's output (replaced atomically, mode 644)
// and then the initial RAM file system.  One rebuild at a time.
void updateConf();
// The raid0 module's default layout for arrays whose superblock names none.
void setDefaultLayout();

} // namespace EkRaidConf

#endif
